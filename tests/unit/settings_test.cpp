// MODEM.CFG: one setting a line, known by its first character (and a few by one more), the
// value at a fixed position; then the port, IRQ and game vector filled in where none was given.
#include <functional>

#include "tests/common/case_names.h"
#include "tests/unit/control_fixture.h"

namespace drv {
namespace {

class SettingsTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    uart = -1;
    irq = -1;
  }
  void read(const std::string& text) {
    fake::files["MODEM.CFG"] = text;
    get_config_settings();
    take_game_vector();  // the record step that follows the reading at start-up
  }
};

struct config_case {
  const char* name;
  std::string file;
  std::function<void()> check;
};

std::ostream& operator<<(std::ostream& os, const config_case& c) { return os << c.name; }

class ConfigLines : public SettingsTest, public ::testing::WithParamInterface<config_case> {};

TEST_P(ConfigLines, Read) {
  read(GetParam().file);
  GetParam().check();
  EXPECT_EQ(fake::open_files, 0) << "MODEM.CFG left open";
}

const std::string long_init = std::string("INIT1=") + std::string(249, 'A');

INSTANTIATE_TEST_SUITE_P(
    ModemCfg, ConfigLines,
    ::testing::Values(
        config_case{"EmptyFileKeepsDefaults", "",
                    [] {
                      EXPECT_EQ(baud, 9600u);
                      EXPECT_EQ(comport, 1);
                      EXPECT_EQ(irq, 4);
                      EXPECT_EQ(uart, 0x3F8);
                      EXPECT_EQ(vector, 0x60);
                      EXPECT_EQ(loadgame, -1);
                      EXPECT_EQ(episode, -1);
                      EXPECT_EQ(map, -1);
                      EXPECT_EQ(skill, -1);
                      EXPECT_EQ(player, 0);
                      EXPECT_STREQ(init1, "");
                      EXPECT_STREQ(devparm, "");
                    }},
        config_case{"BaudAccepted", "BAUD=19200\n", [] { EXPECT_EQ(baud, 19200u); }},
        config_case{"Baud14400KeptAsWritten", "BAUD=14400\n", [] { EXPECT_EQ(baud, 14400u); }},
        config_case{"Baud115200", "BAUD=115200\n", [] { EXPECT_EQ(baud, 115200u); }},
        config_case{"LowerCaseKeyIgnored", "baud=19200\n", [] { EXPECT_EQ(baud, 9600u); }},
        config_case{"BlankBeforeKeyIgnored", " BAUD=19200\n", [] { EXPECT_EQ(baud, 9600u); }},
        config_case{"Baud300Becomes9600", "BAUD=57600\nBAUD=300\n", [] { EXPECT_EQ(baud, 9600u); }},
        config_case{"BaudEmptyKeepsPrevious", "BAUD=38400\nBAUD=\n",
                    [] { EXPECT_EQ(baud, 38400u); }},
        config_case{"BaudTextKeepsPrevious", "BAUD=57600\nBAUD=fast\n",
                    [] { EXPECT_EQ(baud, 57600u); }},
        config_case{"Com0Becomes1", "COM=0\n", [] { EXPECT_EQ(comport, 1); }},
        config_case{"Com5Becomes1", "COM=2\nCOM=5\n", [] { EXPECT_EQ(comport, 1); }},
        config_case{"ComWithBlankForEquals", "COM 2\n",
                    [] {
                      EXPECT_EQ(comport, 2);
                      EXPECT_EQ(uart, 0x2F8);
                      EXPECT_EQ(irq, 3);
                    }},
        config_case{"Com3Defaults", "COM=3\n",
                    [] {
                      EXPECT_EQ(uart, 0x3E8);
                      EXPECT_EQ(irq, 4);
                    }},
        config_case{"IrqGivenPortFromCom", "COM=2\nIRQ=5\n",
                    [] {
                      EXPECT_EQ(irq, 5);
                      EXPECT_EQ(uart, 0x2F8);
                    }},
        config_case{"GameOptionRanges", "EPISODE=4\nMAP=0\nSKILL=6\nLOADGAME=6\nPLAYER=2\n",
                    [] {
                      EXPECT_EQ(episode, -1);
                      EXPECT_EQ(map, -1);
                      EXPECT_EQ(skill, -1);
                      EXPECT_EQ(loadgame, -1);
                      EXPECT_EQ(player, 0);
                    }},
        config_case{"GameOptionsInRange", "EPISODE=3\nMAP=9\nSKILL=1\nLOADGAME=0\nPLAYER=1\n",
                    [] {
                      EXPECT_EQ(episode, 3);
                      EXPECT_EQ(map, 9);
                      EXPECT_EQ(skill, 1);
                      EXPECT_EQ(loadgame, 0);
                      EXPECT_EQ(player, 1);
                    }},
        config_case{"FlagsAsWrittenTextAfterNumberHarmless",
                    "DEATHMATCH=2 on\nNOMONSTERS=1\nRESPAWN=-3\nPULSEDIAL=1\n",
                    [] {
                      EXPECT_EQ(deathmatch, 2);
                      EXPECT_EQ(nomonsters, 1);
                      EXPECT_EQ(respawn, -3);
                      EXPECT_EQ(pulsedial, 1);
                    }},
        config_case{"HugeFlagStaysOn", "DEATHMATCH=65536\n", [] { EXPECT_EQ(deathmatch, 32767); }},
        config_case{"HugeIrqStaysInvalid", "IRQ=65540\n", [] { EXPECT_EQ(irq, 32767); }},
        config_case{"PortWithoutHexPrefix", "COM=2\nPORT=3f8\n", [] { EXPECT_EQ(uart, 0x2F8); }},
        config_case{"PortCapitalX", "COM=2\nPORT=0X3F8\n", [] { EXPECT_EQ(uart, 0x2F8); }},
        config_case{"PortBlankFirst", "COM=2\nPORT= 0x3f8\n", [] { EXPECT_EQ(uart, 0x2F8); }},
        config_case{"PortUpperDigits", "COM=2\nPORT=0x3F8\n", [] { EXPECT_EQ(uart, 0x3F8); }},
        // A PCI card's port, above 0x7FFF, and a line of the second controller.
        config_case{"PciCardPortAndIrq", "PORT=0xD050\nIRQ=10\n",
                    [] {
                      EXPECT_EQ(uint16_t(uart), 0xD050);
                      EXPECT_EQ(irq, 10);
                    }},
        // The last PORT line wins, a refused one before it included.
        config_case{"RefusedPortThenAGoodOne", "PORT=0x3f9\nPORT=0x2e8\n",
                    [] { EXPECT_EQ(uart, 0x2E8); }},
        config_case{"IrqWithTextAfterABlank", "IRQ=3 (com2)\n", [] { EXPECT_EQ(irq, 3); }},
        config_case{"VectorBeyondTableIgnored", "VECTOR=0x160\n", [] { EXPECT_EQ(vector, 0x60); }},
        config_case{"TextsKeepInnerAndTrailingBlanks",
                    "INIT1=AT &F &C1 \r\nINIT2=ATZ\nHANGUP=ATH\nCONFIG=my game.cfg\nDIAL=555 1234",
                    [] {
                      EXPECT_STREQ(init1, "AT &F &C1 ");
                      EXPECT_STREQ(init2, "ATZ");
                      EXPECT_STREQ(hangup, "ATH");
                      EXPECT_STREQ(config, "my game.cfg");
                      EXPECT_STREQ(dial, "555 1234");
                    }},
        config_case{"ConfigAndComApart", "CONFIG=x.cfg\nCOM=4\n",
                    [] {
                      EXPECT_STREQ(config, "x.cfg");
                      EXPECT_EQ(comport, 4);
                    }},
        config_case{"DevparmMinusOneIsText", "DEVPARM=-1\n", [] { EXPECT_STREQ(devparm, "-1"); }},
        config_case{"SecondDialWins", "DIAL=111\nDIAL=222\n", [] { EXPECT_STREQ(dial, "222"); }},
        config_case{"PhoneBookLinesSetNothing", "NAME=SKILL=5\nNUMBER=5551234\nNOMONSTERS=1\n",
                    [] {
                      EXPECT_EQ(skill, -1);
                      EXPECT_STREQ(dial, "");
                      EXPECT_EQ(nomonsters, 1);
                    }},
        config_case{"LongLineReadInPieces", long_init + "SKILL=5\n",
                    [] {
                      EXPECT_EQ(std::string(init1), std::string(249, 'A'));
                      EXPECT_EQ(skill, 5);
                    }},
        config_case{"KeyWithoutValue", "SKILL=4\nSKILL\nDIAL=9\nDIAL\nC\nB\n",
                    [] {
                      EXPECT_EQ(skill, 4);
                      EXPECT_STREQ(dial, "9");  // "DIAL\n" ends before the value: kept
                      EXPECT_EQ(comport, 1);
                      EXPECT_EQ(baud, 9600u);
                    }},
        config_case{"LastLineWithoutLineFeedOnlyKey", "DIAL=9\nDIAL",
                    [] { EXPECT_STREQ(dial, "9"); }},
        config_case{"TextKeysWithoutValueKeepTheirText",
                    "INIT1=ATZ\nINIT1\nINIT2=AT&C1\nINIT2\nHANGUP=ATH\nHANGUP\nCONFIG=a.cfg\n"
                    "CONFIG\nDEVPARM=-x\nDEVPARM\n",
                    [] {
                      EXPECT_STREQ(init1, "ATZ");
                      EXPECT_STREQ(init2, "AT&C1");
                      EXPECT_STREQ(hangup, "ATH");
                      EXPECT_STREQ(config, "a.cfg");
                      EXPECT_STREQ(devparm, "-x");
                    }},
        config_case{"EqualsWithNothingAfterEmptiesText", "DIAL=9\nDIAL=\nHANGUP=ATH\nHANGUP=",
                    [] {
                      EXPECT_STREQ(dial, "");
                      EXPECT_STREQ(hangup, "");
                    }},
        config_case{"ShortLineNotJudgedByOldBuffer", "CONFIG=abc\nC\n",
                    [] {
                      EXPECT_STREQ(config, "abc");
                      EXPECT_EQ(comport, 1);
                    }},
        config_case{"IgnoredFirstCharacters", "ATZ\n#BAUD=19200\n1\n\xC2SKILL=5\nTURBO=1\n",
                    [] {
                      EXPECT_EQ(baud, 9600u);
                      EXPECT_EQ(skill, -1);
                    }},
        config_case{"CtrlZEndsTheFile", "SKILL=2\n\x1aSKILL=4\n", [] { EXPECT_EQ(skill, 2); }}),
    kivo_test::by_name());

TEST_F(SettingsTest, RecordGetsTheVectorAndTheFileIsAnnounced) {
  read("VECTOR=0x61\n");
  EXPECT_EQ(vector, 0x61);
  EXPECT_EQ(zorlcom.interrupt_number, 0x61);
  EXPECT_EQ(fake::console, "\n\n\n\nReading MODEM.CFG file...\n\n");
}

TEST_F(SettingsTest, GivenVectorUsedEvenWhenTaken) {
  fake::vectors[0x61] = far_ptr{0x0100, 0x2000};
  fake::poke(far_ptr{0x0100, 0x2000}, 0x55);
  read("VECTOR=0x61\n");
  EXPECT_EQ(zorlcom.interrupt_number, 0x61);
}

TEST_F(SettingsTest, SearchSkipsWorkingHandlers) {
  fake::vectors[0x60] = far_ptr{0x0100, 0x2000};
  fake::vectors[0x61] = far_ptr{0x0200, 0x2000};
  fake::poke(far_ptr{0x0100, 0x2000}, 0x55);
  fake::poke(far_ptr{0x0200, 0x2000}, 0xFB);
  read("");
  EXPECT_EQ(vector, 0x62);
  EXPECT_EQ(zorlcom.interrupt_number, 0x62);
}

TEST_F(SettingsTest, HandlerThatOnlyReturnsCountsAsFree) {
  fake::vectors[0x60] = far_ptr{0x0100, 0x2000};
  fake::poke(far_ptr{0x0100, 0x2000}, 0x55);
  fake::vectors[0x61] = far_ptr{0x0300, 0xF000};
  fake::poke(far_ptr{0x0300, 0xF000}, 0xCF);
  read("");
  EXPECT_EQ(vector, 0x61);
}

TEST_F(SettingsTest, NoFreeVectorWarnsWaitsAndTakes0x66) {
  for (int v = 0x60; v <= 0x66; ++v) {
    fake::vectors[v] = far_ptr{uint16_t(0x100 + v), 0x2000};
    fake::poke(fake::vectors[v], 0x55);
  }
  fake::push_keys("x");
  read("");
  EXPECT_EQ(vector, 0x66);
  EXPECT_EQ(fake::keys_left(), 0u);
  EXPECT_NE(fake::console.find(
                "Warning: no NULL or iret interrupt vectors were found in the 0x60 to 0x66\n"
                "range.  You can specify a vector with the VECTOR=0x<num> line in modem.cfg.\n"
                "Press a key to continue...\n"),
            std::string::npos);
}

TEST_F(SettingsTest, MissingFileIsFatal) {
  try {
    get_config_settings();
    FAIL() << "returned without MODEM.CFG";
  } catch (const fake::exit_called& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_EQ(fake::console, "Couldn't read MODEM.CFG file.\n\n");
  EXPECT_TRUE(fake::port_log.empty()) << "the port was never set up, yet it was touched";
}

struct refused_case {
  const char* name;
  const char* file;
  const char* said;  // the whole line, as Error prints it
};
std::ostream& operator<<(std::ostream& os, const refused_case& c) { return os << c.name; }

class RefusedSettings : public SettingsTest, public ::testing::WithParamInterface<refused_case> {};

// A PORT no PC's UART can have, or a PORT or IRQ read as something other than what was
// written: refused once the file is read, with a line that names the setting as written, and
// the port never touched.
TEST_P(RefusedSettings, NameTheSettingAsWritten) {
  const refused_case& c = GetParam();
  fake::files["MODEM.CFG"] = c.file;
  try {
    get_config_settings();
    FAIL() << "returned";
  } catch (const fake::exit_called& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_EQ(fake::console, std::string("\n\n\n\nReading MODEM.CFG file...\n\n") + c.said + "\n\n");
  EXPECT_TRUE(fake::port_log.empty());
  EXPECT_EQ(fake::open_files, 0);
}

#define PORT_REFUSED(v)                                                              \
  "PORT=" v                                                                          \
  " cannot be used: a serial port's base is a multiple of 8 from 0x100 up, written " \
  "as 0x and hexadecimal digits (PORT= in MODEM.CFG)."
#define IRQ_REFUSED(v)                                                          \
  "IRQ=" v                                                                      \
  " cannot be used: the serial port's IRQ must be 2 to 15, written in decimal " \
  "(IRQ= in MODEM.CFG)."

INSTANTIATE_TEST_SUITE_P(
    ModemCfg, RefusedSettings,
    ::testing::Values(
        refused_case{"PortZero", "PORT=0x0\n", PORT_REFUSED("0x0")},
        refused_case{"PortOfTheDmaController", "PORT=0x8\n", PORT_REFUSED("0x8")},
        refused_case{"PortJustBelow0x100", "PORT=0xf8\n", PORT_REFUSED("0xf8")},
        refused_case{"PortNotAMultipleOf8", "PORT=0x3f9\n", PORT_REFUSED("0x3f9")},
        refused_case{"PortFFFFWrittenOut", "PORT=0xffff\n", PORT_REFUSED("0xffff")},
        refused_case{"PortBeyond16Bits", "COM=2\nPORT=0x123f8\n", PORT_REFUSED("0x123f8")},
        refused_case{"PortWithALetterAfter", "PORT=0x3f8h\n", PORT_REFUSED("0x3f8h")},
        refused_case{"PortLastLineWins", "PORT=0x2f8\nPORT=0x2fc ; com2\n", PORT_REFUSED("0x2fc")},
        refused_case{"IrqInHex", "IRQ=0x0a\n", IRQ_REFUSED("0x0a")},
        refused_case{"IrqWithAnH", "IRQ=10h\n", IRQ_REFUSED("10h")},
        refused_case{"IrqPortOrderDoesNotMatter", "IRQ=0x3\nPORT=0x2f8\n", IRQ_REFUSED("0x3")}),
    kivo_test::by_name());

// The edges that are a UART's: the lowest base, and the highest multiple of 8.
TEST_F(SettingsTest, PortEdgesThatAUartCanHave) {
  for (auto [text, want] : {std::pair{"PORT=0x100\n", 0x100}, std::pair{"PORT=0xfff8\n", 0xFFF8}}) {
    SetUp();
    read(text);
    EXPECT_EQ(uint16_t(uart), want) << text;
  }
}

TEST_F(SettingsTest, MicroChannelDefaults) {
  fake::bios_config_table(true);
  read("COM=3\n");
  EXPECT_EQ(uart, 0x3220);
  EXPECT_EQ(irq, 3);
}

TEST_F(SettingsTest, ListingShowsEverySettingInOrder) {
  read(
      "INIT1=ATZ\nINIT2=AT&C1\nHANGUP=ATH\nCONFIG=a b\nDEVPARM=-x\nBAUD=57600\nDIAL=555\n"
      "COM=4\nIRQ=3\nPORT=0x2E8\nVECTOR=0x6A\nLOADGAME=4\nEPISODE=2\nMAP=7\nSKILL=5\n"
      "PLAYER=1\nPULSEDIAL=1\nDEATHMATCH=2\nNOMONSTERS=1\nRESPAWN=1\n");
  fake::console.clear();
  print_config_settings();
  EXPECT_EQ(fake::console,
            "<CLS>\nUsing the following settings:\n"
            "  INIT1=ATZ\n  INIT2=AT&C1\n  HANGUP=ATH\n  CONFIG=a b\n  DEVPARM=-x\n"
            "  BAUD=57600\n  DIAL=555\n  COM=4\n  IRQ=3\n  PORT=0x2e8\n  VECTOR=0x6a\n"
            "  LOADGAME=4\n  EPISODE=2\n  MAP=7\n  SKILL=5\n  PLAYER=1\n  PULSEDIAL=1\n"
            "  DEATHMATCH=2\n  NOMONSTERS=1\n  RESPAWN=1\n");
}

TEST_F(SettingsTest, ListingShowsNotPassedOptionsAsTheEditorDoes) {
  read("");
  fake::console.clear();
  print_config_settings();
  for (const char* line :
       {"  LOADGAME= \n", "  EPISODE=1\n", "  MAP=1\n", "  SKILL=3\n", "  PORT=0x3f8\n",
        "  VECTOR=0x60\n", "  IRQ=4\n", "  BAUD=9600\n", "  INIT1=\n"})
    EXPECT_NE(fake::console.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace drv

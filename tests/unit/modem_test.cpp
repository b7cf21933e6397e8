// The Hayes dialogue: paced commands, result lines, set-up, dialling with the phone book,
// answering and hanging up.
#include <functional>

#include "tests/common/case_names.h"
#include "tests/unit/control_fixture.h"

namespace drv {
namespace {

constexpr uint16_t MCR_PORT = COM1 + 4;

class ModemTest : public ControlTest {
 protected:
  // Replies arrive only after the command they answer has gone out, as from a real modem:
  // each time the driver has sent a carriage return, the next reply is put in the line.
  std::vector<std::string> replies;
  size_t commands_seen = 0;
  void SetUp() override {
    ControlTest::SetUp();
    fake::idle = [this] { deliver_replies(); };
  }
  void deliver_replies() {
    size_t crs = 0;
    for (char c : sent()) crs += c == '\r';
    while (commands_seen < crs) {
      if (commands_seen < replies.size()) arrive(replies[commands_seen]);
      ++commands_seen;
    }
  }
  std::vector<uint8_t> mcr_writes() const { return fake::written_to(MCR_PORT); }
};

TEST_F(ModemTest, CommandIsPacedAndEndsWithCarriageReturn) {
  ModemCommand("ATZ");
  EXPECT_EQ(sent(), "ATZ\r");
  EXPECT_EQ(fake::delays, (std::vector<unsigned>{20, 20, 20}));
  EXPECT_EQ(fake::console, "Modem command : ATZ\n");
}

struct response_case {
  const char* name;
  std::string line;      // what the modem sends
  const char* expected;  // what ModemResponse waits for
  bool matches;          // whether the first line ends the wait
  std::string shown;     // the first line as printed
};
std::ostream& operator<<(std::ostream& os, const response_case& c) { return os << c.name; }

class ResponseLines : public ModemTest, public ::testing::WithParamInterface<response_case> {};

TEST_P(ResponseLines, Compare) {
  const response_case& c = GetParam();
  arrive(c.line);
  if (!c.matches) arrive("OK\r\n");  // what finally ends the wait
  EXPECT_EQ(ModemResponse(c.matches ? c.expected : "OK"), 1);
  std::string first = "Modem response: " + c.shown + "\n";
  EXPECT_EQ(fake::console.substr(0, first.size()), first);
  EXPECT_EQ(count("Modem response: "), c.matches ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Modem, ResponseLines,
    ::testing::Values(
        response_case{"Ok", "OK\r\n", "OK", true, "OK"},
        response_case{"OkayBeginsWithOk", "OKAY\r\n", "OK", true, "OKAY"},
        response_case{"EchoPassedOver", "ATZ\r\n", "OK", false, "ATZ"},
        response_case{"NumericCodePassedOver", "0\r\n", "OK", false, "0"},
        response_case{"NoCarrierPassedOver", "NO CARRIER\r\n", "CONNECT", false, "NO CARRIER"},
        response_case{"ConnectWithRate", "CONNECT 57600\r\n", "CONNECT", true, "CONNECT 57600"},
        response_case{"CaseSensitive", "ok\r\n", "OK", false, "ok"},
        response_case{"ControlBytesVanish", "O\x01K\rAY\x1b\r\n", "OKAY", true, "OKAY"},
        response_case{"HighBytesKept", "OK\xE9\r\n", "OK", true, "OK\xE9"}),
    kivo_test::by_name());

TEST_F(ModemTest, EmptyLineIsPrintedAndPassedOver) {
  arrive("\n\nOK\n");
  EXPECT_EQ(ModemResponse("OK"), 1);
  EXPECT_EQ(fake::console, "Modem response: \nModem response: \nModem response: OK\n");
}

TEST_F(ModemTest, LongLineIsCutAt79AndTheNextByteLost) {
  std::string line(100, 'x');
  for (int i = 0; i < 100; ++i) line[i] = char('A' + i % 26);
  arrive(line);
  arrive("\n");
  std::string first = line.substr(0, 79);
  std::string rest = line.substr(80);
  // The line is complete at 79; the 80th byte goes, the last 20 begin the next line.
  EXPECT_EQ(ModemResponse(rest.c_str()), 1);
  EXPECT_EQ(fake::console, "Modem response: " + first + "\nModem response: " + rest + "\n");
}

TEST_F(ModemTest, OtherKeysAreSwallowed) {
  fake::push_keys("xy");
  arrive("OK\n");
  EXPECT_EQ(ModemResponse("OK"), 1);
  EXPECT_EQ(fake::keys_left(), 0u);
}

TEST_F(ModemTest, EscAbortsAndHangsUp) {
  com.mcr = 0x0B;
  arrive("AT");  // half a line, never finished
  fake::push_keys("\x1b");
  EXPECT_EQ(ModemResponse("OK"), 0);
  EXPECT_EQ(fake::console.substr(0, 41), "Modem response: \nModem response aborted.\n");
  EXPECT_NE(fake::console.find("\nDropping DTR\n"), std::string::npos);
  EXPECT_EQ(inque.count.load(), 0) << "the hang-up empties the receive queue";
}

TEST_F(ModemTest, HangupDropsDtrThenSendsEscapeAndCommand) {
  com.mcr = 0x0B;
  std::strcpy(hangup, "ATH0Z");
  arrive("NO CARRIER\r\n");
  hangup_modem();
  EXPECT_EQ(mcr_writes(), (std::vector<uint8_t>{0x0A, 0x0B}));
  EXPECT_EQ(sent(), "+++\rATH0Z\r");
  EXPECT_EQ(fake::console, "\n\nDropping DTR\nModem command : +++\nModem command : ATH0Z\n");
  EXPECT_EQ(fake::delays,
            (std::vector<unsigned>{1250, 20, 20, 20, 1250, 20, 20, 20, 20, 20, 1250}));
  EXPECT_EQ(inque.count.load(), 0);
  EXPECT_EQ(usemodem, 0) << "hanging up does not change the flag";
}

TEST_F(ModemTest, HangupWithoutSettingWarnsAndUsesAth0) {
  com.mcr = 0x03;
  hangup_modem();
  EXPECT_EQ(mcr_writes(), (std::vector<uint8_t>{0x02, 0x03}));
  EXPECT_EQ(sent(), "+++\rATH0\r");
  EXPECT_NE(fake::console.find("Warning: No HANGUP= string in MODEM.CFG file. Using default.\n"
                               "Modem command : ATH0\n"),
            std::string::npos);
}

TEST_F(ModemTest, InitSendsBothCommandsEachAwaitingOk) {
  std::strcpy(init1, "ATZ");
  std::strcpy(init2, "AT&C1");
  replies = {"ATZ\r\r\nOK\r\n", "AT&C1\r\r\nOK\r\n"};
  InitModem();
  EXPECT_EQ(sent(), "ATZ\rAT&C1\r");
  EXPECT_EQ(count("Modem response: OK\n"), 2u);
}

TEST_F(ModemTest, InitWithNothingSetSendsNothing) {
  InitModem();
  EXPECT_EQ(sent(), "");
  EXPECT_EQ(fake::console, "");
}

TEST_F(ModemTest, AnswerWaitsForRingThenAnswers) {
  replies = {"ATA\r\r\nCONNECT 19200\r\n"};
  arrive("\r\nRING\r\n");
  EXPECT_EQ(Answer(), 1);
  EXPECT_EQ(usemodem, 1);
  EXPECT_EQ(sent(), "ATA\r");
  EXPECT_NE(fake::console.find("Modem response: CONNECT 19200\n"), std::string::npos);
}

// ---- Dial and the phone book -------------------------------------------------------------------

struct dial_case {
  const char* name;
  std::string book;     // MODEM.CFG
  std::string stored;   // dial before the call
  std::string keys;     // the y/n answer (when stored is set), then the typed line
  std::string command;  // the dial command sent
};
std::ostream& operator<<(std::ostream& os, const dial_case& c) { return os << c.name; }

class DialCases : public ModemTest, public ::testing::WithParamInterface<dial_case> {};

TEST_P(DialCases, Dials) {
  const dial_case& c = GetParam();
  fake::files["modem.cfg"] = c.book;
  std::strcpy(dial, c.stored.c_str());
  fake::push_keys(c.keys);
  replies = {"CONNECT 9600\r\n"};
  EXPECT_EQ(Dial(), 1);
  EXPECT_EQ(sent(), c.command + "\r");
  // dial keeps what was dialled (whole, where the command had to cut it).
  EXPECT_EQ(std::string(dial).rfind(c.command.substr(4), 0), 0u) << dial;
  EXPECT_EQ(fake::open_files, 0);
}

const std::string book =
    "NUMBER=000\n"
    "NAME=office\n"
    "NUMBER=5551234\n"
    "NAME=officeb\n"
    "NUMBER=777\n"
    "NAME=home\n"
    "NUMBER=555 999\n";

INSTANTIATE_TEST_SUITE_P(
    Modem, DialCases,
    ::testing::Values(
        dial_case{"TypedNumber", "", "", "5551000\r", "ATDT5551000"},
        dial_case{"NameMatchesByItsBeginning", book, "", "off\r", "ATDT5551234"},
        dial_case{"LongerWordDoesNotMatch", book, "", "offices\r", "ATDToffices"},
        dial_case{"FirstOfTwoMatchingNames", book, "", "office\r", "ATDT5551234"},
        dial_case{"NumberBeforeAnyNameSkipped", "NUMBER=000\nNAME=x\n", "", "x\r", "ATDTx"},
        dial_case{"NumberWithBlankDialsFirstPart", book, "", "home\r", "ATDT555"},
        dial_case{"TypedWordWithBlankDialsFirstWord", book, "", "  12 34\r", "ATDT12"},
        dial_case{"NameIsCaseSensitive", book, "", "Office\r", "ATDTOffice"},
        dial_case{"StoredAcceptedAsIsEvenWithBlanks", book, "office 2", "y", "ATDToffice 2"},
        dial_case{"StoredAcceptedWithCapitalY", "", "123", "Y", "ATDT123"},
        dial_case{"StoredRefusedAsksAgain", book, "123", "nhome\r", "ATDT555"},
        dial_case{"TooLongNumberIsCut", "", "", std::string(90, '9') + "\r",
                  "ATDT" + std::string(75, '9')},
        // A line too short to hold a name or a number has none, whatever an earlier, longer
        // line left behind it in the line buffer.
        dial_case{"ShortNameLineHasNoName", "NUMBER=12345678\nNA\nNUMBER=999\n", "", "R=1\r",
                  "ATDTR=1"},
        dial_case{"ShortNumberLineHasNoNumber", "NAME=home\nNU\nNUMBER=999\n", "", "home\r",
                  "ATDThome"}),
    kivo_test::by_name());

TEST_F(ModemTest, PulseDialling) {
  fake::files["modem.cfg"] = "";
  pulsedial = 1;
  fake::push_line("42");
  replies = {"CONNECT\r\n"};
  EXPECT_EQ(Dial(), 1);
  EXPECT_EQ(sent(), "ATDP42\r");
  EXPECT_NE(fake::console.find("\nDialing 42\n\n"), std::string::npos);
}

TEST_F(ModemTest, StoredNumberQuestion) {
  fake::files["modem.cfg"] = "";
  std::strcpy(dial, "5551234");
  fake::push_keys("n");
  fake::push_line("");
  EXPECT_EQ(Dial(), 0);
  EXPECT_NE(fake::console.find("\nDial 5551234? (y/n): "), std::string::npos);
  EXPECT_STREQ(dial, "5551234") << "an empty entry leaves the number";
  EXPECT_EQ(sent(), "");
}

TEST_F(ModemTest, BlankEntryDialsNothing) {
  fake::push_line("   ");
  EXPECT_EQ(Dial(), 0);
  EXPECT_EQ(usemodem, 1);
  EXPECT_EQ(fake::open_files, 0);
  EXPECT_EQ(fake::console.find("Dialing"), std::string::npos);
}

TEST_F(ModemTest, EndOfInputAtThePromptDialsNothing) {
  fake::input_closed = true;
  EXPECT_EQ(Dial(), 0);
}

TEST_F(ModemTest, PhoneBookGoneIsFatalAndHangsUp) {
  fake::push_line("office");
  try {
    Dial();
    FAIL() << "Dial returned without MODEM.CFG";
  } catch (const fake::exit_called& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_NE(fake::console.find("Dropping DTR"), std::string::npos);
  size_t end = fake::console.size();
  const std::string tail = "Couldn't read MODEM.CFG file.\n\n";
  EXPECT_EQ(fake::console.substr(end - tail.size()), tail);
}

}  // namespace
}  // namespace drv

// The whole program on the fake machine: start-up, the two menus and the one way out.
#include "control/kivo.h"
#include "link/counters.h"
#include "tests/common/case_names.h"
#include "tests/unit/control_fixture.h"

namespace drv {
namespace {

const std::string banner =
    "                         -----------------------------\n"
    "                                   KIVO.EXE           \n"
    "                           ZORL SERIAL DEVICE DRIVER  \n"
    "                         -----------------------------\n";
const std::string link_prompt =
    "\nSelect an option: 'D'ial, 'A'nswer, 'C'onnected already, 'Q'uit: ";
const std::string main_prompt = "Select an option: 'Z'orl, 'S'tats, 'C'onfigure, 'T'alk, 'Quit': ";

class MenuTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    uart = -1;
    irq = -1;
    fake::files["MODEM.CFG"] = "";
  }
  // The other side answers our first PLAY packet; the keys go in at the launch prompt.
  void answer_and_launch(const std::string& keys) {
    fake::idle = [keys, answered = false, launched = false]() mutable {
      if (!answered && outque.count.load() > 0) {
        answered = true;
        receive(framed("PLAY1_1"));
      }
      if (!launched && fake::console.find("Press ESC to abort") != std::string::npos) {
        launched = true;
        fake::push_keys(keys);
      }
    };
  }
  // Runs KIVO to its end; the exit status.
  int run(std::vector<std::string> argv = {"C:\\KIVO.EXE"}) {
    std::vector<char*> pointers;
    for (auto& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    try {
      kivo_main(int(argv.size()), pointers.data());
    } catch (const fake::exit_called& e) {
      return e.status;
    } catch (const fake::stuck& e) {
      ADD_FAILURE() << "waits for input that never comes, in " << e.where << "; screen:\n"
                    << fake::console;
      return -1;
    }
    ADD_FAILURE() << "kivo_main returned";
    return -1;
  }
  // The console from the first link-menu prompt on.
  std::string from_link_menu() const {
    size_t at = fake::console.find(link_prompt);
    return at == std::string::npos ? "" : fake::console.substr(at);
  }
};

TEST_F(MenuTest, StartUpThenConnectedAlreadyThenQuit) {
  fake::push_keys(" cq");
  EXPECT_EQ(run(), 0);
  const std::string start = "<CLS>" + banner + "\n\n\n\nReading MODEM.CFG file...\n\n";
  EXPECT_EQ(fake::console.substr(0, start.size()), start);
  EXPECT_NE(fake::console.find("UART is an 8250\n\nPress any key to continue...<CLS>\nUsing the "
                               "following settings:\n"),
            std::string::npos);
  EXPECT_EQ(from_link_menu(), link_prompt + "\n\n" + main_prompt + "\n");
  EXPECT_EQ(zorlcom.signature, 0x12345678u);
  EXPECT_EQ(zorlcom.preset_a, 2);
  EXPECT_EQ(zorlcom.preset_b, 1);
  EXPECT_EQ(zorlcom.extratics, 1);
  EXPECT_EQ(zorlcom.preset_c, 2);
  EXPECT_EQ(zorlcom.preset_d, 0);
  EXPECT_EQ(zorlcom.player, 0);
  EXPECT_EQ(zorlcom.interrupt_number, 0x60);
  EXPECT_EQ(fake::console.find("Dropping DTR"), std::string::npos) << "no modem was used";
  EXPECT_EQ(fake::vectors[0x0C], far_ptr({0, 0})) << "the IRQ vector was given back";
}

TEST_F(MenuTest, AnyArgumentShowsUsageFirst) {
  fake::push_keys("k cq");
  EXPECT_EQ(run({"KIVO.EXE", "-x"}), 0);
  const std::string usage =
      "<CLS>\n\n\n\n\nKIVO.EXE is run without arguments.  Just type \"kivo.exe\"\n\n"
      "To change computer-related settings, edit the MODEM.CFG file,\n"
      "and to change game settings, use the CONFIGURE option while running.\n\n"
      "Yes, this means setup.exe won't work, but don't sweat the small stuff. :-)\n\n"
      "Press a key to continue...\n";
  EXPECT_EQ(fake::console.substr(0, usage.size() + 5 + banner.size()), usage + "<CLS>" + banner);
  EXPECT_EQ(from_link_menu(), link_prompt + "\n\n" + main_prompt + "\n");
}

TEST_F(MenuTest, MissingConfigEndsWithStatusOneAndTouchesNoHardware) {
  fake::files.clear();
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(fake::console, "<CLS>" + banner + "Couldn't read MODEM.CFG file.\n\n");
  EXPECT_TRUE(fake::port_log.empty());
}

TEST_F(MenuTest, ReceiveQueueEmptiedBeforeTheLinkMenu) {
  int16_t waiting_at_menu = -1;
  int asked = 0;
  fake::idle = [&] {
    if (fake::keys_left()) return;
    ++asked;
    if (asked == 1) {
      receive(bytes_of({'R', 'I', 'N', 'G'}));  // noise while the settings are shown
      fake::push_keys(" ");
    } else if (asked == 2) {
      waiting_at_menu = inque.count.load();
      fake::push_keys("c");
    } else {
      fake::push_keys("q");
    }
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(waiting_at_menu, 0);
}

struct link_key_case {
  const char* name;
  std::string keys;
};
std::ostream& operator<<(std::ostream& os, const link_key_case& c) { return os << c.name; }

class LinkKeys : public MenuTest, public ::testing::WithParamInterface<link_key_case> {};

TEST_P(LinkKeys, LeaveTheLinkMenuAlike) {
  fake::push_keys(" " + GetParam().keys);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(from_link_menu(), link_prompt + "\n\n" + main_prompt + "\n");
}

INSTANTIATE_TEST_SUITE_P(Menus, LinkKeys,
                         ::testing::Values(link_key_case{"C", "cq"},
                                           link_key_case{"CapitalC", "CQ"},
                                           link_key_case{"X", "xq"}, link_key_case{"Enter", "\rq"},
                                           link_key_case{"Digit", "5q"}),
                         kivo_test::by_name());

TEST_F(MenuTest, QuitFromTheLinkMenu) {
  fake::push_keys(" Q");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(from_link_menu(), link_prompt + "\n");
}

TEST_F(MenuTest, UnknownMainMenuKeyShowsThePromptAgain) {
  fake::push_keys(" c?xQ");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(from_link_menu(),
            link_prompt + "\n\n" + main_prompt + "\n" + main_prompt + "\n" + main_prompt + "\n");
}

TEST_F(MenuTest, MainMenuRunsStatsConfigureAndTalk) {
  fake::push_keys(" cS");
  fake::push_keys("C");
  for (int i = 0; i < 8; ++i) fake::push_line("");
  fake::push_keys("T\x1b");  // talk mode swallows keys typed ahead of its ESC
  fake::idle = [] {
    const std::string& c = fake::console;
    bool at_menu = c.size() >= main_prompt.size() &&
                   c.compare(c.size() - main_prompt.size(), main_prompt.size(), main_prompt) == 0;
    if (fake::keys_left() == 0 && at_menu && c.find("Talk mode") != std::string::npos)
      fake::push_keys("q");
  };
  EXPECT_EQ(run(), 0);
  EXPECT_NE(fake::console.find("Configure...  Press ENTER"), std::string::npos);
  EXPECT_NE(fake::console.find("Talk mode...  Press ESC to return\n\n"), std::string::npos);
  EXPECT_GE(fake::clear_screens, 5);  // banner, listing, stats, configure, talk
  EXPECT_EQ(count(main_prompt), 4u);
}

TEST_F(MenuTest, EscInTheHandshakeLeavesThePlayClockAlone) {
  starttime = 11;
  endtime = 22;
  fake::push_keys(" cz\x1bq");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(starttime, 11);
  EXPECT_EQ(endtime, 22);
  EXPECT_TRUE(fake::spawned.empty());
  EXPECT_NE(fake::console.find("Network game synchronization aborted.\n" + main_prompt),
            std::string::npos);
}

TEST_F(MenuTest, GameStartResetsCountersAndTimesTheGame) {
  fake::push_keys(" cz");
  fake::calendar = 5000;
  answer_and_launch(" ");
  fake::on_spawn = [](const char*, char* const*) {
    EXPECT_EQ(starttime, 5000);
    EXPECT_EQ(packetsWrite, 0u) << "counters reset after the handshake";
    fake::calendar = 5600;
    fake::push_keys("q");
    return 0;
  };
  packetsRead = 99;
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(fake::spawned.size(), 1u);
  EXPECT_EQ(starttime, 5000);
  EXPECT_EQ(endtime, 5600);
  EXPECT_EQ(packetsRead, 0u);
  EXPECT_EQ(fake::spawned[0][1], "C:\\KIVO.EXE") << "the game gets the program's own path first";
}

struct failed_start_case {
  int reason;  // what pc_spawn gives
  int error;   // the system's code behind it
  const char* says;
};

// A game that never ran says why before "Returned from ZORL", and the play clock keeps the
// last game that did run.
TEST_F(MenuTest, FailedStartSaysWhyAndRecordsNoGame) {
  const failed_start_case cases[] = {
      {PC_SPAWN_NOT_FOUND, 2,
       "ZORL not started: no ZORL, ZORL.COM or ZORL.EXE in the current directory.\n"},
      {PC_SPAWN_NO_MEMORY, 8, "ZORL not started: not enough memory.\n"},
      {PC_SPAWN_TOO_LONG, 0, "ZORL not started: its command line is too long.\n"},
      {PC_SPAWN_FAILED, 11, "ZORL not started: error 11.\n"},
  };
  for (const failed_start_case& c : cases) {
    SetUp();
    starttime = 11;
    endtime = 22;
    fake::calendar = 5000;
    fake::push_keys(" cz");
    answer_and_launch(" q");
    fake::spawn_error = c.error;
    fake::on_spawn = [&c](const char*, char* const*) { return c.reason; };
    EXPECT_EQ(run(), 0);
    EXPECT_NE(
        fake::console.find(std::string("continue...\n") + c.says + "\nReturned from ZORL\n\n"),
        std::string::npos)
        << fake::console;
    EXPECT_EQ(starttime, 11) << c.says;
    EXPECT_EQ(endtime, 22) << c.says;
  }
}

TEST_F(MenuTest, QuitAfterModemUseHangsUpBeforeReleasingThePort) {
  fake::push_keys(" d");
  fake::push_line("");  // nothing to dial: back to the link menu
  fake::push_keys("q");
  EXPECT_EQ(run(), 0);
  EXPECT_NE(fake::console.find("\nDropping DTR\n"), std::string::npos);
  // DTR drop (MCR written with DTR clear) comes before the UART's interrupts are switched off.
  size_t dtr = 0, ier_off = 0;
  for (size_t i = 0; i < fake::port_log.size(); ++i) {
    const auto& a = fake::port_log[i];
    if (a.write && a.port == COM1 + 4 && !(a.value & 0x01) && !dtr) dtr = i + 1;
    if (a.write && a.port == COM1 + 1 && a.value == 0 && dtr) ier_off = i + 1;
  }
  EXPECT_GT(dtr, 0u);
  EXPECT_GT(ier_off, dtr);
}

TEST_F(MenuTest, ErrorMessageFormattedAfterTheCleanUp) {
  try {
    Error("Port %d failed at 0x%x.", 2, 0x2f8u);
    FAIL();
  } catch (const fake::exit_called& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_EQ(fake::console, "Port 2 failed at 0x2f8.\n\n");
  EXPECT_TRUE(fake::port_log.empty()) << "no port was taken, so none is touched";
}

TEST_F(MenuTest, ErrorWithoutMessagePrintsNothing) {
  try {
    Error(nullptr);
    FAIL();
  } catch (const fake::exit_called& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_EQ(fake::console, "");
}

}  // namespace
}  // namespace drv

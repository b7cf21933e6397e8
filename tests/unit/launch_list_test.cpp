// Starting the game: the vector hooked, the argument list for the usual options, the listing
// and the ESC prompt.
#include "control/kivo.h"
#include "tests/common/case_names.h"
#include "tests/unit/control_fixture.h"
#include "zorlnet/launch.h"

namespace drv {
namespace {

constexpr int GAME_VECTOR = 0x62;
const far_ptr previous_handler{0x0040, 0xF000};

class LaunchTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    program_path = "C:\\GAMES\\KIVO.EXE";
    zorlcom.interrupt_number = GAME_VECTOR;
    zorlcom.extratics = 1;
    fake::vectors[GAME_VECTOR] = previous_handler;
  }
  // The arguments the game was started with, own path first (the start operation's view).
  std::vector<std::string> launch() {
    fake::push_keys(" ");
    LaunchZORL();
    EXPECT_EQ(fake::spawned.size(), 1u);
    if (fake::spawned.empty()) return {};
    EXPECT_EQ(fake::spawned[0][0], "zorl");
    std::vector<std::string> args(fake::spawned[0].begin() + 1, fake::spawned[0].end());
    // The last argument is where the game finds the record: looked up as the game would, then
    // compared as a name.
    if (!args.empty()) {
      address_ = args.back();
      EXPECT_EQ(fake::data_at(uint32_t(std::stoul(address_))), &zorlcom)
          << "the game finds no record at " << address_;
      args.back() = record;
    }
    return args;
  }
  static constexpr const char* record = "<the record's address>";
  // The record's address as the last launch passed it, once it has been found to lead there.
  std::string address() const { return address_; }
  std::string address_;
  using args = std::vector<std::string>;
  args with_path(args middle) const {
    middle.insert(middle.begin(), "C:\\GAMES\\KIVO.EXE");
    middle.push_back("-net");
    middle.push_back(record);
    return middle;
  }
};

TEST_F(LaunchTest, DefaultsPassOnlyPathAndRecordAddress) {
  zorlcom.player = 1;
  EXPECT_EQ(launch(), with_path({}));
  EXPECT_EQ(fake::console,
            "About to launch zorl.exe -- Passing these arguments:\n"
            "  arg 0 = C:\\GAMES\\KIVO.EXE\n  arg 1 = -net\n  arg 2 = " +
                address() +
                "\n"
                "  player = 1\n  extratics = 1\n"
                "\nPress ESC to abort, or any other key to continue..."
                "\nReturned from ZORL\n\n");
  EXPECT_EQ(fake::vectors[GAME_VECTOR], fake::address_of(NetISR));
  EXPECT_EQ(oldzorlvect, previous_handler);
  EXPECT_EQ(vectorishooked, 1);
}

struct args_case {
  const char* name;
  std::function<void()> set;
  std::vector<std::string> middle;  // between the path and "-net"
};
std::ostream& operator<<(std::ostream& os, const args_case& c) { return os << c.name; }

class ArgsCases : public LaunchTest, public ::testing::WithParamInterface<args_case> {};

TEST_P(ArgsCases, Built) {
  GetParam().set();
  EXPECT_EQ(launch(), with_path(GetParam().middle));
}

INSTANTIATE_TEST_SUITE_P(
    Launch, ArgsCases,
    ::testing::Values(args_case{"MapWithoutEpisodeOrDevparm",
                                [] {
                                  deathmatch = 1;
                                  map = 5;
                                },
                                {"-deathmatch", "-devparm", "-warp", "1", "5"}},
                      args_case{"MapWithEpisodeAndDevparm",
                                [] {
                                  map = 5;
                                  episode = 2;
                                  std::strcpy(devparm, "-x");
                                },
                                {"-warp", "2", "5", "-devparm", "-x"}},
                      args_case{"EpisodeWithoutMap", [] { episode = 3; }, {"-episode", "3"}},
                      args_case{
                          "EveryOptionInOrder",
                          [] {
                            deathmatch = 2;
                            nomonsters = 1;
                            respawn = -1;
                            episode = 1;
                            skill = 4;
                            loadgame = 0;
                            std::strcpy(config, "my game.cfg");
                            std::strcpy(devparm, "-a -b");
                          },
                          {"-deathmatch", "-nomonsters", "-respawn", "-episode", "1", "-skill", "4",
                           "-loadgame", "0", "-config", "my game.cfg", "-devparm", "-a", "-b"}},
                      args_case{"DevparmWords",
                                [] { std::strcpy(devparm, "-a -bc d"); },
                                {"-devparm", "-a", "-bc", "d"}}),
    kivo_test::by_name());

TEST_F(LaunchTest, DevparmIsNotChangedBySplitting) {
  std::strcpy(devparm, "-x -y");
  launch();
  EXPECT_STREQ(devparm, "-x -y");
}

TEST_F(LaunchTest, EscapeAbortsButLeavesTheVectorHooked) {
  fake::push_keys("\x1b");
  LaunchZORL();
  EXPECT_TRUE(fake::spawned.empty());
  const std::string tail = "\nPress ESC to abort, or any other key to continue...\n\n";
  EXPECT_EQ(fake::console.substr(fake::console.size() - tail.size()), tail);
  EXPECT_EQ(fake::vectors[GAME_VECTOR], fake::address_of(NetISR));
}

TEST_F(LaunchTest, GameThatCannotStartReturnsAsIfItRan) {
  fake::on_spawn = [](const char*, char* const*) { return -1; };
  launch();
  const std::string tail = "\nReturned from ZORL\n\n";
  EXPECT_EQ(fake::console.substr(fake::console.size() - tail.size()), tail);
}

TEST_F(LaunchTest, GameCallsReachNetIsrWhileItRuns) {
  fake::on_spawn = [](const char*, char* const*) {
    pc_handler h = fake::handler_at(fake::vectors[GAME_VECTOR]);
    if (!h) return 1;
    zorlcom.request = 1;
    zorlcom.byte_count = 3;
    std::memcpy(zorlcom.payload, "abc", 3);
    h();
    return 0;
  };
  launch();
  EXPECT_EQ(sent(), std::string("abc\x70\0", 5));
}

TEST_F(LaunchTest, SettingsAreReadAgainAtEveryLaunch) {
  launch();
  skill = 2;
  fake::spawned.clear();
  EXPECT_EQ(launch(), with_path({"-skill", "2"}));
}

TEST_F(LaunchTest, ExitRestoresTheHandlerFromBeforeTheFirstLaunch) {
  fake::push_keys("\x1b");
  LaunchZORL();
  launch();
  EXPECT_EQ(oldzorlvect, previous_handler);
  try {
    Error(nullptr);
  } catch (const fake::exit_called& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_EQ(fake::vectors[GAME_VECTOR], previous_handler);
}

}  // namespace
}  // namespace drv

// The game-settings editor and talk mode.
#include "modem/configure.h"
#include "modem/talk.h"
#include "tests/common/case_names.h"
#include "tests/unit/control_fixture.h"

namespace drv {
namespace {

class ConfigureTest : public ControlTest {
 protected:
  // Answers for the seven number questions and the devparm question, in order.
  void answer(const std::vector<std::string>& lines) {
    for (const auto& l : lines) fake::push_line(l);
    configure();
    EXPECT_EQ(fake::keys_left(), 0u);
  }
  void all_enter() { answer({"", "", "", "", "", "", "", ""}); }
};

TEST_F(ConfigureTest, ScreenShowsValuesAndNotPassedOptions) {
  all_enter();
  EXPECT_EQ(fake::console,
            "<CLS>Configure...  Press ENTER to keep current value shown in [].\n\n"
            "  deathmatch (0/1)     [0]: \n"
            "  nomonsters (0/1)     [0]: \n"
            "  respawn (0/1)        [0]: \n"
            "  episode (1-3)        [1]: \n"
            "  map (1-9)            [1]: \n"
            "  skill (1-5)          [3]: \n"
            "  loadgame (0-5 or -1) [ ]: \n"
            "  devparm (args or -1) [ ]\n    new devparm string: \n"
            "\n");
}

TEST_F(ConfigureTest, EnterKeepsValuesButTheShownDefaultsBecomeNotPassed) {
  deathmatch = 1;
  respawn = 5;
  episode = 1;  // possible after MODEM.CFG
  map = 1;
  skill = 3;
  loadgame = 4;
  std::strcpy(devparm, "-x -y");
  all_enter();
  EXPECT_EQ(deathmatch, 1);
  EXPECT_EQ(nomonsters, 0);
  EXPECT_EQ(respawn, 5);
  EXPECT_EQ(episode, -1);
  EXPECT_EQ(map, -1);
  EXPECT_EQ(skill, -1);
  EXPECT_EQ(loadgame, 4);
  EXPECT_STREQ(devparm, "-x -y");
  EXPECT_NE(fake::console.find("  loadgame (0-5 or -1) [4]: "), std::string::npos);
  EXPECT_NE(fake::console.find("  devparm (args or -1) [-x -y]\n"), std::string::npos);
  // Shown the same way the next time.
  fake::console.clear();
  all_enter();
  EXPECT_NE(fake::console.find("  episode (1-3)        [1]: "), std::string::npos);
  EXPECT_NE(fake::console.find("  skill (1-5)          [3]: "), std::string::npos);
}

struct edit_case {
  const char* name;
  int question;  // 0 deathmatch .. 6 loadgame
  std::string typed;
  int16_t stored;
};
std::ostream& operator<<(std::ostream& os, const edit_case& c) { return os << c.name; }

class EditCases : public ConfigureTest, public ::testing::WithParamInterface<edit_case> {};

TEST_P(EditCases, Stores) {
  const edit_case& c = GetParam();
  int16_t* vars[] = {&deathmatch, &nomonsters, &respawn, &episode, &map, &skill, &loadgame};
  *vars[0] = 1;  // so that a line without a number shows it keeps the old value
  std::vector<std::string> lines(8, "");
  lines[size_t(c.question)] = c.typed;
  answer(lines);
  EXPECT_EQ(*vars[c.question], c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Configure, EditCases,
    ::testing::Values(
        edit_case{"Deathmatch2StaysOn", 0, "2", 2}, edit_case{"DeathmatchTextKeepsOld", 0, "x", 1},
        edit_case{"DeathmatchBlanksKeepOld", 0, "   ", 1},
        edit_case{"DeathmatchLeadingBlanksAndSign", 0, "  -0", 0},
        edit_case{"DeathmatchHugeStaysOn", 0, "65536", 32767}, edit_case{"NomonstersOn", 1, "1", 1},
        edit_case{"RespawnNumberThenText", 2, "1abc", 1},
        edit_case{"Episode1NotPassed", 3, "1", -1}, edit_case{"Episode2", 3, "2", 2},
        edit_case{"Episode4NotPassed", 3, "4", -1}, edit_case{"Map1NotPassed", 4, "1", -1},
        edit_case{"Map9", 4, "9", 9}, edit_case{"Map10NotPassed", 4, "10", -1},
        edit_case{"MapHugeNotPassed", 4, "65538", -1}, edit_case{"Skill3NotPassed", 5, "3", -1},
        edit_case{"Skill5", 5, "5", 5}, edit_case{"Skill1", 5, "1", 1},
        edit_case{"Skill0NotPassed", 5, "0", -1}, edit_case{"Skill6NotPassed", 5, "6", -1},
        edit_case{"LoadgameMinus1", 6, "-1", -1}, edit_case{"Loadgame0", 6, "0", 0},
        edit_case{"Loadgame6NotPassed", 6, "6", -1}),
    kivo_test::by_name());

TEST_F(ConfigureTest, LoadgameShownAsItsDigit) {
  loadgame = 0;
  all_enter();
  EXPECT_NE(fake::console.find("  loadgame (0-5 or -1) [0]: "), std::string::npos);
  EXPECT_EQ(loadgame, 0);
}

struct devparm_case {
  const char* name;
  std::string before;
  std::string typed;
  std::string after;
};
std::ostream& operator<<(std::ostream& os, const devparm_case& c) { return os << c.name; }

class DevparmCases : public ConfigureTest, public ::testing::WithParamInterface<devparm_case> {};

TEST_P(DevparmCases, Edits) {
  const devparm_case& c = GetParam();
  std::strcpy(devparm, c.before.c_str());
  std::vector<std::string> lines(7, "");
  lines.push_back(c.typed);
  answer(lines);
  EXPECT_EQ(std::string(devparm), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Configure, DevparmCases,
    ::testing::Values(devparm_case{"MinusOneEmpties", "-x", "-1", ""},
                      devparm_case{"MinusOneWithBlankBeforeIsText", "-x", " -1", " -1"},
                      devparm_case{"MinusOneWithBlankAfterIsText", "-x", "-1 ", "-1 "},
                      devparm_case{"TextReplacesWhole", "-x", " -a  -b ", " -a  -b "},
                      devparm_case{"EnterKeeps", "-x", "", "-x"},
                      devparm_case{"LongLineCutToBuffer", "", std::string(300, 'q'),
                                   std::string(255, 'q')}),
    kivo_test::by_name());

TEST_F(ConfigureTest, EndOfInputCountsAsEnter) {
  skill = 5;
  std::strcpy(devparm, "-x");
  fake::input_closed = true;
  configure();
  EXPECT_EQ(skill, 5);
  EXPECT_STREQ(devparm, "-x");
}

// ---- Talk mode --------------------------------------------------------------------------------

class TalkTest : public ControlTest {};

TEST_F(TalkTest, EscFirstDiscardsWhatArrivedAndTypedAhead) {
  arrive("hello");
  fake::push_keys("\x1bqq");
  talk();
  EXPECT_EQ(fake::console, "<CLS>Talk mode...  Press ESC to return\n\n\n\n");
  EXPECT_EQ(inque.count.load(), 0);
  EXPECT_EQ(fake::keys_left(), 0u);
  EXPECT_EQ(sent(), "");
}

TEST_F(TalkTest, KeysGoOutRawEnterAsLineFeed) {
  fake::push_keys("hi\r");
  fake::push_key(0x4800);   // cursor up: no character code
  fake::push_keys("\x70");  // the framing's escape byte goes out as it is
  fake::push_keys("\x1b");
  talk();
  EXPECT_EQ(sent(), std::string("hi\n\0\x70", 5));
  EXPECT_EQ(fake::console,
            "<CLS>Talk mode...  Press ESC to return\n\n" + std::string("hi\n\0\x70", 5) + "\n\n");
}

TEST_F(TalkTest, ReceivedBytesShownAsTheyComeCarriageReturnIncluded) {
  arrive("a\rb");
  // One key and one received byte a pass: the key is handled first in each pass.
  fake::push_keys("xy");
  fake::idle = [done = false]() mutable {
    if (!done && fake::keys_left() == 0 && inque.count.load() == 0) {
      done = true;
      fake::push_keys("\x1b");
    }
  };
  talk();
  EXPECT_EQ(fake::console, "<CLS>Talk mode...  Press ESC to return\n\nxay\rb\n\n");
}

}  // namespace
}  // namespace drv

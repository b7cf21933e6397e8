// The game is never started blind: a command line that would reach it cut (over 126
// characters, an empty devparm word before "-net", more words than the list holds) is listed,
// explained, and the menu comes back without the prompt.
#include <string>
#include <vector>

#include "control/kivo.h"
#include "tests/unit/control_fixture.h"
#include "zorlnet/launch.h"

namespace drv {
namespace {

char guard_path[] = "KIVO.EXE";

class LaunchGuardTest : public ControlTest {
 public:
  // How long the record's address is as a number: where the machine has it.
  static size_t address_length() { return std::to_string(fake::linear_of(&zorlcom)).size(); }
  // A devparm of one word that makes the command tail exactly `tail` characters:
  // " -devparm" (9), " " and the word, " -net" (5), " " and the address.
  static std::string devparm_for_tail(size_t tail) {
    return std::string(tail - 9 - 1 - 5 - 1 - address_length(), 'x');
  }

 protected:
  void SetUp() override {
    ControlTest::SetUp();
    program_path = guard_path;
    zorlcom.interrupt_number = 0x62;
    zorlcom.extratics = 1;
  }
  // The listed entries, checked to be numbered from 0.
  static std::vector<std::string> listed() {
    std::vector<std::string> out;
    const std::string tag = "  arg ";
    for (size_t at = fake::console.find(tag); at != std::string::npos;
         at = fake::console.find(tag, at + 1)) {
      size_t eq = fake::console.find(" = ", at);
      EXPECT_EQ(fake::console.substr(at + tag.size(), eq - at - tag.size()),
                std::to_string(out.size()));
      size_t end = fake::console.find('\n', eq);
      out.push_back(fake::console.substr(eq + 3, end - eq - 3));
    }
    return out;
  }
};

struct guard_case {
  const char* name;
  std::string config;
  std::string devparm;
  bool starts;
  std::string message;  // what the user is told when the game is not started
};
std::ostream& operator<<(std::ostream& os, const guard_case& c) { return os << c.name; }

class CommandLineGuard : public LaunchGuardTest,
                         public ::testing::WithParamInterface<guard_case> {};

TEST_P(CommandLineGuard, StartsOnlyWhatReachesTheGameWhole) {
  const guard_case& c = GetParam();
  std::strcpy(config, c.config.c_str());
  std::strcpy(devparm, c.devparm.c_str());
  fake::push_keys("\r");
  LaunchZORL();
  EXPECT_EQ(vectorishooked, 1);
  if (c.starts) {
    EXPECT_EQ(fake::spawned.size(), 1u);
    EXPECT_EQ(fake::console.find("not started"), std::string::npos);
    return;
  }
  EXPECT_TRUE(fake::spawned.empty());
  // The listing still shows what would have been passed, then the reason, and nothing more:
  // no prompt (the key stays for the menu), no "Returned from ZORL".
  const std::string tail = "  extratics = 1\n" + c.message;
  ASSERT_GE(fake::console.size(), tail.size());
  EXPECT_EQ(fake::console.substr(fake::console.size() - tail.size()), tail);
  EXPECT_EQ(fake::keys_left(), 1u);
}

std::string many_words(int n, const char* word) {
  std::string d;
  for (int i = 0; i < n; ++i) d += std::string(i ? " " : "") + word;
  return d;
}

const std::string kEmptyWord =
    "\nZORL not started: DEVPARM begins or ends with a blank, or has two blanks in a row.\n"
    "The empty word (arg %) would end the game's command line before -net.\n"
    "Remove the extra blanks (with the CONFIGURE option or in MODEM.CFG) and try again.\n\n";
std::string empty_word_at(int arg) {
  std::string m = kEmptyWord;
  return m.replace(m.find('%'), 1, std::to_string(arg));
}
std::string too_long(int length) {
  return "\nZORL not started: its command line would be " + std::to_string(length) +
         " characters long, and only 126 reach the game.\n"
         "Shorten DEVPARM (with the CONFIGURE option or in MODEM.CFG) or CONFIG (in MODEM.CFG) "
         "and try again.\n\n";
}
const std::string kTooManyWords =
    "\nZORL not started: DEVPARM has more words than the game's argument list can hold.\n"
    "Shorten DEVPARM (with the CONFIGURE option or in MODEM.CFG) and try again.\n\n";

INSTANTIATE_TEST_SUITE_P(
    Launch, CommandLineGuard,
    ::testing::Values(
        guard_case{"Exactly126Starts", "", LaunchGuardTest::devparm_for_tail(126), true, ""},
        guard_case{"Over126Refused", "", LaunchGuardTest::devparm_for_tail(127), false,
                   too_long(127)},
        guard_case{"LongConfigRefused", std::string(130, 'c'), "", false,
                   too_long(8 + 131 + 5 + 1 + int(LaunchGuardTest::address_length()))},
        guard_case{"TwoBlanksRefused", "", "a  b", false, empty_word_at(3)},
        guard_case{"LeadingBlankRefused", "", " a", false, empty_word_at(2)},
        guard_case{"TrailingBlankRefused", "", "a ", false, empty_word_at(3)},
        guard_case{"OnlyBlanksRefused", "", std::string(256, ' '), false, empty_word_at(2)},
        guard_case{"OneBlankBetweenWordsStarts", "", "a b c", true, ""},
        guard_case{"MoreWordsThanTheListHolds", "", many_words(128, "x"), false, kTooManyWords}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LaunchGuardTest, EmptyWordsAreStillListedEachOnItsOwn) {
  std::strcpy(devparm, "a  b ");
  fake::push_keys("\r");
  LaunchZORL();
  EXPECT_EQ(listed(), (std::vector<std::string>{"KIVO.EXE", "-devparm", "a", "", "b", "", "-net",
                                                listed().back()}));
  EXPECT_TRUE(fake::spawned.empty());
}

TEST_F(LaunchGuardTest, EveryOptionAndTooManyWordsNeverOverflowTheList) {
  deathmatch = nomonsters = respawn = 1;
  episode = 2;
  map = 3;
  skill = 4;
  loadgame = 5;
  std::strcpy(config, "c");
  std::strcpy(devparm, many_words(128, "w").c_str());
  fake::push_keys("\r");
  LaunchZORL();
  std::vector<std::string> got = listed();
  ASSERT_EQ(got.size(), size_t(GAME_ARGS_MAX - 1));  // 98 entries and the closing null
  EXPECT_EQ(got[13], "-devparm");
  EXPECT_EQ(got[got.size() - 2], "-net");
  EXPECT_TRUE(fake::spawned.empty());
}

TEST_F(LaunchGuardTest, RefusedLaunchThenAFixedOneStarts) {
  std::strcpy(devparm, "a  b");
  fake::push_keys("\r");
  LaunchZORL();
  EXPECT_TRUE(fake::spawned.empty());
  std::strcpy(devparm, "a b");
  fake::console.clear();
  LaunchZORL();  // the key left over from the refused launch answers the prompt
  ASSERT_EQ(fake::spawned.size(), 1u);
  EXPECT_EQ(fake::spawned[0][3], "a");
  EXPECT_EQ(fake::spawned[0][4], "b");
  EXPECT_EQ(fake::spawned[0][5], "-net");
}

}  // namespace
}  // namespace drv

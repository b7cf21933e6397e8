// ESC at each of the modem dialogue's waits, against a modem that answers every command by its
// text; and typed entries too long for the buffers.
#include <string>
#include <vector>

#include "tests/unit/control_fixture.h"

namespace drv {
namespace {

// A Hayes modem on the far end of the line: each command line that the driver finishes with a
// carriage return gets its reply, except the one the test keeps it silent on.
class WaitTest : public ControlTest {
 protected:
  std::string silent_on;  // the command that gets no reply ("RING": never rings)
  bool esc_pushed = false;
  bool number_typed = false;
  size_t answered = 0;       // commands replied to so far
  std::string typed = "42";  // what the user types at the number prompt

  void SetUp() override {
    ControlTest::SetUp();
    fake::files["MODEM.CFG"] = "NAME=far\nNUMBER=5550100\n";
    fake::idle = [this] { step(); };
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    std::string s = sent(), current;
    for (char c : s) {
      if (c == '\r') {
        out.push_back(current);
        current.clear();
      } else {
        current += c;
      }
    }
    return out;
  }
  void step() {
    std::vector<std::string> done = commands();
    for (; answered < done.size(); ++answered) {
      const std::string& c = done[answered];
      if (c == silent_on) {
        press_esc();
        continue;
      }
      arrive(c + "\r\r\n");  // the echo first, as a modem does
      arrive(c.rfind("ATD", 0) == 0 || c == "ATA" ? "CONNECT 9600\r\n" : "OK\r\n");
    }
    bool waiting_for_ring = fake::console.find("\nWaiting for ring...\n\n") != std::string::npos;
    if (waiting_for_ring && silent_on == "RING") press_esc();
    if (waiting_for_ring && silent_on != "RING" && count("Modem response: RING") == 0 &&
        inque.count.load() == 0)
      arrive("RING\r\n");
    if (!number_typed &&
        fake::console.find("\nEnter number to dial or phonebook name: ") != std::string::npos) {
      number_typed = true;
      fake::push_line(typed);
    }
  }
  void press_esc() {
    if (esc_pushed) return;
    esc_pushed = true;
    fake::push_keys("\x1b");
  }
};

struct wait_case {
  const char* name;
  bool answer;  // Answer, else Dial
  const char* silent_on;
  int16_t result;
  std::vector<std::string> commands;  // every command sent, in order
  const char* typed = "42";           // at the number prompt, if Dial asks
};
std::ostream& operator<<(std::ostream& os, const wait_case& c) { return os << c.name; }

class EscAtEachWait : public WaitTest, public ::testing::WithParamInterface<wait_case> {};

TEST_P(EscAtEachWait, HangsUpAndGoesOnAsItShould) {
  const wait_case& c = GetParam();
  std::strcpy(init1, "ATZ");
  std::strcpy(init2, "AT&C1");
  silent_on = c.silent_on;
  typed = c.typed;
  EXPECT_EQ(c.answer ? Answer() : Dial(), c.result);
  EXPECT_TRUE(esc_pushed);
  EXPECT_EQ(commands(), c.commands);
  EXPECT_EQ(count("\nModem response aborted.\n"), 1u);
  EXPECT_EQ(count("\nDropping DTR\n"), 1u);
  EXPECT_EQ(usemodem, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Modem, EscAtEachWait,
    ::testing::Values(
        wait_case{"DialFirstSetupSkipsSecondAndStillDials",
                  false,
                  "ATZ",
                  1,
                  {"ATZ", "+++", "ATH0", "ATDT42"}},
        wait_case{"DialFirstSetupThenNothingTypedDialsNothing",
                  false,
                  "ATZ",
                  0,
                  {"ATZ", "+++", "ATH0"},
                  ""},
        wait_case{"DialSecondSetupStillDials",
                  false,
                  "AT&C1",
                  1,
                  {"ATZ", "AT&C1", "+++", "ATH0", "ATDT42"}},
        wait_case{"DialWaitingForConnectGivesUp",
                  false,
                  "ATDT42",
                  0,
                  {"ATZ", "AT&C1", "ATDT42", "+++", "ATH0"}},
        wait_case{"AnswerFirstSetupSkipsSecondAndStillAnswers",
                  true,
                  "ATZ",
                  1,
                  {"ATZ", "+++", "ATH0", "ATA"}},
        wait_case{"AnswerWaitingForRingGivesUp", true, "RING", 0, {"ATZ", "AT&C1", "+++", "ATH0"}},
        wait_case{"AnswerWaitingForConnectGivesUp",
                  true,
                  "ATA",
                  0,
                  {"ATZ", "AT&C1", "ATA", "+++", "ATH0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WaitTest, DialByPhoneBookNameAfterSetup) {
  std::strcpy(init1, "ATZ");
  typed = "fa";
  EXPECT_EQ(Dial(), 1);
  EXPECT_EQ(commands(), (std::vector<std::string>{"ATZ", "ATDT5550100"}));
  EXPECT_STREQ(dial, "5550100");
  EXPECT_NE(fake::console.find("\nDialing 5550100\n\n"), std::string::npos);
}

TEST_F(WaitTest, TypedEntryOver255CharactersIsCutAndTheCommandFits) {
  typed = std::string(300, '7');
  EXPECT_EQ(Dial(), 1);
  EXPECT_EQ(std::string(dial), std::string(255, '7'));
  ASSERT_EQ(commands().size(), 1u);
  EXPECT_EQ(commands()[0], "ATDT" + std::string(75, '7'));  // 79 characters: the 80-byte command
}

TEST_F(WaitTest, LongTypedLineDialsItsFirstWord) {
  typed = "12 " + std::string(297, 'x');
  EXPECT_EQ(Dial(), 1);
  EXPECT_STREQ(dial, "12");
  EXPECT_EQ(commands(), (std::vector<std::string>{"ATDT12"}));
}

TEST_F(WaitTest, PhoneBookNumberOverLineLimitIsReadInPieces) {
  // A number line longer than a line: the first piece is the number, cut to what the command
  // holds; the rest of the line is a piece of its own and no name line.
  fake::files["MODEM.CFG"] = "NAME=far\nNUMBER=" + std::string(300, '5') + "\n";
  typed = "far";
  EXPECT_EQ(Dial(), 1);
  EXPECT_EQ(std::string(dial), std::string(255 - 7, '5'));
  EXPECT_EQ(commands(), (std::vector<std::string>{"ATDT" + std::string(75, '5')}));
}

}  // namespace
}  // namespace drv

// The keyboard read from a pipe, as when stdin is not a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "console_capture.h"
#include "platform/host/console/terminal.h"
#include "platform/pc.h"

namespace {

// Puts a pipe in the place of stdin and drives the keyboard calls with bytes written to its other
// end. Each test starts with the keyboard on the read end and hands it back to stdin afterwards.
// One thread both writes and reads, so a test must feed the bytes, or close the write end, before
// it makes a call that waits. Closing the write end stands for the end of input. The line-reading
// tests also capture stdout, to compare or hold back the echo.
class PipeKeyboard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    vpc::keyboard_use_fd(fds_[0]);
  }
  void TearDown() override {
    close(fds_[0]);
    // end_input may have closed it already; a second close could hit a descriptor number that has
    // since been reused.
    if (fds_[1] >= 0) close(fds_[1]);
    vpc::keyboard_use_fd(STDIN_FILENO);
  }
  void feed(const std::string& bytes) {
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void end_input() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(PipeKeyboard, KbhitNeverWaitsAndLeavesTheKey) {
  EXPECT_EQ(pc_kbhit(), 0);
  feed("x");
  EXPECT_NE(pc_kbhit(), 0);
  EXPECT_NE(pc_kbhit(), 0);  // still there
  EXPECT_EQ(pc_getkey(), 0x2D00 | 'x');
  EXPECT_EQ(pc_kbhit(), 0);
}

TEST_F(PipeKeyboard, KeysComeInOrderWithTheirCodes) {
  // The literal is split so that the B is not taken as a further hex digit of \x7f.
  feed(
      "a\x1b[A\r\x7f"
      "B");
  EXPECT_EQ(pc_getch(), 'a');
  EXPECT_EQ(pc_getkey(), 0x4800);  // cursor up: character code 0
  EXPECT_EQ(pc_getch(), 13);
  EXPECT_EQ(pc_getch(), 8);
  EXPECT_EQ(pc_getch(), 'B');
}

TEST_F(PipeKeyboard, FunctionKeyReadWithoutEchoGivesZero) {
  feed("\x1bOP");
  // Only the character half of the code is returned, and for F1, 0x3B00, that is zero.
  EXPECT_EQ(pc_getch(), 0);
}

TEST_F(PipeKeyboard, LoneEscIsReadAfterTheWait) {
  feed("\x1b");
  EXPECT_EQ(pc_getkey(), 0x011B);  // nothing followed: ESC on its own
  feed("\x1b");
  // The key test does not wait; it reports the ESC once the short wait has passed.
  int seen = 0;
  // Polls for at least two seconds before giving up, with a millisecond between tries.
  for (int i = 0; i < 2000 && !seen; ++i) {
    seen = pc_kbhit();
    if (!seen) usleep(1000);
  }
  EXPECT_NE(seen, 0);
  EXPECT_EQ(pc_getch(), 27);
}

TEST_F(PipeKeyboard, SequenceSplitAcrossWritesStillDecodes) {
  feed("\x1b[");
  EXPECT_EQ(pc_kbhit(), 0);  // may be the start of a key: not yet a key
  feed("B");
  EXPECT_EQ(pc_getkey(), 0x5000);
}

TEST_F(PipeKeyboard, EndOfInputEndsEveryWaitWithEsc) {
  feed("k");
  end_input();
  EXPECT_EQ(pc_getch(), 'k');
  // The end counts as a key waiting, so a loop that polls for a key gets out as well.
  EXPECT_NE(pc_kbhit(), 0);
  EXPECT_EQ(pc_getch(), 27);
  EXPECT_EQ(pc_getkey(), 0x011B);
}

TEST_F(PipeKeyboard, EndOfInputAfterEscPrefix) {
  feed("\x1b[");
  end_input();
  // Bytes already received come out first, one by one, before the ESC that stands for the end.
  EXPECT_EQ(pc_getch(), 27);
  EXPECT_EQ(pc_getch(), '[');
  EXPECT_EQ(pc_getch(), 27);  // and then the end
}

TEST(Tolower, ChangesOnlyCapitals) {
  for (int c = 0; c < 256; ++c) {
    int expected = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    EXPECT_EQ(pc_tolower(c), expected) << c;
  }
}

struct gets_case {
  const char* name;
  std::string input;
  // The size passed to pc_gets, closing zero included.
  int size;
  const char* line;
  const char* echo;
};

// Takes the parameter interface alone, because TestWithParam would bring in a second Test base
// beside the one from PipeKeyboard.
class PipeGets : public PipeKeyboard, public ::testing::WithParamInterface<gets_case> {};

TEST_P(PipeGets, EditsAndEchoes) {
  const gets_case& c = GetParam();
  feed(c.input);
  char buf[64];
  std::memset(buf, '#', sizeof buf);
  console_capture capture;
  char* result = pc_gets(buf, c.size);
  std::string echo = capture.text();
  // Stdout goes back before the checks, so that failure messages are not swallowed by the capture.
  capture.restore();
  ASSERT_EQ(result, buf);
  EXPECT_STREQ(buf, c.line);
  EXPECT_EQ(echo, c.echo);
  EXPECT_EQ(buf[c.size - 1 < 63 ? c.size : 63], '#');  // nothing written past size
}

// Erasing echoes back, blank, back, and only when there is something to erase. Characters beyond
// the room are dropped without echo: with size 4, abc fills the buffer, d and x are lost, the
// erase removes c, and e takes its place to give abe.
const gets_case gets_cases[] = {
    {"Plain", "hello\r", 32, "hello", "hello\n"},
    {"LineFeedEnds", "hi\n", 32, "hi", "hi\n"},
    {"BackspaceErases",
     "abx\x7f"
     "c\r",
     32, "abc", "abx\b \bc\n"},
    {"BackspaceAtStartDoesNothing", "\x7f\bz\r", 32, "z", "z\n"},
    {"CursorKeysIgnored", "a\x1b[Db\r", 32, "ab", "ab\n"},
    {"LongLineKeepsSizeMinusOne", "abcdefgh\r", 5, "abcd", "abcd\n"},
    {"SizeOneKeepsNothing", "abc\r", 1, "", "\n"},
    {"EraseThenRefillAfterFull",
     "abcdx\x7f"
     "e\r",
     4, "abe", "abc\b \be\n"},
    {"EmptyLine", "\r", 32, "", "\n"},
};

INSTANTIATE_TEST_SUITE_P(Lines, PipeGets, ::testing::ValuesIn(gets_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipeKeyboard, GetsLeavesTheRestForTheNextRead) {
  feed("one\rtwo\r");
  char buf[16];
  console_capture capture;
  ASSERT_NE(pc_gets(buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "one");
  // Nothing new is fed here: the second line was already in the pipe when the first was read.
  ASSERT_NE(pc_gets(buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "two");
}

TEST_F(PipeKeyboard, GetsAtEndOfInput) {
  feed("part");
  end_input();
  char buf[16];
  console_capture capture;
  ASSERT_EQ(pc_gets(buf, sizeof buf), buf);  // what was typed before the end still counts
  EXPECT_STREQ(buf, "part");
  // With nothing typed before the end, the result is null and the buffer still becomes an empty
  // string.
  EXPECT_EQ(pc_gets(buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "");
}

}  // namespace

// The statistics screen: the play clock lines, the two packet blocks and the UART block, in
// their exact text.
#include <string>

#include "link/stats.h"
#include "tests/unit/test_driver_fixture.h"

namespace drv {
namespace {

class StatsTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // The play clock is not one of the counters: other tests may have left a game behind.
    starttime = endtime = playtime = 0;
  }
  // Everything after the clear screen.
  std::string screen() {
    fake::console.clear();
    stats();
    EXPECT_EQ(fake::console.rfind("<CLS>", 0), 0u) << "stats must clear the screen first";
    return fake::console.substr(5);
  }
  static std::string line_of(const std::string& text, const std::string& label) {
    size_t at = text.find(label);
    if (at == std::string::npos) return "";
    size_t begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(begin, text.find('\n', at) - begin);
  }
};

const char* const kIdleBlocks =
    "Read statistics:\n"
    "        0 Largest packet              0 Smallest packet\n"
    "        0 Oversize packets            0 Largest oversize packet\n"
    "        0 Total packets               0 Buffer overruns\n"
    "        0 Total bytes               0.0 Average bytes/minute\n"
    "        0 Receive interrupts        0.0 Average bytes/interrupt\n"
    "\n"
    "Write statistics:\n"
    "        0 Largest packet              0 Smallest packet\n"
    "        0 Oversize packets            0 Largest oversize packet\n"
    "        0 Total packets               0 Buffer overruns\n"
    "        0 Total bytes               0.0 Average bytes/minute\n"
    "        0 Transmit interrupts       0.0 Average bytes/interrupt\n"
    "\n"
    "UART line status\n"
    "        0 Breaks detected             0 Framing errors\n"
    "        0 Parity errors               0 Overrun errors\n"
    "\n";

TEST_F(StatsTest, BeforeAnyGameTheScreenStartsWithTheReadBlock) {
  EXPECT_EQ(screen(), kIdleBlocks);
  // The -1 markers were shown as 0 and stay 0.
  EXPECT_EQ(smallestReadPacket, 0u);
  EXPECT_EQ(smallestWritePacket, 0u);
}

TEST_F(StatsTest, BeforeAnyGameBytesPerMinuteIsZeroWhateverWasCounted) {
  totalReadPacketBytes = 5000;
  totalWritePacketBytes = 7000;
  endtime = 100;  // a stale end time alone never makes a playing time
  std::string s = screen();
  EXPECT_EQ(s.find("Start Time"), std::string::npos);
  EXPECT_EQ(line_of(s.substr(0, s.find("Write")), "Total bytes"),
            "     5000 Total bytes               0.0 Average bytes/minute");
  EXPECT_EQ(line_of(s.substr(s.find("Write")), "Total bytes"),
            "     7000 Total bytes               0.0 Average bytes/minute");
  EXPECT_EQ(playtime, 0);
}

TEST_F(StatsTest, EveryCounterLandsInItsColumn) {
  largestReadPacket = 1;
  smallestReadPacket = 2;
  oversizeReadPackets = 3;
  largestOversizeReadPacket = 4;
  packetsRead = 5;
  readBufferOverruns = 6;
  totalReadPacketBytes = 9;
  numRxInterrupts = 8;
  largestWritePacket = 11;
  smallestWritePacket = 12;
  oversizeWritePackets = 13;
  largestOversizeWritePacket = 14;
  packetsWrite = 15;
  writeBufferOverruns = 16;
  totalWritePacketBytes = 17;
  numTxInterrupts = 18;
  numBreak = 21;
  numFramingError = 22;
  numParityError = 23;
  numOverrunError = 4294967295u;  // a figure of ten digits widens its line
  EXPECT_EQ(screen(),
            "Read statistics:\n"
            "        1 Largest packet              2 Smallest packet\n"
            "        3 Oversize packets            4 Largest oversize packet\n"
            "        5 Total packets               6 Buffer overruns\n"
            "        9 Total bytes               0.0 Average bytes/minute\n"
            "        8 Receive interrupts        1.1 Average bytes/interrupt\n"
            "\n"
            "Write statistics:\n"
            "       11 Largest packet             12 Smallest packet\n"
            "       13 Oversize packets           14 Largest oversize packet\n"
            "       15 Total packets              16 Buffer overruns\n"
            "       17 Total bytes               0.0 Average bytes/minute\n"
            "       18 Transmit interrupts       0.9 Average bytes/interrupt\n"
            "\n"
            "UART line status\n"
            "       21 Breaks detected            22 Framing errors\n"
            "       23 Parity errors       4294967295 Overrun errors\n"
            "\n");
  EXPECT_EQ(smallestReadPacket, 2u);
  EXPECT_EQ(smallestWritePacket, 12u);
}

struct playtime_case {
  const char* name;
  int32_t start, end;
  const char* playing;  // the playing-time line
};

class PlayTime : public StatsTest, public ::testing::WithParamInterface<playtime_case> {};

TEST_P(PlayTime, ShownSplitByTruncatingDivision) {
  const playtime_case& c = GetParam();
  starttime = c.start;
  endtime = c.end;
  std::string s = screen();
  std::string expected_start = std::string("Start Time:    ") + pc_ctime(c.start);
  EXPECT_EQ(s.substr(0, expected_start.size()), expected_start);
  std::string rest = s.substr(expected_start.size());
  EXPECT_EQ(rest.substr(0, rest.find("Read statistics:\n")), std::string(c.playing) + "\n\n");
  EXPECT_EQ(playtime, c.end - c.start);
}

INSTANTIATE_TEST_SUITE_P(
    Stats, PlayTime,
    ::testing::Values(playtime_case{"SameSecond", 1000000000, 1000000000, "Playing Time:  0:00:00"},
                      playtime_case{"OneHourTwoMinutesFive", 1000000000, 1000000000 + 3725,
                                    "Playing Time:  1:02:05"},
                      playtime_case{"HoursNotFoldedIntoDays", 1000000000,
                                    1000000000 + 25 * 3600 + 61, "Playing Time:  25:01:01"},
                      playtime_case{"ClockSetBack", 1000000000, 1000000000 - 75,
                                    "Playing Time:  0:-1:-15"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatsTest, GameScreenIsTheTimeLinesThenTheBlocks) {
  starttime = 1000000000;
  endtime = starttime;
  EXPECT_EQ(screen(), std::string("Start Time:    ") + pc_ctime(starttime) +
                          "Playing Time:  0:00:00\n\n" + kIdleBlocks);
}

TEST_F(StatsTest, StartTimeLineIsTheCalendarTextWithItsOwnLineFeed) {
  starttime = 1000000000;  // Sun Sep  9 01:46:40 2001 in the fake's clock (UTC)
  endtime = starttime + 10;
  std::string s = screen();
  EXPECT_EQ(s.substr(0, s.find("Playing")), "Start Time:    Sun Sep 09 01:46:40 2001\n");
}

TEST_F(StatsTest, AveragesPerMinuteAndPerInterrupt) {
  starttime = 1000000000;
  endtime = starttime + 30;
  totalReadPacketBytes = 120;
  numRxInterrupts = 0;  // no interrupt counted: 0.0, never a division by zero
  totalWritePacketBytes = 10;
  numTxInterrupts = 4;
  std::string s = screen();
  std::string read = s.substr(0, s.find("Write"));
  std::string write = s.substr(s.find("Write"));
  EXPECT_EQ(line_of(read, "Total bytes"),
            "      120 Total bytes             240.0 Average bytes/minute");
  EXPECT_EQ(line_of(read, "Receive"),
            "        0 Receive interrupts        0.0 Average bytes/interrupt");
  EXPECT_EQ(line_of(write, "Total bytes"),
            "       10 Total bytes              20.0 Average bytes/minute");
  EXPECT_EQ(line_of(write, "Transmit"),
            "        4 Transmit interrupts       2.5 Average bytes/interrupt");
}

TEST_F(StatsTest, GameWithinOneSecondShowsZeroBytesPerMinute) {
  starttime = 1000000000;
  endtime = starttime;
  totalReadPacketBytes = 500;
  std::string s = screen();
  EXPECT_EQ(line_of(s.substr(0, s.find("Write")), "Total bytes"),
            "      500 Total bytes               0.0 Average bytes/minute");
}

TEST_F(StatsTest, NegativePlaytimeGivesNegativeBytesPerMinute) {
  starttime = 1000000000;
  endtime = starttime - 60;
  totalWritePacketBytes = 90;
  std::string s = screen();
  EXPECT_EQ(line_of(s.substr(s.find("Write")), "Total bytes"),
            "       90 Total bytes             -90.0 Average bytes/minute");
}

TEST_F(StatsTest, ShownTwiceRecomputesTheSameFigures) {
  starttime = 1000000000;
  endtime = starttime + 3725;
  std::string first = screen();
  playtime = 0;
  EXPECT_EQ(screen(), first);
  EXPECT_EQ(playtime, 3725);
}

}  // namespace
}  // namespace drv

// The link counters and their reset.
#include "tests/unit/test_driver_fixture.h"

namespace drv {
namespace {

class CountersTest : public DriverTest {
 protected:
  scripted_uart com;
  void SetUp() override {
    DriverTest::SetUp();
    com.lsr_extra = 0x00;
    com.install();
  }
};

struct counter_ref {
  const char* name;
  uint32_t* plain;
  std::atomic<uint32_t>* shared;
  uint32_t start;
  uint32_t get() const { return plain ? *plain : shared->load(); }
  void set(uint32_t v) const {
    if (plain) *plain = v;
    else shared->store(v);
  }
};

std::vector<counter_ref> all_counters() {
  const uint32_t none = 0xFFFFFFFFu;
  return {
      {"writeBufferOverruns", &writeBufferOverruns, nullptr, 0},
      {"packetsRead", &packetsRead, nullptr, 0},
      {"largestReadPacket", &largestReadPacket, nullptr, 0},
      {"smallestReadPacket", &smallestReadPacket, nullptr, none},
      {"readBufferOverruns", &readBufferOverruns, nullptr, 0},
      {"totalReadPacketBytes", &totalReadPacketBytes, nullptr, 0},
      {"oversizeReadPackets", &oversizeReadPackets, nullptr, 0},
      {"largestOversizeReadPacket", &largestOversizeReadPacket, nullptr, 0},
      {"overReadPacketLen", &overReadPacketLen, nullptr, 0},
      {"packetsWrite", &packetsWrite, nullptr, 0},
      {"largestWritePacket", &largestWritePacket, nullptr, 0},
      {"smallestWritePacket", &smallestWritePacket, nullptr, none},
      {"totalWritePacketBytes", &totalWritePacketBytes, nullptr, 0},
      {"oversizeWritePackets", &oversizeWritePackets, nullptr, 0},
      {"largestOversizeWritePacket", &largestOversizeWritePacket, nullptr, 0},
      {"numBreak", nullptr, &numBreak, 0},
      {"numFramingError", nullptr, &numFramingError, 0},
      {"numParityError", nullptr, &numParityError, 0},
      {"numOverrunError", nullptr, &numOverrunError, 0},
      {"numTxInterrupts", nullptr, &numTxInterrupts, 0},
      {"numRxInterrupts", nullptr, &numRxInterrupts, 0},
  };
}

TEST_F(CountersTest, ResetStoresEveryStartValueAndLeavesTheClock) {
  uint32_t v = 17;
  for (const auto& c : all_counters()) c.set(v++);
  starttime = 1111;
  endtime = 2222;
  playtime = 1111;
  reset_counters();
  for (const auto& c : all_counters()) EXPECT_EQ(c.get(), c.start) << c.name;
  EXPECT_EQ(starttime, 1111);
  EXPECT_EQ(endtime, 2222);
  EXPECT_EQ(playtime, 1111);
}

TEST_F(CountersTest, CountersAreThirtyTwoBitsAndWrap) {
  static_assert(sizeof(packetsRead) == 4 && sizeof(numRxInterrupts) == 4);
  static_assert(sizeof(starttime) == 4);
  totalWritePacketBytes = 0xFFFFFFF0u;
  std::vector<uint8_t> data(32, 1);
  WritePacket(data.data(), 32);
  EXPECT_EQ(totalWritePacketBytes, 0x10u);
}

TEST_F(CountersTest, FirstWrittenPacketAfterResetSetsBothExtremesEvenAtZero) {
  reset_counters();
  WritePacket(nullptr, 0);
  EXPECT_EQ(largestWritePacket, 0u);
  EXPECT_EQ(smallestWritePacket, 0u);
  EXPECT_EQ(packetsWrite, 1u);
  std::vector<uint8_t> data(40, 2);
  WritePacket(data.data(), 40);
  EXPECT_EQ(largestWritePacket, 40u);
  EXPECT_EQ(smallestWritePacket, 0u);
}

TEST_F(CountersTest, FirstPacketOfEachSideSetsBothExtremesEvenAtLengthZero) {
  reset_counters();
  std::vector<uint8_t> data(20, 3);
  WritePacket(data.data(), 20);
  receive(bytes_of({9, 9, 9, 9, 9, 0x70, 0x00}));
  ASSERT_EQ(ReadPacket(), 1);
  EXPECT_EQ(largestWritePacket, 20u);
  EXPECT_EQ(smallestWritePacket, 20u);
  EXPECT_EQ(largestReadPacket, 5u);
  EXPECT_EQ(smallestReadPacket, 5u);

  // An empty first packet is a length like any other: the smallest stays 0 after it.
  reset_counters();
  receive(bytes_of({0x70, 0x00, 1, 2, 3, 0x70, 0x00}));
  ASSERT_EQ(ReadPacket(), 1);
  EXPECT_EQ(largestReadPacket, 0u);
  EXPECT_EQ(smallestReadPacket, 0u);
  ASSERT_EQ(ReadPacket(), 1);
  EXPECT_EQ(largestReadPacket, 3u);
  EXPECT_EQ(smallestReadPacket, 0u);
  EXPECT_EQ(totalReadPacketBytes, 3u);
  EXPECT_EQ(packetsRead, 2u);
}

TEST_F(CountersTest, RefusedPacketOf513ChangesNoOtherWriteCounter) {
  std::vector<uint8_t> data(513, 1);
  WritePacket(data.data(), 100);
  uint32_t before[5] = {packetsWrite, largestWritePacket, smallestWritePacket,
                        totalWritePacketBytes, writeBufferOverruns};
  largestOversizeWritePacket = 200;
  WritePacket(data.data(), 513);
  EXPECT_EQ(oversizeWritePackets, 1u);
  EXPECT_EQ(largestOversizeWritePacket, 513u);
  uint32_t after[5] = {packetsWrite, largestWritePacket, smallestWritePacket, totalWritePacketBytes,
                       writeBufferOverruns};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(after[i], before[i]) << i;
}

TEST_F(CountersTest, ResetDoesNotTouchTheQueues) {
  receive(bytes_of({1, 2, 3}));
  reset_counters();
  EXPECT_EQ(inque.count.load(), 3);
}

}  // namespace
}  // namespace drv

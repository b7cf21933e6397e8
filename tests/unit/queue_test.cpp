// The byte queues: the take and put steps, the wrap rule, the block path of write_bytes,
// jump_start and the resets.
#include <deque>
#include <random>

#include "port/queue_ops.h"
#include "tests/common/case_names.h"
#include "tests/unit/test_driver_fixture.h"

namespace drv {
namespace {

class QueueTest : public DriverTest {
 protected:
  scripted_uart com;
  void SetUp() override {
    DriverTest::SetUp();
    com.install();
  }
};

TEST_F(QueueTest, ReadByteOnEmptyQueueReturnsMinusOneAndChangesNothing) {
  set_queue(inque, 700, 700, 0);
  inque.data[700] = 0x41;
  EXPECT_EQ(read_byte(), -1);
  EXPECT_EQ(inque.write_index.load(), 700);
  EXPECT_EQ(inque.read_index.load(), 700);
  EXPECT_EQ(inque.count.load(), 0);
}

TEST_F(QueueTest, ReadByteReturnsFFAs255AndKeepsOrder) {
  receive(bytes_of({0xFF, 0x00, 0x80}));
  EXPECT_EQ(read_byte(), 255);
  EXPECT_EQ(read_byte(), 0);
  EXPECT_EQ(read_byte(), 0x80);
  EXPECT_EQ(read_byte(), -1);
}

TEST_F(QueueTest, TakeAtLastSlotWrapsReadIndexToZero) {
  set_queue(inque, 1, 2047, 2);
  inque.data[2047] = 0x11;
  inque.data[0] = 0x22;
  EXPECT_EQ(read_byte(), 0x11);
  EXPECT_EQ(inque.read_index.load(), 0);
  EXPECT_EQ(inque.count.load(), 1);
  EXPECT_EQ(read_byte(), 0x22);
  EXPECT_EQ(inque.read_index.load(), 1);
  EXPECT_EQ(inque.count.load(), 0);
}

TEST_F(QueueTest, WriteByteStoresLowEightBitsAndWraps) {
  set_queue(outque, 2047, 2047, 0);
  write_byte(int16_t(0x1234));
  EXPECT_EQ(outque.data[2047], 0x34);
  EXPECT_EQ(outque.write_index.load(), 0);
  EXPECT_EQ(outque.count.load(), 1);
}

struct block_case {
  int16_t start;
  int16_t length;
  int16_t end_index;  // write_index afterwards
};

class WriteBytesTest : public QueueTest, public ::testing::WithParamInterface<block_case> {};

// Starts near the end of the ring reach both paths and the boundary between them: a block that
// would end exactly on the end of the ring must go byte by byte and leave the index at 0, never
// at 2048.
TEST_P(WriteBytesTest, LandsInOrderAndLeavesIndicesInRange) {
  const block_case c = GetParam();
  set_queue(outque, c.start, c.start, 0);
  std::memset(outque.data, 0xEE, sizeof outque.data);
  std::vector<uint8_t> bytes(size_t(c.length));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 1);

  write_bytes(bytes.data(), c.length);

  EXPECT_EQ(outque.write_index.load(), c.end_index);
  EXPECT_EQ(outque.read_index.load(), c.start);
  EXPECT_EQ(outque.count.load(), c.length);
  EXPECT_EQ(queued(outque), bytes);
  // Nothing written outside the slots the bytes belong to.
  int written = 0;
  for (uint8_t b : outque.data) written += b != 0xEE;
  int expected = 0;
  for (uint8_t b : bytes) expected += b != 0xEE;
  EXPECT_EQ(written, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WriteBytesTest,
    ::testing::Values(block_case{2044, 4, 0},     // sum 2048: byte by byte, ends at 0
                      block_case{2044, 3, 2047},  // block, ends on the last slot
                      block_case{2044, 5, 1},     // across the wrap
                      block_case{2047, 1, 0},     // one byte on the last slot
                      block_case{0, 1, 1},        // odd length block
                      block_case{10, 2, 12},      // even length block
                      block_case{100, 1026, 1126},
                      block_case{1536, 512, 0},  // a packet ending exactly at the end
                      block_case{1535, 512, 2047}, block_case{1800, 1026, 778},
                      block_case{0, 2047, 2047}, block_case{1, 2048, 1}),
    [](const auto& info) {
      return "Start" + kivo_test::num(info.param.start) + "Length" +
             kivo_test::num(info.param.length);
    });

TEST_F(QueueTest, WriteBytesWithNothingChangesNothing) {
  set_queue(outque, 2044, 2000, 44);
  uint8_t b = 1;
  write_bytes(&b, 0);
  write_bytes(&b, -5);
  EXPECT_EQ(outque.write_index.load(), 2044);
  EXPECT_EQ(outque.read_index.load(), 2000);
  EXPECT_EQ(outque.count.load(), 44);
}

TEST_F(QueueTest, JumpStartOnEmptyQueueWritesNothing) {
  set_queue(outque, 5, 5, 0);
  jump_start();
  EXPECT_TRUE(fake::written_to(COM1).empty());
  EXPECT_EQ(outque.read_index.load(), 5);
}

TEST_F(QueueTest, JumpStartSendsByteAtLastSlotAndWraps) {
  set_queue(outque, 0, 2047, 1);
  outque.data[2047] = 0x5A;
  jump_start();
  EXPECT_EQ(fake::written_to(COM1), bytes_of({0x5A}));
  EXPECT_EQ(outque.count.load(), 0);
  EXPECT_EQ(outque.read_index.load(), 0);
}

TEST_F(QueueTest, JumpStartTakesOneByteAtATime) {
  std::vector<uint8_t> b = bytes_of({1, 2, 3});
  write_bytes(b.data(), 3);
  jump_start();
  EXPECT_EQ(fake::written_to(COM1), bytes_of({1}));
  EXPECT_EQ(queued(outque), bytes_of({2, 3}));
}

// The transmit handler takes from the same end: the take and the write to the UART happen with
// interrupts held off, and the caller's interrupt state comes back afterwards.
TEST_F(QueueTest, JumpStartHoldsInterruptsOffAndRestoresCallersState) {
  std::vector<bool> enabled_at_write;
  fake::on_write(COM1, [&](uint8_t) { enabled_at_write.push_back(fake::interrupts_enabled); });
  uint8_t b[2] = {7, 8};
  write_bytes(b, 2);

  fake::interrupts_enabled = true;
  jump_start();
  EXPECT_TRUE(fake::interrupts_enabled);

  fake::interrupts_enabled = false;  // as inside the game's interrupt call
  jump_start();
  EXPECT_FALSE(fake::interrupts_enabled);

  EXPECT_EQ(enabled_at_write, (std::vector<bool>{false, false}));
}

TEST_F(QueueTest, ResetEmptiesWithoutTouchingDataAndRestoresInterruptState) {
  set_queue(inque, 300, 100, 200);
  inque.data[100] = 0x77;
  fake::interrupts_enabled = true;
  int disables = fake::disable_calls;
  reset_queue(inque);
  EXPECT_EQ(inque.read_index.load(), 300);
  EXPECT_EQ(inque.write_index.load(), 300);
  EXPECT_EQ(inque.count.load(), 0);
  EXPECT_EQ(inque.data[100], 0x77);
  EXPECT_GT(fake::disable_calls, disables);
  EXPECT_TRUE(fake::interrupts_enabled);

  fake::interrupts_enabled = false;
  reset_queue(inque);
  EXPECT_FALSE(fake::interrupts_enabled);
}

// Random appends and takes, many times around the ring, against a plain deque.
TEST_F(QueueTest, RandomTrafficMatchesAModelQueue) {
  std::mt19937 rng(12345);
  std::deque<uint8_t> model;
  size_t sent_before = 0;
  for (int round = 0; round < 4000; ++round) {
    int room = QUEUE_SIZE - int(model.size());
    int n = int(rng() % 40);
    if (n > room) n = room;
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    for (auto& b : bytes) b = uint8_t(rng());
    write_bytes(bytes.data(), int16_t(n));
    model.insert(model.end(), bytes.begin(), bytes.end());
    int takes = int(rng() % 40);
    for (int t = 0; t < takes; ++t) jump_start();
    const std::vector<uint8_t>& sent = com.sent;
    for (size_t i = sent_before; i < sent.size(); ++i) {
      ASSERT_FALSE(model.empty());
      ASSERT_EQ(sent[i], model.front()) << "round " << round;
      model.pop_front();
    }
    sent_before = sent.size();
    ASSERT_EQ(outque.count.load(), int16_t(model.size()));
    ASSERT_GE(outque.write_index.load(), 0);
    ASSERT_LT(outque.write_index.load(), QUEUE_SIZE);
    ASSERT_EQ((outque.read_index.load() + outque.count.load()) % QUEUE_SIZE,
              outque.write_index.load());
  }
}

// The shared steps themselves: a put or take moves only its own end (wrapping at the ring's
// end) and leaves count alone, so the other side sees nothing until the publish or consume.
struct step_case {
  const char* name;
  int16_t start;  // the end the step starts from
  int16_t after;  // where that end is afterwards
};

std::ostream& operator<<(std::ostream& os, const step_case& c) { return os << c.name; }

class QueueStepTest : public QueueTest, public ::testing::WithParamInterface<step_case> {};

TEST_P(QueueStepTest, PutIsInvisibleUntilPublished) {
  const step_case& c = GetParam();
  set_queue(inque, c.start, 5, 3);
  queue_put(inque, 0xA5);
  EXPECT_EQ(inque.data[c.start], 0xA5);
  EXPECT_EQ(queue_write_at(inque), c.after);
  EXPECT_EQ(queue_read_at(inque), 5);
  EXPECT_EQ(queue_held(inque), 3);
  queue_publish(inque, 1);
  EXPECT_EQ(queue_held(inque), 4);
}

TEST_P(QueueStepTest, TakeKeepsTheSlotUntilConsumed) {
  const step_case& c = GetParam();
  set_queue(outque, 9, c.start, 2);
  outque.data[c.start] = 0x70;
  EXPECT_EQ(queue_take(outque), 0x70);
  EXPECT_EQ(queue_read_at(outque), c.after);
  EXPECT_EQ(queue_write_at(outque), 9);
  EXPECT_EQ(queue_held(outque), 2);
  queue_consume(outque, 1);
  EXPECT_EQ(queue_held(outque), 1);
}

INSTANTIATE_TEST_SUITE_P(Ends, QueueStepTest,
                         ::testing::Values(step_case{"First", 0, 1},
                                           step_case{"Middle", 1000, 1001},
                                           step_case{"BeforeLast", 2046, 2047},
                                           step_case{"Last", 2047, 0}),
                         kivo_test::by_name());

TEST_F(QueueTest, SendNextWritesTheOldestByteAfterTakingIt) {
  set_queue(outque, 1, 2047, 2);
  outque.data[2047] = 0x31;
  outque.data[0] = 0x32;
  send_next(uart);
  ASSERT_EQ(com.sent.size(), 1u);
  EXPECT_EQ(com.sent[0], 0x31);
  EXPECT_EQ(queue_read_at(outque), 0);
  EXPECT_EQ(queue_held(outque), 1);
}

}  // namespace
}  // namespace drv

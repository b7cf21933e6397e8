// The UART interrupt handlers: the identification loop, the transmit, receive and line-status
// steps, and the bound on inque's count.
#include "tests/unit/test_driver_fixture.h"

namespace drv {
namespace {

class IsrTest : public DriverTest {
 protected:
  scripted_uart com;
  void SetUp() override {
    DriverTest::SetUp();
    com.install();
  }
  void queue_to_send(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i + 1);
    write_bytes(b.data(), int16_t(n));
  }
  size_t eois() { return fake::written_to(PIC_COMMAND).size(); }
};

using handler_fn = void (*)();
struct named_handler {
  const char* name;
  handler_fn run;
  int burst;
};
const named_handler kHandlers[] = {{"8250", isr_8250, 1}, {"16550", isr_16550, 16}};

class BothHandlers : public IsrTest, public ::testing::WithParamInterface<named_handler> {};

TEST_P(BothHandlers, NothingPendingEndsWithOneEoi) {
  GetParam().run();
  EXPECT_EQ(fake::written_to(PIC_COMMAND), bytes_of({0x20}));
  EXPECT_TRUE(com.sent.empty());
  EXPECT_EQ(numTxInterrupts.load() + numRxInterrupts.load(), 0u);
}

TEST_P(BothHandlers, TransmitWithEmptyQueueOnlyCounts) {
  com.iir = {0x02};
  GetParam().run();
  EXPECT_EQ(numTxInterrupts.load(), 1u);
  EXPECT_TRUE(com.sent.empty());
  EXPECT_EQ(eois(), 1u);

  // The transmitter stays idle until write_buffer starts it again.
  uint8_t b[2] = {0x10, 0x11};
  write_buffer(b, 2);
  EXPECT_EQ(com.sent, bytes_of({0x10}));
  com.iir = {0x02};
  GetParam().run();
  EXPECT_EQ(com.sent, bytes_of({0x10, 0x11}));
}

TEST_P(BothHandlers, TransmitSendsUpToItsBurstPerInterrupt) {
  queue_to_send(20);
  int burst = GetParam().burst;
  com.iir = {0x02};
  GetParam().run();
  EXPECT_EQ(com.sent.size(), size_t(burst));
  EXPECT_EQ(outque.count.load(), 20 - burst);
  // Further interrupts send the rest, in order.
  while (outque.count.load() > 0) {
    com.iir = {0x02};
    GetParam().run();
  }
  std::vector<uint8_t> expected(20);
  for (size_t i = 0; i < 20; ++i) expected[i] = uint8_t(i + 1);
  EXPECT_EQ(com.sent, expected);
  EXPECT_EQ(numTxInterrupts.load(), uint32_t((20 + burst - 1) / burst));
}

TEST_P(BothHandlers, TakeAtTheLastSlotWrapsBeforeTheNextByte) {
  set_queue(outque, 2047, 2046, 0);
  outque.data[2046] = 0xA1;
  outque.data[2047] = 0xA2;
  outque.data[0] = 0xA3;
  set_queue(outque, 1, 2046, 3);
  for (int i = 0; i < 3; ++i) {
    com.iir = {0x02};
    GetParam().run();
  }
  EXPECT_EQ(com.sent, bytes_of({0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(outque.read_index.load(), 1);
  EXPECT_EQ(outque.count.load(), 0);
}

struct lsr_case {
  uint8_t status;
  uint32_t overrun, parity, framing, brk;
};

TEST_P(BothHandlers, LineStatusRaisesOneCounterPerBit) {
  const lsr_case cases[] = {{0x1E, 1, 1, 1, 1}, {0x62, 1, 0, 0, 0}, {0x04, 0, 1, 0, 0},
                            {0x08, 0, 0, 1, 0}, {0x10, 0, 0, 0, 1}, {0xE1, 0, 0, 0, 0},
                            {0x00, 0, 0, 0, 0}, {0xFF, 1, 1, 1, 1}};
  for (const lsr_case& c : cases) {
    reset_counters();
    com.iir = {0x06};
    com.lsr_script = {c.status};
    GetParam().run();
    EXPECT_EQ(numOverrunError.load(), c.overrun) << int(c.status);
    EXPECT_EQ(numParityError.load(), c.parity) << int(c.status);
    EXPECT_EQ(numFramingError.load(), c.framing) << int(c.status);
    EXPECT_EQ(numBreak.load(), c.brk) << int(c.status);
    EXPECT_EQ(line_status.load(), int16_t(c.status));
    EXPECT_EQ(numRxInterrupts.load() + numTxInterrupts.load(), 0u);
  }
}

TEST_P(BothHandlers, ServesEverySourceInOneRun) {
  queue_to_send(2);
  com.rx = {0x55};
  com.iir = {0x06, 0x04, 0x02, 0x01};
  com.lsr_script = {0x08};
  GetParam().run();
  EXPECT_EQ(numFramingError.load(), 1u);
  EXPECT_EQ(numRxInterrupts.load(), 1u);
  EXPECT_EQ(numTxInterrupts.load(), 1u);
  EXPECT_EQ(read_byte(), 0x55);
  EXPECT_EQ(eois(), 1u);
}

// Modem status (0) and the values no UART gives end the loop, like "nothing pending".
TEST_P(BothHandlers, UnservedSourcesEndTheLoop) {
  for (uint8_t id : {0x00, 0x03, 0x05, 0x07, 0xC1, 0xFF}) {
    fake::port_log.clear();
    com.iir = {id, 0x04};
    com.rx = {0x99};
    GetParam().run();
    EXPECT_EQ(eois(), 1u) << int(id);
    EXPECT_EQ(inque.count.load(), 0) << int(id);
    com.rx.clear();
  }
}

// A device whose identification never clears cannot hold the machine with interrupts off.
TEST_P(BothHandlers, StuckInterruptIsBounded) {
  fake::on_read(COM1 + UART_IIR, [] { return uint8_t(0x04); });
  fake::on_read(COM1 + UART_LSR, [] { return uint8_t(0x61); });
  fake::on_read(COM1 + UART_RBR, [] { return uint8_t(0x41); });
  GetParam().run();
  EXPECT_EQ(eois(), 1u);
  EXPECT_GT(numRxInterrupts.load(), 0u);
  EXPECT_LE(inque.count.load(), QUEUE_SIZE);
}

// A flood into a full ring: the bytes that find no room are refused, the ones held stay
// exactly as they were, and count tells the truth, so draining by single bytes (as talk mode,
// the modem dialogue and the start-up drain do) gives the held bytes in order and then the
// fresh ones. The loss shows as one overrun per overflow.
TEST_P(BothHandlers, OverflowKeepsQueueInStepForByteReaders) {
  set_queue(inque, 2000, 2000, 0);
  auto arrive = [&](uint8_t b) {
    com.rx = {b};
    com.iir = {0x04};
    GetParam().run();
  };
  for (int i = 0; i < 2548; ++i) arrive(uint8_t('x'));
  EXPECT_EQ(inque.count.load(), QUEUE_SIZE);
  EXPECT_EQ(numOverrunError.load(), 1u);
  EXPECT_EQ(numRxInterrupts.load(), 2548u);

  for (int i = 0; i < 100; ++i) ASSERT_EQ(read_byte(), 'x') << i;
  for (uint8_t b : std::string("HELLO")) arrive(b);
  for (int i = 100; i < QUEUE_SIZE; ++i) ASSERT_EQ(read_byte(), 'x') << i;
  std::string fresh;
  for (int c; (c = read_byte()) >= 0;) fresh += char(c);
  EXPECT_EQ(fresh, "HELLO");
  EXPECT_EQ(inque.count.load(), 0);
  EXPECT_EQ(inque.read_index.load(), inque.write_index.load());

  // A second overflow is a second loss.
  for (int i = 0; i < 2100; ++i) arrive(uint8_t(i));
  EXPECT_EQ(numOverrunError.load(), 2u);
}

// A flood however long never takes count past the capacity, so ReadPacket still finds the
// queue over its limit, and what arrives after its reset is read as it came.
TEST_P(BothHandlers, FloodKeepsCountAtCapacityAndReadPacketSeesTheOverrun) {
  set_queue(inque, 2000, 2000, 0);
  for (int i = 0; i < 40000; ++i) {
    com.rx = {uint8_t(i)};
    com.iir = {0x04};
    GetParam().run();
    ASSERT_LE(inque.count.load(), QUEUE_SIZE);
  }
  EXPECT_EQ(inque.count.load(), QUEUE_SIZE);
  EXPECT_EQ(inque.write_index.load(), 2000);  // the first 2048 bytes, nothing over them
  EXPECT_EQ(inque.data[(2000 + 2047) % QUEUE_SIZE], uint8_t(2047));
  EXPECT_EQ(numRxInterrupts.load(), 40000u);
  // 2048 bytes 00 01 .. FF over and over: each 70 71 ends a packet, eight of them, all whole
  // before the hole; the 142 bytes after the last are the start of the packet the refusal
  // cut, dropped and counted once.
  int whole = 0;
  while (ReadPacket() == 1) {
    EXPECT_EQ(packetlen, whole == 0 ? 0x70 : 254) << whole;
    ++whole;
  }
  EXPECT_EQ(whole, 8);
  EXPECT_EQ(inque.count.load(), 0);
  for (uint8_t b : {0x41, 0x70, 0x00, 0x41, 0x70, 0x00}) {
    com.rx = {b};
    com.iir = {0x04};
    GetParam().run();
  }
  EXPECT_EQ(ReadPacket(), 1);  // the first terminator after the hole ends the cut packet
  EXPECT_EQ(packetlen, 1);
  EXPECT_EQ(packet[0], 0x41);
  EXPECT_EQ(readBufferOverruns, 1u);
  EXPECT_EQ(numOverrunError.load(), 1u);
}

TEST_P(BothHandlers, ReceivedBytesArriveInOrderAcrossTheWrap) {
  set_queue(inque, 2046, 2046, 0);
  for (uint8_t b : {0x70, 0x41, 0x70, 0x00}) {
    com.rx = {b};
    com.iir = {0x04};
    GetParam().run();
  }
  EXPECT_EQ(inque.write_index.load(), 2);
  EXPECT_EQ(ReadPacket(), 1);
  EXPECT_EQ(packetlen, 0);  // 70 41 ends an empty packet
  EXPECT_EQ(ReadPacket(), 1);
  EXPECT_EQ(packetlen, 0);
}

INSTANTIATE_TEST_SUITE_P(Handlers, BothHandlers, ::testing::ValuesIn(kHandlers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IsrTest, Fifo16550DrainsFiveBytesInOneReceiveStep) {
  com.rx = {1, 2, 3, 4, 5};
  com.iir = {0x04};
  isr_16550();
  EXPECT_EQ(numRxInterrupts.load(), 1u);
  EXPECT_EQ(queued(inque), bytes_of({1, 2, 3, 4, 5}));
  EXPECT_TRUE(com.rx.empty());
}

TEST_F(IsrTest, Uart8250TakesOneBytePerReceiveInterrupt) {
  com.rx = {1, 2, 3, 4, 5};
  com.iir = {0x04, 0x04, 0x04, 0x04, 0x04};
  isr_8250();
  EXPECT_EQ(numRxInterrupts.load(), 5u);
  EXPECT_EQ(queued(inque), bytes_of({1, 2, 3, 4, 5}));
  // No line status is read on the 8250's receive path.
  for (const auto& a : fake::port_log) EXPECT_FALSE(!a.write && a.port == COM1 + UART_LSR);
}

// The 16550 reads its first byte without looking at the line status and stops at the first
// status without data ready. Every status it reads on the way clears the UART's error bits,
// so their errors are counted there (line_status is the line-status step's alone).
TEST_F(IsrTest, Fifo16550CountsTheErrorsItsDrainReads) {
  com.rx = {7, 8, 9};
  com.lsr_script = {0x1F, 0x1E};  // data ready with errors, then errors without data ready
  com.iir = {0x04};
  isr_16550();
  EXPECT_EQ(queued(inque), bytes_of({7, 8}));
  EXPECT_EQ(numOverrunError.load(), 2u);
  EXPECT_EQ(numParityError.load(), 2u);
  EXPECT_EQ(numFramingError.load(), 2u);
  EXPECT_EQ(numBreak.load(), 2u);
  EXPECT_EQ(line_status.load(), -1);
}

// Every reading of the line status, by whichever of its three readers, is counted once: a
// line-status step, the FIFO drain and write_buffer's look at the transmitter, each seeing
// one error of its own.
TEST_P(BothHandlers, EveryLineStatusReadingIsCountedOnce) {
  bool fifo = GetParam().burst > 1;
  com.iir = {0x06};
  com.lsr_script = {0x62};  // overrun, in the line-status step
  GetParam().run();
  com.rx = {1, 2};
  com.iir = fifo ? std::deque<uint8_t>{0x04} : std::deque<uint8_t>{0x04, 0x04};
  // 16550: the drain's readings (parity, then data ready); 8250: never read on receive.
  com.lsr_script = {0x65, 0x60};
  GetParam().run();
  com.lsr_script = {0x68};  // framing, seen by write_buffer
  uint8_t b = 0x33;
  write_buffer(&b, 1);
  EXPECT_EQ(com.sent, bytes_of({0x33}));
  EXPECT_EQ(queued(inque), bytes_of({1, 2}));
  EXPECT_EQ(numOverrunError.load(), 1u);
  EXPECT_EQ(numParityError.load(), fifo ? 1u : 0u);
  EXPECT_EQ(numFramingError.load(), 1u);
  EXPECT_EQ(numBreak.load(), 0u);
}

TEST_F(IsrTest, Fifo16550CharacterTimeoutIsServedAsReceive) {
  com.rx = {0x33, 0x34};
  com.iir = {0xCC, 0xC1};  // time-out indication with the FIFO bits
  isr_16550();
  EXPECT_EQ(queued(inque), bytes_of({0x33, 0x34}));
  EXPECT_EQ(numRxInterrupts.load(), 1u);
}

TEST_F(IsrTest, HandlersUseTheConfiguredPort) {
  uart = 0x2F8;
  scripted_uart com2;
  com2.base = 0x2F8;
  com2.install();
  com2.rx = {0x42};
  com2.iir = {0x04};
  isr_16550();
  EXPECT_EQ(read_byte(), 0x42);
}

}  // namespace
}  // namespace drv

// Packet framing: the wire form, the receive state machine, the overrun guards on both queues
// and the start of an idle transmitter.
#include <algorithm>
#include <random>

#include "tests/common/case_names.h"
#include "tests/unit/test_driver_fixture.h"

namespace drv {
namespace {

class FramingTest : public DriverTest {
 protected:
  scripted_uart com;
  void SetUp() override {
    DriverTest::SetUp();
    com.lsr_extra = 0x00;  // transmitter busy: write_buffer leaves outque alone
    com.install();
  }
  // What went out: the byte jump_start sent, then what is still queued.
  std::vector<uint8_t> wire() {
    std::vector<uint8_t> out = com.sent;
    std::vector<uint8_t> rest = queued(outque);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
};

std::vector<uint8_t> repeat(size_t n, uint8_t b) { return std::vector<uint8_t>(n, b); }

// ---- WritePacket -----------------------------------------------------------------------------

// The wire form checked from outside: as long as the data plus one byte for each 0x70 in it
// plus two, ending 0x70 0x00, and inside it every 0x70 is followed by another (the pair stands
// for one 0x70 of the data) until the 0x70 0x00 that ends it; reading it so gives the data
// back. Together these leave one possible byte string for each packet.
void expect_framed_form(const std::vector<uint8_t>& w, const std::vector<uint8_t>& data) {
  const size_t escapes = size_t(std::count(data.begin(), data.end(), uint8_t{0x70}));
  EXPECT_EQ(w.size(), data.size() + escapes + 2);
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[w.size() - 2], 0x70);
  EXPECT_EQ(w.back(), 0x00);
  std::vector<uint8_t> back;
  bool ended = false;
  for (size_t i = 0; i < w.size() && !ended; ++i) {
    if (w[i] != 0x70) {
      back.push_back(w[i]);
      continue;
    }
    ASSERT_LT(i + 1, w.size()) << "a lone 0x70 at the end";
    if (w[i + 1] == 0x00) {
      ended = true;
      EXPECT_EQ(i + 2, w.size()) << "bytes after the 0x70 0x00 at " << i;
    } else {
      ASSERT_EQ(w[i + 1], 0x70) << "0x70 at " << i << " followed by neither 0x70 nor 0x00";
      back.push_back(0x70);
    }
    ++i;
  }
  EXPECT_TRUE(ended) << "no 0x70 0x00 at the end";
  EXPECT_EQ(back, data);
}

struct write_case {
  const char* name;
  std::vector<uint8_t> data;
  std::vector<uint8_t> framed;  // the exact wire form; empty: the properties alone
};

class WritePacketTest : public FramingTest, public ::testing::WithParamInterface<write_case> {};

TEST_P(WritePacketTest, QueuesEscapedBytesAndTerminator) {
  const write_case& c = GetParam();
  WritePacket(c.data.data(), int16_t(c.data.size()));
  expect_framed_form(wire(), c.data);
  if (!c.framed.empty()) {
    EXPECT_EQ(wire(), c.framed);
  }
  EXPECT_EQ(packetsWrite, 1u);
  EXPECT_EQ(totalWritePacketBytes, c.data.size());
  EXPECT_EQ(largestWritePacket, c.data.size());
  EXPECT_EQ(smallestWritePacket, c.data.size());
}

std::vector<uint8_t> all_values() {
  std::vector<uint8_t> v;
  for (int i = 0; i < 256; ++i) v.push_back(uint8_t(i));
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WritePacketTest,
    ::testing::Values(write_case{"empty", {}, bytes_of({0x70, 0x00})},
                      write_case{"escape_inside", bytes_of({0x41, 0x70, 0x42}),
                                 bytes_of({0x41, 0x70, 0x70, 0x42, 0x70, 0x00})},
                      write_case{"only_escape", bytes_of({0x70}),
                                 bytes_of({0x70, 0x70, 0x70, 0x00})},
                      write_case{"zero_byte", bytes_of({0x00}), bytes_of({0x00, 0x70, 0x00})},
                      write_case{"all_values", all_values(), {}},
                      write_case{"max_all_escapes", repeat(512, 0x70), {}},
                      write_case{"max_plain", repeat(512, 0x71), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FramingTest, FramedSizesOfTheLargestPackets) {
  std::vector<uint8_t> escapes = repeat(512, 0x70);
  WritePacket(escapes.data(), 512);
  EXPECT_EQ(outque.count.load(), 1026);
  reset_queue(outque);
  std::vector<uint8_t> plain = repeat(512, 0x00);
  WritePacket(plain.data(), 512);
  EXPECT_EQ(outque.count.load(), 514);
}

struct refused_case {
  int16_t length;
  uint32_t largest_oversize;  // largestOversizeWritePacket afterwards, from 0
};

class RefusedPacketTest : public FramingTest, public ::testing::WithParamInterface<refused_case> {};

// An oversize or negative length queues nothing and counts one refused packet; only a real
// size is offered to largestOversizeWritePacket.
TEST_P(RefusedPacketTest, QueuesNothingAndCountsOnlyTheRefusal) {
  const refused_case c = GetParam();
  std::vector<uint8_t> data(2000, 0x70);
  WritePacket(data.data(), c.length);
  EXPECT_EQ(outque.count.load(), 0);
  EXPECT_TRUE(com.sent.empty());
  EXPECT_EQ(oversizeWritePackets, 1u);
  EXPECT_EQ(largestOversizeWritePacket, c.largest_oversize);
  EXPECT_EQ(packetsWrite, 0u);
  EXPECT_EQ(totalWritePacketBytes, 0u);
  EXPECT_EQ(largestWritePacket, 0u);
  EXPECT_EQ(smallestWritePacket, 0xFFFFFFFFu);
  EXPECT_EQ(writeBufferOverruns, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, RefusedPacketTest,
                         ::testing::Values(refused_case{513, 513}, refused_case{2000, 2000},
                                           refused_case{32767, 32767}, refused_case{-1, 0},
                                           refused_case{-512, 0}, refused_case{-32768, 0}),
                         [](const auto& info) {
                           return "Length" + kivo_test::num(info.param.length);
                         });

TEST_F(FramingTest, LargestOversizeKeepsTheLargerLength) {
  std::vector<uint8_t> data(1000, 1);
  WritePacket(data.data(), 900);
  WritePacket(data.data(), 600);
  EXPECT_EQ(oversizeWritePackets, 2u);
  EXPECT_EQ(largestOversizeWritePacket, 900u);
}

TEST_F(FramingTest, WriteCountersTrackLargestSmallestAndTotal) {
  std::vector<uint8_t> data(512, 1);
  for (int16_t n : {10, 3, 512, 0, 7}) WritePacket(data.data(), n);
  EXPECT_EQ(packetsWrite, 5u);
  EXPECT_EQ(largestWritePacket, 512u);
  EXPECT_EQ(smallestWritePacket, 0u);
  EXPECT_EQ(totalWritePacketBytes, 532u);
}

// ---- write_buffer ----------------------------------------------------------------------------

struct fill_case {
  int16_t held;
  uint16_t added;
  bool overrun;
};

class WriteBufferFillTest : public FramingTest, public ::testing::WithParamInterface<fill_case> {};

TEST_P(WriteBufferFillTest, AFullRingFitsOneByteMoreDoesNot) {
  const fill_case c = GetParam();
  set_queue(outque, int16_t((100 + c.held) % QUEUE_SIZE), 100, c.held);
  std::vector<uint8_t> bytes(c.added, 0x33);
  write_buffer(bytes.data(), c.added);
  EXPECT_EQ(writeBufferOverruns, c.overrun ? 1u : 0u);
  EXPECT_EQ(outque.count.load(), c.overrun ? int16_t(c.added) : int16_t(c.held + c.added));
  EXPECT_EQ((outque.read_index.load() + outque.count.load()) % QUEUE_SIZE,
            outque.write_index.load());
  if (c.overrun) {
    EXPECT_EQ(queued(outque), bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, WriteBufferFillTest,
                         ::testing::Values(fill_case{2000, 48, false}, fill_case{2000, 49, true},
                                           fill_case{1022, 1026, false},
                                           fill_case{1023, 1026, true}, fill_case{0, 2048, false},
                                           fill_case{2048, 0, false}, fill_case{2048, 1, true}),
                         [](const auto& info) {
                           return "Held" + kivo_test::num(info.param.held) + "Add" +
                                  kivo_test::num(info.param.added);
                         });

TEST_F(FramingTest, MoreThanTheWholeRingIsNeverQueued) {
  set_queue(outque, 10, 0, 10);
  std::vector<uint8_t> bytes(3000, 0x44);
  write_buffer(bytes.data(), 3000);
  EXPECT_EQ(writeBufferOverruns, 1u);
  EXPECT_EQ(outque.count.load(), 10);
  EXPECT_EQ(outque.write_index.load(), 10);
}

struct start_case {
  uint8_t lsr;
  bool starts;
};

class StartTransmitterTest : public FramingTest,
                             public ::testing::WithParamInterface<start_case> {};

// An empty holding register means no transmit interrupt is on its way: the first byte goes out
// here. That includes the moment the last byte is still in the shift register (0x20 without
// 0x40), after the handler last found outque empty.
TEST_P(StartTransmitterTest, SendsFirstByteOnlyWhenHoldingRegisterEmpty) {
  const start_case c = GetParam();
  com.lsr_extra = c.lsr;
  bool interrupts_at_lsr = true;
  fake::on_read(uint16_t(COM1 + UART_LSR), [&] {
    interrupts_at_lsr = fake::interrupts_enabled;
    return c.lsr;
  });
  uint8_t bytes[3] = {'A', 'T', '\r'};
  write_buffer(bytes, 3);
  EXPECT_EQ(com.sent, c.starts ? bytes_of({'A'}) : std::vector<uint8_t>{});
  EXPECT_EQ(outque.count.load(), c.starts ? 2 : 3);
  EXPECT_FALSE(interrupts_at_lsr);
  EXPECT_TRUE(fake::interrupts_enabled);
}

INSTANTIATE_TEST_SUITE_P(LineStatus, StartTransmitterTest,
                         ::testing::Values(start_case{0x60, true}, start_case{0x20, true},
                                           start_case{0x61, true}, start_case{0x00, false},
                                           start_case{0x01, false}, start_case{0x40, false},
                                           start_case{0x9F, false}),
                         [](const auto& info) { return "Lsr" + kivo_test::hex(info.param.lsr); });

TEST_F(FramingTest, WriteBufferQueuesRawBytesAsTheyAre) {
  uint8_t bytes[4] = {0x70, 0x00, 0xFF, 0x70};
  write_buffer(bytes, 4);
  EXPECT_EQ(wire(), bytes_of({0x70, 0x00, 0xFF, 0x70}));
  EXPECT_EQ(packetsWrite, 0u);
}

// ---- ReadPacket ------------------------------------------------------------------------------

struct read_step {
  std::vector<uint8_t> arrives;  // bytes put into inque before the call
  int16_t result;
  std::vector<uint8_t> data;  // packet contents when result is 1
};

struct read_case {
  const char* name;
  std::vector<read_step> steps;
};

class ReadPacketTest : public FramingTest, public ::testing::WithParamInterface<read_case> {};

TEST_P(ReadPacketTest, DeliversPacketsCallByCall) {
  const read_case& c = GetParam();
  int step = 0;
  for (const read_step& s : c.steps) {
    receive(s.arrives);
    ASSERT_EQ(ReadPacket(), s.result) << "step " << step;
    if (s.result == 1) {
      ASSERT_EQ(std::vector<uint8_t>(packet, packet + packetlen), s.data) << "step " << step;
    }
    ++step;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ReadPacketTest,
    ::testing::Values(
        read_case{"empty_packet", {{bytes_of({0x70, 0x00}), 1, {}}}},
        read_case{"doubled_escape", {{bytes_of({0x70, 0x70, 0x70, 0x00}), 1, bytes_of({0x70})}}},
        read_case{"escape_then_other_ends",
                  {{bytes_of({0x41, 0x70, 0x41}), 1, bytes_of({0x41})}, {{}, 0, {}}}},
        read_case{"any_terminator_value", {{bytes_of({1, 2, 0x70, 0xFF}), 1, bytes_of({1, 2})}}},
        read_case{"nothing_waiting", {{{}, 0, {}}, {{}, 0, {}}}},
        read_case{
            "split_after_escape",
            {{bytes_of({0x41, 0x42, 0x70}), 0, {}}, {bytes_of({0x00}), 1, bytes_of({0x41, 0x42})}}},
        read_case{"split_inside_doubled_escape",
                  {{bytes_of({0x41, 0x70}), 0, {}},
                   {bytes_of({0x70, 0x42, 0x70, 0x00}), 1, bytes_of({0x41, 0x70, 0x42})}}},
        read_case{"split_in_data",
                  {{bytes_of({1, 2}), 0, {}},
                   {bytes_of({3}), 0, {}},
                   {bytes_of({0x70, 0}), 1, bytes_of({1, 2, 3})}}},
        read_case{"back_to_back",
                  {{bytes_of({1, 0x70, 0, 0x70, 0x70, 0x70, 0, 0x70, 0}), 1, bytes_of({1})},
                   {{}, 1, bytes_of({0x70})},
                   {{}, 1, {}},
                   {{}, 0, {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FramingTest, PacketOf600BytesIsCutAt512AndTheExcessCountedPerByte) {
  std::vector<uint8_t> data(600);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i % 0x60);  // no escapes
  receive(data);
  receive(bytes_of({0x70, 0x00}));
  ASSERT_EQ(ReadPacket(), 1);
  EXPECT_EQ(packetlen, 512);
  EXPECT_EQ(std::vector<uint8_t>(packet, packet + 512),
            std::vector<uint8_t>(data.begin(), data.begin() + 512));
  EXPECT_EQ(oversizeReadPackets, 88u);
  EXPECT_EQ(largestOversizeReadPacket, 88u);
  EXPECT_EQ(overReadPacketLen, 88u);
  EXPECT_EQ(largestReadPacket, 512u);
  EXPECT_EQ(totalReadPacketBytes, 512u);
  EXPECT_EQ(packetsRead, 1u);

  // The working count stays until the next packet begins, then starts again.
  receive(bytes_of({5, 0x70, 0x00}));
  ASSERT_EQ(ReadPacket(), 1);
  EXPECT_EQ(overReadPacketLen, 0u);
  EXPECT_EQ(oversizeReadPackets, 88u);
  EXPECT_EQ(largestOversizeReadPacket, 88u);
}

TEST_F(FramingTest, ExcessOfEscapedBytesIsCountedAsDataBytes) {
  receive(std::vector<uint8_t>(512, 0x41));
  receive(bytes_of({0x70, 0x70, 0x70, 0x70, 0x70, 0x00}));
  ASSERT_EQ(ReadPacket(), 1);
  EXPECT_EQ(packetlen, 512);
  EXPECT_EQ(oversizeReadPackets, 2u);
  EXPECT_EQ(largestOversizeReadPacket, 2u);
}

// The wire form of each packet, one after the other.
std::vector<uint8_t> stream_of(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) {
    std::vector<uint8_t> f = framed(p);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Every packet ReadPacket delivers now.
std::vector<std::vector<uint8_t>> read_all() {
  std::vector<std::vector<uint8_t>> got;
  while (ReadPacket() == 1) got.emplace_back(packet, packet + packetlen);
  return got;
}

// Packets of `size` data bytes: the first and last bytes of each its number (never 0x70, so
// every packet of a size has one wire length), the rest `fill`.
std::vector<std::vector<uint8_t>> numbered(int count, size_t size, uint8_t fill) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> p(size, fill);
    p[0] = uint8_t(i % 100);
    p[size - 1] = uint8_t(i / 100);
    out.push_back(p);
  }
  return out;
}

// Each packet as its number (-1 for one of another form), for short failure messages.
std::vector<int> labels(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<int> out;
  for (const auto& p : packets) out.push_back(p.size() < 2 ? -1 : p[0] + 100 * p.back());
  return out;
}

struct full_case {
  const char* name;
  int16_t start;  // where the ring starts
  int16_t held;   // bytes of the stream in the queue, nothing refused
};
std::ostream& operator<<(std::ostream& os, const full_case& c) { return os << c.name; }

class FullQueueTest : public FramingTest, public ::testing::WithParamInterface<full_case> {};

// A queue that is merely full, or nearly, with nothing refused, is an unbroken stretch of the
// line: every whole packet in it is delivered, the part of the next one waits for its rest,
// and no overrun is counted.
TEST_P(FullQueueTest, LosesNothing) {
  const full_case& c = GetParam();
  std::vector<std::vector<uint8_t>> packets = numbered(300, 9, 0x41);
  std::vector<uint8_t> wire = stream_of(packets);  // 11 bytes each
  set_queue(inque, c.start, c.start, 0);
  receive(std::vector<uint8_t>(wire.begin(), wire.begin() + c.held));
  ASSERT_EQ(inque.count.load(), c.held);
  std::vector<std::vector<uint8_t>> got = read_all();
  for (size_t at = size_t(c.held); at < 11 * 200; at += 1000) {
    receive(std::vector<uint8_t>(wire.begin() + long(at),
                                 wire.begin() + long(std::min<size_t>(at + 1000, 11 * 200))));
    for (auto& p : read_all()) got.push_back(p);
  }
  EXPECT_EQ(labels(got), labels({packets.begin(), packets.begin() + 200}));
  EXPECT_TRUE(got == std::vector<std::vector<uint8_t>>(packets.begin(), packets.begin() + 200));
  EXPECT_EQ(readBufferOverruns, 0u);
  EXPECT_EQ(numOverrunError.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Framing, FullQueueTest,
                         ::testing::Values(full_case{"Held2044", 1500, 2044},
                                           full_case{"Held2045", 1500, 2045},
                                           full_case{"Held2048", 1500, 2048},
                                           full_case{"Held2048FromZero", 0, 2048},
                                           full_case{"Held11", 1500, 11}),
                         kivo_test::by_name());

struct hole_case {
  const char* name;
  std::vector<std::vector<uint8_t>> packets;  // what the other side sends, in order
  std::vector<size_t> refused;                // per overflow: bytes refused once the queue is full
  std::vector<size_t> read_gap;  // per overflow but the last: packets read before the next
  std::vector<int> lost;         // the packets (by index) that never arrive
};
std::ostream& operator<<(std::ostream& os, const hole_case& c) { return os << c.name; }

class RefusedBytesTest : public FramingTest, public ::testing::WithParamInterface<hole_case> {};

// The game stops reading while the line runs on: the queue fills, the handler refuses bytes,
// then the game reads again. Every packet wholly received before the refusal is delivered, the
// one the refusal cut is dropped (its start before the hole and its rest after it), and
// everything after comes whole; each overflow is counted once, in readBufferOverruns.
TEST_P(RefusedBytesTest, OnlyTheCutPacketIsLost) {
  const hole_case& c = GetParam();
  std::vector<uint8_t> wire = stream_of(c.packets);
  set_queue(inque, 700, 700, 0);
  size_t sent = 0;
  std::vector<std::vector<uint8_t>> got;
  for (size_t o = 0; o < c.refused.size(); ++o) {
    // Up to full, then the refused bytes, which never arrive.
    size_t room = size_t(QUEUE_SIZE - inque.count.load());
    receive(std::vector<uint8_t>(wire.begin() + long(sent), wire.begin() + long(sent + room)));
    ASSERT_EQ(inque.count.load(), QUEUE_SIZE);
    sent += room;
    receive(
        std::vector<uint8_t>(wire.begin() + long(sent), wire.begin() + long(sent + c.refused[o])));
    sent += c.refused[o];
    ASSERT_EQ(inque.count.load(), QUEUE_SIZE) << "refused bytes were stored";
    receive_overflowing() = false;  // a byte finds room again: the overflow is over
    if (o + 1 < c.refused.size()) {
      for (size_t i = 0; i < c.read_gap[o]; ++i) {
        ASSERT_EQ(ReadPacket(), 1) << "overflow " << o << ", packet " << i;
        got.emplace_back(packet, packet + packetlen);
      }
    }
  }
  for (auto& p : read_all()) got.push_back(p);
  for (; sent < wire.size(); sent += 1000) {
    receive(std::vector<uint8_t>(wire.begin() + long(sent),
                                 wire.begin() + long(std::min(sent + 1000, wire.size()))));
    for (auto& p : read_all()) got.push_back(p);
  }

  std::vector<std::vector<uint8_t>> want;
  for (size_t i = 0; i < c.packets.size(); ++i)
    if (std::find(c.lost.begin(), c.lost.end(), int(i)) == c.lost.end())
      want.push_back(c.packets[i]);
  EXPECT_EQ(labels(got), labels(want));
  EXPECT_TRUE(got == want);
  EXPECT_EQ(readBufferOverruns, c.refused.size());
  EXPECT_EQ(numOverrunError.load(), c.refused.size());
  EXPECT_EQ(inque.count.load(), 0);
}

std::vector<std::vector<uint8_t>> with_escapes(int count, size_t size) {
  std::vector<std::vector<uint8_t>> out = numbered(count, size, 0x41);
  for (auto& p : out)
    for (size_t i = 1; i < p.size(); i += 3) p[i] = 0x70;
  return out;
}

std::vector<std::vector<uint8_t>> one_then_numbered(int count) {
  std::vector<std::vector<uint8_t>> out = {bytes_of({0x55})};
  for (auto& p : numbered(count, 9, 0x41)) out.push_back(p);
  return out;
}

// 504 data bytes make 506 on the wire: four whole packets (2024 bytes) and 24 bytes of the
// fifth before the hole. 2048 bytes of 11-byte packets: 186 whole, 2 bytes of the next.
INSTANTIATE_TEST_SUITE_P(
    Framing, RefusedBytesTest,
    ::testing::Values(
        hole_case{"FourWholeBeforeAHoleInTheFifth", numbered(9, 504, 0x41), {100}, {}, {4}},
        hole_case{"RefusalLongerThanAPacket", numbered(9, 504, 0x41), {900}, {}, {4, 5}},
        // 2048 = 128 packets of 14 data bytes and 2 of terminator: the hole falls between two
        // packets, and the one whose start was refused is the one cut.
        hole_case{"HoleOnAPacketBoundary", numbered(200, 14, 0x41), {5}, {}, {128}},
        // One packet of 1 byte, then 11-byte ones: the 187th ends on the 2049th byte, so its
        // terminator's 0x00 is the first refused. It is cut, and so is the next, which the
        // refusal reaches into.
        hole_case{"HoleInsideATerminator", one_then_numbered(200), {9}, {}, {186, 187}},
        // 82 wire bytes each: the 25th's terminator is refused, the refusal ends inside the
        // 26th, at a plain byte between doubled 0x70s.
        hole_case{"DenseInEscapes", with_escapes(40, 60), {30}, {}, {24, 25}},
        // A second overflow before the reader reached the first hole: the fifth is cut by the
        // first, the seventh by the second.
        hole_case{"TwoOverflowsInTurn", numbered(20, 504, 0x41), {100, 40}, {2}, {4, 6}},
        // The second refusal ends on the 0x00 of the 197th packet: what follows cannot be told
        // from a packet's middle, so the rest is passed over up to the next terminator, which
        // is the 198th's. The third is cut in the 247th's terminator and ends in the 248th.
        hole_case{"ThreeOverflowsSmallPackets",
                  numbered(1000, 9, 0x42),
                  {3, 5, 7},
                  {10, 50},
                  {186, 196, 197, 246, 247}}),
    kivo_test::by_name());

// Bytes taken one by one past a hole (talk mode shows what waits, as it is): no packet of
// the framing's was cut there, so the next packet comes whole and no overrun is counted.
TEST_F(FramingTest, AHoleThatReadByteTookBytesBeyondCutsNothing) {
  receive(std::vector<uint8_t>(2048 + 500, 'x'));
  ASSERT_EQ(inque.count.load(), QUEUE_SIZE);
  receive_overflowing() = false;
  for (int i = 0; i < 2049; ++i) {
    if (i == 2048) receive(bytes_of({'y'}));  // the first byte after the hole
    ASSERT_NE(read_byte(), -1) << i;
  }
  receive(framed(bytes_of({1, 2})));
  ASSERT_EQ(ReadPacket(), 1);
  EXPECT_EQ(std::vector<uint8_t>(packet, packet + packetlen), bytes_of({1, 2}));
  EXPECT_EQ(readBufferOverruns, 0u);
  EXPECT_EQ(inque_holes_passed.load(), inque_holes_made.load());
}

// More overflows than the handler can mark before the reader reaches the first: where the
// stream is broken is no longer known, so the queue is emptied, as a queue of unknown holes
// must be, and counted once.
TEST_F(FramingTest, MoreHolesThanMarkedEmptiesTheQueue) {
  std::vector<uint8_t> wire = stream_of(numbered(1000, 9, 0x43));
  size_t sent = 0;
  for (int o = 0; o <= int(INQUE_HOLES); ++o) {
    size_t room = size_t(QUEUE_SIZE - inque.count.load());
    receive(std::vector<uint8_t>(wire.begin() + long(sent), wire.begin() + long(sent + room + 3)));
    sent += room + 3;
    receive_overflowing() = false;
    if (o < int(INQUE_HOLES)) {
      ASSERT_EQ(ReadPacket(), 1);  // room for the next overflow
    }
  }
  EXPECT_EQ(ReadPacket(), 0);
  EXPECT_EQ(readBufferOverruns, 1u);
  EXPECT_EQ(inque.count.load(), 0);
  // From here on the holes are forgotten and the stream is read again from its next packet.
  receive(framed(bytes_of({7, 8})));
  std::vector<std::vector<uint8_t>> got = read_all();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), bytes_of({7, 8}));
}

struct escape_discard_case {
  uint8_t next;
  int16_t result;
  std::vector<uint8_t> data;
};

class EscapeAcrossDiscardTest : public FramingTest,
                                public ::testing::WithParamInterface<escape_discard_case> {};

// The escape state survives emptying the queue: the byte after it is read as an escape's
// follower.
TEST_P(EscapeAcrossDiscardTest, EscapeStateIsKept) {
  const escape_discard_case c = GetParam();
  receive(bytes_of({0x41, 0x70}));
  ASSERT_EQ(ReadPacket(), 0);
  ASSERT_EQ(inescape, 1);
  reset_queue(inque);
  ASSERT_EQ(ReadPacket(), 0);
  EXPECT_EQ(inescape, 1);

  receive(bytes_of({c.next, 0x42, 0x70, 0x00}));
  ASSERT_EQ(ReadPacket(), c.result);
  EXPECT_EQ(std::vector<uint8_t>(packet, packet + packetlen), c.data);
}

INSTANTIATE_TEST_SUITE_P(Followers, EscapeAcrossDiscardTest,
                         ::testing::Values(escape_discard_case{0x70, 1,
                                                               bytes_of({0x41, 0x70, 0x42})},
                                           escape_discard_case{0x00, 1, bytes_of({0x41})},
                                           escape_discard_case{0x41, 1, bytes_of({0x41})}),
                         [](const auto& info) { return "Next" + kivo_test::hex(info.param.next); });

// The framed bytes go straight into the ring, so a run or a doubled 0x70 may be cut by the
// ring's end anywhere: the same wire form from every start near it.
TEST_F(FramingTest, FramesAcrossTheRingsEndFromEveryStartNearIt) {
  std::vector<uint8_t> mixed = bytes_of({0x41, 0x70, 0x70, 0x42, 0x43, 0x70});
  for (int i = 0; i < 20; ++i) mixed.push_back(uint8_t(0x30 + i));
  const std::vector<std::vector<uint8_t>> packets = {repeat(7, 0x70), mixed, repeat(30, 0x71)};
  for (int16_t start = QUEUE_SIZE - 24; start < QUEUE_SIZE; ++start) {
    for (const auto& p : packets) {
      outque.write_index.store(start);
      outque.read_index.store(start);
      outque.count.store(0);
      WritePacket(p.data(), int16_t(p.size()));
      std::vector<uint8_t> expected = framed(p);
      EXPECT_EQ(queued(outque), expected) << "start " << start << ", " << p.size() << " bytes";
      EXPECT_EQ(outque.write_index.load(), int16_t((start + int(expected.size())) % QUEUE_SIZE));
    }
  }
}

// ---- Both ends -------------------------------------------------------------------------------

// Random packets, some mostly escapes, framed and de-framed through the two queues with the
// bytes handed over in random slices; the queues wrap many times.
TEST_F(FramingTest, RandomPacketsSurviveTheRoundTrip) {
  std::mt19937 rng(777);
  std::vector<std::vector<uint8_t>> sent, got;
  for (int i = 0; i < 600; ++i) {
    std::vector<uint8_t> p(rng() % 513);
    bool escapes = rng() % 4 == 0;
    for (auto& b : p) b = escapes && rng() % 8 ? 0x70 : uint8_t(rng());
    sent.push_back(p);
    WritePacket(p.data(), int16_t(p.size()));
    // Hand over what was queued in slices, reading packets as they complete. The transmitter
    // reads busy, so nothing left through jump_start.
    ASSERT_TRUE(com.sent.empty());
    while (outque.count.load() > 0) {
      size_t slice = 1 + rng() % 300;
      std::vector<uint8_t> chunk;
      while (chunk.size() < slice && outque.count.load() > 0) {
        int16_t r = outque.read_index.load();
        chunk.push_back(outque.data[r]);
        outque.read_index.store(int16_t((r + 1) % QUEUE_SIZE));
        outque.count.fetch_sub(1);
      }
      receive(chunk);
      while (ReadPacket() == 1) got.emplace_back(packet, packet + packetlen);
    }
  }
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << "packet " << i;
  EXPECT_EQ(packetsRead, packetsWrite);
  EXPECT_EQ(totalReadPacketBytes, totalWritePacketBytes);
  EXPECT_EQ(readBufferOverruns, 0u);
  EXPECT_EQ(writeBufferOverruns, 0u);
}

}  // namespace
}  // namespace drv

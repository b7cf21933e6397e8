// ReadPacket on any byte stream arriving in inque, in chunks as the handler would deliver
// them, with the queue starting anywhere in its ring. A reference unframer follows the same
// bytes: every packet ReadPacket hands out must be the reference's, packetlen never passes
// 512, and the counters agree with the bytes taken.
//
// Input: two bytes for the ring position, then records of one length byte (chunk size, scaled
// so that a chunk can fill the ring) and the chunk's bytes.
#include <vector>

#include "tests/fuzz/fuzz_common.h"

namespace {

// The framing as the wire defines it: 0x70 0x70 is one data byte 0x70, 0x70 then anything
// else ends the packet (the second byte dropped); past 512 data bytes the rest are counted,
// not kept. The chunks never exceed the room the queue has, so nothing is refused: a queue
// that is full, or nearly, is an unbroken stretch of the line and loses nothing (what a
// refusal costs is RefusedBytesTest's, in the unit tests).
struct reference {
  bool escape = false;
  std::vector<uint8_t> packet;
  uint32_t over = 0;      // bytes past 512 in this packet
  uint32_t oversize = 0;  // all such bytes, all packets
  uint32_t largest_over = 0;
  uint32_t packets = 0, bytes = 0, largest = 0, smallest = 0xFFFFFFFFu;

  // true when b ends a packet
  bool take(uint8_t b) {
    if (escape) {
      escape = false;
      if (b != FRAME_ESCAPE) return true;
    } else if (b == FRAME_ESCAPE) {
      escape = true;
      return false;
    }
    if (packet.size() < size_t(MAX_PACKET)) {
      packet.push_back(b);
    } else {
      ++over;
      ++oversize;
      if (over > largest_over) largest_over = over;
    }
    return false;
  }
  void finish() {
    uint32_t n = uint32_t(packet.size());
    ++packets;
    bytes += n;
    if (n > largest) largest = n;
    if (n < smallest) smallest = n;
  }
  void restart() {
    packet.clear();
    over = 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  int16_t ring_at = int16_t(in.word() % QUEUE_SIZE);
  fuzz::reset_all(ring_at, 0);

  reference ref;
  std::vector<uint8_t> held;  // what inque holds, oldest first, as the reference sees it
  uint32_t overruns = 0;
  bool fresh = false;  // the reference's packet is to start anew at the next byte
  while (in.left() > 0) {
    size_t want = size_t(in.byte()) * 9;  // up to 2295: past the ring's capacity
    size_t room = size_t(QUEUE_SIZE) - held.size();
    if (want > room) want = room;
    std::string chunk = in.take(want);
    fuzz::receive(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    held.insert(held.end(), chunk.begin(), chunk.end());

    // Read until dry, as the main loop does.
    for (int round = 0; round < 4 * QUEUE_SIZE; ++round) {
      int16_t count_before = inque.count.load();
      int16_t got = ReadPacket();
      FUZZ_CHECK(packetlen >= 0 && packetlen <= MAX_PACKET, "packetlen %d", packetlen);
      FUZZ_CHECK(inque.count.load() >= 0 && inque.count.load() <= QUEUE_SIZE, "inque count %d",
                 inque.count.load());
      // Replay the bytes ReadPacket took on the reference.
      size_t taken = size_t(count_before - inque.count.load());
      FUZZ_CHECK(taken <= held.size(), "took %zu bytes of %zu", taken, held.size());
      bool ended = false;
      for (size_t i = 0; i < taken; ++i) {
        if (fresh) {
          ref.restart();
          fresh = false;
        }
        FUZZ_CHECK(!ended, "ReadPacket read on past the end of a packet");
        ended = ref.take(held[i]);
      }
      held.erase(held.begin(), held.begin() + long(taken));
      FUZZ_CHECK(ended == (got == 1), "ReadPacket says %d, the bytes say %d", got, int(ended));
      if (got != 1) {
        FUZZ_CHECK(held.empty(), "ReadPacket stopped with %zu bytes waiting", held.size());
        break;
      }
      ref.finish();
      fresh = true;
      FUZZ_CHECK(size_t(packetlen) == ref.packet.size(), "packetlen %d, expected %zu", packetlen,
                 ref.packet.size());
      FUZZ_CHECK(
          ref.packet.empty() || std::memcmp(packet, ref.packet.data(), ref.packet.size()) == 0,
          "packet bytes differ");
      FUZZ_CHECK(overReadPacketLen == ref.over, "overReadPacketLen %lu, expected %lu",
                 (unsigned long)overReadPacketLen, (unsigned long)ref.over);
    }
  }

  FUZZ_CHECK(readBufferOverruns == overruns, "readBufferOverruns %lu, expected %lu",
             (unsigned long)readBufferOverruns, (unsigned long)overruns);
  FUZZ_CHECK(packetsRead == ref.packets, "packetsRead %lu, expected %lu",
             (unsigned long)packetsRead, (unsigned long)ref.packets);
  FUZZ_CHECK(totalReadPacketBytes == ref.bytes, "totalReadPacketBytes %lu, expected %lu",
             (unsigned long)totalReadPacketBytes, (unsigned long)ref.bytes);
  FUZZ_CHECK(largestReadPacket == ref.largest, "largestReadPacket");
  FUZZ_CHECK(smallestReadPacket == ref.smallest, "smallestReadPacket");
  FUZZ_CHECK(oversizeReadPackets == ref.oversize, "oversizeReadPackets %lu, expected %lu",
             (unsigned long)oversizeReadPackets, (unsigned long)ref.oversize);
  FUZZ_CHECK(largestOversizeReadPacket == ref.largest_over, "largestOversizeReadPacket");
  FUZZ_CHECK(bool(inescape) == ref.escape, "inescape %d, expected %d", inescape, int(ref.escape));
  return 0;
}

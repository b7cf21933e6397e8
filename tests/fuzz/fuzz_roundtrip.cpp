// WritePacket then ReadPacket, for any packets: the wire carries each packet's framed form
// (every 0x70 doubled, then 0x70 0x00, and no terminator inside), and the far end reads the
// same packets back, byte for byte and in order, with the counters of both ends in step.
// Packets the framing must refuse (over 512 bytes, or a negative count from a corrupt record)
// put nothing on the wire and are counted.
//
// Input: two bytes for the ring positions, then records of a length word and the packet's
// bytes. Length words from 0xFD00 up stand for a refused length.
#include <vector>

#include "tests/fuzz/fuzz_common.h"

namespace {

std::string framed(const std::string& p) {
  std::string f;
  for (char c : p) {
    if (uint8_t(c) == FRAME_ESCAPE) f += char(FRAME_ESCAPE);
    f += c;
  }
  f += char(FRAME_ESCAPE);
  f += '\0';
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  uint16_t at = in.word();
  fuzz::reset_all(int16_t(at % QUEUE_SIZE), int16_t((at * 7) % QUEUE_SIZE));
  fuzz::wire line;
  line.install();

  std::vector<std::string> sent;
  uint32_t refused = 0, largest_refused = 0;
  static uint8_t big[1024];
  while (in.left() > 0) {
    uint16_t w = in.word();
    if (w >= 0xFD00) {
      // Refused lengths: just past the limit, far past it, or negative.
      int16_t length = (w & 1) ? int16_t(-1 - (w & 0xFF)) : int16_t(MAX_PACKET + 1 + (w & 0xFF));
      std::memset(big, 0x70, sizeof big);
      WritePacket(big, length);
      ++refused;
      if (length > 0 && uint32_t(length) > largest_refused) largest_refused = uint32_t(length);
      FUZZ_CHECK(line.take().empty(), "a refused packet of %d bytes reached the wire", length);
      continue;
    }
    std::string p = in.take(w % (MAX_PACKET + 1));
    WritePacket(p.data(), int16_t(p.size()));
    std::string wire_bytes = line.take();
    FUZZ_CHECK(wire_bytes == framed(p), "wire form of a %zu-byte packet differs (%zu bytes)",
               p.size(), wire_bytes.size());
    // Nowhere before the end does the wire show a terminator.
    for (size_t i = 0; i + 2 < wire_bytes.size(); ++i) {
      if (uint8_t(wire_bytes[i]) == FRAME_ESCAPE) {
        FUZZ_CHECK(uint8_t(wire_bytes[i + 1]) == FRAME_ESCAPE, "terminator inside a packet");
        ++i;
      }
    }
    sent.push_back(p);
    // The far end: the same driver, reading what crossed the wire. Each packet is taken before
    // the next is sent, so the ring never holds more than one framed packet.
    fuzz::receive(reinterpret_cast<const uint8_t*>(wire_bytes.data()), wire_bytes.size());
    FUZZ_CHECK(ReadPacket() == 1, "packet %zu not read back", sent.size() - 1);
    FUZZ_CHECK(size_t(packetlen) == p.size() && std::memcmp(packet, p.data(), p.size()) == 0,
               "packet %zu came back as %d other bytes", sent.size() - 1, packetlen);
    FUZZ_CHECK(ReadPacket() == 0, "an extra packet after packet %zu", sent.size() - 1);
    FUZZ_CHECK(inque.count.load() == 0, "bytes left over after packet %zu", sent.size() - 1);
  }

  uint32_t bytes = 0;
  for (const auto& p : sent) bytes += uint32_t(p.size());
  FUZZ_CHECK(packetsWrite == sent.size() && packetsRead == sent.size(),
             "packetsWrite %lu packetsRead %lu, sent %zu", (unsigned long)packetsWrite,
             (unsigned long)packetsRead, sent.size());
  FUZZ_CHECK(totalWritePacketBytes == bytes && totalReadPacketBytes == bytes,
             "byte totals %lu / %lu, sent %lu", (unsigned long)totalWritePacketBytes,
             (unsigned long)totalReadPacketBytes, (unsigned long)bytes);
  FUZZ_CHECK(largestWritePacket == largestReadPacket && smallestWritePacket == smallestReadPacket,
             "the two ends disagree on packet sizes");
  FUZZ_CHECK(oversizeWritePackets == refused, "oversizeWritePackets %lu, refused %lu",
             (unsigned long)oversizeWritePackets, (unsigned long)refused);
  FUZZ_CHECK(largestOversizeWritePacket == largest_refused, "largestOversizeWritePacket");
  FUZZ_CHECK(writeBufferOverruns == 0 && readBufferOverruns == 0 && oversizeReadPackets == 0,
             "overruns on a clean exchange");
  return 0;
}

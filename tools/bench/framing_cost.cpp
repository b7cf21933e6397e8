// Framing cost: runs a codec's write and read over a megabyte of packets so that callgrind
// can count the instructions each takes per payload byte (framing_cost.py does the counting).
//
// Two codecs in the same harness on the same packets: KIVO's own (WritePacket, ReadPacket, with
// the driver's queues) and a plain per-byte SLIP-style codec (tools/bench/slip_codec.cpp). The
// few machine operations KIVO's side reaches are stood in for here, with a transmitter that
// always reads busy, so that the cost measured is the framing's and the queues', not a UART's.
// Between the two calls this program moves the framed bytes from the transmit ring to the
// receive ring, as the line would.
//
// Usage: framing_cost kivo|slip random|plain|escapes
//   random: 1..512 bytes of any value; plain: the same without 0x70 (and without the SLIP
//   codec's two special bytes); escapes: 512 bytes of 0x70 each.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "link/framing.h"
#include "platform/pc.h"
#include "port/queue.h"
#include "tools/bench/slip_codec.h"

// The settings' port, and the machine operations the framing and the queues use.
int16_t uart = 0x3F8;
uint8_t pc_inp(uint16_t) { return 0x00; }  // LSR: transmitter busy, so nothing is jump-started
void pc_outp(uint16_t, uint8_t) {}
unsigned pc_irq_save() { return 1; }
void pc_irq_restore(unsigned) {}

namespace {

// The line: everything queued for sending arrives at the receiver. Not part of the figures.
template <typename Ring>
__attribute__((noinline)) void carry_line(Ring& from, Ring& to, int16_t size) {
  while (from.count.load() > 0) {
    int16_t r = from.read_index.load();
    int16_t w = to.write_index.load();
    to.data[w] = from.data[r];
    to.write_index.store(int16_t((w + 1) % size));
    to.count.fetch_add(1);
    from.read_index.store(int16_t((r + 1) % size));
    from.count.fetch_sub(1);
  }
}

std::vector<std::vector<uint8_t>> make_packets(const std::string& kind, size_t& payload) {
  const size_t total = 1 << 20;
  std::mt19937 rng(2026);
  std::vector<std::vector<uint8_t>> packets;
  payload = 0;
  while (payload < total) {
    size_t n = kind == "escapes" ? 512 : 1 + rng() % 512;
    if (n > total - payload) n = total - payload;
    std::vector<uint8_t> p(n);
    for (auto& b : p) {
      if (kind == "escapes") {
        b = FRAME_ESCAPE;
        continue;
      }
      do {
        b = uint8_t(rng());
      } while (kind == "plain" && (b == FRAME_ESCAPE || b == 0xC0 || b == 0xDB));
    }
    payload += n;
    packets.push_back(std::move(p));
  }
  return packets;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string codec = argc > 1 ? argv[1] : "kivo";
  const std::string kind = argc > 2 ? argv[2] : "random";
  if ((codec != "kivo" && codec != "slip") ||
      (kind != "random" && kind != "plain" && kind != "escapes")) {
    std::fprintf(stderr, "usage: framing_cost kivo|slip random|plain|escapes\n");
    return 2;
  }
  size_t payload = 0;
  const auto packets = make_packets(kind, payload);
  size_t wrong = 0;
  for (const auto& p : packets) {
    const uint8_t* got = nullptr;
    size_t got_length = 0;
    int16_t result = 0;
    if (codec == "kivo") {
      WritePacket(p.data(), int16_t(p.size()));
      carry_line(outque, inque, QUEUE_SIZE);
      result = ReadPacket();
      got = packet;
      got_length = size_t(packetlen);
    } else {
      slip_write_packet(p.data(), int16_t(p.size()));
      carry_line(slip_out, slip_in, SLIP_RING);
      result = slip_read_packet();
      got = slip_packet;
      got_length = size_t(slip_packetlen);
    }
    if (result != 1 || got_length != p.size() || std::memcmp(got, p.data(), p.size()) != 0) ++wrong;
  }
  std::printf("packets=%zu payload_bytes=%zu wrong=%zu codec=%s packets=%s\n", packets.size(),
              payload, wrong, codec.c_str(), kind.c_str());
  return 0;
}

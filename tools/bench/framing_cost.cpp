// Framing cost: runs WritePacket and ReadPacket over a megabyte of packets so that callgrind
// can count the instructions each takes per payload byte (framing_cost.py does the counting).
//
// The queues and the framing are the driver's own; the few machine operations they reach are
// stood in for here, with a transmitter that always reads busy, so that the cost measured is
// the framing's and the queues', not a UART's. Between the two calls this program moves the
// framed bytes from the transmit queue to the receive queue, as the line would.
//
// Usage: framing_cost random|escapes
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "link/framing.h"
#include "platform/pc.h"
#include "port/queue.h"

// The settings' port, and the machine operations the framing and the queues use.
int16_t uart = 0x3F8;
uint8_t pc_inp(uint16_t) { return 0x00; }  // LSR: transmitter busy, so nothing is jump-started
void pc_outp(uint16_t, uint8_t) {}
unsigned pc_irq_save() { return 1; }
void pc_irq_restore(unsigned) {}

namespace {

// The line: everything queued for sending arrives at the receiver. Not part of the figures.
__attribute__((noinline)) void carry_line() {
  while (outque.count.load() > 0) {
    int16_t r = outque.read_index.load();
    int16_t w = inque.write_index.load();
    inque.data[w] = outque.data[r];
    inque.write_index.store(int16_t((w + 1) % QUEUE_SIZE));
    inque.count.fetch_add(1);
    outque.read_index.store(int16_t((r + 1) % QUEUE_SIZE));
    outque.count.fetch_sub(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool escapes = argc > 1 && std::string(argv[1]) == "escapes";
  const size_t total = 1 << 20;
  std::mt19937 rng(2026);
  std::vector<std::vector<uint8_t>> packets;
  size_t payload = 0;
  while (payload < total) {
    size_t n = escapes ? 512 : 1 + rng() % 512;
    if (n > total - payload) n = total - payload;
    std::vector<uint8_t> p(n);
    for (auto& b : p) b = escapes ? FRAME_ESCAPE : uint8_t(rng());
    payload += n;
    packets.push_back(std::move(p));
  }
  size_t wrong = 0;
  for (const auto& p : packets) {
    WritePacket(p.data(), int16_t(p.size()));
    carry_line();
    if (ReadPacket() != 1 || size_t(packetlen) != p.size() ||
        std::memcmp(packet, p.data(), p.size()) != 0)
      ++wrong;
  }
  std::printf("packets=%zu payload_bytes=%zu wrong=%zu mode=%s\n", packets.size(), payload, wrong,
              escapes ? "escapes" : "random");
  return 0;
}

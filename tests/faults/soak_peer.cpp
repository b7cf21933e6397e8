// One end of the soak: a virtual PC whose COM1 is wired to another one, running the driver's
// port and framing code, exchanging numbered packets both ways for as long as asked.
//
// Like the game, it sends in lockstep: packet i goes out only once the other side's packet
// i - window has arrived, with the window as large as the other end's receive queue can hold
// in framed packets of the largest size, so neither end can outrun it even on an unpaced line.
// Every packet carries its number and a checksum, and its contents follow from the seed, so the
// receiver checks each one whole and tells lost, corrupted, duplicated and out-of-order packets
// apart. Packets are generated as they go out, so memory does not grow with the count; the resident
// size is sampled once the exchange has begun and again at its end.
//
// Its loops wait as a DOS program waits in HLT: when a pass finds nothing to do they halt the
// virtual PC until an interrupt is taken (bytes came in or queue room was freed) or the next
// moment they must act by themselves, instead of spinning beside the other end and both line
// threads.
//
// Usage: soak_peer SIDE PACKETS SEED [MAXLEN]
// Prints "SOAK key=value ..." and exits 0 when every packet arrived whole, in order, once.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "link/counters.h"
#include "link/framing.h"
#include "modem/settings.h"
#include "platform/host/board/cpu.h"
#include "platform/host/board/hw.h"
#include "platform/host/boot.h"
#include "platform/pc.h"
#include "port/queue.h"
#include "port/uart.h"

namespace {

using vpc::now_ns;

constexpr int HEADER = 8;  // number (4), length (2), checksum (2)

uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

uint16_t checksum(const uint8_t* p, int n) {
  uint32_t a = 1, b = 0;
  for (int i = 0; i < n; ++i) {
    a = (a + p[i]) % 65521;
    b = (b + a) % 65521;
  }
  return uint16_t(a ^ (b << 3));
}

// Packet `number` of `side`: its length and bytes follow from the seed alone.
int make_packet(uint32_t seed, int side, uint32_t number, int maxlen, uint8_t* out) {
  uint32_t h = mix(seed * 2654435761U ^ uint32_t(side) * 0x9E3779B9U ^ number);
  int data = int(h % uint32_t(maxlen - HEADER + 1));
  std::memcpy(out, &number, 4);
  uint16_t len16 = uint16_t(data);
  std::memcpy(out + 4, &len16, 2);
  for (int i = 0; i < data; ++i) {
    uint32_t r = mix(h + uint32_t(i) * 0x632BE5ABU);
    // One byte in four is the framing escape, so doubling and undoubling never rest.
    out[HEADER + i] = (r & 3) == 0 ? FRAME_ESCAPE : uint8_t(r >> 8);
  }
  uint16_t sum = checksum(out + HEADER, data) ^ uint16_t(number);
  std::memcpy(out + 6, &sum, 2);
  return HEADER + data;
}

long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      f >> kb;
      return kb;
    }
    std::getline(f, key);
  }
  return -1;
}

constexpr uint64_t MS = 1000000;
constexpr uint64_t SECOND = 1000 * MS;

// Nothing to do: halt until an interrupt is taken or deadline_ns. `since` is the activity
// count read before the pass looked at the queues, so an interrupt taken during the pass ends
// the halt at once; a pass that touched a port itself (a write starts the transmitter) just
// runs once more.
void halt(uint64_t since, uint64_t deadline_ns) { vpc::cpu_halt(since, -1, deadline_ns); }

bool is_sync(uint8_t kind) { return packetlen == 1 && packet[0] == kind; }

// Both ends on the line before anything counts (bytes sent before the cable joins are lost):
// "S" every 20 ms until the other end is heard, then "A". Reading stops at the first "A", so
// a data packet that follows it stays for the exchange.
bool synchronise(uint64_t timeout_ns) {
  bool heard = false, acked = false;
  const uint64_t give_up = now_ns() + timeout_ns;
  uint64_t next_resend = 0;  // at once
  while (!acked) {
    uint64_t since = vpc::cpu_activity();
    uint64_t now = now_ns();
    if (now > give_up) return false;
    if (now >= next_resend) {
      uint8_t kind = heard ? 'A' : 'S';
      WritePacket(&kind, 1);
      next_resend = now + 20 * MS;
    }
    bool any = false;
    while (!acked && ReadPacket() == 1) {
      any = true;
      if (is_sync('S')) heard = true;
      if (is_sync('A')) heard = acked = true;
    }
    if (!any) halt(since, std::min(next_resend, give_up));
  }
  uint8_t kind = 'A';
  WritePacket(&kind, 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 4) {
    std::fprintf(stderr, "usage: soak_peer SIDE PACKETS SEED [MAXLEN]\n");
    return 2;
  }
  int side = std::atoi(argv[1]);
  uint32_t count = uint32_t(std::strtoul(argv[2], nullptr, 10));
  uint32_t seed = uint32_t(std::strtoul(argv[3], nullptr, 10));
  int maxlen = argc > 4 ? std::atoi(argv[4]) : 64;
  if (maxlen < HEADER || maxlen > MAX_PACKET) maxlen = 64;
  // Below the receive queue's overrun mark even if every byte needed doubling.
  const uint32_t window = uint32_t(std::max(1, (QUEUE_SIZE - 4) / (2 * maxlen + 2)));

  vpc::vpc_boot();
  baud = 115200;
  comport = 1;
  irq = 4;
  uart = int16_t(0x3F8);
  InitPort();
  while (read_byte() >= 0) {
  }
  if (!synchronise(30 * SECOND)) {
    std::printf("SOAK side=%d ok=0 reason=no_peer\n", side);
    std::fflush(stdout);
    pc_exit(1);
  }
  reset_counters();

  uint8_t out[MAX_PACKET], want[MAX_PACKET];
  uint32_t sent = 0, received = 0;  // received: the next number expected from the other side
  uint64_t lost = 0, corrupted = 0, duplicates = 0, foreign = 0, wire_bytes = 0;
  long rss_start = -1, rss_mid = -1;
  const uint64_t start = now_ns();
  uint64_t last_progress = start;
  bool stalled = false;
  // Once everything is queued, the transmitter's last bytes leave with no interrupt to say
  // so: the loop looks again a character time later.
  const uint64_t char_ns = 10 * SECOND / baud;
  bool sent_all = false;  // everything queued has left the UART
  for (;;) {
    if (!sent_all && sent == count && outque.count.load() == 0 &&
        (pc_inp(uint16_t(uart + UART_LSR)) & LSR_TEMT))
      sent_all = true;
    if (sent_all && received >= count) break;
    uint64_t since = vpc::cpu_activity();
    bool busy = false;
    if (sent < count && sent < received + window) {
      int n = make_packet(seed, side, sent, maxlen, out);
      WritePacket(out, int16_t(n));
      ++sent;
      busy = true;
    }
    while (ReadPacket() == 1) {
      busy = true;
      if (is_sync('S') || is_sync('A')) {
        ++foreign;  // the other end's last sync packet, after ours ended
        continue;
      }
      uint32_t number = 0;
      if (packetlen >= HEADER) std::memcpy(&number, packet, 4);
      if (packetlen < HEADER || number >= count) {
        ++corrupted;
        continue;
      }
      int n = make_packet(seed, 1 - side, number, maxlen, want);
      if (packetlen != n || std::memcmp(packet, want, size_t(n)) != 0) {
        ++corrupted;
        continue;
      }
      if (number < received) {
        ++duplicates;
        continue;
      }
      lost += number - received;
      received = number + 1;
      wire_bytes += uint64_t(n);
    }
    if (rss_start < 0 && received >= 1000) rss_start = rss_kb();
    if (rss_mid < 0 && received >= count / 2 && count >= 4000) rss_mid = rss_kb();
    uint64_t now = now_ns();
    if (busy) {
      last_progress = now;
      continue;
    }
    // Lockstep waits on the other side: a line that stays silent this long has failed.
    const uint64_t silent_limit = last_progress + 20 * SECOND;
    if (now > silent_limit) {
      stalled = true;
      break;
    }
    uint64_t wake = silent_limit;
    if (sent == count && !sent_all && outque.count.load() == 0)
      wake = std::min(wake, now + char_ns);
    halt(since, wake);
  }
  double seconds = double(now_ns() - start) / double(SECOND);
  // The other end may still wait for our last packets' bytes: stay on the line a little.
  const uint64_t linger_end = now_ns() + SECOND / 2;
  while (now_ns() < linger_end) {
    uint64_t since = vpc::cpu_activity();
    bool any = false;
    while (ReadPacket() == 1) {
      ++foreign;
      any = true;
    }
    if (!any) halt(since, linger_end);
  }
  long rss_end = rss_kb();
  if (rss_start < 0) rss_start = rss_end;
  if (rss_mid < 0) rss_mid = rss_end;

  bool ok = !stalled && received == count && sent == count && lost == 0 && corrupted == 0 &&
            duplicates == 0 && readBufferOverruns == 0 && writeBufferOverruns == 0;
  std::printf(
      "SOAK side=%d ok=%d sent=%lu received=%lu lost=%llu corrupted=%llu duplicates=%llu "
      "foreign=%llu stalled=%d seconds=%.3f packets_per_second=%.0f payload_bytes=%llu "
      "packetsWrite=%lu packetsRead=%lu totalWritePacketBytes=%lu totalReadPacketBytes=%lu "
      "writeBufferOverruns=%lu readBufferOverruns=%lu oversizeReadPackets=%lu "
      "numOverrunError=%lu numFramingError=%lu numParityError=%lu numBreak=%lu "
      "rss_start_kb=%ld rss_mid_kb=%ld rss_end_kb=%ld\n",
      side, ok ? 1 : 0, (unsigned long)sent, (unsigned long)received, (unsigned long long)lost,
      (unsigned long long)corrupted, (unsigned long long)duplicates, (unsigned long long)foreign,
      stalled ? 1 : 0, seconds, seconds > 0 ? double(received) / seconds : 0.0,
      (unsigned long long)wire_bytes, (unsigned long)packetsWrite, (unsigned long)packetsRead,
      (unsigned long)totalWritePacketBytes, (unsigned long)totalReadPacketBytes,
      (unsigned long)writeBufferOverruns, (unsigned long)readBufferOverruns,
      (unsigned long)oversizeReadPackets, (unsigned long)numOverrunError.load(),
      (unsigned long)numFramingError.load(), (unsigned long)numParityError.load(),
      (unsigned long)numBreak.load(), rss_start, rss_mid, rss_end);
  std::fflush(stdout);
  ShutdownPort();
  pc_exit(ok ? 0 : 1);
}

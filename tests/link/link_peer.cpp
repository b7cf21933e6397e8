// One end of a link test: a virtual PC whose COM1 is wired to another one, running the driver's
// port and framing code with nothing else of KIVO around it.
//
// Both ends generate the same two packet sequences from the seed (this side's and the other
// side's), so each can check every packet it receives byte for byte, in order. The exchange
// runs both ways at once: a packet is queued whenever the transmit queue has room for it whole
// (so the test never provokes an overrun of its own), and ReadPacket is polled all the time.
//
// Before the counted exchange the two ends synchronise over the line itself, because bytes
// sent before the cable is joined are lost: each sends a one-byte packet "S" every 20 ms until
// it has heard the other, then "A"; an end that has heard an "A" sends one last "A" and starts.
// One-byte "S"/"A" packets that still arrive once data has begun are skipped and reported, so
// the harness can allow for them in the counters; data packet 0 is never one byte long.
//
// Every loop waits as a DOS program waits in HLT: it reads the machine's activity count, does
// what there is to do, and when there was nothing halts until an interrupt is taken (bytes
// came in, the transmitter took bytes and freed queue room) or the next moment it must act by
// itself (a sync resend, a time-out, the end of the linger). The interrupt signal ends the
// halt, so no interrupt waits for a time-out, and the two ends leave the processors to their
// wire threads. What a halt does cost is the host's wake-up of the thread for each interrupt,
// some tens of microseconds more than interrupting a spinning thread takes: at the 8250's
// interrupt per byte at 115200 (87 us a character) that is a visible share of each character
// time, and tools/bench shows what it costs in throughput and latency.
//
// COM1's port and IRQ are the board's (VPC_COM1_PORT, VPC_COM1_IRQ).
//
// Usage: link_peer SIDE(0|1) BAUD PACKETS SEED [MODE]
//   MODE "random" (default): lengths 0..512, all byte values, every fifth packet mostly 0x70.
//   MODE "full": every packet 512 random bytes (the throughput benchmark).
//   MODE "lossy": as "random", on a line with faults injected: a received packet counts as
//     intact when it equals one of the next few expected ones (those skipped are lost), else
//     as damaged, and the exchange ends once the line has been quiet for a second.
//   MODE "latency": one packet of 64 random bytes on the line at a time (the latency
//     benchmark). Side 0 stamps each with its CLOCK_MONOTONIC time in the first 8 bytes and
//     sends the next once the previous came back and a pause has passed; side 1 sends each
//     one back with a fresh stamp. Each receiver takes arrival minus stamp minus the packet's
//     wire time (framed bytes x 10 bits / baud): both ends share the host's clock.
// Prints one line "RESULT key=value ..." ("LATENCY ..." in latency mode) and exits 0 when
// everything arrived whole and in order.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "link/counters.h"
#include "link/framing.h"
#include "modem/settings.h"
#include "platform/host/board/cpu.h"
#include "platform/host/board/hw.h"
#include "platform/host/board/machine.h"
#include "platform/host/boot.h"
#include "platform/pc.h"
#include "port/queue.h"
#include "port/uart.h"

namespace {

using vpc::now_ns;

struct options {
  int side = 0;
  uint32_t rate = 115200;
  int packets = 100;
  uint32_t seed = 1;
  bool full = false;
  bool lossy = false;
  bool latency = false;
};

// How far ahead a lossy receiver looks for the packet it got: a fault rarely costs more.
constexpr size_t RESYNC_WINDOW = 8;
constexpr double QUIET_S = 1.0;
constexpr uint64_t SYNC_RESEND_NS = 20000000;  // 20 ms

// Latency mode: the packet's size, the idle time between the echo and the next packet, and
// how long an echo may take before it counts as lost.
constexpr size_t LATENCY_PACKET = 64;
constexpr size_t STAMP = 8;
constexpr uint64_t LATENCY_PAUSE_NS = 1000000;   // 1 ms
constexpr uint64_t ECHO_GIVE_UP_NS = 200000000;  // 200 ms

std::vector<std::vector<uint8_t>> make_packets(uint32_t seed, int count, bool full) {
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < count; ++i) {
    size_t length = full ? 512 : rng() % 513;
    if (i == 0 && length < 2) length = 2;  // never mistaken for a leftover sync packet
    std::vector<uint8_t> p(length);
    bool escapes = !full && i % 5 == 4;
    for (auto& b : p) b = (escapes && rng() % 8 != 0) ? FRAME_ESCAPE : uint8_t(rng());
    out.push_back(std::move(p));
  }
  return out;
}

size_t framed_size(const std::vector<uint8_t>& p) {
  size_t n = p.size() + 2;
  for (uint8_t b : p) n += b == FRAME_ESCAPE;
  return n;
}

// The packet just read equals p (an empty vector may hold no storage at all).
bool received_is(const std::vector<uint8_t>& p) {
  return size_t(packetlen) == p.size() &&
         (p.empty() || std::memcmp(packet, p.data(), p.size()) == 0);
}

bool is_sync(uint8_t kind) { return packetlen == 1 && packet[0] == kind; }

uint64_t ns_of(double seconds) { return uint64_t(seconds * 1e9); }

double seconds_between(uint64_t from_ns, uint64_t to_ns) { return double(to_ns - from_ns) / 1e9; }

// Nothing to do: halt until an interrupt is taken or deadline_ns. `since` is the activity
// count read before the pass looked at the queues, so an interrupt taken during the pass
// ends the halt at once instead of being slept through. The pass's own port accesses raise
// the count too; a pass that made one simply runs once more.
void halt(uint64_t since, uint64_t deadline_ns) { vpc::cpu_halt(since, -1, deadline_ns); }

// Until both ends know the other is there. Returns false on time-out.
bool synchronise(double timeout_s) {
  bool heard = false, acked = false;
  const uint64_t give_up = now_ns() + ns_of(timeout_s);
  uint64_t next_resend = 0;  // at once
  while (!(heard && acked)) {
    uint64_t since = vpc::cpu_activity();
    uint64_t now = now_ns();
    if (now > give_up) return false;
    if (now >= next_resend) {
      uint8_t kind = heard ? 'A' : 'S';
      WritePacket(&kind, 1);
      next_resend = now + SYNC_RESEND_NS;
    }
    bool any = false;
    // Stop reading at the "A" that completes the handshake: the other end starts its data
    // right after its last "A", and a packet read here would be lost to the exchange (with
    // pacing off it is often already waiting behind the "A").
    while (!(heard && acked) && ReadPacket() == 1) {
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

bool transmitter_idle() {
  return outque.count.load() == 0 && (pc_inp(uint16_t(uart + UART_LSR)) & LSR_TEMT);
}

uint64_t character_ns(uint32_t rate) { return 10ull * 1000000000ull / rate; }

// The other end may still be finishing: stay on the line a little, taking what comes.
size_t linger(double seconds) {
  size_t taken = 0;
  const uint64_t end = now_ns() + ns_of(seconds);
  while (now_ns() < end) {
    uint64_t since = vpc::cpu_activity();
    bool any = false;
    while (ReadPacket() == 1) {
      ++taken;
      any = true;
    }
    if (!any) halt(since, end);
  }
  return taken;
}

// ---- The exchange: random, full and lossy ----------------------------------------------------

int exchange(const options& o) {
  const auto mine = make_packets(o.seed * 2 + uint32_t(o.side), o.packets, o.full);
  const auto theirs = make_packets(o.seed * 2 + uint32_t(1 - o.side), o.packets, o.full);
  // Generous: twice the line time of everything, plus start-up.
  size_t wire_bytes = 0;
  for (const auto& p : mine) wire_bytes += framed_size(p);
  const double timeout_s = 10.0 + 2.0 * double(wire_bytes) * 10.0 / double(o.rate);

  if (!synchronise(timeout_s)) {
    std::printf("RESULT side=%d ok=0 reason=no_peer\n", o.side);
    std::fflush(stdout);
    return 1;
  }
  reset_counters();

  size_t next_send = 0, next_receive = 0, mismatched = 0, skipped = 0, extra = 0;
  size_t intact = 0, lost = 0, damaged = 0;
  uint64_t last_packet = now_ns();
  bool data_begun = false;
  const uint64_t start = now_ns();
  const uint64_t give_up = start + ns_of(timeout_s);
  double receive_done_s = 0;
  bool timed_out = false;
  // Once everything is queued, the transmitter's last bytes leave with no interrupt to say
  // so: the loop looks again a character time later.
  const uint64_t char_ns = character_ns(o.rate);
  bool sent_all = false;  // everything queued has left the UART
  // What the host did to us: the longest the loop went without a turn while awake (its
  // halts left out), and the fullest the receive queue was seen. Shown in the result to tell
  // host stalls from driver faults.
  double longest_gap_ms = 0;
  int16_t fullest_inque = 0;
  uint64_t last_turn = now_ns();
  for (;;) {
    if (!sent_all && next_send == mine.size() && transmitter_idle()) sent_all = true;
    if (sent_all && next_receive >= theirs.size()) break;
    uint64_t now = now_ns();
    if (o.lossy && sent_all && seconds_between(last_packet, now) > QUIET_S)
      break;  // what was lost will not come
    if (now > give_up) {
      timed_out = true;
      break;
    }
    longest_gap_ms = std::max(longest_gap_ms, double(now - last_turn) / 1e6);
    last_turn = now;
    fullest_inque = std::max(fullest_inque, inque.count.load());
    uint64_t since = vpc::cpu_activity();
    bool busy = false;
    if (next_send < mine.size() &&
        size_t(outque.count.load()) + framed_size(mine[next_send]) <= size_t(QUEUE_SIZE)) {
      const auto& p = mine[next_send++];
      WritePacket(p.data(), int16_t(p.size()));
      busy = true;
    }
    while (ReadPacket() == 1) {
      busy = true;
      if (!data_begun && (is_sync('S') || is_sync('A'))) {
        ++skipped;
        continue;
      }
      data_begun = true;
      last_packet = now_ns();
      if (o.lossy) {
        size_t found = next_receive;
        while (found < theirs.size() && found < next_receive + RESYNC_WINDOW &&
               !received_is(theirs[found]))
          ++found;
        if (found < theirs.size() && found < next_receive + RESYNC_WINDOW) {
          ++intact;
          lost += found - next_receive;
          next_receive = found + 1;
        } else {
          ++damaged;
        }
        continue;
      }
      if (next_receive >= theirs.size()) {
        ++extra;
        continue;
      }
      const auto& want = theirs[next_receive++];
      if (!received_is(want)) ++mismatched;
      if (next_receive == theirs.size()) receive_done_s = seconds_between(start, now_ns());
    }
    if (busy) continue;
    uint64_t wake = give_up;
    if (o.lossy && sent_all) wake = std::min(wake, last_packet + ns_of(QUIET_S));
    if (next_send == mine.size() && !sent_all && outque.count.load() == 0)
      wake = std::min(wake, now_ns() + char_ns);
    halt(since, wake);
    last_turn = now_ns();
  }
  extra += linger(0.3);

  uint64_t payload = 0;
  for (size_t i = 0; i < next_receive; ++i) payload += theirs[i].size();
  size_t their_wire = 0;
  for (const auto& p : theirs) their_wire += framed_size(p);
  if (o.lossy) lost += theirs.size() - next_receive;
  bool ok = o.lossy
                ? !timed_out && intact > 0
                : !timed_out && mismatched == 0 && extra == 0 && next_receive == theirs.size() &&
                      readBufferOverruns == 0 && writeBufferOverruns == 0;
  std::printf(
      "RESULT side=%d ok=%d uart_type=%d sent=%zu received=%zu mismatched=%zu extra=%zu "
      "skipped=%zu timed_out=%d packetsWrite=%lu totalWritePacketBytes=%lu packetsRead=%lu "
      "totalReadPacketBytes=%lu writeBufferOverruns=%lu readBufferOverruns=%lu "
      "oversizeReadPackets=%lu oversizeWritePackets=%lu numOverrunError=%lu "
      "numFramingError=%lu numParityError=%lu numBreak=%lu numRxInterrupts=%lu "
      "numTxInterrupts=%lu receive_seconds=%.3f payload_bytes=%llu their_wire_bytes=%zu "
      "longest_gap_ms=%.2f fullest_inque=%d intact=%zu lost=%zu damaged=%zu\n",
      o.side, ok ? 1 : 0, int(uart_type), next_send, next_receive, mismatched, extra, skipped,
      timed_out ? 1 : 0, (unsigned long)packetsWrite, (unsigned long)totalWritePacketBytes,
      (unsigned long)packetsRead, (unsigned long)totalReadPacketBytes,
      (unsigned long)writeBufferOverruns, (unsigned long)readBufferOverruns,
      (unsigned long)oversizeReadPackets, (unsigned long)oversizeWritePackets,
      (unsigned long)numOverrunError.load(), (unsigned long)numFramingError.load(),
      (unsigned long)numParityError.load(), (unsigned long)numBreak.load(),
      (unsigned long)numRxInterrupts.load(), (unsigned long)numTxInterrupts.load(), receive_done_s,
      (unsigned long long)payload, their_wire, longest_gap_ms, int(fullest_inque), intact, lost,
      damaged);
  return ok ? 0 : 1;
}

// ---- Latency ---------------------------------------------------------------------------------

std::vector<std::vector<uint8_t>> make_latency_packets(uint32_t seed, int count) {
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> p(LATENCY_PACKET);
    for (auto& b : p) b = uint8_t(rng());
    out.push_back(std::move(p));
  }
  return out;
}

void stamp(std::vector<uint8_t>& p, uint64_t ns) { std::memcpy(p.data(), &ns, STAMP); }

// The received packet is one of ours (its bytes after the stamp); its latency beyond its
// wire time, in microseconds, from its stamp and the arrival time.
double latency_us(uint64_t arrived_ns, uint32_t rate) {
  uint64_t sent_ns;
  std::memcpy(&sent_ns, packet, STAMP);
  size_t framed = size_t(packetlen) + 2;
  for (int i = 0; i < packetlen; ++i) framed += packet[i] == FRAME_ESCAPE;
  double wire_ns = double(framed) * 10.0 * 1e9 / double(rate);
  return (double(arrived_ns) - double(sent_ns) - wire_ns) / 1e3;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = size_t(p / 100.0 * double(v.size()) + 0.999999);  // nearest rank
  return v[std::min(v.size(), std::max<size_t>(rank, 1)) - 1];
}

int latency(const options& o) {
  auto packets = make_latency_packets(o.seed, o.packets);
  const double timeout_s = 10.0 + double(o.packets) * (double(ECHO_GIVE_UP_NS) / 1e9);
  if (!synchronise(timeout_s)) {
    std::printf("LATENCY side=%d ok=0 reason=no_peer\n", o.side);
    std::fflush(stdout);
    return 1;
  }
  reset_counters();
  const uint64_t give_up = now_ns() + ns_of(timeout_s);
  std::vector<double> samples;
  size_t sent = 0, received = 0, mismatched = 0, lost = 0, skipped = 0;
  // Side 0: when the next packet may go (the echo of the last one came, or it never will).
  uint64_t next_send = now_ns() + LATENCY_PAUSE_NS;
  bool awaiting_echo = false;
  bool timed_out = false;
  const bool originator = o.side == 0;
  while (originator ? (sent < packets.size() || awaiting_echo) : received < packets.size()) {
    uint64_t since = vpc::cpu_activity();
    uint64_t now = now_ns();
    if (now > give_up) {
      timed_out = true;
      break;
    }
    bool busy = false;
    if (originator && awaiting_echo && now >= next_send) {
      ++lost;  // the echo is overdue: go on without it
      awaiting_echo = false;
    }
    if (originator && !awaiting_echo && sent < packets.size() && now >= next_send) {
      auto& p = packets[sent++];
      stamp(p, now_ns());
      WritePacket(p.data(), int16_t(p.size()));
      awaiting_echo = true;
      next_send = now_ns() + ECHO_GIVE_UP_NS;
      busy = true;
    }
    while (ReadPacket() == 1) {
      uint64_t arrived = now_ns();
      busy = true;
      if (packetlen != int16_t(LATENCY_PACKET)) {
        ++skipped;  // a late sync packet
        continue;
      }
      size_t number = originator ? sent - 1 : received;
      bool whole =
          number < packets.size() &&
          std::memcmp(packet + STAMP, packets[number].data() + STAMP, LATENCY_PACKET - STAMP) == 0;
      if (!whole) {
        ++mismatched;
        continue;
      }
      samples.push_back(latency_us(arrived, o.rate));
      ++received;
      if (originator) {
        awaiting_echo = false;
        next_send = arrived + LATENCY_PAUSE_NS;
      } else {
        std::vector<uint8_t> echo(packet, packet + LATENCY_PACKET);
        stamp(echo, now_ns());
        WritePacket(echo.data(), int16_t(echo.size()));
        ++sent;
      }
    }
    if (!busy) halt(since, std::min(next_send, give_up));
  }
  skipped += linger(0.3);
  bool ok = !timed_out && mismatched == 0 && lost == 0 && received == packets.size() &&
            readBufferOverruns == 0 && writeBufferOverruns == 0;
  std::printf(
      "LATENCY side=%d ok=%d uart_type=%d sent=%zu received=%zu mismatched=%zu lost=%zu "
      "skipped=%zu timed_out=%d numOverrunError=%lu min_us=%.1f p50_us=%.1f "
      "p90_us=%.1f p99_us=%.1f max_us=%.1f\n",
      o.side, ok ? 1 : 0, int(uart_type), sent, received, mismatched, lost, skipped,
      timed_out ? 1 : 0, (unsigned long)numOverrunError.load(), percentile(samples, 0),
      percentile(samples, 50), percentile(samples, 90), percentile(samples, 99),
      percentile(samples, 100));
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 5) {
    std::fprintf(stderr, "usage: link_peer SIDE BAUD PACKETS SEED [random|full|lossy|latency]\n");
    return 2;
  }
  options o;
  o.side = std::atoi(argv[1]);
  o.rate = uint32_t(std::strtoul(argv[2], nullptr, 10));
  o.packets = std::atoi(argv[3]);
  o.seed = uint32_t(std::strtoul(argv[4], nullptr, 10));
  std::string mode = argc > 5 ? argv[5] : "random";
  o.full = mode == "full";
  o.lossy = mode == "lossy";
  o.latency = mode == "latency";

  vpc::vpc_boot();
  baud = o.rate;
  comport = 1;
  // Where the board has COM1 (the ISA default, 0x3F8 and IRQ 4, unless the machine settings
  // move it), as MODEM.CFG's PORT= and IRQ= would say.
  const vpc::com_setting& com1 = vpc::vpc_settings().com[0];
  irq = int16_t(com1.irq);
  uart = int16_t(com1.base);
  InitPort();
  while (read_byte() >= 0) {
  }
  int status = o.latency ? latency(o) : exchange(o);
  std::fflush(stdout);
  ShutdownPort();
  pc_exit(status);
}

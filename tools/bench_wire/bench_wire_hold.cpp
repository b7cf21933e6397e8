// The longest time one port access holds the driver's thread while COM1's TCP cable leads to a
// far end that accepted the connection and never reads, paced and unpaced. The driver here
// writes THR as fast as LSR allows, for a few seconds: long enough to fill the kernel's socket
// buffers and whatever the wire keeps itself. Also the longest gap between two accesses (what
// an interrupt or a host stall took) and the bytes the wire said it dropped. The kernel's
// buffers for the connection are made small on both sides, so a paced line fills them within
// seconds. Prints; asserts nothing.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/board/machine.h"
#include "platform/host/boot.h"
#include "platform/host/devices/uart_model.h"
#include "platform/host/wires/wire_state.h"
#include "platform/pc.h"

namespace {

using namespace vpc::uart;
using clock_type = std::chrono::steady_clock;
constexpr uint16_t BASE = 0x3F8;

double ms_between(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A listener on loopback that takes one connection and then never reads from it.
int listen_any(uint16_t& port, bool small_buffers) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A small window when asked, inherited by the accepted peer.
  int small = 4096;
  if (small_buffers) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0) {
    std::perror("bench_wire_hold: listen");
    std::exit(1);
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// The kernel's buffer on the wire's own side of the connection (the socket in this process
// whose peer is `peer`): made small, so that a paced line fills it within seconds too.
void shrink_wire_side(int peer) {
  sockaddr_in far{};
  socklen_t len = sizeof far;
  getsockname(peer, reinterpret_cast<sockaddr*>(&far), &len);
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return;
  while (dirent* e = readdir(fds)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in other{};
    socklen_t other_len = sizeof other;
    if (fd <= 2 || fd == peer) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&other), &other_len) != 0) continue;
    if (other.sin_port != far.sin_port) continue;
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  closedir(fds);
}

struct result {
  double longest_access_ms = 0, longest_gap_ms = 0;
  unsigned long long written = 0;
  std::string state;
};

result run(bool pacing, bool small_buffers, double seconds) {
  uint16_t port = 0;
  int listener = listen_any(port, small_buffers);
  vpc::machine_settings s;
  for (auto& c : s.com) c.wire = "none";
  s.com[0].wire = "tcp:127.0.0.1:" + std::to_string(port);
  s.pacing = pacing;
  std::string error;
  if (!vpc::vpc_boot_with(s, error)) {
    std::fprintf(stderr, "bench_wire_hold: %s\n", error.c_str());
    std::exit(1);
  }
  pollfd p{listener, POLLIN, 0};
  int peer = poll(&p, 1, 10000) == 1 ? accept(listener, nullptr, nullptr) : -1;
  if (peer < 0) {
    std::fprintf(stderr, "bench_wire_hold: the wire never called\n");
    std::exit(1);
  }
  if (small_buffers) shrink_wire_side(peer);
  // 115200 8N1, FIFO on: the driver writes 16 characters whenever THR is empty.
  pc_outp(BASE + LCR, LCR_DLAB);
  pc_outp(BASE + DLL, 1);
  pc_outp(BASE + DLM, 0);
  pc_outp(BASE + LCR, 0x03);
  pc_outp(BASE + FCR, 0x07);
  pc_outp(BASE + MCR, MCR_DTR | MCR_RTS);
  result r;
  auto start = clock_type::now();
  auto last = start;
  uint8_t value = 0;
  while (ms_between(start, clock_type::now()) < seconds * 1000) {
    auto before = clock_type::now();
    uint8_t lsr = pc_inp(BASE + LSR);
    auto after = clock_type::now();
    r.longest_gap_ms = std::max(r.longest_gap_ms, ms_between(last, before));
    r.longest_access_ms = std::max(r.longest_access_ms, ms_between(before, after));
    last = after;
    if (!(lsr & LSR_THRE)) continue;
    for (int i = 0; i < 16; i++) {
      before = clock_type::now();
      pc_outp(BASE + THR, value++);
      after = clock_type::now();
      r.longest_gap_ms = std::max(r.longest_gap_ms, ms_between(last, before));
      r.longest_access_ms = std::max(r.longest_access_ms, ms_between(before, after));
      last = after;
      r.written++;
    }
  }
  r.state = vpc::wire_state_text(1);
  vpc::vpc_shutdown();
  close(peer);
  close(listener);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  std::printf("far end accepts and never reads; %.1f s of THR writes per run\n", seconds);
  for (bool small_buffers : {false, true}) {
    std::printf("%s\n", small_buffers ? "kernel buffers for the connection 4 KiB each way"
                                      : "kernel buffers for the connection as they come");
    for (bool pacing : {true, false}) {
      result r = run(pacing, small_buffers, seconds);
      std::printf("  %-8s longest port access %8.3f ms, longest gap %8.3f ms, %llu written\n",
                  pacing ? "paced" : "unpaced", r.longest_access_ms, r.longest_gap_ms, r.written);
      std::printf("           COM1: %s\n", r.state.c_str());
    }
  }
  return 0;
}

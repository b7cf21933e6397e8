// The stand-in game on the Linux virtual PC. KIVO's virtual PC hands it three descriptors: its
// first megabyte (the record lives in it), the channel of the software interrupt and the one
// of its port accesses.
#include <sys/mman.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/zorl/game.h"
#include "tools/zorl/game_io.h"
#include "tools/zorl/netlib.h"

namespace {

constexpr uint32_t LOWMEM_SIZE = 0x100000;

// The game learns of a packet only by asking KIVO, a round trip through the software interrupt
// and KIVO's thread each time, and each costs the host tens of microseconds of wake-ups.
// Right after traffic the next packet is likely near, so it looks again soon; while nothing
// moves each pause is twice the last, up to 8 ms, little beside a packet's own time on the
// line (45 ms for 512 bytes at 115200) and the packets the window keeps queued behind it. At
// 4 ms the looks between two 512-byte packets cost the game a share of a core above 0.02.
constexpr uint64_t PAUSE_SHORTEST_NS = 200 * 1000;
constexpr uint64_t PAUSE_LONGEST_NS = 8 * 1000 * 1000;

struct linux_machine {
  int lowmem_fd = -1;
  int int_fd = -1;
  uint8_t* lowmem = nullptr;
  uint8_t* record = nullptr;
  bool add_cr = false;
  uint64_t pause_ns = PAUSE_SHORTEST_NS;  // the next idle's sleep, unless a deadline is nearer
};

uint64_t monotonic_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
}

int fd_from_environment(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return -1;
  char* end = nullptr;
  long fd = std::strtol(v, &end, 10);
  return (end != v && *end == 0 && fd >= 0 && fd < 65536) ? static_cast<int>(fd) : -1;
}

void write_all(const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(STDOUT_FILENO, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

void print(void* context, const char* text) {
  auto* m = static_cast<linux_machine*>(context);
  // KIVO keeps its terminal raw while the game runs: send the CR a line feed needs.
  for (const char* p = text; *p != 0; ++p) {
    if (*p == '\n' && m->add_cr) write_all("\r\n", 2);
    else write_all(p, 1);
  }
}

bool attach(void* context, uint32_t linear) {
  auto* m = static_cast<linux_machine*>(context);
  if (m->lowmem == nullptr) {
    if (m->lowmem_fd < 0) return false;
    void* base = mmap(nullptr, LOWMEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, m->lowmem_fd, 0);
    if (base == MAP_FAILED) return false;
    m->lowmem = static_cast<uint8_t*>(base);
  }
  if (linear > LOWMEM_SIZE - netrecord::SIZE) return false;
  m->record = m->lowmem + linear;
  return true;
}

void record_read(void* context, unsigned offset, void* to, unsigned length) {
  std::memcpy(to, static_cast<linux_machine*>(context)->record + offset, length);
}

void record_write(void* context, unsigned offset, const void* from, unsigned length) {
  std::memcpy(static_cast<linux_machine*>(context)->record + offset, from, length);
}

[[noreturn]] void channel_lost() {
  std::fputs("zorl: the interrupt channel to KIVO is gone\n", stderr);
  _exit(3);
}

void call_interrupt(void* context, uint8_t number) {
  auto* m = static_cast<linux_machine*>(context);
  if (m->int_fd < 0) channel_lost();
  for (;;) {
    ssize_t n = write(m->int_fd, &number, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    channel_lost();
  }
  uint8_t reply = 0;
  for (;;) {
    ssize_t n = read(m->int_fd, &reply, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    channel_lost();
  }
}

uint32_t milliseconds(void*) { return static_cast<uint32_t>(monotonic_ns() / 1000000U); }

void idle(void* context, uint32_t due_ms, bool moved) {
  auto* m = static_cast<linux_machine*>(context);
  if (moved) m->pause_ns = PAUSE_SHORTEST_NS;
  uint64_t now = monotonic_ns();
  uint64_t now_ms = now / 1000000U;
  // due_ms is a value of milliseconds(), the low 32 bits of now_ms: the start of that
  // millisecond, found from the (wrapping) difference.
  int32_t ahead_ms = static_cast<int32_t>(due_ms - static_cast<uint32_t>(now_ms));
  if (ahead_ms <= 0) return;  // the game has something to do now
  uint64_t wake = now + m->pause_ns;
  uint64_t due = (now_ms + static_cast<uint64_t>(ahead_ms)) * 1000000U;
  if (due < wake) wake = due;
  timespec until = {static_cast<time_t>(wake / 1000000000U), static_cast<long>(wake % 1000000000U)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  m->pause_ns = std::min(2 * m->pause_ns, PAUSE_LONGEST_NS);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// leave-hooked=08,09,0c: those vectors of the virtual PC point into the memory it lends the
// game (KIVO_GAME_SEGMENT), 8 KiB in, and are never put back, as by a game that ends without
// cleaning up. No code of the game's can run there, so they change once the game is over,
// just before it ends.
void leave_hooked(linux_machine& m, int argc, char** argv) {
  const char* list = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "leave-hooked=", 13) == 0) list = argv[i] + 13;
  }
  if (list == nullptr) return;
  int segment = fd_from_environment("KIVO_GAME_SEGMENT");
  if (segment <= 0 || !attach(&m, 0)) {
    std::fputs("zorl: leave-hooked= needs the virtual PC's memory\n", stderr);
    return;
  }
  int slot = 0;
  for (const char* p = list; hex_digit(p[0]) >= 0 && hex_digit(p[1]) >= 0; p += 3, ++slot) {
    int n = hex_digit(p[0]) * 16 + hex_digit(p[1]);
    uint32_t target =
        static_cast<uint32_t>(segment) << 16 | static_cast<uint32_t>(0x2000 + 16 * slot);
    __atomic_store_n(reinterpret_cast<uint32_t*>(m.lowmem + 4 * n), target, __ATOMIC_RELAXED);
    char said[64];
    std::snprintf(said, sizeof said, "zorl: interrupt %x left pointing into the game\n", n);
    print(&m, said);
    if (p[2] != ',') break;
  }
}

// One IN or OUT of the game's on the virtual PC, through KIVO_PORT_FD: 'i' or 'o', the port,
// the value; the answer is the value read.
uint8_t port_access(int fd, char op, uint16_t port, uint8_t value) {
  const uint8_t m[4] = {uint8_t(op), uint8_t(port & 0xFF), uint8_t(port >> 8), value};
  while (send(fd, m, sizeof m, 0) < 0) {
    if (errno != EINTR) channel_lost();
  }
  uint8_t reply = 0;
  for (;;) {
    ssize_t n = read(fd, &reply, 1);
    if (n == 1) return reply;
    if (n < 0 && errno == EINTR) continue;
    channel_lost();
  }
}

// leave-port=WHAT: as on DOS (tools/zorl/dos/zorl_dos.cpp), the game leaves COM1's interrupt
// path shut when it ends: mask21, maskA1, ier0, mcr0, or line (7 data bits, even parity, the
// divisor for 2400 bit/s).
void leave_port(linux_machine& m, int argc, char** argv) {
  const char* what = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "leave-port=", 11) == 0) what = argv[i] + 11;
  }
  if (what == nullptr) return;
  int fd = fd_from_environment("KIVO_PORT_FD");
  if (fd < 0) {
    std::fputs("zorl: leave-port= needs the virtual PC's ports\n", stderr);
    return;
  }
  constexpr uint16_t com1 = 0x3F8;
  auto out = [fd](uint16_t port, uint8_t value) { port_access(fd, 'o', port, value); };
  auto in = [fd](uint16_t port) { return port_access(fd, 'i', port, 0); };
  if (std::strcmp(what, "mask21") == 0) out(0x21, uint8_t(in(0x21) | 0x10));
  else if (std::strcmp(what, "maskA1") == 0) out(0xA1, uint8_t(in(0xA1) | 0x04));
  else if (std::strcmp(what, "ier0") == 0) out(com1 + 1, 0x00);
  else if (std::strcmp(what, "mcr0") == 0) out(com1 + 4, 0x00);
  else if (std::strcmp(what, "line") == 0) {
    // As on DOS, its last packets go out first: a new format would garble them, and a
    // transmit interrupt taken while the latch is open writes its byte into the divisor.
    for (uint32_t start = milliseconds(&m), quiet_since = start;;) {
      uint32_t now = milliseconds(&m);
      if (!(in(com1 + 5) & 0x40)) quiet_since = now;  // TEMT
      else if (now - quiet_since >= 20) break;
      if (now - start >= 2000) break;
    }
    out(com1 + 3, 0x80);
    out(com1 + 0, 0x30);
    out(com1 + 1, 0x00);
    out(com1 + 3, 0x1A);
  } else {
    print(&m, "zorl: leave-port=: not a thing it can leave\n");
    return;
  }
  char said[80];
  std::snprintf(said, sizeof said, "zorl: leaving COM1's interrupt path shut (%s)\n", what);
  print(&m, said);
}

bool stdout_needs_cr() {
  termios t;
  if (!isatty(STDOUT_FILENO) || tcgetattr(STDOUT_FILENO, &t) != 0) return false;
  return !((t.c_oflag & OPOST) && (t.c_oflag & ONLCR));
}

}  // namespace

int main(int argc, char** argv) {
  linux_machine machine;
  machine.lowmem_fd = fd_from_environment("KIVO_LOWMEM_FD");
  machine.int_fd = fd_from_environment("KIVO_INT_FD");
  machine.add_cr = stdout_needs_cr();
  game_io io = {&machine,     print,          attach,       record_read,
                record_write, call_interrupt, milliseconds, idle};
  int status = game_main(io, argc, argv);
  leave_hooked(machine, argc, argv);
  leave_port(machine, argc, argv);
  return status;
}

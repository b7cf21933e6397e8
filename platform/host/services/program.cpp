// Program start and end on the virtual PC.
//
// The game runs as a child process. It shares the virtual PC's first megabyte (the memory
// object, inherited) so it reaches the game record in place, and it reaches the driver's
// interrupt handler through a socket pair: it writes the interrupt number and blocks until one
// byte comes back, which the driver's thread sends when the handler has returned. While the
// child runs, the driver's thread waits here, and the virtual PC's interrupts go on.
#include "platform/host/services/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/host/board/cpu.h"
#include "platform/host/board/hw.h"
#include "platform/host/board/lowmem.h"
#include "platform/host/boot.h"
#include "platform/host/console/terminal.h"
#include "platform/host/services/lifecycle.h"
#include "platform/host/wires/wire_loop.h"
#include "platform/pc.h"

extern char** environ;

namespace vpc {

bool in_game_memory(far_ptr v) {
  uint32_t paragraph = linear(v) >> 4;
  return paragraph >= GAME_MEMORY_FIRST && paragraph < GAME_MEMORY_END;
}

bool find_program(const char* name, std::string& path) {
  if (name == nullptr || name[0] == 0) return false;
  for (const char* extension : {"", ".com", ".exe"}) {
    if (find_file_any_case((std::string(name) + extension).c_str(), path)) return true;
  }
  return false;
}

bool build_command_tail(char* const* args, std::string& tail) {
  tail.clear();
  if (args == nullptr || args[0] == nullptr) return true;
  for (char* const* entry = args + 1; *entry != nullptr && (*entry)[0] != 0; ++entry) {
    size_t length = std::strlen(*entry);
    if (tail.size() + 1 + length > COMMAND_TAIL_MAX) return false;
    tail += ' ';
    tail += *entry;
  }
  return true;
}

std::vector<std::string> split_words(const std::string& tail) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < tail.size()) {
    while (i < tail.size() && (tail[i] == ' ' || tail[i] == '\t')) ++i;
    size_t start = i;
    while (i < tail.size() && tail[i] != ' ' && tail[i] != '\t') ++i;
    if (i > start) words.push_back(tail.substr(start, i - start));
  }
  return words;
}

namespace {

bool read_byte_from(int fd, uint8_t& byte, bool& closed) {
  for (;;) {
    ssize_t n = read(fd, &byte, 1);
    if (n == 1) return true;
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
      closed = true;
      return false;
    }
    if (n < 0 && errno == EAGAIN) return false;
  }
}

void write_byte_to(int fd, uint8_t byte) {
  for (;;) {
    ssize_t n = send(fd, &byte, 1, MSG_NOSIGNAL);
    if (n == 1 || (n < 0 && errno != EINTR)) return;  // a child that left needs no answer
  }
}

int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool wait_child(pid_t child, int flags, int& status) {
  for (;;) {
    pid_t r = waitpid(child, &status, flags);
    if (r == child) return true;
    if (r == 0) return false;
    if (errno != EINTR) {
      status = -1;
      return true;  // nothing left to wait for
    }
  }
}

// One port access of the child's, as its own IN or OUT instruction would make it on a PC:
// a message of 4 bytes ('i' or 'o', the port low and high, the value written), answered with
// the value read (0 after a write). False when the channel has closed.
bool serve_port_access(int ports) {
  uint8_t m[4];
  ssize_t n;
  do {
    n = recv(ports, m, sizeof m, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
  if (n != 4) return true;  // not a message of this channel: nothing to answer
  uint16_t port = uint16_t(m[1] | m[2] << 8);
  uint8_t value = 0;
  if (m[0] == 'i') value = pc_inp(port);
  else if (m[0] == 'o') pc_outp(port, m[3]);
  write_byte_to(ports, value);
  return true;
}

// A descriptor that is readable once the child has ended, or -1 where the kernel has none
// (before Linux 5.3): then every pass looks for its end.
int child_end_fd(pid_t child) {
#ifdef SYS_pidfd_open
  return int(syscall(SYS_pidfd_open, child, 0));
#else
  (void)child;
  return -1;
#endif
}

// Serves the child's software interrupts and port accesses until it ends; returns its wait
// status. While it waits, this thread serves the wires too: a far end's bytes wake it once and
// are served at once, where the wires loop's thread would wake, hand them over and wake it.
int serve_child(pid_t child, int channel, int ports) {
  bool ended_here = false;
  int status = 0;
  // Every interrupt cuts the poll short (hundreds a second in a game): with the child's end
  // in the poll, such a pass makes no wait call of its own.
  int ended = child_end_fd(child);
  bool wires = wires_loop::borrow();
  std::vector<pollfd> p;
  cpu_poll_begin();
  // Until the child ends, or closes its channel and lives on.
  for (bool channel_open = true; channel_open && !ended_here;) {
    // A negative descriptor is skipped by poll: a closed port channel, no end descriptor.
    p.assign({{channel, POLLIN, 0}, {ports, POLLIN, 0}, {ended, POLLIN, 0}});
    // At the latest in 100 ms, which only matters without the end descriptor, if the channel
    // stays open after the child ended (a descendant of it holds the other end).
    uint64_t deadline = now_ns() + 100000000;
    if (wires) wires_loop::watch(p, deadline);
    vpc::cpu_wait_begin();
    int ready = cpu_poll(p.data(), p.size(), deadline);
    if (wires) {
      // Delivery held: a client's lock is never one an interrupt's handler reaches for.
      vpc::cpu_hold_begin();
      wires_loop::serve(p);
      vpc::cpu_hold_end();
      vpc::cpu_serve_waiting();
    }
    vpc::cpu_wait_end();
    // The INT line sampled as a CPU does, should the signal that nudges us have gone astray
    // (ThreadSanitizer's run-time was seen to swallow one).
    if (pc_irq_save()) pc_enable();
    if (ready > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      uint8_t number = 0;
      bool closed = false;
      if (read_byte_from(channel, number, closed)) {
        bool served = cpu_software_interrupt(number);
        write_byte_to(channel, served ? 1 : 0);
      }
      if (closed) channel_open = false;
    }
    if (ports >= 0 && ready > 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) &&
        !serve_port_access(ports))
      ports = -1;
    bool may_have_ended = ended < 0 || (ready > 0 && p[2].revents != 0);
    ended_here = may_have_ended && wait_child(child, WNOHANG, status);
  }
  // The wires go back to their own thread, the timer to its signal.
  cpu_poll_end();
  if (wires) wires_loop::give_back();
  if (!ended_here) wait_child(child, 0, status);
  if (ended >= 0) close(ended);
  return status;
}

std::string env_entry(const char* name, int value) {
  return std::string(name) + "=" + std::to_string(value);
}

// Vectors a game is known to take over (the timer, the keyboard, video, disk, the BIOS
// services, DOS, idle and multiplex calls, the mouse), and every vector that holds a handler
// of the driver's: compared after the game as KIVO.EXE compares them.
constexpr uint8_t WATCHED_VECTORS[] = {0x08, 0x09, 0x10, 0x13, 0x15, 0x16,
                                       0x1C, 0x21, 0x28, 0x2F, 0x33};

struct watched_vector {
  uint8_t number;
  far_ptr before;
};

std::vector<watched_vector> note_vectors() {
  std::vector<watched_vector> list;
  if (lowmem() == nullptr) return list;  // a program without the machine: no vector table
  for (int n = 0; n < 256; ++n) {
    far_ptr v = pc_getvect(n);
    bool known = false;
    for (uint8_t w : WATCHED_VECTORS) known = known || w == n;
    if (known || handler_at(v) != nullptr) list.push_back({uint8_t(n), v});
  }
  return list;
}

// A vector the game left pointing into the memory it had points at nothing once the game
// is gone (on DOS, into KIVO's transient part once it is read back): each gets its value from
// before the game back, with no interrupt let through meanwhile. The numbers put back.
std::vector<uint8_t> put_back_vectors(const std::vector<watched_vector>& list) {
  std::vector<uint8_t> put_back;
  unsigned interrupts = pc_irq_save();
  for (const watched_vector& w : list) {
    if (!in_game_memory(pc_getvect(w.number))) continue;
    pc_setvect(w.number, w.before);
    put_back.push_back(w.number);
  }
  pc_irq_restore(interrupts);
  return put_back;
}

// One line for each: "ZORL left interrupt 08h hooked; put back."
void report_vectors_put_back(const std::vector<uint8_t>& numbers, const char* name) {
  std::string shown(name);
  for (char& c : shown) c = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
  for (uint8_t n : numbers)
    pc_printf("%s left interrupt %02Xh hooked; put back.\n", shown.c_str(), unsigned(n));
}

}  // namespace
}  // namespace vpc

namespace {

int spawn_error = 0;  // the errno of the last start that failed

// Why a start failed, from the errno the system gave.
int spawn_failure(int error) {
  spawn_error = error;
  if (error == ENOENT) return PC_SPAWN_NOT_FOUND;
  if (error == ENOMEM || error == EAGAIN) return PC_SPAWN_NO_MEMORY;
  if (error == E2BIG) return PC_SPAWN_TOO_LONG;
  return PC_SPAWN_FAILED;
}

}  // namespace

int pc_spawn_error() { return spawn_error; }

int pc_spawn(const char* name, char* const* args) {
  std::string found, tail;
  if (!vpc::find_program(name, found)) return spawn_failure(ENOENT);
  if (!vpc::build_command_tail(args, tail)) return spawn_failure(E2BIG);

  // Everything the child needs is built before fork: after it, a process with threads may
  // only make async-signal-safe calls until exec.
  std::string path = "./" + found;
  std::vector<std::string> words = vpc::split_words(tail);
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int channel[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return spawn_failure(errno);
  int ports[2];  // the child's port accesses (serve_port_access)
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ports) != 0) {
    int error = errno;
    close(channel[0]);
    close(channel[1]);
    return spawn_failure(error);
  }
  int exec_report[2];  // closed by a successful exec; carries errno when exec fails
  if (pipe2(exec_report, O_CLOEXEC) != 0) {
    int error = errno;
    for (int fd : {channel[0], channel[1], ports[0], ports[1]}) close(fd);
    return spawn_failure(error);
  }
  int lowmem = vpc::lowmem_fd();

  std::vector<std::string> env_strings;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "KIVO_LOWMEM_FD=", 15) == 0 || std::strncmp(*e, "KIVO_INT_FD=", 12) == 0 ||
        std::strncmp(*e, "KIVO_GAME_SEGMENT=", 18) == 0 ||
        std::strncmp(*e, "KIVO_PORT_FD=", 13) == 0)
      continue;
    env_strings.emplace_back(*e);
  }
  env_strings.push_back(vpc::env_entry(vpc::LOWMEM_FD_VARIABLE, lowmem));
  env_strings.push_back(vpc::env_entry(vpc::INT_FD_VARIABLE, channel[1]));
  env_strings.push_back(vpc::env_entry(vpc::PORT_FD_VARIABLE, ports[1]));
  env_strings.push_back(vpc::env_entry(vpc::GAME_SEGMENT_VARIABLE, vpc::GAME_MEMORY_FIRST));
  std::vector<vpc::watched_vector> vectors = vpc::note_vectors();
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // No interrupt may run in the child between fork and exec: block every signal around fork.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t child = fork();
  if (child == 0) {
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    int flags = fcntl(channel[1], F_GETFD);
    fcntl(channel[1], F_SETFD, flags & ~FD_CLOEXEC);
    flags = fcntl(ports[1], F_GETFD);
    fcntl(ports[1], F_SETFD, flags & ~FD_CLOEXEC);
    if (lowmem >= 0) {
      flags = fcntl(lowmem, F_GETFD);
      fcntl(lowmem, F_SETFD, flags & ~FD_CLOEXEC);
    }
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    execve(path.c_str(), argv.data(), envp.data());
    int error = errno;
    ssize_t ignored = write(exec_report[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close(channel[1]);
  close(ports[1]);
  close(exec_report[1]);
  if (child < 0) {
    int error = errno;
    close(channel[0]);
    close(ports[0]);
    close(exec_report[0]);
    return spawn_failure(error);
  }

  int exec_error = 0;
  ssize_t got;
  do {
    got = read(exec_report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close(exec_report[0]);
  int status = 0;
  if (got > 0) {
    vpc::wait_child(child, 0, status);
    close(channel[0]);
    close(ports[0]);
    vpc::transient_data_lost();  // as after an EXEC that failed: the memory was given away
    return spawn_failure(exec_error);
  }
  status = vpc::serve_child(child, channel[0], ports[0]);
  close(channel[0]);
  close(ports[0]);
  std::vector<uint8_t> put_back = vpc::put_back_vectors(vectors);
  vpc::transient_data_lost();
  vpc::report_vectors_put_back(put_back, name);
  // The game ran; a status that says neither exit nor signal is still not a failed start.
  int code = status == -1 ? -1 : vpc::exit_status_of(status);
  return code < 0 ? 255 : code;
}

void pc_exit(int status) {
  // A second way out while the first is under way (a device failing during shutdown) must
  // not run the shutdown again.
  static volatile sig_atomic_t leaving = 0;
  if (!leaving) {
    leaving = 1;
    std::fflush(stdout);
    std::fflush(stderr);
    vpc::terminal_restore();
    vpc::vpc_shutdown();
  }
  // _exit, not exit: device threads still run, and static destructors would pull their state
  // away under them.
  _exit(status & 0xFF);
}

// A program started by the game inherits the two descriptors (and the first megabyte) of the
// virtual PC whose driver started it: that driver is resident.
bool pc_other_copy_resident() {
  return std::getenv(vpc::LOWMEM_FD_VARIABLE) != nullptr ||
         std::getenv(vpc::INT_FD_VARIABLE) != nullptr;
}

// The virtual PC keeps the whole driver while the game runs, so there is nothing to bring back
// afterwards and the handler is never needed.
void pc_set_restore_failure_handler(pc_handler) {}

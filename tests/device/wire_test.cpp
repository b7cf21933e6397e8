// The wires with real programs on the far end: socat on a pty, TCP peers in both roles, and a
// serial device played by one end of a socat pty pair.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>

#include "bench.h"
#include "bench_driver.h"
#include "platform/host/wires/net.h"
#include "platform/host/wires/wire_state.h"
#include "platform/host/wires/wire_types.h"

extern char** environ;

namespace bench {
namespace {

// ---- Far-end helpers ------------------------------------------------------------------------

bool have_socat() { return access("/usr/bin/socat", X_OK) == 0; }

// A far-end program, ended (by its pid) when the test is done.
class far_program {
 public:
  explicit far_program(const std::vector<std::string>& args, bool capture_stderr = false) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (capture_stderr && pipe2(pipe_fds, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
      err_ = pipe_fds[0];
    }
    // The child must not inherit our blocked interrupt signal or a handler for it.
    posix_spawnattr_t attr;
    bench::child_spawnattr(attr);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  }
  ~far_program() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) close(err_);
  }
  bool started() const { return pid_ > 0; }
  // Reads stderr until the pattern has matched count times; returns the first groups.
  std::vector<std::string> wait_stderr(const std::regex& pattern, size_t count, int timeout_ms) {
    std::vector<std::string> found;
    std::string text;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (found.size() < count && std::chrono::steady_clock::now() < end) {
      pollfd p = {err_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buffer[512];
      ssize_t n = read(err_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, size_t(n));
      found.clear();
      for (std::sregex_iterator i(text.begin(), text.end(), pattern), e; i != e; ++i)
        found.push_back((*i)[1]);
    }
    return found;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
};

std::vector<uint8_t> every_byte_value() {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 256; i++) bytes.push_back(uint8_t(i));
  for (uint8_t b : {0x70, 0x00, 0x70, 0x70, 0xFF, 0x00, 0xFF}) bytes.push_back(b);
  return bytes;
}

// Reads from fd until count bytes came or the time is up.
std::vector<uint8_t> read_bytes(int fd, size_t count, int timeout_ms) {
  std::vector<uint8_t> got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.size() < count && std::chrono::steady_clock::now() < end) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    uint8_t buffer[1024];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;
    }
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

bool write_bytes(int socket_fd, const std::vector<uint8_t>& bytes) {
  return vpc::net::send_all(socket_fd, bytes.data(), bytes.size());
}

void write_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (n <= 0) return;
    done += size_t(n);
  }
}

class wires : public machine_test {
 protected:
  static std::string state() {
    vpc::uart_counters c = vpc::vpc_uart(1)->counters();
    return "driver has " + std::to_string(rx_count.load()) + ", UART received " +
           std::to_string(c.received) + ", overruns " + std::to_string(c.overruns) + ", LSR " +
           std::to_string(pc_inp(COM1 + LSR)) + ", IIR " + std::to_string(pc_inp(COM1 + IIR)) +
           ", interrupts " + std::to_string(interrupts.load());
  }
  void boot_with(const std::string& wire_setting) {
    vpc::machine_settings s = settings();
    s.com[0].wire = wire_setting;
    s.com[0].fault.clear();
    boot(s);
    // 115200 baud, FIFO at trigger 4, every byte in and out by interrupt.
    hook_driver(1, 0x41, IER_RDA | IER_THRI | IER_RLS);
  }
  // Where a peer on this machine dials COM1's listening cable; false when it listens nowhere.
  static bool listening_address(sockaddr_in& address) {
    uint16_t port = vpc::tcp_listen_port(vpc::vpc_wire(1));
    std::string error;
    return port != 0 && vpc::net::parse_endpoint("127.0.0.1:" + std::to_string(port), false, false,
                                                 address, error);
  }
};

// ---- pty --------------------------------------------------------------------------------------

TEST_F(wires, PtyEchoedBySocatIsByteExact) {
  if (!have_socat()) GTEST_SKIP() << "socat is not installed";
  boot_with("pty");
  std::string path = vpc::pty_path(vpc::vpc_wire(1));
  ASSERT_FALSE(path.empty());
  far_program echo({"/usr/bin/socat", path + ",raw,echo=0", "EXEC:cat"});
  ASSERT_TRUE(echo.started());
  // Characters sent before socat has the slave open are lost, as on a cable with nobody at
  // the far end: probe until the echo answers, then start clean. Echoes of the later probes
  // may still come; they come before the data and are told from it by their value.
  constexpr uint8_t probe = 0x55;
  ASSERT_TRUE(wait_until(
      [] {
        driver_send({probe});
        return wait_until([] { return rx_count.load() > 0; }, 100);
      },
      10000));
  reset_driver();
  std::vector<uint8_t> bytes = every_byte_value();  // begins with 0x00, never the probe
  driver_send(bytes);
  auto data = [] { return rx_after_probes(probe); };
  ASSERT_TRUE(wait_until([&] { return data().size() >= bytes.size(); }, 10000))
      << data().size() << " of " << bytes.size();
  EXPECT_EQ(data(), bytes);
  EXPECT_EQ(vpc::vpc_uart(1)->counters().overruns, 0u);
}

TEST_F(wires, PtyFeedsAFileFromSocatAtLineRate) {
  if (!have_socat()) GTEST_SKIP() << "socat is not installed";
  boot_with("pty");
  hook_driver(12, 0x41, IER_RDA);  // 9600 baud: about 960 characters a second
  std::string path = vpc::pty_path(vpc::vpc_wire(1));
  char name[] = "/tmp/kivo-wire-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> bytes = every_byte_value();
  write_all(fd, bytes);
  close(fd);
  auto start = std::chrono::steady_clock::now();
  far_program feeder({"/usr/bin/socat", "-u", std::string("FILE:") + name, path + ",raw,echo=0"});
  ASSERT_TRUE(wait_until([&] { return rx_count.load() >= int(bytes.size()); }, 15000));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  unlink(name);
  EXPECT_EQ(rx(), bytes);
  EXPECT_GE(seconds, 0.95 * double(bytes.size()) / 960.0) << "faster than the line allows";
}

// ---- TCP --------------------------------------------------------------------------------------

TEST_F(wires, TcpListenServesOnePeerThenTheNext) {
  boot_with("tcp-listen:0");
  sockaddr_in address;
  ASSERT_TRUE(listening_address(address));
  std::vector<uint8_t> bytes = every_byte_value();
  for (int round = 0; round < 2; round++) {
    int peer = vpc::net::tcp_connect(address, 2000);
    ASSERT_GE(peer, 0) << "round " << round;
    // Connected: the far end's lines come up as carrier.
    ASSERT_TRUE(wait_until([] { return (pc_inp(COM1 + MSR) & MSR_DCD) != 0; }));
    reset_driver();
    ASSERT_TRUE(write_bytes(peer, bytes));
    ASSERT_TRUE(wait_until([&] { return rx_count.load() >= int(bytes.size()); })) << state();
    EXPECT_EQ(rx(), bytes) << "round " << round;
    driver_send(bytes);
    EXPECT_EQ(read_bytes(peer, bytes.size(), 5000), bytes) << "round " << round;
    close(peer);  // the cable is pulled
    ASSERT_TRUE(wait_until([] { return (pc_inp(COM1 + MSR) & MSR_DCD) == 0; }));
    // The UART goes on working with nothing attached.
    driver_send({0x01, 0x02, 0x03});
    EXPECT_TRUE(wait_until(
        [] { return tx_head.load() == tx_total.load() && (pc_inp(COM1 + LSR) & LSR_TEMT); }));
    EXPECT_EQ(pc_inp(COM1 + LSR) & 0x9E, 0) << "no line errors, no overrun";
  }
}

// A far end that sends a flood and goes away, then connects again: what the port had not yet
// received goes with the old connection (counted in the wire's state), and the new peer's
// bytes follow at once, never behind the old ones. It goes away by closing, or only by a
// newer connection coming (its machine vanished without a word).
class tcp_blink : public wires {
 protected:
  void old_peer_floods_then_a_new_one_comes(bool old_closes);
};

void tcp_blink::old_peer_floods_then_a_new_one_comes(bool old_closes) {
  boot_with("tcp-listen:0");
  hook_driver(12, 0x41, IER_RDA | IER_THRI | IER_RLS);
  sockaddr_in address;
  ASSERT_TRUE(listening_address(address));
  int old = vpc::net::tcp_connect(address, 2000);
  ASSERT_GE(old, 0);
  ASSERT_TRUE(wait_until([] { return (pc_inp(COM1 + MSR) & MSR_DCD) != 0; }));
  reset_driver();
  // As much as the connection takes without waiting: the escape byte, 60,000 times at most.
  std::vector<uint8_t> flood(60000, 0x70);
  size_t sent = 0;
  while (sent < flood.size()) {
    ssize_t n = ::send(old, flood.data() + sent, flood.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  ASSERT_GT(sent, 20000u) << "the connection took too little to fill the line";
  size_t dropped = 0;
  if (old_closes) {
    close(old);
    ASSERT_TRUE(wait_until([] {
      return vpc::wire_state_text(1).find("were dropped") != std::string::npos;
    })) << vpc::wire_state_text(1);
    std::string gone = vpc::wire_state_text(1);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        gone, m,
        std::regex("^peer gone; listening on 127\\.0\\.0\\.1:\\d+; (\\d+) bytes it sent "
                   "were dropped$")))
        << gone;
    dropped = std::stoul(m[1]);
  }
  int peer = vpc::net::tcp_connect(address, 2000);
  ASSERT_GE(peer, 0);
  std::string taken = "connected, peer 127.0.0.1:" + std::to_string(vpc::net::local_port(peer));
  ASSERT_TRUE(wait_until([&] { return vpc::wire_state_text(1) == taken; }))
      << vpc::wire_state_text(1);
  std::vector<uint8_t> bytes = every_byte_value();
  ASSERT_TRUE(write_bytes(peer, bytes));
  auto ends_with_new = [&] {
    std::vector<uint8_t> got = rx();
    return got.size() >= bytes.size() &&
           std::equal(bytes.begin(), bytes.end(), got.end() - long(bytes.size()));
  };
  // At 9600 bit/s the old bytes alone would keep the line busy for a minute.
  EXPECT_TRUE(wait_until(ends_with_new, 5000)) << state();
  std::vector<uint8_t> got = rx();
  ASSERT_GE(got.size(), bytes.size());
  size_t old_part = got.size() - bytes.size();
  EXPECT_EQ(std::count(got.begin(), got.begin() + long(old_part), 0x70), long(old_part))
      << "something other than the old peer's bytes came before the new peer's";
  EXPECT_LT(old_part, sent / 2) << "most of the old bytes should have gone with the old peer";
  if (old_closes) {
    // Everything it sent had reached this end: each byte either came in or was dropped.
    EXPECT_EQ(old_part + dropped, sent);
  } else {
    // The old connection is let go: its peer hears the end.
    EXPECT_TRUE(read_bytes(old, 1, 2000).empty());
    pollfd p = {old, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1) << "the old peer never heard its connection end";
    close(old);
  }
  close(peer);
}

TEST_F(tcp_blink, TcpListenDropsWhatAClosedPeerStillHeld) {
  old_peer_floods_then_a_new_one_comes(true);
}

TEST_F(tcp_blink, TcpListenTakesANewerConnectionOverTheOldOne) {
  old_peer_floods_then_a_new_one_comes(false);
}

TEST_F(wires, TcpClientReconnectsWhenThePeerComesBack) {
  sockaddr_in address;
  std::string error;
  ASSERT_TRUE(vpc::net::parse_endpoint("127.0.0.1:0", true, true, address, error));
  int listener = vpc::net::tcp_listen(address, error);
  ASSERT_GE(listener, 0) << error;
  uint16_t port = vpc::net::local_port(listener);
  boot_with("tcp:127.0.0.1:" + std::to_string(port));
  std::vector<uint8_t> bytes = every_byte_value();
  for (int round = 0; round < 2; round++) {
    int peer = vpc::net::tcp_accept(listener, 5000);
    ASSERT_GE(peer, 0) << "round " << round;
    // Characters sent before the wire has taken the connection as its cable are lost.
    ASSERT_TRUE(wait_until([] { return (pc_inp(COM1 + MSR) & MSR_DCD) != 0; }));
    reset_driver();
    driver_send(bytes);
    EXPECT_EQ(read_bytes(peer, bytes.size(), 5000), bytes) << "round " << round;
    ASSERT_TRUE(write_bytes(peer, bytes));
    ASSERT_TRUE(wait_until([&] { return rx_count.load() >= int(bytes.size()); }))
        << "round " << round << ": " << rx_count.load() << " of " << bytes.size();
    EXPECT_EQ(rx(), bytes);
    pc_inp(COM1 + MSR);  // clears the deltas
    close(peer);
    // The wire notices the loss (carrier changes) before the next connection; it may be
    // back on the next one at once, as the listener's backlog takes it.
    ASSERT_TRUE(wait_until([] { return (pc_inp(COM1 + MSR) & MSR_DDCD) != 0; }));
  }
  close(listener);
}

// A far end that accepts and never reads: the driver goes on writing as fast as it can, the
// wire keeps a bounded queue beyond the kernel's buffers and drops the rest, and the window
// title says how many. Once the far end reads, what it gets and what was said dropped add up to
// every byte the driver wrote, the first ones in their order.
TEST_F(wires, TcpFarEndThatNeverReadsLosesOnlyWhatTheTitleCounts) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;  // inherited by the accepted peer: the kernel holds little for it
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  vpc::machine_settings s = settings();
  s.com[0].wire = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  s.com[0].fault.clear();
  s.pacing = false;
  boot(s);
  int peer = vpc::net::tcp_accept(listener, 10000);
  ASSERT_GE(peer, 0);
  // Until the wire has seen its call answered, what the UART sends goes down an unplugged
  // cable, uncounted: a loaded host may take a while to get there.
  ASSERT_TRUE(wait_until([] {
    return vpc::wire_state_text(1).find("connected") != std::string::npos;
  })) << vpc::wire_state_text(1);
  program(1);
  out(FCR, 0x07);

  static const std::regex dropped_note("; ([0-9]+) bytes the far end would not take were dropped");
  auto dropped = [] {
    std::smatch m;
    std::string title = vpc::wire_state_text(1);
    return std::regex_search(title, m, dropped_note) ? std::stoull(m[1]) : 0ull;
  };
  uint64_t written = 0;
  auto write_some = [&] {
    for (int i = 0; i < 4096; i++) {
      while (!(in(LSR)&LSR_THRE)) {
      }
      out(THR, uint8_t(written++));
    }
  };
  // Far more than the queue and the kernel's buffers together can hold, unpaced.
  constexpr uint64_t LIMIT = uint64_t(256) << 20;
  while (dropped() == 0 && written < LIMIT) write_some();
  ASSERT_GT(dropped(), 0u) << "nothing said dropped after " << written
                           << " bytes; COM1: " << vpc::wire_state_text(1);
  const uint64_t said = dropped();
  EXPECT_LT(said, written);
  write_some();  // the driver is not held up: the line goes on

  // Everything the transmitter sent left it, so the last count in the title is final.
  ASSERT_TRUE(wait_until([] { return (in(LSR)&LSR_TEMT) != 0; }));
  std::vector<uint8_t> first;
  uint64_t got = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        uint8_t buffer[65536];
        ssize_t n;
        while ((n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
          for (ssize_t i = 0; i < n && first.size() < 4096; i++) first.push_back(buffer[i]);
          got += uint64_t(n);
        }
        return got + dropped() == written;
      },
      20000))
      << "received " << got << " + dropped " << dropped() << " of " << written;
  ASSERT_EQ(first.size(), 4096u);
  for (size_t i = 0; i < first.size(); i++) ASSERT_EQ(first[i], uint8_t(i)) << i;
  close(peer);
  close(listener);
}

TEST_F(wires, TcpToSocatEcho) {
  if (!have_socat()) GTEST_SKIP() << "socat is not installed";
  // socat listens and echoes; the wire dials it (and retries until socat is up).
  sockaddr_in address;
  std::string error;
  ASSERT_TRUE(vpc::net::parse_endpoint("127.0.0.1:0", true, true, address, error));
  int probe = vpc::net::tcp_listen(address, error);
  ASSERT_GE(probe, 0);
  uint16_t port = vpc::net::local_port(probe);
  close(probe);
  far_program echo({"/usr/bin/socat",
                    "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                    "EXEC:cat"});
  ASSERT_TRUE(echo.started());
  boot_with("tcp:127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(wait_until([] { return (pc_inp(COM1 + MSR) & MSR_DCD) != 0; }, 10000));
  std::vector<uint8_t> bytes = every_byte_value();
  driver_send(bytes);
  ASSERT_TRUE(wait_until([&] { return rx_count.load() >= int(bytes.size()); }, 10000)) << state();
  EXPECT_EQ(rx(), bytes);
}

TEST_F(wires, BadWireSettingsAreNamed) {
  struct row {
    std::string wire;
    std::string fragment;
  };
  const row rows[] = {
      {"tcp:nowhere.example:23", "IPv4"}, {"tcp:127.0.0.1", "HOST:PORT"},
      {"tcp-listen:99999", "not a port"}, {"serial:/nonexistent/tty", "cannot open"},
      {"serial:", "device path"},         {"parallel", "not none, pty"}};
  for (const row& r : rows) {
    vpc::machine_settings s = settings();
    s.com[1].wire = r.wire;
    std::string error;
    EXPECT_FALSE(vpc::vpc_boot_with(s, error)) << r.wire;
    EXPECT_NE(error.find("VPC_COM2"), std::string::npos) << error;
    EXPECT_NE(error.find(r.fragment), std::string::npos) << error;
  }
}

// ---- serial -----------------------------------------------------------------------------------

TEST_F(wires, SerialDeviceIsByteExactBothWays) {
  if (!have_socat()) GTEST_SKIP() << "socat is not installed";
  far_program pair({"/usr/bin/socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"}, true);
  ASSERT_TRUE(pair.started());
  std::vector<std::string> ptys = pair.wait_stderr(std::regex("PTY is (/dev/pts/[0-9]+)"), 2, 5000);
  ASSERT_EQ(ptys.size(), 2u);
  // socat relays once a byte written at one end comes out of the other.
  int far_end = open(ptys[1].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(far_end, 0);
  termios t;
  ASSERT_EQ(tcgetattr(far_end, &t), 0);
  cfmakeraw(&t);
  tcsetattr(far_end, TCSANOW, &t);
  int near_end = open(ptys[0].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(near_end, 0);
  tcsetattr(near_end, TCSANOW, &t);
  write_all(near_end, {0x50});
  ASSERT_EQ(read_bytes(far_end, 1, 10000), (std::vector<uint8_t>{0x50})) << "socat relays nothing";
  boot_with("serial:" + ptys[0]);
  close(near_end);
  // The device takes the line's speed and frame from the divisor and LCR: 38400 8N2 (a
  // pseudo-terminal keeps speed and stop bits but always reads back 8N).
  pc_outp(COM1 + LCR, LCR_DLAB);
  pc_outp(COM1 + DLL, 3);
  pc_outp(COM1 + DLM, 0);
  pc_outp(COM1 + LCR, 0x07);
  int device = open(ptys[0].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(device, 0);
  EXPECT_TRUE(wait_until([device] {
    termios d;
    return tcgetattr(device, &d) == 0 && cfgetospeed(&d) == B38400 &&
           (d.c_cflag & (CSIZE | PARENB | CSTOPB)) == (CS8 | CSTOPB);
  }));
  close(device);
  std::vector<uint8_t> bytes = every_byte_value();
  driver_send(bytes);
  EXPECT_EQ(read_bytes(far_end, bytes.size(), 10000), bytes);
  write_all(far_end, bytes);
  ASSERT_TRUE(wait_until([&] { return rx_count.load() >= int(bytes.size()); }, 10000));
  EXPECT_EQ(rx(), bytes);
  close(far_end);
}

}  // namespace
}  // namespace bench

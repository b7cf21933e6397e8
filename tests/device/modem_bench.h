// The bench of the modem's device tests: a recording line sink in place of the UART, modems
// on a clock the tests step, and plain loopback sockets as the far ends.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/host/modem/modem_wire.h"

namespace modem_bench {

using namespace std::chrono_literals;

// The modems' clock: the steady clock plus what the tests stepped it by, so guard times and
// rings pass at once instead of in real time.
inline std::atomic<int64_t> clock_offset{0};
inline int64_t test_clock() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         clock_offset.load();
}

// Bounds for waiting on a condition: generous, the machine is shared and loaded.
inline constexpr auto patience = 20s;
inline constexpr int patience_ms = 20000;

inline const std::string ok = "\r\nOK\r\n";
inline const std::string error = "\r\nERROR\r\n";
inline const std::string ring = "\r\nRING\r\n";
inline const std::string connected = "\r\nCONNECT 57600\r\n";
inline const std::string no_carrier = "\r\nNO CARRIER\r\n";

class recording_sink : public vpc::line_sink {
 public:
  bool line_receive(uint8_t byte, uint8_t errors) override {
    std::lock_guard<std::mutex> l(m_);
    text_ += char(byte);
    if (errors) ++errors_;
    cv_.notify_all();
    return true;
  }
  void line_status(bool cts, bool dsr, bool ring, bool carrier) override {
    std::lock_guard<std::mutex> l(m_);
    cts_ = cts;
    dsr_ = dsr;
    ring_ = ring;
    carrier_ = carrier;
    if (ring) ++ring_pulses_;
    ++status_calls_;
    cv_.notify_all();
  }

  // Waits until needle appears after the cursor and moves the cursor past it.
  bool expect(const std::string& needle) {
    std::unique_lock<std::mutex> l(m_);
    size_t at = std::string::npos;
    bool found = cv_.wait_for(l, patience, [&] {
      at = text_.find(needle, cursor_);
      return at != std::string::npos;
    });
    if (found) cursor_ = at + needle.size();
    return found;
  }
  // Waits until needle appears after the cursor and takes everything up to its end ("" if it
  // never comes).
  std::string take_through(const std::string& needle) {
    std::unique_lock<std::mutex> l(m_);
    size_t at = std::string::npos;
    if (!cv_.wait_for(l, patience, [&] {
          at = text_.find(needle, cursor_);
          return at != std::string::npos;
        }))
      return "";
    std::string out = text_.substr(cursor_, at + needle.size() - cursor_);
    cursor_ = at + needle.size();
    return out;
  }
  // Waits until n more bytes have arrived after the cursor, and takes them.
  std::string take(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, patience, [&] { return text_.size() >= cursor_ + n; });
    std::string out = text_.substr(cursor_, n);
    cursor_ += out.size();
    return out;
  }
  // Whether needle is there after the cursor now; takes it if so.
  bool has(const std::string& needle) {
    std::lock_guard<std::mutex> l(m_);
    size_t at = text_.find(needle, cursor_);
    if (at == std::string::npos) return false;
    cursor_ = at + needle.size();
    return true;
  }
  bool wait_carrier(bool on) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, patience, [&] { return status_calls_ > 0 && carrier_ == on; });
  }
  bool wait_ring_pulses(int n) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, patience, [&] { return ring_pulses_ >= n; });
  }
  std::string rest() {
    std::lock_guard<std::mutex> l(m_);
    return text_.substr(cursor_);
  }
  std::string all() {
    std::lock_guard<std::mutex> l(m_);
    return text_;
  }
  bool carrier() {
    std::lock_guard<std::mutex> l(m_);
    return carrier_;
  }
  bool ready_lines() {
    std::lock_guard<std::mutex> l(m_);
    return status_calls_ > 0 && cts_ && dsr_;
  }
  int errors() {
    std::lock_guard<std::mutex> l(m_);
    return errors_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::string text_;
  size_t cursor_ = 0;
  int errors_ = 0;
  bool cts_ = false, dsr_ = false, ring_ = false, carrier_ = false;
  int ring_pulses_ = 0;
  int status_calls_ = 0;
};

// A modem on a COM port whose UART is the recording sink. The sink outlives the modem.
struct test_modem {
  recording_sink dte;
  std::unique_ptr<vpc::modem_wire> w;

  explicit test_modem(vpc::modem_config config = {}) {
    config.clock = test_clock;
    std::string err;
    w = vpc::modem_wire::create(config, err);
    if (!w) ADD_FAILURE() << "modem not created: " << err;
    if (w) w->attach(&dte);
    dtr(true);
  }
  void type(const std::string& s) {
    for (char c : s) w->send(uint8_t(c));
  }
  void command(const std::string& s) { type(s + "\r"); }
  void dtr(bool on) { w->set_control(on, true); }
  uint16_t port() const { return w->listen_port(); }
};

// Steps the modems' clock by d and lets each modem act on it.
inline void step_clock(std::chrono::milliseconds d, std::initializer_list<test_modem*> modems) {
  clock_offset += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  for (test_modem* m : modems) m->w->clock_moved();
}

inline vpc::modem_config listening() { return {"", "127.0.0.1:0"}; }

// ---- Loopback sockets for the far end
// ------------------------------------------------------------

struct tcp_listener {
  int fd = -1;
  uint16_t port = 0;
  tcp_listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    EXPECT_EQ(0, listen(fd, 4));
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~tcp_listener() { close(fd); }
  // -1 when nobody connected in time.
  int accept_one(int timeout_ms = patience_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Whether a connection is waiting, without taking it.
  bool pending() {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
};

inline int tcp_connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  return fd;
}

inline void write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += size_t(n);
  }
}

// Reads exactly n bytes, or what came before the peer closed or the patience ran out.
inline std::string read_n(int fd, size_t n) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + patience;
  while (out.size() < n && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) != 1) continue;
    char buf[4096];
    ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, size_t(got));
  }
  return out;
}

// Whether the peer closes the connection (data before the close is skipped).
inline bool closed_by_peer(int fd, std::chrono::seconds bound = patience) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) != 1) continue;
    char buf[256];
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return true;
  }
  return false;
}

inline std::string every_byte_value() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += char(i);
  return s + "+++" + std::string(3, '\0') + "\x70\x70\x00\xff\xff" + "+";
}

inline std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen() & 0xFF);
  return s;
}

// Compares long binary strings, telling where they part instead of printing them whole.
inline ::testing::AssertionResult same_bytes(const std::string& expected, const std::string& got) {
  size_t i = 0;
  while (i < expected.size() && i < got.size() && expected[i] == got[i]) ++i;
  if (i == expected.size() && i == got.size()) return ::testing::AssertionSuccess();
  auto near = [&](const std::string& s) {
    std::string out;
    char buf[8];
    for (size_t k = i < 8 ? 0 : i - 8; k < std::min(s.size(), i + 8); ++k) {
      snprintf(buf, sizeof buf, "%02x ", unsigned(uint8_t(s[k])));
      out += buf;
    }
    return out;
  };
  return ::testing::AssertionFailure()
         << "expected " << expected.size() << " bytes, got " << got.size() << "; they part at byte "
         << i << ": expected ... " << near(expected) << "..., got ... " << near(got) << "...";
}

inline std::string dial_to(uint16_t port) { return "ATDT127.0.0.1:" + std::to_string(port); }

}  // namespace modem_bench

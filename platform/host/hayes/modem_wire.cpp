// The modem's telephone line: a TCP connection, and the wires loop's client that feeds the
// Hayes model (modem_model.cpp) from it and from the UART. Everything the modem does happens
// on the loop thread: the UART's calls only stamp the byte or control change with the time and
// queue it, so they never block and never call back into the UART (whose lock they may be
// called under).
#include "platform/host/hayes/modem_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "platform/host/board/hw.h"
#include "platform/host/board/machine.h"
#include "platform/host/hayes/modem_model.h"
#include "platform/host/wires/net.h"
#include "platform/host/wires/wire_loop.h"

namespace vpc {

namespace {

constexpr size_t outbuf_max = 1 << 20;  // data waiting for a slow far end

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What the UART handed over, in order, stamped with when it happened.
struct event {
  enum kind_t : uint8_t { byte, control };
  int64_t t;
  kind_t kind;
  uint8_t value;  // the byte, or bit 0 DTR / bit 1 RTS
};

}  // namespace

struct modem_wire::impl final : loop_client {
  // ---- Shared with the UART's calls --------------------------------------------------------
  // Single-producer, single-consumer ring of events. The producer is the UART's side (one
  // thread at a time, possibly the driver's interrupt handler); the consumer is the loop.
  static constexpr uint32_t ring_size = 1u << 16;
  std::array<event, ring_size> ring{};
  std::atomic<uint32_t> head{0};      // written by the producer
  std::atomic<uint32_t> tail{0};      // written by the loop
  std::atomic<uint32_t> dte_rate{0};  // written by set_frame, read by the loop
  std::atomic<uint32_t> dropped{0};   // events or data lost to a full buffer; both sides count
  std::atomic<unsigned> attempts{0};  // written by the loop
  std::atomic<bool> room{false};      // set by line_room, cleared by the loop

  // ---- Set up before it joins the loop, then read only ---------------------------------------
  int64_t (*clock)() = steady_ns;  // called from the producer too: must be async-signal-safe
  int listen_fd = -1;
  uint16_t bound_port = 0;
  line_sink* sink = nullptr;
  bool joined = false;

  // ---- The loop's own --------------------------------------------------------------------------
  modem_model model;
  int conn_fd = -1;
  std::vector<uint8_t> outbuf;  // data for the far end not yet taken by the socket
  std::string to_dte;           // for the UART, not yet taken: the line was full
  bool started = false;

  explicit impl(std::map<std::string, sockaddr_in> book) : model(std::move(book)) {}

  ~impl() override {
    if (conn_fd >= 0) close(conn_fd);
    if (listen_fd >= 0) close(listen_fd);
  }

  void push(event::kind_t kind, uint8_t value) {
    event e{clock(), kind, value};
    uint32_t h = head.load(std::memory_order_relaxed);
    if (h - tail.load(std::memory_order_acquire) >= ring_size) {
      dropped.fetch_add(1, std::memory_order_relaxed);
    } else {
      ring[h & (ring_size - 1)] = e;
      head.store(h + 1, std::memory_order_release);
    }
    wires_loop::wake();
  }

  // What was for the UART and did not fit goes when the line has room again.
  void flush_to_dte() {
    if (to_dte.empty()) return;
    room.store(false, std::memory_order_relaxed);
    size_t n =
        sink->line_receive_run(reinterpret_cast<const uint8_t*>(to_dte.data()), to_dte.size());
    to_dte.erase(0, n);
  }

  // ---- What the modem asks for ---------------------------------------------------------------
  void apply(const modem_actions& actions) {
    for (const modem_action& a : actions) {
      switch (a.kind) {
        case modem_action::to_dte:
          to_dte += a.bytes;
          flush_to_dte();
          break;
        case modem_action::lines:
          // CTS and DSR are always on: no flow control, and the modem is always powered and
          // ready.
          sink->line_status(true, true, a.ring, a.carrier);
          break;
        case modem_action::to_line: queue_out(a.bytes); break;
        case modem_action::hang_up: hang_up(); break;
        case modem_action::dial: dial(a.target); break;
      }
    }
  }

  void queue_out(const std::string& bytes) {
    size_t space = outbuf_max - std::min(outbuf_max, outbuf.size());
    size_t n = std::min(space, bytes.size());
    outbuf.insert(outbuf.end(), bytes.begin(), bytes.begin() + long(n));
    if (n < bytes.size()) dropped.fetch_add(uint32_t(bytes.size() - n), std::memory_order_relaxed);
  }

  void flush_out() {
    size_t off = 0;
    while (off < outbuf.size()) {
      ssize_t n =
          ::send(conn_fd, outbuf.data() + off, outbuf.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        off += size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    outbuf.erase(outbuf.begin(), outbuf.begin() + long(off));
  }

  void hang_up() {
    if (conn_fd < 0) return;
    if (!outbuf.empty()) flush_out();
    outbuf.clear();
    // Read what the far end already sent, so that closing sends a FIN and not a reset that
    // could destroy data still on its way to the far end's reader.
    shutdown(conn_fd, SHUT_WR);
    char junk[4096];
    while (recv(conn_fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
    close(conn_fd);
    conn_fd = -1;
  }

  void dial(const sockaddr_in& ep) {
    attempts.fetch_add(1, std::memory_order_relaxed);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      apply(model.dial_failed(clock()));
      return;
    }
    // Not net::tcp_connect: a dial must not block the modem, which goes on echoing, watching
    // for a character that abandons the dial, and timing the wait for the carrier (S7).
    int r = connect(fd, reinterpret_cast<const sockaddr*>(&ep), sizeof ep);
    if (r != 0 && errno != EINPROGRESS) {
      close(fd);
      apply(model.dial_failed(clock()));
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // game packets are small
    conn_fd = fd;
    if (r == 0) apply(model.dial_answered(clock()));
  }

  void dial_done() {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(conn_fd, SOL_SOCKET, SO_ERROR, &err, &len);
    apply(err != 0 ? model.dial_failed(clock()) : model.dial_answered(clock()));
  }

  void incoming() {
    int fd = net::tcp_accept(listen_fd, 0);
    if (fd < 0) return;
    modem_actions out;
    if (!model.incoming(clock(), out)) {
      close(fd);  // the caller hears the line busy as a hang-up
      return;
    }
    conn_fd = fd;
    apply(out);
  }

  void take_events() {
    model.set_dte_rate(dte_rate.load(std::memory_order_relaxed));
    uint32_t t = tail.load(std::memory_order_relaxed);
    uint32_t h = head.load(std::memory_order_acquire);
    for (; t != h; ++t) {
      event e = ring[t & (ring_size - 1)];
      tail.store(t + 1, std::memory_order_release);
      if (e.kind == event::control) {
        apply(model.dte_dtr(e.value & 1, e.t));
      } else {
        apply(model.dte_byte(e.value, e.t));
      }
    }
  }

  void from_far_end() {
    char buf[4096];
    while (to_dte.empty()) {
      ssize_t n = recv(conn_fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        apply(model.far_data(std::string_view(buf, size_t(n)), clock()));
        if (size_t(n) < sizeof buf) return;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // The far end hung up (or the connection broke).
        apply(model.far_hung_up(clock()));
        return;
      }
    }
  }

  void on_line(short got) {
    if (model.dialling()) {
      if (got & (POLLOUT | POLLERR | POLLHUP)) dial_done();
    } else if (model.passing_data() && (got & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
      from_far_end();
    } else if (got & (POLLRDHUP | POLLHUP | POLLERR)) {
      // Hung up while ringing or while we sit in command mode with the call kept.
      apply(model.far_hung_up(clock()));
    }
  }

  // ---- The loop's client ----------------------------------------------------------------------
  int watch(pollfd* fds, uint64_t& deadline) override {
    int n = 0;
    if (listen_fd >= 0) fds[n++] = {listen_fd, POLLIN, 0};
    if (conn_fd >= 0) {
      // A hang-up is noticed in every state, but while the UART's line is full the far end's
      // data and its hang-up after it wait on the line, in order.
      bool held = model.passing_data() && !to_dte.empty();
      short ev = held ? 0 : POLLRDHUP;
      if (model.dialling()) ev |= POLLOUT;
      if (model.passing_data() && !held) ev |= POLLIN;
      if (model.call_up() && !outbuf.empty()) ev |= POLLOUT;
      // Not watched at all while held: a hang-up reported meanwhile would wake the loop for
      // nothing again and again.
      if (ev != 0) fds[n++] = {conn_fd, ev, 0};
    }
    int64_t next = model.next_deadline();
    if (next != modem_model::never) {
      // The model's clock may be a test's, stepped: its distance from now is what counts.
      int64_t left = std::max<int64_t>(0, next - clock());
      deadline = now_ns() + uint64_t(left);
    }
    return n;
  }

  void serve(const pollfd* fds, int count, uint64_t) override {
    if (!started) {
      started = true;
      apply(model.start());
    }
    int li = listen_fd >= 0 ? 0 : -1;
    int ci = conn_fd >= 0 && count > (li >= 0 ? 1 : 0) ? (li >= 0 ? 1 : 0) : -1;
    if (room.load(std::memory_order_acquire)) flush_to_dte();
    take_events();
    if (ci >= 0 && ci < count && conn_fd >= 0 && fds[ci].revents) on_line(fds[ci].revents);
    if (model.call_up() && !outbuf.empty()) flush_out();
    if (li >= 0 && li < count && (fds[li].revents & POLLIN)) incoming();
    model.set_dte_rate(dte_rate.load(std::memory_order_relaxed));
    apply(model.tick(clock()));
  }
};

modem_wire::modem_wire(std::unique_ptr<impl> p) : p_(std::move(p)) {}

modem_wire::~modem_wire() {
  if (p_->joined) wires_loop::leave(p_.get());
}

std::unique_ptr<modem_wire> modem_wire::create(const modem_config& config, std::string& error) {
  std::map<std::string, sockaddr_in> book;
  if (!parse_phonebook(config.phonebook, book, error)) return nullptr;
  auto p = std::make_unique<impl>(std::move(book));
  if (config.clock) p->clock = config.clock;
  if (!trim(config.listen).empty()) {
    sockaddr_in ep;
    std::string why;
    if (!net::parse_endpoint(std::string(trim(config.listen)), true, true, ep, why)) {
      error = "\"" + config.listen + "\" is not [ADDR:]PORT: " + why;
      return nullptr;
    }
    p->listen_fd = net::tcp_listen(ep, error);
    if (p->listen_fd < 0) return nullptr;
    p->bound_port = net::local_port(p->listen_fd);
  }
  return std::unique_ptr<modem_wire>(new modem_wire(std::move(p)));
}

void modem_wire::attach(line_sink* sink) {
  if (p_->joined || sink == nullptr) return;
  p_->sink = sink;
  p_->joined = true;
  wires_loop::join(p_.get());
}

void modem_wire::send_run(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; i++) p_->push(event::byte, bytes[i]);
}

void modem_wire::line_room() {
  p_->room.store(true, std::memory_order_release);
  wires_loop::wake();
}

void modem_wire::set_control(bool dtr, bool rts) {
  p_->push(event::control, uint8_t((dtr ? 1 : 0) | (rts ? 2 : 0)));
}

void modem_wire::set_frame(const line_frame& frame) {
  p_->dte_rate.store(frame.baud, std::memory_order_relaxed);
}

uint16_t modem_wire::listen_port() const { return p_->bound_port; }

unsigned modem_wire::connect_attempts() const { return p_->attempts.load(); }

void modem_wire::clock_moved() { wires_loop::wake(); }

std::unique_ptr<wire> make_modem_wire(const std::string& options, int com, std::string& error) {
  const std::string setting = "VPC_COM" + std::to_string(com);
  const machine_settings& m = machine();
  modem_config config;
  config.phonebook = m.phonebook;
  config.listen = m.modem_listen;
  std::string listen_from = "VPC_MODEM_LISTEN";
  std::string_view rest = options;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view opt = trim(rest.substr(0, comma));
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    if (opt.empty()) continue;
    if (opt.substr(0, 7) == "listen=") {
      std::string_view v = trim(opt.substr(7));
      config.listen = (v == "off" || v == "none") ? "" : std::string(v);
      listen_from = setting;
    } else {
      error = setting + ": unknown modem option \"" + std::string(opt) +
              "\" (known: listen=[ADDR:]PORT, listen=off)";
      return nullptr;
    }
  }
  // Check the phone book alone first, so a fault in it is blamed on the right setting.
  std::map<std::string, sockaddr_in> book;
  if (!parse_phonebook(config.phonebook, book, error)) {
    error = "VPC_PHONEBOOK: " + error;
    return nullptr;
  }
  auto w = modem_wire::create(config, error);
  if (!w) {
    error = listen_from + ": " + error;
    return nullptr;
  }
  // Port 0 takes a free port: the start-up line names it, as for a TCP listener.
  return w;
}

}  // namespace vpc

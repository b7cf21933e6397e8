// Raw TCP, as client or server: the same byte stream as an emulator's null-modem cable in
// transparent mode. No framing, no telnet: every byte is a character on the line.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/host/board/hw.h"
#include "platform/host/board/trace.h"
#include "platform/host/wires/net.h"
#include "platform/host/wires/wire_fd.h"
#include "platform/host/wires/wire_state.h"
#include "platform/host/wires/wire_types.h"

namespace vpc {

namespace {

// How soon a peer that leaves while the port's line is full is noticed.
constexpr uint64_t HANGUP_LOOK_NS = 20000000;

// One peer at a time. While none is there the cable is unplugged: characters sent vanish
// and the port sees its modem lines low.
class tcp_wire final : public wire {
 public:
  tcp_wire(const sockaddr_in& address, int listener, int com)
      : address_(address), listener_(listener), com_(com) {}
  ~tcp_wire() override {
    stop_.signal();
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }

  void attach(line_sink* sink) override {
    sink_ = sink;
    report(waiting());
    sink->line_status(false, false, false, false);
    thread_ = start_device_thread([this] { run(); });
  }

  void send(uint8_t byte) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peer_ < 0) return;
    // Never blocks for long: a peer that stops reading loses characters, as a far UART with
    // nobody reading it would, and the transmitter (and shutdown) never hang on it.
    if (!write_byte(peer_, byte, stalled_, 1000, true) && errno != EAGAIN)
      shutdown(peer_, SHUT_RDWR);  // the reader sees the end and unplugs the cable
  }

  bool sends_from_interrupts() const override { return true; }
  void send_run(const uint8_t* bytes, size_t count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peer_ < 0) return;
    if (!write_run(peer_, bytes, count, stalled_, 1000, true) && errno != EAGAIN)
      shutdown(peer_, SHUT_RDWR);
  }

  uint16_t port() const { return listener_ >= 0 ? net::local_port(listener_) : 0; }

 private:
  void run() {
    int backoff_ms = 50;
    while (!stop_.stopped()) {
      int fd = listener_ >= 0 ? net::tcp_accept(listener_, 200) : net::tcp_connect(address_, 1000);
      if (fd < 0) {
        if (listener_ < 0) {
          // The peer is not there (yet, or again): try again, slowly.
          if (stop_.sleep(backoff_ms)) return;
          backoff_ms = std::min(backoff_ms * 2, 1000);
        }
        continue;
      }
      backoff_ms = 50;
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        peer_ = fd;
        stalled_ = false;
      }
      char text[64];
      std::snprintf(text, sizeof text, "COM%d: peer connected", com_);
      trace_event(text);
      report(listener_ >= 0 ? "connected, peer " + peer_text(fd) : "connected to " + where());
      // A connected null-modem cable: the far end's DTR shows as DSR and carrier, RTS as CTS.
      sink_->line_status(true, true, false, true);
      size_t dropped = 0;
      bool stopped = !pump(fd, dropped);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        peer_ = -1;  // from here on, what KIVO sends vanishes as down an unplugged cable
      }
      sink_->line_status(false, false, false, false);
      close(fd);
      std::snprintf(text, sizeof text, "COM%d: peer gone", com_);
      trace_event(text);
      if (stopped) return;
      std::string lost;
      if (dropped > 0) lost = "; " + std::to_string(dropped) + " bytes it sent were dropped";
      report("peer gone; " + waiting() + (listener_ >= 0 ? "" : " again") + lost);
    }
  }

  // Hands what the peer sends to the port until the peer is gone (false: stopped). The peer
  // is gone when it closes or shuts its sending side, when the connection fails, or (on the
  // listening side) when a newer connection comes: a far end whose machine vanished, or
  // whose router forgot the connection, often comes back before anything says the old one
  // ended. What it sent and the port has not received by then is lost with it, as on a
  // pulled cable, and counted in dropped: fed to the UART at line speed, the bytes of a
  // cable that is gone would only hold up the next one's handshake.
  bool pump(int fd, size_t& dropped) {
    uint8_t buffer[4096];
    size_t have = 0, taken = 0;  // buffer[taken, have) is still to hand over
    for (;;) {
      bool holding = taken < have;
      pollfd p[3] = {{fd, short(POLLRDHUP | (holding ? 0 : POLLIN)), 0},
                     {stop_.fd(), POLLIN, 0},
                     {listener_, POLLIN, 0}};
      // While the line is full the wait is in the port (below), bounded so that a peer
      // leaving meanwhile is seen within HANGUP_LOOK_NS.
      int ready = poll(p, listener_ >= 0 ? 3 : 2, holding ? 0 : -1);
      if (stop_.stopped()) return false;
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) {
        if (listener_ >= 0 && (p[2].revents & POLLIN)) break;
        if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) break;
        if (p[0].revents & POLLIN) {
          ssize_t n = read(fd, buffer, sizeof buffer);
          if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
          if (n > 0) {
            have = size_t(n);
            taken = 0;
          }
        }
      }
      if (taken < have) {
        uint64_t until = now_ns() + HANGUP_LOOK_NS;
        size_t n = sink_->line_receive_until(buffer + taken, have - taken, until);
        taken += n;
        // Nothing taken before the deadline: the port is stopping, and takes nothing more.
        if (n == 0 && now_ns() < until) taken = have;
      }
    }
    int unread = 0;
    if (ioctl(fd, FIONREAD, &unread) != 0 || unread < 0) unread = 0;
    dropped = (have - taken) + size_t(unread) + sink_->line_cut();
    return true;
  }

  // Where this end listens (its own port, as PORT 0 may have picked one) or calls.
  std::string where() const {
    if (listener_ < 0) return net::endpoint_text(address_);
    sockaddr_in local = address_;
    local.sin_port = htons(port());
    return net::endpoint_text(local);
  }
  std::string waiting() const { return (listener_ >= 0 ? "listening on " : "calling ") + where(); }
  static std::string peer_text(int fd) {
    sockaddr_in peer = {};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "unknown";
    return net::endpoint_text(peer);
  }
  void report(const std::string& state) const { wire_state_set(com_, state); }

  sockaddr_in address_;
  int listener_;
  int com_;
  line_sink* sink_ = nullptr;
  stop_event stop_;
  std::mutex mutex_;
  int peer_ = -1;
  bool stalled_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<wire> make_tcp_wire(const std::string& endpoint, int com, std::string& error) {
  sockaddr_in address;
  if (!net::parse_endpoint(endpoint, false, false, address, error)) {
    error = "tcp:" + error;
    return nullptr;
  }
  return std::make_unique<tcp_wire>(address, -1, com);
}

std::unique_ptr<wire> make_tcp_listen_wire(const std::string& endpoint, int com,
                                           std::string& error) {
  sockaddr_in address;
  if (!net::parse_endpoint(endpoint, true, true, address, error)) {
    error = "tcp-listen:" + error;
    return nullptr;
  }
  int listener = net::tcp_listen(address, error);
  if (listener < 0) return nullptr;
  return std::make_unique<tcp_wire>(address, listener, com);
}

uint16_t tcp_listen_port(wire* w) {
  auto* t = dynamic_cast<tcp_wire*>(w);
  return t ? t->port() : 0;
}

}  // namespace vpc

// Raw TCP, as client or server: the same byte stream as an emulator's null-modem cable in
// transparent mode. No framing, no telnet: every byte is a character on the line.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include <cstdio>

#include "platform/host/board/hw.h"
#include "platform/host/board/trace.h"
#include "platform/host/wires/net.h"
#include "platform/host/wires/wire_fd.h"
#include "platform/host/wires/wire_loop.h"
#include "platform/host/wires/wire_state.h"
#include "platform/host/wires/wire_types.h"

namespace vpc {

namespace {

// A call that finds nobody there is tried again after this, doubling up to a second.
constexpr uint64_t FIRST_BACKOFF_NS = 50000000;
constexpr uint64_t MAX_BACKOFF_NS = 1000000000;
// A call the far end neither takes nor refuses is given up after this.
constexpr uint64_t CONNECT_TIMEOUT_NS = 1000000000;

// One peer at a time. While none is there the cable is unplugged: characters sent vanish
// and the port sees its modem lines low. Everything but the send calls runs on the wires
// loop thread.
class tcp_wire final : public wire, loop_client {
 public:
  tcp_wire(const sockaddr_in& address, int listener, int com)
      : address_(address), listener_(listener), com_(com), reporter_(com) {
    queue_.set_open(false);
  }
  ~tcp_wire() override {
    if (sink_) wires_loop::leave(this);
    queue_.take_back();
    if (peer_ >= 0) close(peer_);
    if (listener_ >= 0) close(listener_);
  }

  void attach(line_sink* sink) override {
    sink_ = sink;
    reporter_.report(waiting());
    sink->line_status(false, false, false, false);
    wires_loop::join(this);
  }

  // Never blocks: a peer that stops reading loses what is beyond the send queue's bound, as
  // a far UART with nobody reading it would, and the transmitter never hangs on it. While
  // connected and nothing is queued the run goes straight to the connection.
  void send_run(const uint8_t* bytes, size_t count) override { queue_.put(bytes, count); }
  void line_room() override { reader_.room(); }

  uint16_t port() const { return listener_ >= 0 ? net::local_port(listener_) : 0; }

 private:
  int watch(pollfd* fds, uint64_t& deadline) override {
    int n = 0;
    uint64_t now = now_ns();
    if (peer_ >= 0 && connecting_) {
      fds[n++] = {peer_, POLLOUT, 0};
      deadline = connect_by_;
    } else if (peer_ >= 0) {
      fds[n++] = {peer_, short(POLLRDHUP | reader_.events() | writer_.events(queue_)), 0};
      reporter_.watch(queue_, now, deadline);
    } else if (listener_ < 0) {
      deadline = retry_at_;
    }
    // A newer connection on the listening side takes over from the current one.
    if (listener_ >= 0) fds[n++] = {listener_, POLLIN, 0};
    return n;
  }

  void serve(const pollfd* fds, int count, uint64_t now) override {
    short listener_events = listener_ >= 0 ? fds[count - 1].revents : 0;
    short events = peer_ >= 0 ? fds[0].revents : 0;
    if (peer_ >= 0 && connecting_) {
      if (events) {
        connect_done();
      } else if (now >= connect_by_) {
        call_failed(now);
      }
    } else if (peer_ >= 0) {
      if (listener_events & POLLIN) {
        peer_gone();  // the old peer's machine vanished and came back
      } else {
        serve_peer(events, now);
      }
    } else if (listener_ < 0 && now >= retry_at_) {
      call(now);
    }
    if (peer_ < 0) queue_.discard();
    if (peer_ < 0 && listener_ >= 0 && (listener_events & POLLIN)) accept_one();
  }

  void serve_peer(short events, uint64_t now) {
    // A peer is gone when it closes or shuts its sending side, or the connection fails.
    if (events & (POLLRDHUP | POLLHUP | POLLERR)) {
      peer_gone();
      return;
    }
    if (!reader_.serve(peer_, events, sink_)) {
      peer_gone();
      return;
    }
    auto ignore = [](const line_change&) {};  // a raw TCP cable has no control lines to set
    if (!writer_.serve(peer_, events, queue_, true, ignore)) {
      peer_gone();
      return;
    }
    reporter_.serve(queue_, now);
  }

  void call(uint64_t now) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      call_failed(now);
      return;
    }
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    peer_ = fd;
    if (rc == 0) {
      connected();
    } else if (errno == EINPROGRESS) {
      connecting_ = true;
      connect_by_ = now + CONNECT_TIMEOUT_NS;
    } else {
      call_failed(now);
    }
  }

  void connect_done() {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(peer_, SOL_SOCKET, SO_ERROR, &error, &length);
    connecting_ = false;
    if (error != 0) {
      call_failed(now_ns());
      return;
    }
    connected();
  }

  // The peer is not there (yet, or again): try again, slowly.
  void call_failed(uint64_t now) {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
    connecting_ = false;
    retry_at_ = now + backoff_ns_;
    backoff_ns_ = std::min(backoff_ns_ * 2, MAX_BACKOFF_NS);
  }

  void accept_one() {
    int fd = net::tcp_accept(listener_, 0);
    if (fd < 0) return;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    peer_ = fd;
    connected();
  }

  void connected() {
    backoff_ns_ = FIRST_BACKOFF_NS;
    net::set_nodelay(peer_);
    reader_.forget();
    queue_.discard();  // what was sent while unplugged vanished
    queue_.set_open(true);
    queue_.lend(peer_, true);
    reporter_.restart_count(queue_);
    char text[64];
    std::snprintf(text, sizeof text, "COM%d: peer connected", com_);
    trace_event(text);
    reporter_.report(listener_ >= 0 ? "connected, peer " + peer_text(peer_)
                                    : "connected to " + where());
    // A connected null-modem cable: the far end's DTR shows as DSR and carrier, RTS as CTS.
    sink_->line_status(true, true, false, true);
  }

  // The peer is gone: when it closed or shut its sending side, when the connection failed,
  // or (on the listening side) when a newer connection came: a far end whose machine
  // vanished, or whose router forgot the connection, often comes back before anything says
  // the old one ended. What it sent and the port has not received by then is lost with it, as
  // on a pulled cable, and counted: fed to the UART at line speed, the bytes of a cable that
  // is gone would only hold up the next one's handshake.
  void peer_gone() {
    queue_.take_back();      // before the descriptor is closed and its number reused
    queue_.set_open(false);  // from here on, what KIVO sends vanishes as down an unplugged cable
    queue_.discard();
    int unread = 0;
    if (ioctl(peer_, FIONREAD, &unread) != 0 || unread < 0) unread = 0;
    size_t dropped = reader_.held() + size_t(unread) + sink_->line_cut();
    reader_.forget();
    sink_->line_status(false, false, false, false);
    close(peer_);
    peer_ = -1;
    char text[64];
    std::snprintf(text, sizeof text, "COM%d: peer gone", com_);
    trace_event(text);
    std::string lost;
    if (dropped > 0) lost = "; " + std::to_string(dropped) + " bytes it sent were dropped";
    reporter_.restart_count(queue_);
    reporter_.report("peer gone; " + waiting() + (listener_ >= 0 ? "" : " again") + lost);
    if (listener_ < 0) retry_at_ = now_ns() + backoff_ns_;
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

  sockaddr_in address_;
  int listener_;
  int com_;
  line_sink* sink_ = nullptr;
  send_queue queue_;
  // The loop thread's own.
  state_reporter reporter_;
  fd_reader reader_;
  fd_writer writer_;
  int peer_ = -1;
  bool connecting_ = false;
  uint64_t connect_by_ = 0, retry_at_ = 0;
  uint64_t backoff_ns_ = FIRST_BACKOFF_NS;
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

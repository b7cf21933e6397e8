// Raw TCP, as client or server: the same byte stream as an emulator's null-modem cable in
// transparent mode. No framing, no telnet: every byte is a character on the line.
#include <fcntl.h>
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
      pump_end end = pump_reads(fd, stop_, sink_);
      sink_->line_status(false, false, false, false);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        peer_ = -1;
        close(fd);
      }
      std::snprintf(text, sizeof text, "COM%d: peer gone", com_);
      trace_event(text);
      if (end == pump_end::stopped) return;
      report("peer gone; " + waiting() + (listener_ >= 0 ? "" : " again"));
    }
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

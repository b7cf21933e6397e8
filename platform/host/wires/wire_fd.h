// Pieces the file-descriptor wires share: a stop event their threads wait on with the
// descriptor, the read pump into the UART, and writes that give up on a far end that is not
// reading rather than stalling the transmitter forever.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/host/wires/wire.h"

namespace vpc {

class stop_event {
 public:
  stop_event() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~stop_event() {
    if (fd_ >= 0) close(fd_);
  }
  stop_event(const stop_event&) = delete;
  stop_event& operator=(const stop_event&) = delete;
  void signal() {
    stopped_.store(true);
    uint64_t one = 1;
    ssize_t ignored = write(fd_, &one, sizeof one);
    (void)ignored;
  }
  bool stopped() const { return stopped_.load(); }
  int fd() const { return fd_; }
  // Sleeps up to ms, or less if stopped; true when stopped.
  bool sleep(int ms) const {
    pollfd p = {fd_, POLLIN, 0};
    poll(&p, 1, ms);
    return stopped();
  }

 private:
  int fd_;
  std::atomic<bool> stopped_{false};
};

enum class pump_end { stopped, closed };

// Delivers what arrives on fd to the sink until the far end closes or errs, or stop.
inline pump_end pump_reads(int fd, const stop_event& stop, line_sink* sink) {
  uint8_t buffer[4096];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    int ready = poll(p, 2, -1);
    if (stop.stopped()) return pump_end::stopped;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return pump_end::closed;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return pump_end::closed;
      sink->line_receive_until(buffer, size_t(n), 0);  // waits for room, until the poll loop
    }
  }
}

// Writes bytes to a non-blocking descriptor, in one write where the far end takes them all,
// waiting up to wait_ms for room. A far end that stopped reading gets one such wait; later
// bytes are dropped at once until it reads again, as characters sent down a cable nobody
// listens to are lost.
inline bool write_run(int fd, const uint8_t* bytes, size_t count, bool& stalled, int wait_ms,
                      bool socket = false) {
  while (count > 0) {
    ssize_t n =
        socket ? ::send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT) : write(fd, bytes, count);
    if (n > 0) {
      stalled = false;
      bytes += n;
      count -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (stalled) return false;
      pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, wait_ms) == 1 && (p.revents & POLLOUT)) continue;
      stalled = true;
      return false;
    }
    return false;
  }
  return true;
}

inline bool write_byte(int fd, uint8_t byte, bool& stalled, int wait_ms, bool socket = false) {
  return write_run(fd, &byte, 1, stalled, wait_ms, socket);
}

}  // namespace vpc

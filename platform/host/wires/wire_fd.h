// Pieces the file-descriptor wires share, all on the wires loop thread: reading into the UART
// with back-pressure (a line that is full stops the reading until it has room), writing from
// the send queue when the descriptor takes more, and the state line with the count of what a
// far end would not take.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/host/wires/wire.h"
#include "platform/host/wires/wire_loop.h"
#include "platform/host/wires/wire_state.h"

namespace vpc {

// What was read and the line has not taken yet stays here; until the line has room again
// the descriptor is not read, so a TCP peer feels the back-pressure.
class fd_reader {
 public:
  bool holding() const { return taken_ < have_; }
  size_t held() const { return have_ - taken_; }
  void forget() { have_ = taken_ = 0; }
  // The sink's line_room: any thread, async-signal-safe.
  void room() {
    room_.store(true, std::memory_order_release);
    wires_loop::wake();
  }
  // The events to watch for input: none while the line is full.
  short events() const { return holding() ? 0 : POLLIN; }
  // Offers what is held once there is room, then reads more if readable. False when the
  // descriptor ended (end of file or an error other than a retry).
  bool serve(int fd, short revents, line_sink* sink) {
    if (holding() && room_.load(std::memory_order_acquire)) offer(sink);
    if (holding() || !(revents & (POLLIN | POLLHUP | POLLERR))) return true;
    ssize_t n = read(fd, buffer_, sizeof buffer_);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    have_ = size_t(n);
    taken_ = 0;
    offer(sink);
    return true;
  }

 private:
  void offer(line_sink* sink) {
    // Cleared first: a line_room from here on answers this offer.
    room_.store(false, std::memory_order_relaxed);
    taken_ += sink->line_receive_run(buffer_ + taken_, have_ - taken_);
  }

  uint8_t buffer_[4096];
  size_t have_ = 0, taken_ = 0;    // buffer_[taken_, have_) is still to hand over
  std::atomic<bool> room_{false};  // set by the sink's line_room, cleared by the loop
};

// Writes what the send queue holds to fd, each piece in one call where fd takes it all. While
// fd is full the queue waits for POLLOUT (and fills up to its bound meanwhile).
class fd_writer {
 public:
  short events(const send_queue& queue) const { return blocked_ && !queue.empty() ? POLLOUT : 0; }
  // apply(change) for each line change in its place among the bytes. False on a write error
  // other than a full descriptor (the far end is gone).
  template <typename Apply>
  bool serve(int fd, short revents, send_queue& queue, bool socket, Apply apply) {
    if (blocked_ && !(revents & (POLLOUT | POLLERR | POLLHUP))) return true;
    blocked_ = false;
    for (;;) {
      line_change change;
      // Popped once made: put writes nothing itself until then.
      while (queue.next_change(change)) {
        apply(change);
        queue.pop_change();
      }
      iovec pieces[2];
      size_t n = queue.peek(pieces);
      if (n == 0) return true;
      int count = pieces[1].iov_len > 0 ? 2 : 1;
      ssize_t wrote;
      if (socket) {
        msghdr m = {};
        m.msg_iov = pieces;
        m.msg_iovlen = size_t(count);
        wrote = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      } else {
        wrote = writev(fd, pieces, count);
      }
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0 && errno == EAGAIN) {
        blocked_ = true;
        return true;
      }
      if (wrote < 0) return false;
      writes_++;
      queue.consume(size_t(wrote));
      if (size_t(wrote) < n) {
        blocked_ = true;
        return true;
      }
    }
  }
  uint64_t writes() const { return writes_; }

 private:
  bool blocked_ = false;  // the last write found fd full: wait for POLLOUT
  uint64_t writes_ = 0;
};

// A wire's line in the window title, with what the far end would not take (counted from the
// last restart) said after it. The title changes at most a few times a second for it.
class state_reporter {
 public:
  explicit state_reporter(int com) : com_(com) {}
  void report(const std::string& state) {
    state_ = state;
    show();
  }
  void restart_count(const send_queue& queue) {
    base_ = queue.dropped();
    shown_ = 0;
  }
  // Whether the count changed since it was last shown: the deadline for the next look.
  void watch(const send_queue& queue, uint64_t now, uint64_t& deadline) const {
    if (queue.dropped() - base_ != shown_) deadline = std::min(deadline, std::max(now, next_ns_));
  }
  void serve(const send_queue& queue, uint64_t now) {
    uint64_t dropped = queue.dropped() - base_;
    if (dropped == shown_ || now < next_ns_) return;
    shown_ = dropped;
    next_ns_ = now + 250000000;
    show();
  }

 private:
  void show() const {
    wire_state_set(com_, shown_ == 0 ? state_
                                     : state_ + "; " + std::to_string(shown_) +
                                           " bytes the far end would not take were dropped");
  }

  int com_;
  std::string state_;
  uint64_t base_ = 0, shown_ = 0, next_ns_ = 0;
};

}  // namespace vpc

// The wires loop: one thread per machine that serves every wire's descriptors and timers in
// one poll, with an eventfd that the driver's thread writes to wake it. No wire has a thread
// of its own, and with nothing plugged in there is no loop thread either. A thread that waits
// anyway (the driver's, while the game runs) may borrow the loop and make its rounds in its
// own poll; the loop's thread parks meanwhile.
//
// The send queue is how the driver's thread hands a wire its bytes and line changes: a
// single-producer, single-consumer ring that the loop drains when the descriptor can take
// more. Everything on the producer's side is a few atomic operations and a copy, so the
// interrupt signal handler may call it. While the ring is empty and the wire has lent it its
// descriptor, the producer writes a run itself in one non-blocking call, and only what the
// descriptor would not take goes to the ring: a run then costs one system call, not a wake of
// the loop, its poll and its write.
#pragma once

#include <poll.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/host/wires/wire.h"

namespace vpc {

constexpr uint64_t LOOP_NEVER = ~uint64_t(0);

class loop_client {
 public:
  static constexpr int MAX_FDS = 4;
  virtual ~loop_client() = default;
  // Before each wait: up to MAX_FDS descriptors to watch (returns how many), and the next
  // moment (CLOCK_MONOTONIC ns) it must be served without any of them; left alone: never.
  virtual int watch(pollfd* fds, uint64_t& deadline_ns) = 0;
  // After every wait, whatever woke the loop: the descriptors watch gave, revents filled in.
  virtual void serve(const pollfd* fds, int count, uint64_t now_ns) = 0;
};

namespace wires_loop {
// Starts serving client (the loop thread starts with the first).
void join(loop_client* client);
// Once this returns the client is never called again; the thread ends with the last client.
// Never from the loop thread.
void leave(loop_client* client);
// Makes the loop serve every client soon. Any thread, async-signal-safe.
void wake();

// The calling thread serves the loop in its own poll until give_back(): the loop's thread
// stands aside meanwhile, so a thread that waits anyway wakes once for a wire's bytes, not
// twice. False (nothing to do): no client, or already borrowed. Never from inside a client.
bool borrow();
void give_back();
// A borrowed round, around the borrower's poll: watch adds the loop's descriptors to fds
// (after the borrower's own) and brings deadline forward to the loop's; serve takes them
// back with revents filled in, as they were after watch, and serves every client.
void watch(std::vector<pollfd>& fds, uint64_t& deadline);
void serve(const std::vector<pollfd>& fds);
}  // namespace wires_loop

// A change of the line's state, in order with the bytes around it.
struct line_change {
  enum kind_t : uint8_t { control, frame, brk };
  uint64_t at;  // how many bytes were queued before it
  kind_t kind;
  bool a, b;  // control: DTR, RTS; brk: on
  line_frame f;
};

class send_queue {
 public:
  // ---- The producer (the driver's thread) --------------------------------------------------
  // Queues what fits within WIRE_SEND_BOUND, drops and counts the rest; wakes the loop.
  void put(const uint8_t* bytes, size_t count);
  void put_change(const line_change& change);  // at is filled in here
  // When off, put drops everything uncounted: nothing is plugged in at the other end.
  void set_open(bool open) { open_.store(open, std::memory_order_release); }

  // ---- Writing straight to the descriptor (the loop lends it) -----------------------------
  // From here on put may write to fd itself while nothing is queued: send with MSG_DONTWAIT
  // for a socket, write for a descriptor that is non-blocking. Any thread.
  void lend(int fd, bool socket);
  // Takes it back: once this returns put touches fd no more, so it may be closed or reused.
  // Waits, without a lock, for a write of put's that is under way (one non-blocking call).
  void take_back();

  // ---- The loop ---------------------------------------------------------------------------
  // The bytes queued before the next change, as up to two pieces of the ring; their total.
  size_t peek(iovec out[2]) const;
  void consume(size_t count);
  // The change due now (every byte before it taken): true and popped.
  bool take_change(line_change& change);
  // The same in two steps: the change due now, left in place, and its removal once it is
  // made. Until then put writes nothing itself: the bytes after it wait for it.
  bool next_change(line_change& change) const;
  void pop_change();
  bool empty() const;
  // Forgets every queued byte (changes stay, to be taken in order).
  void discard();
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Runs put wrote all of itself, none of it through the ring.
  uint64_t direct_runs() const { return direct_runs_.load(std::memory_order_relaxed); }

 private:
  size_t put_direct(const uint8_t* bytes, size_t count, uint64_t head);

  static constexpr size_t CHANGES = 256;
  uint8_t bytes_[WIRE_SEND_BOUND] = {};
  std::atomic<uint64_t> head_{0};     // written by the producer
  std::atomic<uint64_t> tail_{0};     // written by the loop
  std::atomic<uint64_t> dropped_{0};  // written by the producer
  std::atomic<bool> open_{true};      // written by the loop
  line_change changes_[CHANGES] = {};
  std::atomic<uint64_t> change_head_{0};  // written by the producer
  std::atomic<uint64_t> change_tail_{0};  // written by the loop
  // The lent descriptor, fd * 2 + 1 for a socket, fd * 2 for another; -1: none. Written by
  // the loop (lend, take_back).
  std::atomic<int> lent_{-1};
  // Set by put around its own write, so take_back can wait it out (each side stores its flag
  // before it loads the other's: one of them always sees the other). Written by the producer.
  std::atomic<bool> writing_{false};
  std::atomic<uint64_t> direct_runs_{0};  // written by the producer
};

}  // namespace vpc

// The wires loop's thread and the send queue.
#include "platform/host/wires/wire_loop.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/host/board/hw.h"

namespace vpc {

namespace {

struct loop_state {
  std::mutex mutex;                   // over clients, and held while serving them
  std::vector<loop_client*> clients;  // under mutex
  uint64_t generation = 0;            // under mutex: bumped by every join and leave
  bool stopping = false;              // under mutex
  // Another thread serves the loop in its own waits (borrow): the loop's thread stands
  // aside, parked on `handed`, until it is given back. Both under mutex.
  bool borrowed = false, parked = false;
  std::condition_variable handed;  // borrowed, parked or stopping changed
  std::thread thread;              // started and joined under join_mutex
  std::mutex join_mutex;           // orders the thread's start and end
  int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Set by wake() before its eventfd write, cleared by the loop before it serves: a wake that
  // finds it set needs no system call, the loop has yet to look.
  std::atomic<bool> wake_pending{false};
};

// One round of the loop: the descriptors it watches, whose they are, and when it must be
// served though none is ready.
struct loop_pass {
  std::vector<pollfd> fds;  // the wake eventfd first, then each client's
  std::vector<int> first, count;
  uint64_t generation = 0;
  uint64_t deadline = LOOP_NEVER;
};

loop_state& state() {
  static loop_state s;
  return s;
}

void wake_loop();

// Fills pass with what the clients watch; s.mutex held.
void gather(loop_state& s, loop_pass& pass) {
  pass.generation = s.generation;
  pass.deadline = LOOP_NEVER;
  pass.fds.assign(1 + s.clients.size() * loop_client::MAX_FDS, pollfd{-1, 0, 0});
  pass.fds[0] = {s.wake_fd, POLLIN, 0};
  pass.first.assign(s.clients.size(), 0);
  pass.count.assign(s.clients.size(), 0);
  int used = 1;
  for (size_t i = 0; i < s.clients.size(); i++) {
    uint64_t wanted = LOOP_NEVER;
    pass.first[i] = used;
    pass.count[i] = s.clients[i]->watch(&pass.fds[size_t(used)], wanted);
    used += pass.count[i];
    pass.deadline = std::min(pass.deadline, wanted);
  }
  pass.fds.resize(size_t(used));
}

// Takes the wake, outside s.mutex.
void take_wake(loop_state& s, const pollfd& wake) {
  if (wake.revents & POLLIN) {
    uint64_t n;
    ssize_t ignored = read(s.wake_fd, &n, sizeof n);
    (void)ignored;
  }
  s.wake_pending.store(false);
}

// Serves every client after the wait, whatever woke it; s.mutex held. fds is the pass's, with
// revents filled in.
void serve_pass(loop_state& s, const loop_pass& pass, const pollfd* fds) {
  // A client that joined or left meanwhile: the slots no longer match. Look again at once:
  // a wake taken by this round must still be served.
  if (pass.generation != s.generation) {
    wake_loop();
    return;
  }
  uint64_t now = now_ns();
  for (size_t i = 0; i < s.clients.size(); i++)
    s.clients[i]->serve(&fds[size_t(pass.first[i])], pass.count[i], now);
}

void run() {
  loop_state& s = state();
  loop_pass pass;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      if (s.borrowed && !s.stopping) {
        s.parked = true;
        s.handed.notify_all();
        s.handed.wait(lock, [&s] { return !s.borrowed || s.stopping; });
        s.parked = false;
        // What the borrower left is served here from now on.
        wake_loop();
      }
      if (s.stopping) break;
      gather(s, pass);
    }
    timespec wait{}, *timeout = nullptr;
    if (pass.deadline != LOOP_NEVER) {
      wait = time_until(pass.deadline);
      timeout = &wait;
    }
    int ready = ppoll(pass.fds.data(), pass.fds.size(), timeout, nullptr);
    if (ready < 0 && errno != EINTR) {
      for (pollfd& p : pass.fds) p.revents = 0;
    }
    take_wake(s, pass.fds[0]);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopping) break;
    if (s.borrowed) continue;  // the borrower serves what this round saw
    serve_pass(s, pass, pass.fds.data());
  }
}

// The borrower's round; its thread only.
loop_pass borrowed_pass;
size_t borrowed_at = 0;  // where the loop's descriptors start in the borrower's list

void wake_loop() {
  loop_state& s = state();
  if (s.wake_pending.exchange(true)) return;
  uint64_t one = 1;
  ssize_t ignored = write(s.wake_fd, &one, sizeof one);  // async-signal-safe
  (void)ignored;
}

}  // namespace

namespace wires_loop {

void join(loop_client* client) {
  loop_state& s = state();
  std::lock_guard<std::mutex> order(s.join_mutex);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.clients.push_back(client);
    s.generation++;
    s.stopping = false;
  }
  if (!s.thread.joinable()) s.thread = start_device_thread(run);
  wake();
}

void leave(loop_client* client) {
  loop_state& s = state();
  std::lock_guard<std::mutex> order(s.join_mutex);
  bool last;
  wake();  // out of its wait, so that the lock comes free soon
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto at = std::find(s.clients.begin(), s.clients.end(), client);
    if (at != s.clients.end()) s.clients.erase(at);
    s.generation++;
    last = s.clients.empty();
    if (last) {
      s.stopping = true;
      s.handed.notify_all();  // a parked thread ends, a borrower waiting for it gives up
    }
  }
  if (last && s.thread.joinable()) {
    wake();
    s.thread.join();
  }
}

void wake() { wake_loop(); }

bool borrow() {
  loop_state& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  // With a client the thread runs or is about to start: it parks on its first round.
  if (s.borrowed || s.stopping || s.clients.empty()) return false;
  s.borrowed = true;
  wake_loop();  // out of its poll, to park
  s.handed.wait(lock, [&s] { return s.parked || s.stopping; });
  if (s.stopping) {
    s.borrowed = false;
    return false;
  }
  // The thread's last round may have taken a wake it left to the borrower: its first round
  // serves every client.
  wake_loop();
  return true;
}

void give_back() {
  loop_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.borrowed = false;
  s.handed.notify_all();
}

void watch(std::vector<pollfd>& fds, uint64_t& deadline) {
  loop_state& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    gather(s, borrowed_pass);
  }
  borrowed_at = fds.size();
  fds.insert(fds.end(), borrowed_pass.fds.begin(), borrowed_pass.fds.end());
  deadline = std::min(deadline, borrowed_pass.deadline);
}

void serve(const std::vector<pollfd>& fds) {
  loop_state& s = state();
  if (fds.size() < borrowed_at + borrowed_pass.fds.size()) return;
  take_wake(s, fds[borrowed_at]);
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.stopping) return;
  serve_pass(s, borrowed_pass, &fds[borrowed_at]);
}

}  // namespace wires_loop

void send_queue::put(const uint8_t* bytes, size_t count) {
  if (count == 0) return;
  if (!open_.load(std::memory_order_acquire)) return;
  uint64_t head = head_.load(std::memory_order_relaxed);
  size_t wrote = put_direct(bytes, count, head);
  if (wrote == count) {
    direct_runs_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bytes += wrote;
  count -= wrote;
  uint64_t tail = tail_.load(std::memory_order_acquire);
  size_t room = WIRE_SEND_BOUND - size_t(head - tail);
  size_t n = std::min(room, count);
  size_t at = size_t(head % WIRE_SEND_BOUND);
  size_t first = std::min(n, WIRE_SEND_BOUND - at);
  std::memcpy(bytes_ + at, bytes, first);
  std::memcpy(bytes_, bytes + first, n - first);
  head_.store(head + n, std::memory_order_release);
  if (n < count) dropped_.fetch_add(count - n, std::memory_order_relaxed);
  wires_loop::wake();
}

size_t send_queue::put_direct(const uint8_t* bytes, size_t count, uint64_t head) {
  if (lent_.load(std::memory_order_relaxed) < 0) return 0;
  // Only behind nothing: every byte queued before has been written by the loop (it moves the
  // tail after its write returns) and every line change made.
  if (tail_.load(std::memory_order_acquire) != head) return 0;
  if (change_tail_.load(std::memory_order_acquire) != change_head_.load(std::memory_order_relaxed))
    return 0;
  writing_.store(true);  // before the look at lent_: take_back's side is the mirror image
  int lent = lent_.load();
  ssize_t n = -1;
  if (lent >= 0) {
    int fd = lent >> 1;
    // Both never wait: a far end that is full takes less or nothing, and the ring has the rest.
    n = (lent & 1) ? send(fd, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, bytes, count);
  }
  writing_.store(false, std::memory_order_release);
  // An error (a far end gone) is the loop's to find: the ring takes the run as before.
  return n > 0 ? size_t(n) : 0;
}

void send_queue::lend(int fd, bool socket) { lent_.store(fd * 2 + (socket ? 1 : 0)); }

void send_queue::take_back() {
  if (lent_.load(std::memory_order_relaxed) < 0) return;
  lent_.store(-1);
  // A write that saw the descriptor lent is one non-blocking call: it ends soon.
  while (writing_.load()) sched_yield();
}

void send_queue::put_change(const line_change& change) {
  uint64_t head = change_head_.load(std::memory_order_relaxed);
  // Full only if the loop has not run for 256 changes: the newest is lost, as if it came
  // before the one before it had settled.
  if (head - change_tail_.load(std::memory_order_acquire) < CHANGES) {
    line_change& slot = changes_[head % CHANGES];
    slot = change;
    slot.at = head_.load(std::memory_order_relaxed);
    change_head_.store(head + 1, std::memory_order_release);
  }
  wires_loop::wake();
}

size_t send_queue::peek(iovec out[2]) const {
  uint64_t tail = tail_.load(std::memory_order_relaxed);
  uint64_t head = head_.load(std::memory_order_acquire);
  uint64_t ct = change_tail_.load(std::memory_order_relaxed);
  if (ct != change_head_.load(std::memory_order_acquire))
    head = std::min(head, std::max(tail, changes_[ct % CHANGES].at));
  size_t n = size_t(head - tail);
  size_t at = size_t(tail % WIRE_SEND_BOUND);
  size_t first = std::min(n, WIRE_SEND_BOUND - at);
  out[0] = {const_cast<uint8_t*>(bytes_) + at, first};
  out[1] = {const_cast<uint8_t*>(bytes_), n - first};
  return n;
}

void send_queue::consume(size_t count) {
  tail_.store(tail_.load(std::memory_order_relaxed) + count, std::memory_order_release);
}

bool send_queue::take_change(line_change& change) {
  if (!next_change(change)) return false;
  pop_change();
  return true;
}

bool send_queue::next_change(line_change& change) const {
  uint64_t ct = change_tail_.load(std::memory_order_relaxed);
  if (ct == change_head_.load(std::memory_order_acquire)) return false;
  const line_change& next = changes_[ct % CHANGES];
  if (next.at > tail_.load(std::memory_order_relaxed)) return false;
  change = next;
  return true;
}

void send_queue::pop_change() {
  change_tail_.store(change_tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

bool send_queue::empty() const {
  return tail_.load(std::memory_order_relaxed) == head_.load(std::memory_order_acquire) &&
         change_tail_.load(std::memory_order_relaxed) ==
             change_head_.load(std::memory_order_acquire);
}

void send_queue::discard() {
  tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release);
}

}  // namespace vpc

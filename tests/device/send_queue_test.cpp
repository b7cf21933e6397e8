// The send queue's direct write: the producer writes a run to the lent descriptor itself while
// nothing is queued, and the ring takes what the far end will not. Driven here without the
// wires loop: the test plays the loop (fd_writer on a socket pair), so each step is its own.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bench.h"
#include "platform/host/wires/wire_fd.h"
#include "platform/host/wires/wire_loop.h"

namespace bench {
namespace {

// A byte pattern whose period (251) is no multiple of any run length used here: a run
// written twice, lost or put out of its place shows.
uint8_t pattern(uint64_t i) { return uint8_t(i % 251); }

struct socket_pair {
  int near = -1, far = -1;
  explicit socket_pair(int buffer = 0) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    near = fds[0];
    far = fds[1];
    if (buffer > 0) {
      setsockopt(near, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
      setsockopt(far, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
  }
  ~socket_pair() {
    if (near >= 0) close(near);
    if (far >= 0) close(far);
  }
  // What the far end (or, with near_end, this end) has not read yet.
  int unread(bool near_end = false) const {
    int n = 0;
    return ioctl(near_end ? near : far, FIONREAD, &n) == 0 ? n : -1;
  }
  // Reads whatever is there, without waiting.
  void read_into(std::vector<uint8_t>& got) const {
    uint8_t buffer[8192];
    ssize_t n;
    while ((n = recv(far, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      got.insert(got.end(), buffer, buffer + n);
  }
};

class producer {
 public:
  explicit producer(vpc::send_queue& q) : q_(q) {}
  void put(size_t count) {
    std::vector<uint8_t> run;
    for (size_t i = 0; i < count; i++) run.push_back(pattern(next_++));
    q_.put(run.data(), run.size());
  }
  uint64_t sent() const { return next_; }

 private:
  vpc::send_queue& q_;
  uint64_t next_ = 0;
};

// A far end that stops reading: the first runs go straight to it, then its buffers fill, the
// ring takes the rest (no call blocks, though the descriptor itself is a blocking one) and
// from then on no run skips the ring, not even while the far end reads and has room again.
// Once the ring has drained the far end has every byte in order, and the next run goes
// straight to it again.
TEST(send_queue_direct, FullFarEndQueuesInOrderAndTheRingDrainsFirst) {
  socket_pair pair(4096);
  ASSERT_GE(pair.near, 0);
  ASSERT_EQ(fcntl(pair.near, F_GETFL) & O_NONBLOCK, 0);
  auto q = std::make_unique<vpc::send_queue>();
  q->lend(pair.near, true);
  producer p(*q);

  p.put(100);
  EXPECT_EQ(q->direct_runs(), 1u);
  EXPECT_TRUE(q->empty());
  EXPECT_EQ(pair.unread(), 100);

  // Runs of 64 until the far end's buffers are full and the ring holds something.
  for (int i = 0; i < 100000 && q->empty(); i++) p.put(64);
  ASSERT_FALSE(q->empty()) << "the far end never filled after " << p.sent() << " bytes";
  const uint64_t direct = q->direct_runs();
  EXPECT_GT(direct, 1u);
  for (int i = 0; i < 50; i++) p.put(64);
  EXPECT_EQ(q->direct_runs(), direct) << "a run skipped the bytes in the ring";

  // The far end reads; the test drains the ring as the loop would, on POLLOUT, with a run
  // coming after every read, when the far end has room but the ring still holds bytes.
  std::vector<uint8_t> got;
  vpc::fd_writer writer;
  auto no_change = [](const vpc::line_change&) { ADD_FAILURE() << "no change was queued"; };
  for (int round = 0; round < 100000 && !q->empty(); round++) {
    pair.read_into(got);
    p.put(7);
    pollfd w = {pair.near, POLLOUT, 0};
    poll(&w, 1, 100);
    ASSERT_TRUE(writer.serve(pair.near, w.revents, *q, true, no_change));
  }
  ASSERT_TRUE(q->empty());
  EXPECT_EQ(q->direct_runs(), direct) << "a run skipped the bytes in the ring";
  EXPECT_EQ(q->dropped(), 0u);

  p.put(10);  // behind nothing again
  EXPECT_EQ(q->direct_runs(), direct + 1);
  ASSERT_TRUE(wait_until([&] {
    pair.read_into(got);
    return got.size() == p.sent();
  })) << got.size()
      << " of " << p.sent();
  for (uint64_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], pattern(i)) << "byte " << i;
}

// A line change still to be made holds back the runs after it, though the ring holds no
// byte, until the loop has made it: while it does, a run that comes waits too.
TEST(send_queue_direct, RunsWaitForALineChangeBeforeThem) {
  socket_pair pair;
  ASSERT_GE(pair.near, 0);
  auto q = std::make_unique<vpc::send_queue>();
  q->lend(pair.near, true);
  producer p(*q);
  p.put(20);
  ASSERT_EQ(q->direct_runs(), 1u);
  vpc::line_change change{};
  change.kind = vpc::line_change::frame;
  change.f = {9600, 8, 'N', 1};
  q->put_change(change);
  p.put(30);
  EXPECT_EQ(q->direct_runs(), 1u) << "a run went out before the change was made";

  int changes = 0;
  int written_at_change = -1;
  auto apply = [&](const vpc::line_change& c) {
    changes++;
    EXPECT_EQ(c.kind, vpc::line_change::frame);
    written_at_change = pair.unread();
    p.put(5);  // the ring is empty now, but the change is not made yet
    EXPECT_EQ(q->direct_runs(), 1u) << "a run went out while the change was being made";
  };
  vpc::fd_writer writer;
  ASSERT_TRUE(writer.serve(pair.near, POLLOUT, *q, true, apply));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(written_at_change, 20) << "the change was made out of its place";
  EXPECT_TRUE(q->empty());
  p.put(4);
  EXPECT_EQ(q->direct_runs(), 2u);
  std::vector<uint8_t> got;
  pair.read_into(got);
  ASSERT_EQ(got.size(), p.sent());
  for (uint64_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], pattern(i)) << "byte " << i;
}

// A flood from the producer's thread while the loop's side takes the descriptor back, closes
// it and makes a new one again and again, as a cable that blinks does. Right after the close
// a bystander socket is made, which gets the closed descriptor's number: a write of the
// producer's that saw the old descriptor lent and lands after take_back would reach it.
TEST(send_queue_direct, TakeBackWaitsForAWriteUnderWayOnAFloodedLine) {
  auto q = std::make_unique<vpc::send_queue>();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> puts{0};
  std::thread flood([&] {
    producer p(*q);
    while (!stop.load()) {
      p.put(32);
      puts.fetch_add(1);
    }
  });
  auto puts_go_on = [&] {
    uint64_t from = puts.load();
    return wait_until([&] { return puts.load() >= from + 20; });
  };
  int reused = 0, rounds = 0;
  for (; rounds < 300; rounds++) {
    auto pair = std::make_unique<socket_pair>(65536);
    ASSERT_GE(pair->near, 0);
    q->lend(pair->near, true);
    // Until it writes straight to the descriptor: the ring has to be empty for that.
    uint64_t direct = q->direct_runs();
    ASSERT_TRUE(wait_until([&] {
      q->discard();
      std::vector<uint8_t> ignored;
      pair->read_into(ignored);
      return q->direct_runs() > direct + 2;
    })) << "round "
        << rounds;
    q->take_back();
    int number = pair->near;
    close(pair->near);
    pair->near = -1;
    socket_pair bystander;
    ASSERT_GE(bystander.near, 0);
    if (bystander.near == number || bystander.far == number) reused++;
    ASSERT_TRUE(puts_go_on());
    EXPECT_EQ(bystander.unread() + bystander.unread(true), 0)
        << "round " << rounds << ": a write after take_back";
  }
  stop.store(true);
  flood.join();
  EXPECT_GT(reused, rounds / 2) << "the bystander rarely got the closed number: a weak test";
}

}  // namespace
}  // namespace bench

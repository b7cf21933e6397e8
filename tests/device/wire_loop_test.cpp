// The wires loop lent to a thread that waits anyway (the driver's, in the game's wait): while
// borrowed, only the borrower serves the clients, and the loop's thread takes over again once
// given back; a loop whose last client leaves meanwhile ends without waiting for the borrower.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/host/wires/wire_loop.h"

namespace {

// A client over a pipe: each byte written to the pipe is one serve that reads it, noted with
// the thread that served it.
class pipe_client : public vpc::loop_client {
 public:
  pipe_client() { EXPECT_EQ(pipe(fds_), 0); }
  ~pipe_client() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  int watch(pollfd* fds, uint64_t&) override {
    fds[0] = {fds_[0], POLLIN, 0};
    return 1;
  }
  void serve(const pollfd* fds, int count, uint64_t) override {
    if (count != 1 || !(fds[0].revents & POLLIN)) return;
    char c;
    if (read(fds_[0], &c, 1) != 1) return;
    std::lock_guard<std::mutex> lock(mutex_);
    servers_.push_back(std::this_thread::get_id());
  }
  void poke() { ASSERT_EQ(write(fds_[1], "x", 1), 1); }
  std::vector<std::thread::id> servers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return servers_;
  }
  // Waits, up to a generous bound, for n serves in all.
  bool wait_served(size_t n) {
    for (int i = 0; i < 5000; i++) {
      if (servers().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  int fds_[2];
  std::mutex mutex_;
  std::vector<std::thread::id> servers_;
};

// One borrowed round as the driver's wait makes it: the loop's descriptors after its own.
void borrowed_round(int timeout_ms) {
  std::vector<pollfd> fds = {{-1, 0, 0}};  // the borrower's own, skipped by poll
  uint64_t deadline = vpc::LOOP_NEVER;
  vpc::wires_loop::watch(fds, deadline);
  poll(fds.data(), fds.size(), timeout_ms);
  vpc::wires_loop::serve(fds);
}

TEST(wires_loop_borrowed, OnlyTheBorrowerServesUntilItGivesTheLoopBack) {
  pipe_client client;
  vpc::wires_loop::join(&client);
  client.poke();
  ASSERT_TRUE(client.wait_served(1));
  std::thread::id loop_thread = client.servers()[0];
  EXPECT_NE(loop_thread, std::this_thread::get_id());

  ASSERT_TRUE(vpc::wires_loop::borrow());
  EXPECT_FALSE(vpc::wires_loop::borrow()) << "lent twice";
  client.poke();
  // The loop's thread stands aside: the byte waits for the borrower however long it takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(client.servers().size(), 1u) << "served while lent";
  for (int i = 0; i < 100 && client.servers().size() < 2; i++) borrowed_round(50);
  ASSERT_EQ(client.servers().size(), 2u);
  EXPECT_EQ(client.servers()[1], std::this_thread::get_id());

  vpc::wires_loop::give_back();
  client.poke();
  ASSERT_TRUE(client.wait_served(3));
  EXPECT_EQ(client.servers()[2], loop_thread);
  vpc::wires_loop::leave(&client);
}

TEST(wires_loop_borrowed, LastClientLeavingWhileLentEndsTheLoop) {
  {
    pipe_client client;
    vpc::wires_loop::join(&client);
    ASSERT_TRUE(vpc::wires_loop::borrow());
    // Another thread unplugs the only wire while the loop is lent: its thread ends, and the
    // borrower's next round serves nothing that has gone.
    std::thread([&] { vpc::wires_loop::leave(&client); }).join();
    client.poke();
    borrowed_round(0);
    EXPECT_TRUE(client.servers().empty());
    vpc::wires_loop::give_back();
  }
  EXPECT_FALSE(vpc::wires_loop::borrow()) << "lent with no client";
  // The next wire plugged in gets a loop thread of its own again.
  pipe_client next;
  vpc::wires_loop::join(&next);
  next.poke();
  ASSERT_TRUE(next.wait_served(1));
  EXPECT_NE(next.servers()[0], std::this_thread::get_id());
  vpc::wires_loop::leave(&next);
}

}  // namespace

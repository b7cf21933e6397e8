// Two sides running this very handshake against each other over a slow line. The handshake
// keeps its state in file-level globals, so each side runs in a process of its own, forked
// from the test; the test is the line between them and the clock of both, and steps them in
// turn one pass at a time, so every run is exactly repeatable.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "control/connect.h"
#include "tests/common/case_names.h"
#include "tests/unit/control_fixture.h"

namespace drv {
namespace {

constexpr long TICKS_PER_SECOND = 100;  // one pass of each side per hundredth of a second

struct side_spec {
  int16_t setting;      // its PLAYER setting
  long clock_phase;     // hundredths its clock runs ahead of the test's
  bool literal;         // runs the handshake as first described (a peer of the old rules)
  uint32_t chance;      // seeds what pc_random gives it
  long pass_every = 1;  // ticks per pass: above 1, a loaded machine, packets met in batches
};

struct line_spec {
  long delay;   // ticks each way
  long jitter;  // +- ticks, drawn per packet; a packet never overtakes the one before it
  uint32_t seed;
};

struct round_result {
  int16_t result, player;
};

struct outcome {
  std::vector<round_result> rounds[2];  // per side, each handshake it left
  std::string trace;                    // every packet as it left and as it arrived, with its tick
};

// ---- The side's process ---------------------------------------------------------------------

bool read_all(int fd, void* to, size_t n) {
  auto* p = static_cast<char*>(to);
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

bool write_all(int fd, const void* from, size_t n) {
  auto* p = static_cast<const char*>(from);
  while (n > 0) {
    ssize_t put = write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= size_t(put);
  }
  return true;
}

// To the test, once a pass: kind 0 with what the pass sent, or kind 1 (it has left) with the
// result, the player and its last answer.
void report(int fd, int32_t kind, int32_t a, int32_t b, const std::vector<uint8_t>& bytes) {
  int32_t head[4] = {kind, a, b, int32_t(bytes.size())};
  if (!write_all(fd, head, sizeof head) || !write_all(fd, bytes.data(), bytes.size())) _exit(3);
}

// From the test: the clock for the next pass and what the line has brought since the last.
void take_tick(int fd, long& clock) {
  int32_t head[2];
  if (!read_all(fd, head, sizeof head)) _exit(4);
  std::vector<uint8_t> bytes(static_cast<size_t>(head[1]));
  if (!read_all(fd, bytes.data(), bytes.size())) _exit(4);
  clock = head[0];
  receive(bytes);
}

// The handshake exactly as first described, as the other player's original driver runs it:
// it reads every waiting packet, takes the other number whenever one claims its own, answers
// in the same pass, repeats once a second and leaves after its answer once it has seen a stage
// of 1 or more. It never passes a packet over and never empties its queue.
int16_t literal_connect() {
  zorlcom.player = player;
  int16_t remote = 0, local = 0, last = -1;
  for (;;) {
    while (pc_kbhit()) pc_getkey();
    while (ReadPacket()) {
      if (packetlen != 7 || std::memcmp(packet, "PLAY", 4) != 0) break;
      remote = int16_t(int8_t(packet[6]) - '0');
      local = int16_t(remote + 1);
      if (packet[4] == '0' + zorlcom.player) {
        zorlcom.player = int16_t(zorlcom.player ^ 1);
        remote = local = 0;
      }
      last = -1;
    }
    pc_time now;
    pc_gettime(&now);
    if (now.second != last) {
      last = now.second;
      char text[20];
      int n = std::snprintf(text, sizeof text, "PLAY%i_%i", int(zorlcom.player), int(local));
      WritePacket(text, int16_t(n));
    }
    if (remote >= 1) {
      while (ReadPacket()) {
      }
      return 1;
    }
  }
}

// Runs Connect `rounds` times, the line and the clock in the test's hands, and whatever came
// between two handshakes left waiting in the queue; never returns.
[[noreturn]] void run_side(const side_spec& spec, size_t rounds, int from_test, int to_test) {
  long clock = 0;
  player = spec.setting;
  fake::idle_budget = 1L << 40;
  std::mt19937 chance(spec.chance);
  fake::on_random = [&chance] { return uint16_t(chance()); };
  fake::on_gettime = [&clock](pc_time* t) {
    long c = clock % (60 * TICKS_PER_SECOND);
    *t = pc_time{12, 0, uint8_t(c / TICKS_PER_SECOND), uint8_t(c % TICKS_PER_SECOND)};
  };
  fake::idle = [&clock, from_test, to_test] {
    report(to_test, 0, 0, 0, queued(outque));
    set_queue(outque, 0, 0, 0);
    take_tick(from_test, clock);
  };
  for (size_t r = 0; r < rounds; ++r) {
    take_tick(from_test, clock);
    int16_t result = spec.literal ? literal_connect() : Connect();
    report(to_test, 1, result, zorlcom.player, queued(outque));  // with its last answer
    set_queue(outque, 0, 0, 0);
  }
  _exit(0);
}

// ---- The test's side: line and clock ----------------------------------------------------------

struct side_process {
  pid_t pid = -1;
  int to = -1, from = -1;
  std::vector<uint8_t> waiting;  // arrived since its last pass, or while it was elsewhere
  bool in_handshake = false;
  long enters_at = 0;
};

std::string packets_text(const std::vector<uint8_t>& bytes) {
  std::string s;
  for (const std::string& p : unframe(bytes)) s += " " + p;
  return s;
}

// Per round, the ticks side B presses z after side A (negative: before). Side A presses it at
// tick 0, then half a second after both have left the round before, its player having left
// the launch prompt with ESC. A side whose partner has left gets ten seconds to follow.
outcome run_pair(const side_spec (&sides)[2], const line_spec& line,
                 const std::vector<long>& leads) {
  outcome out;
  side_process proc[2];
  for (int s = 0; s < 2; ++s) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) {
      ADD_FAILURE() << "pipe";
      return out;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(down[1]);
      close(up[0]);
      for (int o = 0; o < s; ++o) close(proc[o].to), close(proc[o].from);
      run_side(sides[s], leads.size(), down[0], up[1]);
    }
    close(down[0]);
    close(up[1]);
    proc[s].pid = pid;
    proc[s].to = down[1];
    proc[s].from = up[0];
  }
  std::mt19937 rng(line.seed);
  std::uniform_int_distribution<long> jitter(-line.jitter, line.jitter);
  std::multimap<long, std::vector<uint8_t>> wire[2];  // towards side A, side B: due -> bytes
  long last_due[2] = {0, 0};
  size_t round = 0;
  auto schedule = [&](long start) {
    long lead = leads[round];
    proc[0].enters_at = start + std::max(0L, -lead);
    proc[1].enters_at = start + std::max(0L, lead);
  };
  schedule(0);
  long give_up = 120 * TICKS_PER_SECOND;
  for (long tick = 0; tick < give_up; ++tick) {
    for (int s = 0; s < 2; ++s) {
      while (!wire[s].empty() && wire[s].begin()->first <= tick) {
        const std::vector<uint8_t>& b = wire[s].begin()->second;
        proc[s].waiting.insert(proc[s].waiting.end(), b.begin(), b.end());
        out.trace += std::to_string(tick) + " " + char('A' + s) + " <-" + packets_text(b) + "\n";
        wire[s].erase(wire[s].begin());
      }
    }
    for (int s = 0; s < 2; ++s) {
      side_process& p = proc[s];
      if (!p.in_handshake) {
        if (out.rounds[s].size() > round || tick < p.enters_at) continue;
        p.in_handshake = true;
        out.trace += std::to_string(tick) + " " + char('A' + s) + " presses z\n";
      }
      if (tick % sides[s].pass_every != 0) continue;
      int32_t clock_head[2] = {int32_t(tick + sides[s].clock_phase), int32_t(p.waiting.size())};
      write_all(p.to, clock_head, sizeof clock_head);
      write_all(p.to, p.waiting.data(), p.waiting.size());
      p.waiting.clear();
      int32_t head[4] = {-1, 0, 0, 0};
      bool heard = read_all(p.from, head, sizeof head);
      std::vector<uint8_t> bytes(static_cast<size_t>(heard ? head[3] : 0));
      if (!heard || !read_all(p.from, bytes.data(), bytes.size())) {
        ADD_FAILURE() << "side " << char('A' + s) << " ended without a word";
        give_up = 0;
        break;
      }
      if (!bytes.empty()) {
        int other = 1 - s;
        long due = std::max(tick + std::max(0L, line.delay + jitter(rng)), last_due[other]);
        last_due[other] = due;
        wire[other].insert({due, bytes});
        out.trace +=
            std::to_string(tick) + " " + char('A' + s) + " ->" + packets_text(bytes) + "\n";
      }
      if (head[0] == 1) {
        p.in_handshake = false;
        out.rounds[s].push_back(round_result{int16_t(head[1]), int16_t(head[2])});
        out.trace += std::to_string(tick) + " " + char('A' + s) + " leaves as player " +
                     std::to_string(head[2]) + "\n";
        if (out.rounds[1 - s].size() <= round) give_up = tick + 10 * TICKS_PER_SECOND;
      }
    }
    if (out.rounds[0].size() > round && out.rounds[1].size() > round) {
      if (++round == leads.size()) break;
      schedule(tick + TICKS_PER_SECOND / 2);
      give_up = tick + 120 * TICKS_PER_SECOND;
    }
  }
  for (side_process& p : proc) {
    close(p.to);
    close(p.from);
    int status = 0;
    if (waitpid(p.pid, &status, WNOHANG) == 0) {
      kill(p.pid, SIGKILL);
      waitpid(p.pid, &status, 0);
    }
  }
  return out;
}

// Every round left on both sides with success and different numbers.
bool completed(const outcome& o, size_t rounds) {
  if (o.rounds[0].size() != rounds || o.rounds[1].size() != rounds) return false;
  for (size_t r = 0; r < rounds; ++r)
    if (o.rounds[0][r].result != 1 || o.rounds[1][r].result != 1 ||
        o.rounds[0][r].player == o.rounds[1][r].player)
      return false;
  return true;
}

// Runs clock phases of side B from 0 to 99 hundredths, in steps, with each seed, and gives
// the failed ones as "phase/seed", with the trace of the first. Phase 0 is two sides reading
// one clock, as two programs on one host do: their coins must differ all the same.
struct sweep_result {
  int runs = 0, finished = 0;
  std::string failed, first_trace;
};
sweep_result sweep(int16_t setting_b, const line_spec& line, const std::vector<long>& leads,
                   long phase_step, uint32_t seeds, bool literal_b = false, long pass_every_a = 1) {
  sweep_result r;
  for (long phase = 0; phase < TICKS_PER_SECOND; phase += phase_step) {
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
      side_spec sides[2] = {{0, 0, false, 2 * seed, pass_every_a},
                            {setting_b, phase, literal_b, 2 * seed + 1}};
      outcome o = run_pair(sides, line_spec{line.delay, line.jitter, line.seed + seed}, leads);
      ++r.runs;
      if (completed(o, leads.size())) {
        ++r.finished;
        continue;
      }
      // Appended piece by piece: GCC 12 at -O3 misreads " " + std::string (-Wrestrict).
      r.failed.append(" ").append(std::to_string(phase)).append("/").append(std::to_string(seed));
      if (r.first_trace.empty()) r.first_trace = o.trace;
    }
  }
  return r;
}

class ConnectPair : public ControlTest {};

// Both players press z at the same tick, on a line of 150 +- 40 ms each way, with the two
// clocks at every phase against each other (which decides when each side's seconds change
// and what its coin shows): every pair completes, on both sides, with different numbers.
TEST_F(ConnectPair, SimultaneousEntryOnASlowLineCompletes) {
  sweep_result r = sweep(0, line_spec{15, 4, 0}, {0}, 1, 3);
  std::printf("simultaneous entry, 150 +- 40 ms: %d of %d finished\n", r.finished, r.runs);
  EXPECT_EQ(r.failed, "") << "clock phase of B / seed\nthe first of them:\n" << r.first_trace;
}

// The same with side B on the original driver (the old rules), on the slow line and on a cable.
TEST_F(ConnectPair, SimultaneousEntryWithTheOldRulesCompletes) {
  for (line_spec line : {line_spec{15, 4, 0}, line_spec{0, 0, 0}}) {
    sweep_result r = sweep(0, line, {0}, 1, 3, true);
    std::printf("simultaneous entry with the old rules, %ld +- %ld0 ms: %d of %d finished\n",
                line.delay * 10, line.jitter, r.finished, r.runs);
    EXPECT_EQ(r.failed, "") << "clock phase of B / seed\nthe first of them:\n" << r.first_trace;
  }
}

// Side A on a loaded machine, a pass every few ticks, so that the other side's packets meet
// it in batches: at once on the slow line, against this handshake and the old rules. Against
// the old rules, a side that gave way and came back in one batch and then left on the other
// side's answer left it behind: that answer met our packet claiming its number next.
TEST_F(ConnectPair, SlowSideAtOnceCompletes) {
  for (bool literal : {false, true}) {
    for (long pass_every : {3, 8, 20}) {
      sweep_result r = sweep(0, line_spec{15, 4, 100}, {0, 0, 0}, 3, 4, literal, pass_every);
      std::printf("at once, side A a pass every %ld ticks, against %s: %d of %d finished\n",
                  pass_every, literal ? "the old rules" : "this handshake", r.finished, r.runs);
      EXPECT_EQ(r.failed, "") << pass_every << " ticks a pass; clock phase of B / seed\n"
                              << "the first of them:\n"
                              << r.first_trace;
    }
  }
}

struct pair_case {
  const char* name;
  line_spec line;
  int16_t setting_b;        // side A's is 0
  std::vector<long> leads;  // per round, ticks B presses z after A
  bool literal_b;           // side B runs the handshake of the old rules
};
std::ostream& operator<<(std::ostream& os, const pair_case& c) { return os << c.name; }

class ConnectPairRounds : public ConnectPair, public ::testing::WithParamInterface<pair_case> {};

// Rounds in a row, whatever the last one left in the queues, at entry offsets around the
// round trip: each completes on both sides with different numbers.
TEST_P(ConnectPairRounds, EveryRoundCompletes) {
  const pair_case& c = GetParam();
  sweep_result r = sweep(c.setting_b, c.line, c.leads, 7, 2, c.literal_b);
  std::printf("%s: %d of %d finished\n", c.name, r.finished, r.runs);
  EXPECT_EQ(r.failed, "") << "clock phase of B / seed\nthe first of them:\n" << r.first_trace;
}

const std::vector<long> kAtOnce = {0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<long> kAroundTheRoundTrip = {5, -5, 15, -15, 30, -30, 45, -45, 60, -60};

INSTANTIATE_TEST_SUITE_P(
    Connect, ConnectPairRounds,
    ::testing::Values(
        pair_case{"CableAtOnce", {0, 0, 0}, 0, kAtOnce, false},
        pair_case{"CableAroundTheRoundTrip", {1, 0, 0}, 0, {1, -1, 2, -2, 3}, false},
        pair_case{"SlowAtOnce", {15, 4, 10}, 0, kAtOnce, false},
        pair_case{"SlowAroundTheRoundTrip", {15, 4, 20}, 0, kAroundTheRoundTrip, false},
        pair_case{"SlowDifferentSettings", {15, 4, 30}, 1, kAroundTheRoundTrip, false},
        pair_case{"VerySlowAtOnce", {40, 10, 40}, 0, kAtOnce, false},
        pair_case{
            "VerySlowAroundTheRoundTrip", {40, 10, 50}, 0, {10, -10, 40, -40, 80, -80, 0}, false},
        // The other player on the original driver, which takes the other number whenever a
        // packet claims its own and never tosses a coin.
        pair_case{"OldRulesCableAtOnce", {0, 0, 60}, 0, kAtOnce, true},
        pair_case{"OldRulesSlowAroundTheRoundTrip", {15, 4, 80}, 0, kAroundTheRoundTrip, true},
        pair_case{"OldRulesSlowDifferentSettings", {15, 4, 90}, 1, kAroundTheRoundTrip, true}),
    kivo_test::by_name());

}  // namespace
}  // namespace drv

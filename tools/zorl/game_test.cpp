// The stand-in game against a fake machine: scripted deliveries from the other side, and two
// games joined in one process.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/zorl/game.h"
#include "tools/zorl/netlib.h"
#include "zorlnet/zorlcom.h"

namespace {

static_assert(offsetof(zorlcom_record, signature) == netrecord::SIGNATURE);
static_assert(offsetof(zorlcom_record, interrupt_number) == netrecord::INTERRUPT_NUMBER);
static_assert(offsetof(zorlcom_record, request) == netrecord::REQUEST);
static_assert(offsetof(zorlcom_record, get_result) == netrecord::GET_RESULT);
static_assert(offsetof(zorlcom_record, byte_count) == netrecord::BYTE_COUNT);
static_assert(offsetof(zorlcom_record, extratics) == netrecord::EXTRATICS);
static_assert(offsetof(zorlcom_record, player) == netrecord::PLAYER);
static_assert(offsetof(zorlcom_record, payload) == netrecord::PAYLOAD);
static_assert(sizeof(zorlcom_record) == netrecord::SIZE);

using packet = std::vector<uint8_t>;

// A machine with KIVO on it, reduced to the record and a handler that moves packets.
struct fake_machine {
  zorlcom_record record{};
  uint32_t attach_at = 12345;  // the only address where the record is
  std::vector<packet> sent;
  std::deque<packet> incoming;                 // what a get delivers, in order
  std::mutex* lock = nullptr;                  // shared with a partner when two games play
  std::condition_variable* arrived = nullptr;  // the partner sent: notified under lock
  // Framed bytes sent to this machine and not yet taken by its game (under lock), and the
  // most there ever were: what its KIVO's receive queue would hold.
  unsigned queued = 0, most_queued = 0;
  fake_machine* partner = nullptr;
  unsigned pause_every = 0;  // every so many gets, the game is held up for a while
  unsigned gets = 0;
  uint32_t clock = 0;
  // A machine that lets the game sleep as long as it may: each idle moves the clock straight
  // to the due time. Otherwise an idle is 10 ms, whatever the game's deadlines.
  bool sleeps_until_due = false;
  struct idle_call {
    uint32_t at, due;
    bool moved;
  };
  std::vector<idle_call> idles;
  std::string printed;
  int interrupts = 0;
  uint8_t last_vector = 0;

  fake_machine() {
    record.signature = 0x12345678;
    record.interrupt_number = 0x61;
    record.extratics = 1;
  }

  game_io io() {
    return {
        this,
        [](void* c, const char* t) { static_cast<fake_machine*>(c)->printed += t; },
        [](void* c, uint32_t linear) { return linear == static_cast<fake_machine*>(c)->attach_at; },
        [](void* c, unsigned off, void* to, unsigned n) {
          ASSERT_LE(off + n, sizeof(zorlcom_record));
          std::memcpy(to, reinterpret_cast<uint8_t*>(&static_cast<fake_machine*>(c)->record) + off,
                      n);
        },
        [](void* c, unsigned off, const void* from, unsigned n) {
          ASSERT_LE(off + n, sizeof(zorlcom_record));
          std::memcpy(reinterpret_cast<uint8_t*>(&static_cast<fake_machine*>(c)->record) + off,
                      from, n);
        },
        [](void* c, uint8_t n) { static_cast<fake_machine*>(c)->interrupt(n); },
        [](void* c) { return ++static_cast<fake_machine*>(c)->clock; },
        [](void* c, uint32_t due, bool moved) {
          auto* m = static_cast<fake_machine*>(c);
          m->idles.push_back({m->clock, due, moved});
          if (m->sleeps_until_due) {
            if (static_cast<int32_t>(due - m->clock) > 0) m->clock = due;
            return;
          }
          m->clock += 10;
          // With a partner, wait (a little real time at most) for it to send: a thread
          // that only yielded could run its fake clock past the idle time in
          // milliseconds while the partner's thread was not scheduled at all.
          if (m->lock) {
            std::unique_lock<std::mutex> guard(*m->lock);
            if (m->incoming.empty()) m->arrived->wait_for(guard, std::chrono::milliseconds(1));
          }
        }};
  }

  void interrupt(uint8_t n) {
    ++interrupts;
    last_vector = n;
    if (record.request == 2 && pause_every != 0 && ++gets % pause_every == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::unique_lock<std::mutex> guard;
    if (lock) guard = std::unique_lock<std::mutex>(*lock);
    if (record.request == 1) {
      ASSERT_GE(record.byte_count, 0);
      ASSERT_LE(record.byte_count, 512);
      packet p(record.payload, record.payload + record.byte_count);
      sent.push_back(p);
      if (partner) {
        partner->incoming.push_back(p);
        partner->queued += game_framed_length(p.data(), static_cast<unsigned>(p.size()));
        if (partner->queued > partner->most_queued) partner->most_queued = partner->queued;
      }
      if (arrived) arrived->notify_all();
    } else if (record.request == 2) {
      if (incoming.empty()) {
        record.get_result = -1;
      } else {
        packet p = incoming.front();
        incoming.pop_front();
        queued -= game_framed_length(p.data(), static_cast<unsigned>(p.size()));
        record.get_result = 1;
        record.byte_count = static_cast<int16_t>(p.size());
        std::memcpy(record.payload, p.data(), p.size());
      }
    }
  }
};

std::vector<char*> make_args(std::vector<std::string>& words) {
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  return args;
}

packet packet_of(const game_options& o, int sender, uint32_t seq) {
  uint8_t buf[512];
  unsigned n = game_make_packet(o, sender, seq, buf);
  return packet(buf, buf + n);
}

int run(fake_machine& m, std::vector<std::string> words, game_summary& s) {
  words.insert(words.begin(), "./zorl");
  auto args = make_args(words);
  game_io io = m.io();
  return game_main(io, static_cast<int>(args.size()) - 1, args.data(), &s);
}

const std::vector<std::string> few = {"-devparm", "count=20", "size=0-40", "seed=9",
                                      "idle=1",   "-net",     "12345"};

game_options few_options() {
  game_options o;
  o.count = 20;
  o.min_size = 0;
  o.max_size = 40;
  o.seed = 9;
  return o;
}

TEST(StandInGame, CleanExchangeWithTheHandshakeLeftover) {
  fake_machine m;
  m.record.player = 1;
  game_options o = few_options();
  m.incoming.push_back(packet{'P', 'L', 'A', 'Y', '0', '_', '2'});
  for (uint32_t i = 0; i < o.count; ++i) m.incoming.push_back(packet_of(o, 0, i));
  game_summary s;
  EXPECT_EQ(run(m, few, s), 0) << m.printed;
  EXPECT_EQ(s.sent, 20u);
  EXPECT_EQ(s.received, 20u);
  EXPECT_EQ(s.lost, 0u);
  EXPECT_EQ(s.corrupted, 0u);
  EXPECT_EQ(s.foreign, 1u);
  EXPECT_EQ(s.out_of_order, 0u);
  EXPECT_FALSE(s.timed_out);
  // One sync says the game runs; the peer's first packet ends the syncing.
  ASSERT_EQ(m.sent.size(), 21u);
  EXPECT_EQ(m.sent[0], (packet{'S', 1}));
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(m.sent[i + 1], packet_of(o, 1, i)) << i;
  EXPECT_EQ(m.last_vector, 0x61);
  EXPECT_NE(m.printed.find("zorl:   arg 2 = count=20\n"), std::string::npos) << m.printed;
  EXPECT_NE(m.printed.find("zorl: player 1, interrupt 0x61, record at 12345\n"), std::string::npos);
  EXPECT_NE(m.printed.find("zorl: packets sent 20, received 20 of 20, lost 0, corrupted 0\n"
                           "zorl: out of order 0, duplicates 0, not from the other game 1\n"),
            std::string::npos)
      << m.printed;
  EXPECT_NE(m.printed.find("zorl: result: ok\n"), std::string::npos);
  EXPECT_EQ(m.printed.find("to try"), std::string::npos);
  // Its own line, after KIVO's launch prompt.
  EXPECT_EQ(m.printed.rfind("\nzorl: stand-in game, 7 arguments\n", 0), 0u) << m.printed;
}

TEST(StandInGame, SilenceFromARunningGameEndsItWithinTheIdleTime) {
  fake_machine m;
  game_options o = few_options();
  for (uint32_t i = 0; i < 4; ++i) m.incoming.push_back(packet_of(o, 1, i));
  std::vector<std::string> words = few;
  words.erase(words.begin() + 4);  // the default idle time
  game_summary s;
  EXPECT_EQ(run(m, words, s), 1);
  EXPECT_TRUE(s.timed_out);
  EXPECT_LT(m.clock, 6000u + 1000u) << "waited " << m.clock << " ms";
  EXPECT_NE(m.printed.find("zorl: nothing arrived for 5 s: the other side has gone\n"),
            std::string::npos)
      << m.printed;
  EXPECT_NE(m.printed.find("zorl: to try: a lower BAUD in MODEM.CFG, if the other side ran"),
            std::string::npos);
}

TEST(StandInGame, CountsLossCorruptionOrderAndDuplicates) {
  fake_machine m;
  game_options o = few_options();
  for (uint32_t i = 0; i < o.count; ++i) {
    if (i == 3) continue;  // lost
    packet p = packet_of(o, 1, i);
    if (i == 5) p[GAME_HEADER - 1] ^= 0x01;  // checksum hit
    if (i == 6 && p.size() > GAME_HEADER) p.back() ^= 0x80;
    m.incoming.push_back(p);
    if (i == 8) m.incoming.push_back(p);  // duplicate
  }
  std::swap(m.incoming[10], m.incoming[11]);  // 11 comes before 10
  m.incoming.push_back(packet{'j', 'u', 'n', 'k'});
  game_summary s;
  EXPECT_EQ(run(m, few, s), 1) << m.printed;
  EXPECT_TRUE(s.timed_out);  // the lost and broken ones never come
  EXPECT_EQ(s.lost, 3u);     // 3 missing, 5 and 6 broken
  EXPECT_EQ(s.received, 17u);
  EXPECT_EQ(s.corrupted, 3u);
  EXPECT_EQ(s.duplicates, 1u);
  EXPECT_EQ(s.out_of_order, 1u);
  EXPECT_EQ(s.foreign, 0u);
  EXPECT_NE(m.printed.find("zorl: result: FAILED\n"), std::string::npos);
}

TEST(StandInGame, SendsNoGamePacketBeforeTheOtherGameIsHeardFrom) {
  fake_machine m;  // nothing ever arrives: the other side is still in its handshake
  game_summary s;
  std::vector<std::string> words = few;
  words.push_back("wait=2");
  EXPECT_EQ(run(m, words, s), 1);
  EXPECT_TRUE(s.timed_out);
  EXPECT_FALSE(s.peer_started);
  EXPECT_EQ(s.sent, 0u);
  // The other player may take a while at the launch prompt: the wait, not the idle time.
  EXPECT_GE(m.clock, 2000u);
  ASSERT_FALSE(m.sent.empty());
  for (const packet& p : m.sent) EXPECT_EQ(p, (packet{'S', 0}));
  EXPECT_NE(m.printed.find("zorl: the other side's game did not start within 2 s\n"),
            std::string::npos)
      << m.printed;
  EXPECT_NE(m.printed.find("zorl: to try: start the game (Z) on both sides"), std::string::npos);
}

TEST(StandInGame, EveryReportLineFitsEightyColumns) {
  fake_machine m;  // the widest figures: the most packets, all of them gone wrong
  game_options o;
  o.count = GAME_MAX_COUNT;
  o.min_size = 0;
  o.max_size = GAME_MAX_DATA;
  game_summary s;
  s.sent = s.lost = s.corrupted = s.out_of_order = s.duplicates = GAME_MAX_COUNT;
  s.received = GAME_MAX_COUNT;
  s.foreign = 4294967295u;
  s.elapsed_ms = 4294967295u;
  s.bytes = 4294967295u;
  s.peer_started = s.timed_out = true;
  game_report(m.io(), o, s);
  std::vector<std::string> words = {
      "-devparm", std::string(200, 'x'), "count=10000", "size=0-504", "-net", "12345"};
  run(m, words, s);
  size_t start = 0;
  for (size_t end; (end = m.printed.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LT(end - start, 80u) << m.printed.substr(start, end - start);
}

TEST(StandInGame, LineTestSendsEverySizeAndEveryByteValue) {
  std::vector<std::string> words = {"./zorl", "linetest", "-net", "1"};
  auto args = make_args(words);
  game_options o;
  const char* message = nullptr;
  ASSERT_TRUE(game_parse_options(4, args.data(), o, message));
  EXPECT_EQ(o.count, 1010u);
  bool size_seen[GAME_MAX_DATA + 1] = {};
  bool value_seen[256] = {};
  for (uint32_t seq = 0; seq < o.count; ++seq) {
    packet p = packet_of(o, 0, seq);
    size_seen[p.size() - GAME_HEADER] = true;
    for (size_t i = GAME_HEADER; i < p.size(); ++i) value_seen[p[i]] = true;
    EXPECT_EQ(game_check_packet(o, 0, p.data(), static_cast<unsigned>(p.size())).kind,
              packet_kind::game);
  }
  for (bool seen : size_seen) EXPECT_TRUE(seen);
  for (bool seen : value_seen) EXPECT_TRUE(seen);
  words = {"./zorl", "count=7", "linetest", "-net", "1"};
  args = make_args(words);
  ASSERT_TRUE(game_parse_options(5, args.data(), o, message));
  EXPECT_EQ(o.count, 7u);
}

// Between its first lines and its result a line test shows one row, rewritten in place: each
// state shorter than 80 columns, the figures never going back, the last one the whole test.
TEST(StandInGame, LineTestShowsItGoingOnOneRow) {
  fake_machine m;
  m.record.player = 0;
  std::vector<std::string> words = {"linetest", "idle=60", "-net", "12345"};
  std::vector<std::string> parse = words;
  parse.insert(parse.begin(), "./zorl");
  auto args = make_args(parse);
  game_options o;
  const char* message = nullptr;
  ASSERT_TRUE(game_parse_options(static_cast<int>(args.size()) - 1, args.data(), o, message));
  for (uint32_t i = 0; i < o.count; ++i) m.incoming.push_back(packet_of(o, 1, i));
  game_summary s;
  ASSERT_EQ(run(m, words, s), 0) << m.printed;
  const std::string first = "zorl: line test: every size in turn, every byte value, both ways\n";
  size_t from = m.printed.find(first), to = m.printed.find("zorl: packets sent");
  ASSERT_NE(from, std::string::npos) << m.printed;
  ASSERT_NE(to, std::string::npos) << m.printed;
  std::string row = m.printed.substr(from + first.size(), to - from - first.size());
  ASSERT_FALSE(row.empty());
  EXPECT_EQ(row.find('\n'), row.size() - 1) << "one row, ended once: " << row;
  row.pop_back();
  std::vector<std::string> states;
  for (size_t at = 0; (at = row.find('\r', at)) != std::string::npos; ++at) {
    size_t end = row.find('\r', at + 1);
    states.push_back(row.substr(at + 1, end == std::string::npos ? end : end - at - 1));
  }
  ASSERT_GE(states.size(), 3u) << row;  // the start, at least one second, the end
  EXPECT_EQ(row[0], '\r');
  unsigned last_sent = 0, last_received = 0, last_seconds = 0;
  for (const std::string& state : states) {
    EXPECT_LT(state.size(), 80u) << state;
    unsigned sent = 0, of = 0, received = 0, seconds = 0;
    ASSERT_EQ(std::sscanf(state.c_str(), "zorl: line test: sent %u of %u, received %u, %u s", &sent,
                          &of, &received, &seconds),
              4)
        << state;
    EXPECT_EQ(of, 1010u);
    EXPECT_GE(sent, last_sent);
    EXPECT_GE(received, last_received);
    EXPECT_GE(seconds, last_seconds);
    last_sent = sent, last_received = received, last_seconds = seconds;
  }
  EXPECT_EQ(states.front(), "zorl: line test: sent 0 of 1010, received 0, 0 s");
  EXPECT_EQ(states.back().rfind("zorl: line test: sent 1010 of 1010, received 1010, ", 0), 0u)
      << states.back();
  EXPECT_EQ(last_seconds, s.elapsed_ms / 1000);
}

TEST(StandInGame, NeverRunsMoreThanTheWindowAhead) {
  fake_machine m;  // the other game runs but sends nothing after its sync
  m.incoming.push_back(packet{'S', 1});
  game_summary s;
  std::vector<std::string> words = few;
  words.push_back("window=3");
  EXPECT_EQ(run(m, words, s), 1);
  EXPECT_TRUE(s.timed_out);
  EXPECT_EQ(s.sent, 3u);
  EXPECT_EQ(s.lost, 20u);
}

// The machine may sleep until the due time the game gives it, so that time must be the
// game's next deadline: a sync missed or a time-out noticed late if it lies beyond, a machine
// woken for nothing if it lies short of it.
TEST(StandInGame, SleepsExactlyUntilItsNextDeadline) {
  struct sleep_case {
    const char* what;
    std::vector<packet> incoming;
    std::string extra_word;
    bool started;
    uint32_t ends_from, ends_by;  // the clock when the game gave up
    size_t least_syncs;
    bool first_moved;  // the first idle follows the sync and the window's packets
    bool later_moved;  // the idles after it: looks soon again until the other game is heard
  };
  const sleep_case cases[] = {
      // A sync every 100 ms (the fake clock also gains a millisecond at each reading, so each
      // interval comes out a little longer), then the wait's end just past 2000.
      {"the other game never starts", {}, "wait=2", false, 2001, 2010, 20, true, true},
      // It starts, takes the window's three packets and goes silent: the idle time (1 s).
      {"the other game goes silent",
       {packet{'S', 1}},
       "window=3",
       true,
       1001,
       1010,
       1,
       true,
       false},
  };
  for (const sleep_case& c : cases) {
    fake_machine m;
    m.sleeps_until_due = true;
    m.incoming.assign(c.incoming.begin(), c.incoming.end());
    std::vector<std::string> words = few;
    words.push_back(c.extra_word);
    game_summary s;
    EXPECT_EQ(run(m, words, s), 1) << c.what;
    EXPECT_TRUE(s.timed_out) << c.what;
    EXPECT_EQ(s.peer_started, c.started) << c.what;
    EXPECT_GE(m.clock, c.ends_from) << c.what;
    EXPECT_LE(m.clock, c.ends_by) << c.what;
    size_t syncs = 0;
    for (const packet& p : m.sent) syncs += p == packet{'S', 0};
    EXPECT_GE(syncs, c.least_syncs) << c.what;
    // Each sleep ended at a deadline that needed the game: one per sync, one for the end.
    EXPECT_LE(m.idles.size(), syncs + 1) << c.what;
    ASSERT_FALSE(m.idles.empty()) << c.what;
    EXPECT_EQ(m.idles.front().moved, c.first_moved) << c.what;
    for (size_t i = 1; i < m.idles.size(); ++i)
      EXPECT_EQ(m.idles[i].moved, c.later_moved) << c.what << " " << i;
    for (const auto& call : m.idles) {
      EXPECT_GT(static_cast<int32_t>(call.due - call.at), 0) << c.what;
      if (!c.started) {
        EXPECT_LE(call.due - call.at, SYNC_INTERVAL_MS) << c.what;
      }
    }
  }
}

TEST(StandInGame, OwnNumberComingBackIsForeign) {
  fake_machine m;
  game_options o = few_options();
  m.incoming.push_back(packet_of(o, 0, 0));  // we are player 0 too
  for (uint32_t i = 0; i < o.count; ++i) m.incoming.push_back(packet_of(o, 1, i));
  game_summary s;
  EXPECT_EQ(run(m, few, s), 0);
  EXPECT_EQ(s.foreign, 1u);
}

// Two games playing each other, each on its fake machine in a thread of its own.
struct game_pair {
  std::mutex lock;
  std::condition_variable arrived;
  fake_machine a, b;
  game_summary sa, sb;
  int ra = -1, rb = -1;  // what each game returned
  game_pair() {
    a.record.player = 0;
    b.record.player = 1;
    a.lock = b.lock = &lock;
    a.arrived = b.arrived = &arrived;
    a.partner = &b;
    b.partner = &a;
  }
  void play(std::vector<std::string> words) {
    std::thread ta([&] { ra = run(a, words, sa); });
    std::thread tb([&] { rb = run(b, words, sb); });
    ta.join();
    tb.join();
  }
};

TEST(StandInGame, TwoGamesPlayEachOther) {
  game_pair g;
  // The fake clocks run on every poll, and one thread may poll for long while the other waits
  // to be scheduled: an idle time far beyond a real one.
  g.play({"-devparm", "count=300", "size=0-504", "seed=4", "idle=600", "-net", "12345"});
  EXPECT_EQ(g.ra, 0) << g.a.printed;
  EXPECT_EQ(g.rb, 0) << g.b.printed;
  EXPECT_EQ(g.sa.received, 300u);
  EXPECT_EQ(g.sb.received, 300u);
  EXPECT_EQ(g.sa.sent, 300u);
}

// Each game runs up to a window ahead of what it has heard, and the other may be a window
// behind in reading: up to twice the window of one side's packets can wait in the other's
// receive queue, more than KIVO's 2048 bytes for the largest packets. Whatever the pauses of
// either game, the framed bytes waiting for one stay within what its queue holds.
TEST(StandInGame, NeverLeavesMoreUnreadThanTheReceiveQueueHolds) {
  struct unread_case {
    const char* what;
    std::vector<std::string> words;
  };
  const unread_case cases[] = {
      {"a line test", {"linetest"}},
      {"the largest packets", {"count=400", "size=504", "seed=5"}},
      {"packets dense in escapes", {"count=200", "size=400-504", "data=escapes", "seed=6"}},
      {"a wide window of small packets", {"count=600", "size=100-200", "window=12", "seed=7"}},
  };
  for (const unread_case& c : cases) {
    SCOPED_TRACE(c.what);
    game_pair g;
    g.a.pause_every = 7;  // held up now and then, as a game on a busy machine is
    g.b.pause_every = 11;
    std::vector<std::string> words = {"-devparm", "idle=600"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    words.insert(words.end(), {"-net", "12345"});
    g.play(words);
    EXPECT_EQ(g.ra, 0) << g.a.printed;
    EXPECT_EQ(g.rb, 0) << g.b.printed;
    EXPECT_LE(g.a.most_queued, GAME_UNREAD_LIMIT);
    EXPECT_LE(g.b.most_queued, GAME_UNREAD_LIMIT);
  }
}

// The bytes KIVO frames a packet into: its own 0x70s doubled, and the terminator.
TEST(StandInGame, CountsFramedBytesAsKivoFramesThem) {
  const packet none = {1, 2, 3}, some = {0x70, 0, 0x70, 0x70}, empty = {};
  EXPECT_EQ(game_framed_length(none.data(), 3), 5u);
  EXPECT_EQ(game_framed_length(some.data(), 4), 9u);
  EXPECT_EQ(game_framed_length(empty.data(), 0), 2u);
}

TEST(StandInGame, RefusesToRunWithoutItsRecord) {
  struct open_case {
    std::vector<std::string> words;
    const char* message;
    void (*setup)(fake_machine&);
  };
  const open_case cases[] = {
      {{"-devparm", "x"}, "no -net address", [](fake_machine&) {}},
      {{"-net"}, "no -net address", [](fake_machine&) {}},
      {{"-net", "12a"}, "not a decimal number", [](fake_machine&) {}},
      {{"-net", "99999999999"}, "not a decimal number", [](fake_machine&) {}},
      {{"-net", "777"}, "cannot be reached", [](fake_machine&) {}},
      {{"-net", "12345"},
       "bad signature",
       [](fake_machine& m) { m.record.signature = 0x12345679; }},
      {{"-net", "12345"}, "neither 0 nor 1", [](fake_machine& m) { m.record.player = 2; }},
      {{"count=10001", "-net", "12345"}, "bad option: count=", [](fake_machine&) {}},
      {{"size=9-3", "-net", "12345"}, "bad option: size=", [](fake_machine&) {}},
      {{"size=505", "-net", "12345"}, "bad option: size=", [](fake_machine&) {}},
      {{"window=0", "-net", "12345"}, "bad option: window=", [](fake_machine&) {}},
      {{"unread=0", "-net", "12345"}, "bad option: unread=", [](fake_machine&) {}},
      {{"idle=x", "-net", "12345"}, "bad option: idle=", [](fake_machine&) {}},
  };
  for (const open_case& c : cases) {
    fake_machine m;
    c.setup(m);
    game_summary s;
    EXPECT_EQ(run(m, c.words, s), 2) << c.message;
    EXPECT_NE(m.printed.find(c.message), std::string::npos) << m.printed;
    EXPECT_EQ(m.interrupts, 0);
  }
}

TEST(StandInGame, OptionsParsed) {
  std::vector<std::string> words = {"./zorl",   "-devparm", "count=7", "size=12", "seed=4000000000",
                                    "window=5", "idle=9",   "-x",      "-net",    "1"};
  auto args = make_args(words);
  game_options o;
  const char* message = nullptr;
  ASSERT_TRUE(game_parse_options(static_cast<int>(words.size()), args.data(), o, message));
  EXPECT_EQ(o.count, 7u);
  EXPECT_EQ(o.min_size, 12u);
  EXPECT_EQ(o.max_size, 12u);
  EXPECT_EQ(o.seed, 4000000000u);
  EXPECT_EQ(game_window(o), 5u);
  EXPECT_EQ(o.idle_seconds, 9u);
  game_options d;
  EXPECT_EQ(d.count, 200u);
  EXPECT_EQ(d.min_size, 1u);
  EXPECT_EQ(d.max_size, 64u);
  d.max_size = 504;
  EXPECT_EQ(game_window(d), 2u);  // big packets: two on their way keep the line busy
  d.data = game_data::escapes;
  EXPECT_EQ(game_window(d), 1u);  // twice as long on the wire: one ahead
  // A window wider than the other side's receive queue holds is narrowed, or both games would
  // wait for each other; unread= lifts the limit for a run that means to overflow it.
  game_options wide;
  wide.max_size = 504;
  wide.window = 64;
  EXPECT_EQ(game_window(wide), 2u);
  std::vector<std::string> flood = {"./zorl", "size=504", "window=64", "unread=1000000"};
  auto flood_args = make_args(flood);
  ASSERT_TRUE(game_parse_options(static_cast<int>(flood.size()), flood_args.data(), o, message));
  EXPECT_EQ(o.unread, 1000000u);
  EXPECT_EQ(game_window(o), 64u);
}

// data=escapes makes every data byte the framing's escape byte, data=mixed about a third of
// them, so the line's worst case can be played; the packets still check themselves.
TEST(StandInGame, DataKindsShapeTheBytes) {
  struct data_case {
    const char* word;
    unsigned min_escapes_percent, max_escapes_percent;
  };
  const data_case cases[] = {
      {"data=random", 0, 3}, {"data=escapes", 100, 100}, {"data=mixed", 28, 40}};
  for (const data_case& c : cases) {
    std::vector<std::string> words = {"./zorl", "size=504", "count=20", c.word};
    auto args = make_args(words);
    game_options o;
    const char* message = nullptr;
    ASSERT_TRUE(game_parse_options(static_cast<int>(words.size()), args.data(), o, message))
        << c.word;
    unsigned escapes = 0, total = 0;
    for (uint32_t seq = 0; seq < o.count; ++seq) {
      packet p = packet_of(o, 0, seq);
      for (size_t i = GAME_HEADER; i < p.size(); ++i) escapes += p[i] == 0x70;
      total += static_cast<unsigned>(p.size() - GAME_HEADER);
      EXPECT_EQ(game_check_packet(o, 0, p.data(), static_cast<unsigned>(p.size())).kind,
                packet_kind::game);
      packet q = p;
      q[GAME_HEADER + 100] = 0x71;  // one escape byte gone: caught
      if (p[GAME_HEADER + 100] == 0x70) {
        EXPECT_NE(game_check_packet(o, 0, q.data(), static_cast<unsigned>(q.size())).kind,
                  packet_kind::game);
      }
    }
    EXPECT_GE(escapes * 100, c.min_escapes_percent * total) << c.word;
    EXPECT_LE(escapes * 100, c.max_escapes_percent * total) << c.word;
  }
  for (const char* bad : {"data=", "data=escape", "data=mixedx", "data=RANDOM"}) {
    std::vector<std::string> words = {"./zorl", bad};
    auto args = make_args(words);
    game_options o;
    const char* message = nullptr;
    EXPECT_FALSE(game_parse_options(2, args.data(), o, message)) << bad;
    EXPECT_STREQ(message, "data= takes random, escapes or mixed");
  }
}

TEST(StandInGame, PacketsCheckThemselves) {
  game_options o = few_options();
  for (uint32_t seq = 0; seq < o.count; ++seq) {
    packet p = packet_of(o, 1, seq);
    ASSERT_GE(p.size(), GAME_HEADER);
    ASSERT_LE(p.size(), GAME_HEADER + 40);
    auto ok = game_check_packet(o, 1, p.data(), static_cast<unsigned>(p.size()));
    EXPECT_EQ(ok.kind, packet_kind::game);
    EXPECT_EQ(ok.seq, seq);
    // Every single-bit change anywhere is caught.
    for (size_t byte = 0; byte < p.size(); ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        packet q = p;
        q[byte] = static_cast<uint8_t>(q[byte] ^ (1 << bit));
        auto c = game_check_packet(o, 1, q.data(), static_cast<unsigned>(q.size()));
        EXPECT_NE(c.kind, packet_kind::game) << seq << " " << byte << " " << bit;
      }
    }
    // Cut short or run long.
    EXPECT_EQ(game_check_packet(o, 1, p.data(), static_cast<unsigned>(p.size() - 1)).kind,
              packet_kind::corrupted);
    p.push_back(0);
    EXPECT_EQ(game_check_packet(o, 1, p.data(), static_cast<unsigned>(p.size())).kind,
              packet_kind::corrupted);
  }
  const uint8_t play[] = {'P', 'L', 'A', 'Y', '1', '_', '3'};
  EXPECT_EQ(game_check_packet(o, 0, play, 7).kind, packet_kind::foreign);
  const uint8_t play8[] = {'P', 'L', 'A', 'Y', '1', '_', '1', '0'};
  EXPECT_EQ(game_check_packet(o, 0, play8, 8).kind, packet_kind::corrupted);
}

TEST(NetLibrary, SendAndGetThroughTheRecord) {
  fake_machine m;
  game_io io = m.io();
  net_session s;
  std::vector<std::string> words = {"./g", "-net", "12345"};
  auto args = make_args(words);
  ASSERT_EQ(net_open(s, io, 3, args.data()), net_open_result::ok);
  uint8_t big[513] = {};
  EXPECT_FALSE(net_send(s, big, 513));
  EXPECT_TRUE(m.sent.empty());
  EXPECT_TRUE(net_send(s, big, 512));
  EXPECT_TRUE(net_send(s, big, 0));
  ASSERT_EQ(m.sent.size(), 2u);
  EXPECT_EQ(m.sent[0].size(), 512u);
  EXPECT_EQ(m.sent[1].size(), 0u);

  uint8_t buf[4] = {9, 9, 9, 9};
  EXPECT_EQ(net_get(s, buf, sizeof buf), -1);
  m.incoming.push_back(packet{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(net_get(s, buf, 3), 6);  // the length, but only what fits
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[2], 3);
  EXPECT_EQ(buf[3], 9);
}

}  // namespace

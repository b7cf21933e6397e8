// The PLAY handshake: who is player 0, who is player 1, and ESC at any time.
#include <deque>
#include <map>
#include <string>

#include "control/connect.h"
#include "tests/common/case_names.h"
#include "tests/unit/control_fixture.h"

namespace drv {
namespace {

class ConnectTest : public ControlTest {
 protected:
  // The other side's packets, each put in the line once this side has sent the given number
  // of packets.
  std::multimap<size_t, std::string> replies;
  size_t delivered_after = 0;  // replies for sends up to here are out
  bool esc_when_done = false;  // ESC once every reply is out and read
  void SetUp() override {
    ControlTest::SetUp();
    replies.clear();
    delivered_after = 0;
    esc_when_done = false;
    fake::idle = [this] {
      size_t n = unframe(queued(outque)).size();
      for (; delivered_after <= n; ++delivered_after) {
        auto range = replies.equal_range(delivered_after);
        for (auto it = range.first; it != range.second; ++it) receive(framed(it->second));
      }
      if (esc_when_done && inque.count.load() == 0 && fake::keys_left() == 0 &&
          (replies.empty() || delivered_after > replies.rbegin()->first)) {
        esc_when_done = false;
        fake::push_keys("\x1b");
      }
    };
  }
  std::vector<std::string> packets_sent() const { return unframe(queued(outque)); }
};

TEST_F(ConnectTest, LaterSideFindsTheSameNumberAndGivesWay) {
  // Side B of the example: three PLAY0_0 already wait when it enters.
  for (int i = 0; i < 3; ++i) receive(framed("PLAY0_0"));
  replies.insert({1, "PLAY0_2"});
  EXPECT_EQ(Connect(), 1);
  EXPECT_EQ(zorlcom.player, 1);
  EXPECT_EQ(player, 0) << "the setting is never changed";
  // Stage 2 says the other side has had our answer and left: a PLAY1_3 would only wait in its
  // queue for its next handshake.
  EXPECT_EQ(packets_sent(), (std::vector<std::string>{"PLAY1_1"}));
  EXPECT_EQ(fake::console,
            "Attempting to connect across serial link, press escape to abort.\n"
            "read: 'PLAY0_0'\nread: 'PLAY0_0'\nread: 'PLAY0_0'\nwrote: 'PLAY1_1'\n"
            "read: 'PLAY0_2'\n");
}

TEST_F(ConnectTest, EarlierSideKeepsItsNumber) {
  // Side A of the example.
  replies.insert({1, "PLAY1_1"});
  EXPECT_EQ(Connect(), 1);
  EXPECT_EQ(zorlcom.player, 0);
  EXPECT_EQ(packets_sent(), (std::vector<std::string>{"PLAY0_0", "PLAY0_2"}));
}

TEST_F(ConnectTest, DifferentSettingsNeverFlip) {
  player = 1;
  replies.insert({0, "PLAY0_0"});
  replies.insert({1, "PLAY0_2"});
  EXPECT_EQ(Connect(), 1);
  EXPECT_EQ(zorlcom.player, 1);
  EXPECT_EQ(packets_sent(), (std::vector<std::string>{"PLAY1_1"}));
}

TEST_F(ConnectTest, SendsOncePerSecondUntilEsc) {
  int calls = 0;
  fake::on_gettime = [&calls](pc_time* t) { *t = pc_time{12, 0, uint8_t((calls++ / 50) % 60), 0}; };
  fake::idle = [this] {
    if (packets_sent().size() == 3 && fake::keys_left() == 0) {
      receive(bytes_of({'P', 'L'}));  // half a packet, still in the queue at the ESC
      fake::push_keys("\x1b");
    }
  };
  zorlcom.player = 1;
  EXPECT_EQ(Connect(), 0);
  EXPECT_EQ(packets_sent(), (std::vector<std::string>{"PLAY0_0", "PLAY0_0", "PLAY0_0"}));
  EXPECT_EQ(inque.count.load(), 0) << "ESC empties the receive queue";
  EXPECT_EQ(zorlcom.player, 0);
  const std::string tail = "\n\nNetwork game synchronization aborted.\n";
  EXPECT_EQ(fake::console.substr(fake::console.size() - tail.size()), tail);
}

// Ten seconds of sending with no packet back: one line says where this side listens and what
// to check. Bytes that make no packet (another BAUD) are no answer; a packet of any kind is.
struct quiet_case {
  const char* name;
  std::vector<uint8_t> arriving;  // put in the line after our second packet
  bool hint;
};

class QuietLine : public ConnectTest, public ::testing::WithParamInterface<quiet_case> {};

TEST_P(QuietLine, SaysOnceWhereItListens) {
  const quiet_case& c = GetParam();
  uart = int16_t(0xd050);  // a PCI card's port: above 0x7fff
  int calls = 0;
  fake::on_gettime = [&calls](pc_time* t) { *t = pc_time{12, 0, uint8_t((calls++ / 50) % 60), 0}; };
  bool sent_arriving = false;
  fake::idle = [&, this] {
    size_t n = packets_sent().size();
    if (n == 2 && !sent_arriving) {
      sent_arriving = true;
      if (!c.arriving.empty()) receive(c.arriving);
    }
    if (n == 14 && fake::keys_left() == 0) fake::push_keys("\x1b");
  };
  EXPECT_EQ(Connect(), 0);
  const std::string hint =
      "Nothing heard at 0xd050: check COM=, PORT=, the cable, the other side's BAUD.\n";
  size_t at = fake::console.find(hint);
  if (!c.hint) {
    EXPECT_EQ(at, std::string::npos) << fake::console;
    return;
  }
  ASSERT_NE(at, std::string::npos) << fake::console;
  EXPECT_EQ(fake::console.find(hint, at + 1), std::string::npos) << "said once";
  std::string before = fake::console.substr(0, at);
  size_t wrote = 0;
  for (size_t i = before.find("wrote: "); i != std::string::npos; i = before.find("wrote: ", i + 1))
    ++wrote;
  EXPECT_EQ(wrote, 10u) << "after ten seconds of sending:\n" << fake::console;
  EXPECT_LE(hint.size(), 80u);
}

INSTANTIATE_TEST_SUITE_P(
    Connect, QuietLine,
    ::testing::Values(quiet_case{"NothingAtAll", {}, true},
                      quiet_case{"BytesOfAnotherSpeed", {0x80, 0xf8, 0x06, 0x1e, 0xe0}, true},
                      quiet_case{"ALeftoverPacket", framed("PLAY1_9"), false}),
    kivo_test::by_name());

TEST_F(ConnectTest, EscBeforeAnythingReturnsAtOnce) {
  fake::push_keys("\x1b");
  receive(framed("PLAY1_1"));
  EXPECT_EQ(Connect(), 0);
  EXPECT_EQ(fake::console,
            "Attempting to connect across serial link, press escape to abort.\n"
            "\n\nNetwork game synchronization aborted.\n");
  EXPECT_TRUE(packets_sent().empty());
  EXPECT_EQ(inque.count.load(), 0);
}

TEST_F(ConnectTest, OtherKeysAreSwallowed) {
  fake::push_keys("zq\r");
  replies.insert({1, "PLAY1_1"});
  EXPECT_EQ(Connect(), 1);
  EXPECT_EQ(fake::keys_left(), 0u);
}

TEST_F(ConnectTest, WrongLengthStopsThisRoundOnly) {
  receive(framed("PLAY1_10"));
  receive(framed("PLAY1_1"));
  EXPECT_EQ(Connect(), 1);
  EXPECT_EQ(fake::console,
            "Attempting to connect across serial link, press escape to abort.\n"
            "read: 'PLAY1_10'\nbad packet len = 8 (should be 7)\nwrote: 'PLAY0_0'\n"
            "read: 'PLAY1_1'\nwrote: 'PLAY0_2'\n");
}

TEST_F(ConnectTest, PrefixIsCaseSensitive) {
  receive(framed("play1_1"));
  esc_when_done = true;
  EXPECT_EQ(Connect(), 0);
  EXPECT_NE(fake::console.find("read: 'play1_1'\nerror: first 4 char's aren't 'PLAY'\n"),
            std::string::npos);
}

TEST_F(ConnectTest, TextStopsAtAZeroByte) {
  receive(framed(std::string("PL\0Y1_1", 7)));
  esc_when_done = true;
  EXPECT_EQ(Connect(), 0);
  EXPECT_NE(fake::console.find("read: 'PL'\nerror: first 4 char's aren't 'PLAY'\n"),
            std::string::npos);
}

// Having given way once, this side meets its own number again. A start (stage 0) under it: the
// coin (pc_random, never the clock) decides whether this side gives way again or keeps the
// number. Kept, on a line as fast as a cable (the start crossed ours within a few hundredths)
// it says so again at once, so that the two toss again within a round trip; on a slower line
// it passes the packet over and waits for its next repeat. A stage of 1 under it: its sender
// has answered under that number and may leave on our reply, so this side gives way whatever
// the coin says. Neither packet ends the handshake, since both claim the number this side
// holds.
TEST_F(ConnectTest, SameNumberAfterGivingWayNeverEndsTheHandshake) {
  struct {
    const char* second;  // the other side's packet after its PLAY0_0
    uint8_t hundredths;  // when it comes, after our PLAY1_0 at 0
    uint16_t chance;
    std::vector<std::string> sent;
  } cases[] = {
      {"PLAY1_0", 0, 0, {"PLAY1_0", "PLAY1_0"}}, {"PLAY1_0", 11, 0, {"PLAY1_0", "PLAY1_0"}},
      {"PLAY1_0", 12, 0, {"PLAY1_0"}},           {"PLAY1_0", 40, 0, {"PLAY1_0"}},
      {"PLAY1_0", 0, 1, {"PLAY1_0", "PLAY0_0"}}, {"PLAY1_0", 40, 1, {"PLAY1_0", "PLAY0_0"}},
      {"PLAY1_1", 0, 0, {"PLAY1_0", "PLAY0_0"}}, {"PLAY1_1", 0, 1, {"PLAY1_0", "PLAY0_0"}},
  };
  for (const auto& c : cases) {
    SetUp();
    fake::chance = c.chance;
    fake::on_gettime = [this, &c](pc_time* t) {
      *t = pc_time{12, 0, 10, uint8_t(delivered_after > 1 ? c.hundredths : 0)};
    };
    replies.insert({0, "PLAY0_0"});
    replies.insert({1, c.second});
    esc_when_done = true;
    std::string what = std::string(c.second) + " at " + std::to_string(c.hundredths) +
                       " hundredths, coin " + std::to_string(c.chance);
    EXPECT_EQ(Connect(), 0) << what;
    EXPECT_EQ(packets_sent(), c.sent) << what;
  }
}

// Two sides reading the very same clock still toss different coins: the coin never comes
// from the time of day, whose hundredths here say "keep" while the chance says "give way".
TEST_F(ConnectTest, TheCoinIsNotTheClock) {
  fake::time_of_day = pc_time{12, 0, 0, 0};
  fake::chance = 1;
  replies.insert({0, "PLAY0_0"});
  replies.insert({1, "PLAY1_0"});
  esc_when_done = true;
  EXPECT_EQ(Connect(), 0);
  EXPECT_EQ(packets_sent(), (std::vector<std::string>{"PLAY1_0", "PLAY0_0"}));
  EXPECT_EQ(zorlcom.player, 0);
}

// This side has given way and answered under its new number (PLAY1_1). Until a round trip has
// surely passed, the other side may take that answer and leave, counting on this side to stay
// player 1: whatever the coin says, this side keeps the number. A start claiming 1 that comes
// meanwhile was sent before the other side had our answer, and is passed over; an answer under
// 1 means both have answered under it, and this side starts over under it (PLAY1_0). Three
// seconds on, the usual rules are back.
TEST_F(ConnectTest, ClashWhileOurAnswerMayBeActedOn) {
  struct {
    const char* third;
    int16_t seconds_later;  // after our PLAY1_1
    uint16_t chance;
    std::vector<std::string> sent_after_answer;
    int16_t player_after;
  } cases[] = {
      {"PLAY1_0", 0, 0, {}, 1},          {"PLAY1_0", 0, 1, {}, 1},
      {"PLAY1_0", 2, 1, {}, 1},          {"PLAY1_0", 3, 0, {}, 1},
      {"PLAY1_0", 3, 1, {"PLAY0_0"}, 0}, {"PLAY1_1", 0, 0, {"PLAY1_0"}, 1},
      {"PLAY1_1", 0, 1, {"PLAY1_0"}, 1}, {"PLAY1_1", 2, 1, {"PLAY1_0"}, 1},
      {"PLAY1_1", 3, 0, {"PLAY0_0"}, 0}, {"PLAY1_1", 3, 1, {"PLAY0_0"}, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    fake::on_gettime = [this, &c](pc_time* t) {
      bool later = delivered_after > 2;  // the third packet is in
      *t = pc_time{12, 0, uint8_t(later ? 10 + c.seconds_later : 10), 0};
    };
    fake::chance = c.chance;
    replies.insert({0, "PLAY0_0"});  // we give way: PLAY1_0
    replies.insert({1, "PLAY0_0"});  // we answer: PLAY1_1
    replies.insert({2, c.third});
    esc_when_done = true;
    std::string what = std::string(c.third) + " " + std::to_string(c.seconds_later) +
                       " s on, coin " + std::to_string(c.chance);
    EXPECT_EQ(Connect(), 0) << what;
    std::vector<std::string> want = {"PLAY1_0", "PLAY1_1"};
    want.insert(want.end(), c.sent_after_answer.begin(), c.sent_after_answer.end());
    EXPECT_EQ(packets_sent(), want) << what;
    EXPECT_EQ(zorlcom.player, c.player_after) << what;
  }
}

// Having answered PLAY1_1 under player 1, given way once the window had passed and come back
// on the coin, this side meets a start again: its answer goes out at once, since the other
// side never took the old one (it claimed our number when that one came). Holding it back as
// a crossed repeat would leave both sides waiting for each other.
TEST_F(ConnectTest, AnswerAfterChangingBackIsNotHeldBack) {
  fake::chance = 1;  // the coin gives way
  fake::on_gettime = [this](pc_time* t) {
    *t = pc_time{12, 0, uint8_t(delivered_after > 2 ? 14 : 10), 0};
  };
  replies.insert({0, "PLAY0_0"});  // give way: PLAY1_0
  replies.insert({1, "PLAY0_0"});  // answer: PLAY1_1
  replies.insert({2, "PLAY1_1"});  // four seconds on, an answer under 1: give way, PLAY0_0
  replies.insert({3, "PLAY0_0"});  // the coin again: back to 1, PLAY1_0
  replies.insert({4, "PLAY0_0"});  // a start: answer PLAY1_1 at once
  replies.insert({5, "PLAY0_2"});  // taken: we leave without answering
  EXPECT_EQ(Connect(), 1);
  EXPECT_EQ(zorlcom.player, 1);
  EXPECT_EQ(packets_sent(),
            (std::vector<std::string>{"PLAY1_0", "PLAY1_1", "PLAY0_0", "PLAY1_0", "PLAY1_1"}));
}

struct stage_case {
  const char* name;
  char stage;                     // byte 6 of the other side's answer to our PLAY0_0
  bool ends;                      // whether that packet ends the handshake
  std::vector<std::string> sent;  // everything this side sends
};
std::ostream& operator<<(std::ostream& os, const stage_case& c) { return os << c.name; }

class StageBytes : public ConnectTest, public ::testing::WithParamInterface<stage_case> {};

// Only a start (0) or an answer to a stage we sent (1, after our 0) belongs to this handshake.
// Anything else, a leftover of an earlier one or a byte that is no digit, is passed over, so
// no answer ever carries a stage of two digits or a sign.
TEST_P(StageBytes, Judge) {
  const stage_case& c = GetParam();
  replies.insert({1, std::string("PLAY1_") + c.stage});
  esc_when_done = !c.ends;
  EXPECT_EQ(Connect(), c.ends ? 1 : 0);
  EXPECT_EQ(packets_sent(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Connect, StageBytes,
    ::testing::Values(stage_case{"Stage0GoesOn", '0', false, {"PLAY0_0", "PLAY0_1"}},
                      stage_case{"Stage1Ends", '1', true, {"PLAY0_0", "PLAY0_2"}},
                      stage_case{"Stage2IsALeftover", '2', false, {"PLAY0_0"}},
                      stage_case{"Stage9IsALeftover", '9', false, {"PLAY0_0"}},
                      stage_case{"ColonIsNoStage", ':', false, {"PLAY0_0"}},
                      stage_case{"SlashIsNoStage", '/', false, {"PLAY0_0"}},
                      stage_case{"HighByteIsNoStage", '\xF0', false, {"PLAY0_0"}}),
    kivo_test::by_name());

TEST_F(ConnectTest, PacketsWaitingAtTheEndAreDiscarded) {
  replies.insert({1, "PLAY1_1"});
  // Arrives while this side answers, before it leaves.
  fake::on_gettime = [late = false](pc_time* t) mutable {
    *t = pc_time{12, 0, 0, 0};
    if (!late && unframe(queued(outque)).size() == 1) {
      late = true;
      receive(framed("late"));
    }
  };
  EXPECT_EQ(Connect(), 1);
  EXPECT_EQ(inque.count.load(), 0);
  EXPECT_EQ(fake::console.find("late"), std::string::npos);
}

// ---- Against the other side doing the handshake exactly as described ------------------------
// It reads every waiting packet, takes any PLAY packet's stage plus one, gives way on the same
// number, sends once a second and after every packet, and leaves after its answer once it has
// seen a stage of 1 or more. It never empties its queue on entry, so whatever this side leaves
// behind, it would act on. Both run on one simulated clock (a tick a pass, 100 a second) over a
// wire with a few ticks of delay each way.
struct literal_peer {
  int16_t setting = 0;
  bool in_handshake = false;
  int16_t player = 0, remote = 0, local = 0, last_second = -1;
  std::deque<uint8_t> rx;  // what reached it from this side and is not yet read
  std::string assembling;
  bool escape = false;
  std::vector<std::string> sent;
  int handshakes_done = 0;

  void enter() {
    in_handshake = true;
    player = setting;
    remote = local = 0;
    last_second = -1;
  }
  // Its ReadPacket: one whole packet off rx, or false.
  bool read_packet(std::string& out) {
    while (!rx.empty()) {
      uint8_t c = rx.front();
      rx.pop_front();
      if (escape) {
        escape = false;
        if (c != 0x70) {
          out = assembling;
          assembling.clear();
          return true;
        }
      } else if (c == 0x70) {
        escape = true;
        continue;
      }
      assembling += char(c);
    }
    return false;
  }
  // One pass of its loop; returns the packet it sends, if any.
  std::string pass(int second) {
    std::string p;
    while (read_packet(p)) {
      if (p.size() != 7 || p.compare(0, 4, "PLAY") != 0) break;
      remote = int16_t(int8_t(p[6]) - '0');
      local = int16_t(remote + 1);
      if (p[4] == '0' + player) {
        player = int16_t(player ^ 1);
        remote = local = 0;
      }
      last_second = -1;
    }
    std::string out;
    if (second != last_second) {
      last_second = int16_t(second);
      out = "PLAY" + std::to_string(player) + "_" + std::to_string(local);
      sent.push_back(out);
    }
    if (remote >= 1) {
      while (read_packet(p)) {
      }
      in_handshake = false;
      ++handshakes_done;
    }
    return out;
  }
};

class LiteralPeerTest : public ControlTest {
 protected:
  static constexpr int DELAY = 3;  // ticks a packet takes on the wire, each way
  literal_peer peer;
  long tick = 0;
  long peer_enters_at = -1;  // the tick it enters, -1: not due
  std::multimap<long, std::vector<uint8_t>> to_us, to_peer;

  void SetUp() override {
    ControlTest::SetUp();
    peer = literal_peer();
    tick = 0;
    peer_enters_at = -1;
    to_us.clear();
    to_peer.clear();
    fake::on_gettime = [this](pc_time* t) {
      *t = pc_time{12, 0, uint8_t((tick / 100) % 60), uint8_t(tick % 100)};
    };
    fake::idle = [this] { step(); };
  }
  // One tick of the world outside this side's loop.
  void step() {
    ++tick;
    std::vector<uint8_t> ours = queued(outque);
    if (!ours.empty()) to_peer.insert({tick + DELAY, ours});
    set_queue(outque, 0, 0, 0);
    deliver(to_peer, [this](const std::vector<uint8_t>& b) {
      peer.rx.insert(peer.rx.end(), b.begin(), b.end());
    });
    deliver(to_us, [](const std::vector<uint8_t>& b) { receive(b); });
    if (tick == peer_enters_at) peer.enter();
    if (peer.in_handshake) {
      std::string out = peer.pass(int(tick / 100));
      if (!out.empty()) to_us.insert({tick + DELAY, framed(out)});
    }
  }
  template <class F>
  void deliver(std::multimap<long, std::vector<uint8_t>>& wire, F put) {
    while (!wire.empty() && wire.begin()->first <= tick) {
      put(wire.begin()->second);
      wire.erase(wire.begin());
    }
  }
  void run_for(long ticks) {
    for (long end = tick + ticks; tick < end;) step();
  }
  // One round as the players see it: both press z, this side `lead` ticks after the other
  // (negative: before it); both then leave the launch prompt with ESC, this side at once.
  void round(long lead) {
    previous_round = fake::console + "\nthe other side: " + [this] {
      std::string all;
      for (const std::string& p : peer.sent) all += p + " ";
      return all;
    }();
    fake::console.clear();
    int done_before = peer.handshakes_done;
    if (lead >= 0) {
      peer.enter();
      run_for(lead);
    } else {
      peer_enters_at = tick - lead;
    }
    int16_t result = 0;
    try {
      result = Connect();
    } catch (const fake::stuck&) {
      FAIL() << "never completed; this side printed:\n"
             << fake::console.substr(fake::console.size() > 3000 ? fake::console.size() - 3000 : 0)
             << "\nthe round before:\n"
             << previous_round;
    }
    ASSERT_EQ(result, 1);
    run_for(1000);  // the other side finishes, reads its last packets, goes back to its menu
    ASSERT_EQ(peer.handshakes_done, done_before + 1) << "the other side never completed";
    ASSERT_FALSE(peer.in_handshake);
    ASSERT_NE(zorlcom.player, peer.player) << "both are player " << peer.player << "\n"
                                           << fake::console;
  }
  void expect_every_packet_seven_bytes() {
    for (const std::string& p : peer.sent) EXPECT_EQ(p.size(), 7u) << p;
    for (const std::string& p : packets_of_ours) EXPECT_EQ(p.size(), 7u) << p;
    EXPECT_EQ(count("bad packet len"), 0u);
  }
  std::vector<std::string> packets_of_ours;
  std::string previous_round;
};

// The example of two sides with the same setting, the other side entering first and three of
// its PLAY0_0 waiting when this side enters: this side gives way and answers PLAY1_1; the other
// side answers PLAY0_2 and leaves as player 0; this side leaves as player 1 without answering.
TEST_F(LiteralPeerTest, ExampleTableWithThisSideEnteringSecond) {
  peer.enter();
  run_for(250);
  EXPECT_EQ(peer.sent, (std::vector<std::string>{"PLAY0_0", "PLAY0_0", "PLAY0_0"}));
  EXPECT_EQ(Connect(), 1);
  run_for(300);
  EXPECT_EQ(zorlcom.player, 1);
  EXPECT_EQ(peer.player, 0);
  EXPECT_EQ(peer.sent, (std::vector<std::string>{"PLAY0_0", "PLAY0_0", "PLAY0_0", "PLAY0_2"}));
  EXPECT_EQ(fake::console,
            "Attempting to connect across serial link, press escape to abort.\n"
            "read: 'PLAY0_0'\nread: 'PLAY0_0'\nread: 'PLAY0_0'\nwrote: 'PLAY1_1'\n"
            "read: 'PLAY0_2'\n");
  EXPECT_TRUE(peer.rx.empty()) << "nothing of ours waits for the other side's next handshake";
}

// The same with this side first: the other side's last answer, PLAY1_3, comes after this side
// has left and waits in its queue; the next handshake must not finish on it.
TEST_F(LiteralPeerTest, LeftoverOfTheLastHandshakeIsNotAnAnswer) {
  peer_enters_at = 250;
  ASSERT_EQ(Connect(), 1);
  EXPECT_EQ(zorlcom.player, 0);
  run_for(300);
  EXPECT_EQ(peer.player, 1);
  EXPECT_EQ(peer.sent.back(), "PLAY1_3");
  EXPECT_GT(inque.count.load(), 0) << "the last answer waits in this side's queue";

  // This side presses z again first; the other side follows two seconds later.
  fake::console.clear();
  peer_enters_at = tick + 200;
  ASSERT_EQ(Connect(), 1);
  EXPECT_NE(fake::console.find("read: 'PLAY1_3'\nwrote: 'PLAY0_0'\n"), std::string::npos)
      << fake::console;
  run_for(300);
  EXPECT_EQ(peer.handshakes_done, 2);
  EXPECT_NE(zorlcom.player, peer.player);
}

// Every offset of entry from four seconds before to four after, the same moment included, with
// the settings alike and different, three rounds each (this side first, then the other, then
// this side again): the pair always completes with different numbers.
TEST_F(LiteralPeerTest, EveryEntryOffsetCompletes) {
  std::string failed;
  for (long lead = -400; lead <= 400; ++lead) {
    for (int16_t theirs : {0, 1}) {
      fake::reset();
      com = scripted_uart();
      SetUp();
      peer.setting = theirs;
      bool ok = true;
      for (int r = 0; r < 3 && ok; ++r) {
        int done = peer.handshakes_done;
        long l = (r % 2) ? -lead : lead;
        if (l >= 0) {
          peer.enter();
          run_for(l);
        } else {
          peer_enters_at = tick - l;
        }
        try {
          ok = Connect() == 1;
        } catch (const fake::stuck&) {
          ok = false;
        }
        run_for(1000);
        ok = ok && peer.handshakes_done == done + 1 && zorlcom.player != peer.player;
      }
      // Appended piece by piece: `" " + std::string` makes GCC 12 at -O3 warn falsely
      // (-Wrestrict, inside libstdc++'s insert), which stops a Release build with KIVO_WERROR.
      if (!ok) {
        failed += ' ';
        failed += std::to_string(lead);
        failed += '/';
        failed += std::to_string(theirs);
      }
    }
  }
  EXPECT_EQ(failed, "") << "entry offsets (ticks) / the other side's setting";
}

struct rounds_case {
  const char* name;
  int16_t ours, theirs;     // the PLAYER settings
  std::vector<long> leads;  // per round: ticks this side enters after the other (negative: before)
};
std::ostream& operator<<(std::ostream& os, const rounds_case& c) { return os << c.name; }

class LiteralPeerRounds : public LiteralPeerTest,
                          public ::testing::WithParamInterface<rounds_case> {};

// Ten rounds in a row of z, handshake, ESC at the launch prompt, in every order of entry: each
// one completes on both sides with different numbers, and no packet ever grows past 7 bytes.
TEST_P(LiteralPeerRounds, EveryRoundCompletesOnBothSides) {
  const rounds_case& c = GetParam();
  player = c.ours;
  peer.setting = c.theirs;
  for (size_t r = 0; r < c.leads.size(); ++r) {
    SCOPED_TRACE("round " + std::to_string(r + 1));
    round(c.leads[r]);
    if (HasFatalFailure()) return;
    std::vector<std::string> now = unframe(queued(outque));
    packets_of_ours.insert(packets_of_ours.end(), now.begin(), now.end());
  }
  expect_every_packet_seven_bytes();
  for (const std::string& p : peer.sent) EXPECT_TRUE(p[6] >= '0' && p[6] <= '3') << p;
}

const std::vector<long> kMixedOrder = {10, 7, -7, 150, -150, 20, -20, 101, -99, 50};
const std::vector<long> kThisSideFirst = {-7, -7, -7, -7, -7, -7, -7, -7, -7, -7};
const std::vector<long> kOtherSideFirst = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
// Long enough for the other side's packets to overflow this side's queue (about four minutes of
// PLAY0_0), and the reverse.
const std::vector<long> kLongAfter = {30000, -30000, 3000, -3000, 500, -500, 30, -30, 9, -9};

INSTANTIATE_TEST_SUITE_P(
    Connect, LiteralPeerRounds,
    ::testing::Values(rounds_case{"SameSettingMixedOrder", 0, 0, kMixedOrder},
                      rounds_case{"SameSettingThisSideFirst", 0, 0, kThisSideFirst},
                      rounds_case{"SameSettingOtherSideFirst", 0, 0, kOtherSideFirst},
                      rounds_case{"BothOneMixedOrder", 1, 1, kMixedOrder},
                      rounds_case{"DifferentSettingsThisSideFirst", 0, 1, kThisSideFirst},
                      rounds_case{"DifferentSettingsOtherSideFirst", 1, 0, kOtherSideFirst},
                      rounds_case{"DifferentSettingsMixedOrder", 0, 1, kMixedOrder},
                      rounds_case{"OneSideLongAfterTheOther", 0, 0, kLongAfter}),
    kivo_test::by_name());

}  // namespace
}  // namespace drv

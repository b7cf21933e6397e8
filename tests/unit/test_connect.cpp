// The PLAY handshake: who is player 0, who is player 1, and ESC at any time.
#include <map>

#include "control/connect.h"
#include "tests/unit/control_fixture.h"
#include "tests/common/case_names.h"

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
  EXPECT_EQ(packets_sent(), (std::vector<std::string>{"PLAY1_1", "PLAY1_3"}));
  EXPECT_EQ(fake::console,
            "Attempting to connect across serial link, press escape to abort.\n"
            "read: 'PLAY0_0'\nread: 'PLAY0_0'\nread: 'PLAY0_0'\nwrote: 'PLAY1_1'\n"
            "read: 'PLAY0_2'\nwrote: 'PLAY1_3'\n");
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
  EXPECT_EQ(packets_sent(), (std::vector<std::string>{"PLAY1_1", "PLAY1_3"}));
}

TEST_F(ConnectTest, SendsOncePerSecondUntilEsc) {
  int calls = 0;
  fake::on_gettime = [&calls](pc_time* t) {
    *t = pc_time{12, 0, uint8_t((calls++ / 50) % 60), 0};
  };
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

struct stage_case {
  const char* name;
  char stage;          // byte 6 of the received packet
  bool ends;           // whether that packet ends the handshake
  std::string answer;  // what this side sends back
};
std::ostream& operator<<(std::ostream& os, const stage_case& c) { return os << c.name; }

class StageBytes : public ConnectTest, public ::testing::WithParamInterface<stage_case> {};

TEST_P(StageBytes, Judge) {
  const stage_case& c = GetParam();
  replies.insert({1, std::string("PLAY1_") + c.stage});
  esc_when_done = !c.ends;
  EXPECT_EQ(Connect(), c.ends ? 1 : 0);
  std::vector<std::string> sent = packets_sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[1], c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Connect, StageBytes,
    ::testing::Values(stage_case{"Stage0GoesOn", '0', false, "PLAY0_1"},
                      stage_case{"Stage9Ends", '9', true, "PLAY0_10"},
                      stage_case{"ColonEnds", ':', true, "PLAY0_11"},
                      stage_case{"SlashIsNegativeAndGoesOn", '/', false, "PLAY0_0"},
                      stage_case{"HighByteIsNegative", '\xF0', false, "PLAY0_-63"}),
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

}  // namespace
}  // namespace drv

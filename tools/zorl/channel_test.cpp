// The Linux stand-in game as KIVO starts it: the real binary, started by the virtual PC's
// program start, reaching a record in low memory and calling a handler over the interrupt
// channel. The handler plays the other side.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/board/cpu.h"
#include "platform/host/board/lowmem.h"
#include "platform/host/board/machine.h"
#include "platform/pc.h"
#include "tools/zorl/game.h"
#include "zorlnet/zorlcom.h"

namespace {

PC_SHARED_WITH_CHILD zorlcom_record record;  // the game writes requests, the handler answers

std::deque<std::vector<uint8_t>> to_game;  // the other side's packets, in arrival order
std::vector<std::vector<uint8_t>> from_game;
// Latched by the handler and cleared by SetUp, so one call with interrupts enabled is enough to
// show after the run.
bool flag_seen_on = false;

// Request 1 appends the game's packet to from_game; request 2 hands over the oldest one in
// to_game, or sets get_result to -1 and leaves payload and byte_count as they were.
void other_side() {
  if (vpc::cpu_interrupts_enabled()) flag_seen_on = true;
  if (record.request == 1) {
    from_game.emplace_back(record.payload, record.payload + record.byte_count);
  } else if (record.request == 2) {
    if (to_game.empty()) {
      record.get_result = -1;
      return;
    }
    // p refers into the queue, so the pop has to come after the last use of it. The copy has no
    // bound: a queued packet must fit the payload.
    std::vector<uint8_t>& p = to_game.front();
    std::memcpy(record.payload, p.data(), p.size());
    record.byte_count = static_cast<int16_t>(p.size());
    record.get_result = 1;
    to_game.pop_front();
  }
}

class StandInGameBinary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vpc::machine_settings settings;
    std::string error;
    // The lookup finds nothing for any name, so no outside setting reaches the machine under test.
    ASSERT_TRUE(
        vpc::parse_machine(settings, error, [](const char*) -> const char* { return nullptr; }));
    vpc::lowmem_init_with(settings);
    vpc::cpu_init();
  }
  void SetUp() override {
    // mkdtemp writes the final name over the X's, hence a writable array.
    char pattern[] = "/tmp/kivo-zorl-XXXXXX";
    dir_ = mkdtemp(pattern);
    old_ = std::filesystem::current_path();
    std::filesystem::copy_file(ZORL_BINARY, dir_ / "ZORL");
    std::filesystem::current_path(dir_);
    saved_ = pc_getvect(0x62);
    pc_setvect(0x62, pc_handler_address(other_side));
    std::memset(&record, 0, sizeof record);
    record.signature = 0x12345678;
    record.interrupt_number = 0x62;
    record.player = 1;
    to_game.clear();
    from_game.clear();
    flag_seen_on = false;
  }
  void TearDown() override {
    pc_setvect(0x62, saved_);
    // Leave the directory before it is deleted.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  int start(const std::vector<std::string>& options) {
    std::vector<std::string> words = {"kivo"};
    words.insert(words.end(), options.begin(), options.end());
    // Real-mode address as one number: segment 0x1234 with offset 0x10 gives 0x12350, passed as
    // decimal 74576.
    uint32_t linear = 16UL * pc_data_segment() + pc_offset_of(&record);
    words.push_back("-net");
    words.push_back(std::to_string(linear));
    std::vector<char*> args;
    // Pointers are taken only once words is complete, since a later push_back could move the
    // strings.
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    return pc_spawn("zorl", args.data());
  }
  std::filesystem::path dir_, old_;
  far_ptr saved_{};
};

TEST_F(StandInGameBinary, PlaysAWholeGameThroughTheRecord) {
  game_options o;
  o.count = 50;
  o.min_size = 0;
  o.max_size = 100;
  o.seed = 3;
  // Should this reach the game's main loop it counts as foreign, which does not fail the run.
  to_game.push_back({'P', 'L', 'A', 'Y', '0', '_', '2'});
  uint8_t buf[512];
  for (uint32_t i = 0; i < o.count; ++i) {
    unsigned n = game_make_packet(o, 0, i, buf);
    to_game.emplace_back(buf, buf + n);
  }
  // These words must repeat the fields of o, because both sides derive sizes and contents from
  // them.
  EXPECT_EQ(start({"-devparm", "count=50", "size=0-100", "seed=3", "idle=5"}), 0);
  EXPECT_FALSE(flag_seen_on);
  // Its sync first, then its game packets once ours have shown that the other game runs.
  ASSERT_EQ(from_game.size(), 51u);
  EXPECT_EQ(from_game[0], (std::vector<uint8_t>{'S', 1}));
  for (uint32_t i = 0; i < o.count; ++i) {
    unsigned n = game_make_packet(o, 1, i, buf);
    EXPECT_EQ(from_game[i + 1], std::vector<uint8_t>(buf, buf + n)) << i;
  }
}

TEST_F(StandInGameBinary, ReportsLossWithStatusOne) {
  game_options o;
  o.count = 10;
  uint8_t buf[512];
  for (uint32_t i = 0; i < o.count; ++i) {
    // Sequence 4 never arrives, so received stops at 9 of 10 and only the idle limit, cut to one
    // second here, ends the game, with one packet lost.
    if (i == 4) continue;
    unsigned n = game_make_packet(o, 0, i, buf);
    to_game.emplace_back(buf, buf + n);
  }
  EXPECT_EQ(start({"count=10", "idle=1"}), 1);
}

TEST_F(StandInGameBinary, RefusesABadRecord) {
  record.signature = 0;
  // Status 2 means the game gave up before its packet loop, so not even a sync was sent.
  EXPECT_EQ(start({}), 2);
  EXPECT_TRUE(from_game.empty());
}

}  // namespace

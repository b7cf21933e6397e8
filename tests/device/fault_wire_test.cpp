// The fault-injecting wire: its rule syntax, what each rule does to the byte stream, and the
// cable pull, seen through the UART as a driver sees it.
#include "bench.h"
#include "bench_driver.h"

namespace bench {
namespace {

class faults : public machine_test {
 protected:
  void boot_faults(const std::string& rules, bool pacing = false) {
    vpc::machine_settings s = settings();
    s.com[0].fault = rules;
    s.pacing = pacing;  // rules are about bytes, not time
    boot(s);
    hook_driver(1, 0x41, IER_RDA | IER_THRI | IER_RLS);
  }
  static std::vector<uint8_t> counting(int n) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < n; i++) bytes.push_back(uint8_t(i));
    return bytes;
  }
};

TEST(fault_rules, ParseAndRefuse) {
  struct row {
    const char* text;
    bool ok;
    const char* fragment;  // in the error
  };
  const row rows[] = {
      {"", true, ""},
      {"seed=7,drop=0.01,corrupt=0.5,insert=1", true, ""},
      {"drop@3,drop@10,break@0,framing@1,parity@2,overrun@4,insert@5,corrupt@6", true, ""},
      {"dir=both,pull=100:50", true, ""},
      {"drop=1.5", false, "probability"},
      {"drop=x", false, "probability"},
      {"drop@-1", false, "byte number"},
      {"smash=0.1", false, "not a fault rule"},
      {"smash@1", false, "not drop, corrupt"},
      {"dir=up", false, "rx, tx or both"},
      {"pull=100", false, "AFTER_MS:FOR_MS"},
      {"drop", false, "NAME=VALUE"},
  };
  for (const row& r : rows) {
    vpc::fault_rules rules;
    std::string error;
    EXPECT_EQ(vpc::parse_fault_rules(r.text, rules, error), r.ok) << r.text;
    if (!r.ok) {
      EXPECT_NE(error.find(r.fragment), std::string::npos) << r.text << ": " << error;
    }
  }
  vpc::fault_rules rules;
  std::string error;
  ASSERT_TRUE(vpc::parse_fault_rules("seed=9,drop@3,drop@10,dir=tx,corrupt=0.25", rules, error));
  EXPECT_EQ(rules.seed, 9u);
  EXPECT_EQ(rules.drop_at, (std::vector<uint64_t>{3, 10}));
  EXPECT_DOUBLE_EQ(rules.corrupt, 0.25);
  EXPECT_FALSE(rules.on_rx);
  EXPECT_TRUE(rules.on_tx);
}

TEST(fault_rules, BadRulesStopTheBootNamingTheSetting) {
  vpc::machine_settings s = settings();
  s.com[2].fault = "drop=2";
  std::string error;
  EXPECT_FALSE(vpc::vpc_boot_with(s, error));
  EXPECT_NE(error.find("VPC_COM3_FAULT"), std::string::npos) << error;
  vpc::vpc_shutdown();
}

TEST_F(faults, PositionsDropCorruptAndInsertExactlyThere) {
  struct row {
    const char* rules;
    std::vector<int> missing;  // indexes of sent bytes that never arrive
    std::vector<int> changed;  // indexes that arrive different
    int inserted_after;        // index after which one byte is added, -1 for none
  };
  const row rows[] = {
      {"drop@0,drop@5,drop@19", {0, 5, 19}, {}, -1},
      {"corrupt@2,corrupt@3", {}, {2, 3}, -1},
      {"insert@7", {}, {}, 7},
      {"drop@1,corrupt@4,insert@9", {1}, {4}, 9},
  };
  for (const row& r : rows) {
    boot_faults(r.rules);
    std::vector<uint8_t> sent = counting(20);
    far().far_send(sent);
    size_t expected = sent.size() - r.missing.size() + (r.inserted_after >= 0 ? 1 : 0);
    ASSERT_TRUE(wait_until([&] { return rx_count.load() == int(expected); })) << r.rules;
    std::vector<uint8_t> got = rx();
    // Walk the received bytes against the sent ones.
    size_t g = 0;
    for (int i = 0; i < 20; i++) {
      bool gone = std::find(r.missing.begin(), r.missing.end(), i) != r.missing.end();
      if (gone) continue;
      bool changed = std::find(r.changed.begin(), r.changed.end(), i) != r.changed.end();
      ASSERT_LT(g, got.size());
      if (changed) EXPECT_NE(got[g], sent[size_t(i)]) << r.rules << " byte " << i;
      else EXPECT_EQ(got[g], sent[size_t(i)]) << r.rules << " byte " << i;
      g++;
      if (i == r.inserted_after) g++;  // the added byte, whatever its value
    }
    EXPECT_EQ(g, got.size()) << r.rules;
    vpc::vpc_shutdown();
  }
}

TEST_F(faults, RatesAreSeededAndRoughlyAsSet) {
  const int n = 4000;
  std::vector<std::vector<uint8_t>> runs;
  for (int run = 0; run < 2; run++) {
    boot_faults("seed=42,drop=0.05");
    far().far_send(counting(n));
    // The wire has passed on all that survive (far_send returns once it has): wait until the
    // driver has every one of them.
    const uint64_t survivors = far().delivered();
    ASSERT_TRUE(wait_until([&] {
      return uint64_t(rx_count.load()) >= survivors &&
             vpc::vpc_uart(1)->counters().received >= survivors;
    })) << rx_count.load()
        << " of " << survivors;
    runs.push_back(rx());
    EXPECT_EQ(runs.back().size(), survivors);
    vpc::vpc_shutdown();
  }
  EXPECT_EQ(runs[0], runs[1]) << "the same seed drops the same bytes";
  double lost = 1.0 - double(runs[0].size()) / n;
  EXPECT_GT(lost, 0.03);
  EXPECT_LT(lost, 0.07);
}

// Under ThreadSanitizer this once missed the three received bytes now and then: the one
// request raised from another thread here (the transmitter emptying as the line thread the
// UART had then handed the run over) comes as the test's thread leaves its wait for the sent bytes,
// and that run-time swallowed the signal. wait_until samples the INT line itself now (bench.h).
TEST_F(faults, TransmitDirectionRulesActOnWhatTheUartSends) {
  boot_faults("dir=tx,drop@0,drop@2");
  driver_send(counting(6));
  ASSERT_TRUE(far().wait_sent(4, 5000));
  EXPECT_EQ(far().take_sent(), (std::vector<uint8_t>{1, 3, 4, 5}));
  far().far_send({0x10, 0x11, 0x12});  // the receive side is untouched
  ASSERT_TRUE(wait_until([] { return rx_count.load() == 3; }));
  EXPECT_EQ(rx(), (std::vector<uint8_t>{0x10, 0x11, 0x12}));
}

TEST_F(faults, ErrorRatesRaiseLineStatusInterrupts) {
  boot_faults("seed=3,parity=0.5", true);
  // 9600 baud and trigger level 1: each character is its own interrupt, and the line-status
  // source comes first (errors that show while the FIFO is read in a burst are not seen).
  hook_driver(12, 0x01, IER_RDA | IER_RLS);
  far().far_send(counting(100));
  ASSERT_TRUE(wait_until([] { return rx_count.load() == 100; }));
  // Bytes still arrive, the errors are reported by line-status interrupts (about 50 here).
  EXPECT_EQ(rx(), counting(100));
  EXPECT_GT(lsr_count.load(), 25);
  for (int i = 0; i < std::min(lsr_count.load(), LOG); i++)
    EXPECT_EQ(lsr_log[i] & LSR_PE, LSR_PE) << i;
}

TEST_F(faults, PulledCableCarriesNothingAndComesBack) {
  boot_faults("seed=1");
  far().far_lines(true, true, false, true);
  ASSERT_TRUE(wait_until([] { return (pc_inp(COM1 + MSR) & MSR_DCD) != 0; }));
  far().pull();
  EXPECT_EQ(pc_inp(COM1 + MSR) & 0xF0, 0) << "no carrier with the cable out";
  far().far_send({1, 2, 3});
  driver_send({4, 5, 6});
  // Both went into the pulled cable and are gone: the far end's at once, the driver's as each
  // left the transmitter, which is empty now.
  ASSERT_TRUE(wait_until([] { return pc_inp(COM1 + LSR) & LSR_TEMT; }));
  settle_interrupts();
  EXPECT_EQ(rx_count.load(), 0);
  EXPECT_TRUE(far().take_sent().empty());
  far().replug();
  EXPECT_EQ(pc_inp(COM1 + MSR) & MSR_DCD, MSR_DCD);
  far().far_send({7, 8});
  driver_send({9});
  ASSERT_TRUE(wait_until([] { return rx_count.load() == 2; }));
  EXPECT_EQ(rx(), (std::vector<uint8_t>{7, 8}));
  ASSERT_TRUE(far().wait_sent(1, 5000));
  EXPECT_EQ(far().take_sent(), std::vector<uint8_t>{9});
}

TEST_F(faults, ScheduledPullAndReplug) {
  boot_faults("pull=50:100");
  far().far_lines(true, true, false, true);
  ASSERT_TRUE(wait_until([this] { return far().pulled(); }));
  ASSERT_TRUE(wait_until([this] { return !far().pulled(); }));
  EXPECT_EQ(pc_inp(COM1 + MSR) & MSR_DCD, MSR_DCD);
}

}  // namespace
}  // namespace bench

// The Hayes modem alone, on a clock the test steps: guard times, rings and the wait for the
// carrier at exact instants, with no line and no waiting.
#include "platform/host/hayes/modem_model.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/common/case_names.h"

namespace {

using vpc::modem_action;
using vpc::modem_actions;
using vpc::modem_model;

constexpr int64_t ms = modem_model::ms;
const std::string ok = "\r\nOK\r\n";
const std::string ring = "\r\nRING\r\n";
const std::string connected = "\r\nCONNECT 57600\r\n";
const std::string no_carrier = "\r\nNO CARRIER\r\n";

// What a modem's actions came to, in a form a test can compare.
struct seen {
  std::string dte, line;
  int hang_ups = 0, dials = 0, ring_on = 0, ring_off = 0;
  bool carrier = false;

  void add(const modem_actions& actions) {
    for (const modem_action& a : actions) {
      switch (a.kind) {
        case modem_action::to_dte: dte += a.bytes; break;
        case modem_action::to_line: line += a.bytes; break;
        case modem_action::hang_up: ++hang_ups; break;
        case modem_action::dial: ++dials; break;
        case modem_action::lines:
          (a.ring ? ring_on : ring_off) += 1;
          carrier = a.carrier;
          break;
      }
    }
  }
};

// A modem with its echo off, a clock at t and what it did since the last take().
struct stepped_modem {
  modem_model m;
  int64_t t = 1000 * ms;
  seen s;

  stepped_modem() {
    s.add(m.start());
    s.add(m.dte_dtr(true, t));
    command("ATE0");
    take();
  }
  void type(const std::string& bytes) {
    for (char c : bytes) s.add(m.dte_byte(uint8_t(c), t));
  }
  void command(const std::string& line) { type(line + "\r"); }
  // Moves the clock on by d, running every timer that falls due on the way as a caller that
  // follows next_deadline() would.
  void step(int64_t d) {
    int64_t end = t + d;
    while (m.next_deadline() <= end) {
      t = std::max(t, m.next_deadline());
      s.add(m.tick(t));
    }
    t = end;
    s.add(m.tick(t));
  }
  seen take() {
    seen out = s;
    s = seen{};
    s.carrier = out.carrier;
    return out;
  }
  // Dials out and is answered at once: data mode.
  void online() {
    command("ATD127.0.0.1:23");
    ASSERT_EQ(1, s.dials);
    s.add(m.dial_answered(t));
    ASSERT_EQ(connected, take().dte);
  }
};

// ---- The escape: "+++" with the guard-time silence before and after ----------------------------

struct escape_case {
  const char* name;
  int64_t before;     // silence before the first plus
  int64_t apart;      // between the pluses
  std::string extra;  // typed right after the third plus
  int64_t after;      // silence after
  bool escapes;
};
void PrintTo(const escape_case& c, std::ostream* os) { *os << c.name; }

class ModelEscape : public ::testing::TestWithParam<escape_case> {};

TEST_P(ModelEscape, OnlySilenceOnBothSidesMakesPlusesAnEscape) {
  const escape_case& c = GetParam();
  stepped_modem d;
  d.online();
  d.type("x");
  d.step(c.before);
  for (int i = 0; i < 3; ++i) {
    if (i > 0) d.step(c.apart);
    d.type("+");
  }
  d.type(c.extra);
  d.step(c.after);
  d.type("Z");  // data, or a command character once the modem has escaped
  seen got = d.take();
  EXPECT_EQ(c.escapes ? "x+++" + c.extra : "x+++" + c.extra + "Z", got.line)
      << "the pluses always travel; only what follows tells";
  EXPECT_EQ(c.escapes ? ok : "", got.dte);
  EXPECT_EQ(0, got.hang_ups);
  EXPECT_TRUE(d.m.call_up());
}

// The guard time is S12 = 50 fiftieths: one second.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelEscape,
    ::testing::Values(escape_case{"GuardOnBothSides", 1000 * ms, 10 * ms, "", 1000 * ms, true},
                      escape_case{"ShortSilenceBefore", 999 * ms, 10 * ms, "", 1000 * ms, false},
                      escape_case{"ShortSilenceAfter", 1000 * ms, 10 * ms, "", 999 * ms, false},
                      escape_case{"PlusesTooFarApart", 1000 * ms, 1000 * ms, "", 1000 * ms, false},
                      escape_case{"DataRightAfter", 1000 * ms, 10 * ms, "y", 1000 * ms, false},
                      escape_case{"FourPluses", 1000 * ms, 10 * ms, "+", 1000 * ms, false}),
    kivo_test::by_name());

TEST(ModelEscapeRules, GuardTimeAndEscapeCharacterComeFromTheRegisters) {
  stepped_modem d;
  d.command("ATS12=10S2=35");  // a fifth of a second, '#'
  ASSERT_EQ(ok, d.take().dte);
  d.online();
  d.step(200 * ms);
  d.type("###");
  d.step(199 * ms);
  EXPECT_EQ("", d.take().dte);
  d.step(1 * ms);
  EXPECT_EQ(ok, d.take().dte);

  stepped_modem off;
  off.command("ATS2=200");  // above 127: no escape at all
  ASSERT_EQ(ok, off.take().dte);
  off.online();
  off.step(2000 * ms);
  off.type(std::string(3, char(200)));
  off.step(2000 * ms);
  EXPECT_EQ("", off.take().dte);
}

TEST(ModelEscapeRules, TwoPlusesAndTheSilenceAreData) {
  stepped_modem d;
  d.online();
  d.step(2000 * ms);
  d.type("++");
  d.step(2000 * ms);
  d.type("Z");
  seen got = d.take();
  EXPECT_EQ("++Z", got.line);
  EXPECT_EQ("", got.dte);
}

// ---- Rings -------------------------------------------------------------------------------------

TEST(ModelRing, RingsEveryThreeSecondsWithOneSecondOfRingIndicator) {
  stepped_modem d;
  modem_actions out;
  ASSERT_TRUE(d.m.incoming(d.t, out));
  d.s.add(out);
  EXPECT_EQ(ring, d.s.dte);
  EXPECT_EQ(1, d.take().ring_on);
  d.step(999 * ms);
  EXPECT_EQ(0, d.take().ring_off) << "RI went off before a second";
  d.step(1 * ms);
  EXPECT_EQ(1, d.take().ring_off);
  d.step(1999 * ms);
  EXPECT_EQ("", d.take().dte) << "rang again before three seconds";
  d.step(1 * ms);
  seen second = d.take();
  EXPECT_EQ(ring, second.dte);
  EXPECT_EQ(1, second.ring_on);
  EXPECT_FALSE(d.m.incoming(d.t, out)) << "a second caller while ringing";
}

TEST(ModelRing, AnUnansweredCallIsDroppedAfterTenRings) {
  stepped_modem d;
  modem_actions out;
  ASSERT_TRUE(d.m.incoming(d.t, out));
  d.s.add(out);
  d.step(10 * modem_model::ring_period - 1);
  seen rang = d.take();
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += ring;
  EXPECT_EQ(ten, rang.dte);
  EXPECT_EQ(0, rang.hang_ups);
  d.step(1);
  seen dropped = d.take();
  EXPECT_EQ("", dropped.dte) << "no eleventh ring, no result";
  EXPECT_EQ(1, dropped.hang_ups);
  d.command("ATA");
  EXPECT_EQ("\r\nERROR\r\n", d.take().dte) << "nothing left to answer";
  EXPECT_TRUE(d.m.incoming(d.t, out)) << "the line is free again";
}

TEST(ModelRing, AutoAnswerAtTheRingS0Counts) {
  stepped_modem d;
  d.command("ATS0=3");
  d.take();
  modem_actions out;
  ASSERT_TRUE(d.m.incoming(d.t, out));
  d.s.add(out);
  d.step(2 * modem_model::ring_period - 1);
  EXPECT_FALSE(d.m.call_up());
  d.step(1);
  seen got = d.take();
  EXPECT_EQ(ring + ring + ring + connected, got.dte);
  EXPECT_TRUE(got.carrier);
  EXPECT_TRUE(d.m.passing_data());
}

// ---- Dialling ----------------------------------------------------------------------------------

TEST(ModelDial, NoAnswerWithinS7SecondsIsNoCarrier) {
  stepped_modem d;
  d.command("ATS7=5D127.0.0.1:23");
  EXPECT_EQ(1, d.take().dials);
  d.step(5000 * ms - 1);
  EXPECT_EQ("", d.take().dte);
  d.step(1);
  seen got = d.take();
  EXPECT_EQ(no_carrier, got.dte);
  EXPECT_EQ(1, got.hang_ups);
  EXPECT_FALSE(d.m.dialling());
  d.s.add(d.m.dial_answered(d.t));  // a late answer finds no dial to complete
  EXPECT_EQ("", d.take().dte);
}

TEST(ModelDial, AKeyAbandonsTheDialButTheLineFeedAfterItDoesNot) {
  stepped_modem d;
  d.type("ATD127.0.0.1:23\r\n");
  EXPECT_TRUE(d.m.dialling());
  EXPECT_EQ("", d.take().dte);
  d.type(" ");
  seen got = d.take();
  EXPECT_EQ(no_carrier, got.dte);
  EXPECT_EQ(1, got.hang_ups);
}

// ---- DTR ---------------------------------------------------------------------------------------

struct dtr_case {
  const char* name;
  const char* setting;
  std::string dte;  // what the drop makes the modem say
  int hang_ups;
  bool data_after;  // still passing data after the drop
};
void PrintTo(const dtr_case& c, std::ostream* os) { *os << c.name; }

class ModelDtr : public ::testing::TestWithParam<dtr_case> {};

TEST_P(ModelDtr, DropInDataMode) {
  const dtr_case& c = GetParam();
  stepped_modem d;
  d.command(c.setting);
  d.take();
  d.online();
  d.s.add(d.m.dte_dtr(false, d.t));
  seen got = d.take();
  EXPECT_EQ(c.dte, got.dte);
  EXPECT_EQ(c.hang_ups, got.hang_ups);
  EXPECT_EQ(c.data_after, d.m.passing_data());
}

INSTANTIATE_TEST_SUITE_P(Table, ModelDtr,
                         ::testing::Values(dtr_case{"Ignored", "AT&D0", "", 0, true},
                                           dtr_case{"BackToCommands", "AT&D1", ok, 0, false},
                                           dtr_case{"HangsUp", "AT&D2", no_carrier, 1, false},
                                           dtr_case{"HangsUpAndResets", "AT&D3", no_carrier, 1,
                                                    false}),
                         kivo_test::by_name());

}  // namespace

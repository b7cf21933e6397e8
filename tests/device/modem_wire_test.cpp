// The modem stand-in, driven through the wire interface as the UART would drive it, on the
// bench of modem_bench.h.
#include "platform/host/hayes/modem_wire.h"
#include "platform/host/wires/wire_types.h"
#include "platform/host/wiring.h"

#include <string>
#include <vector>

#include "bench.h"
#include "modem_bench.h"
#include "tests/common/case_names.h"

namespace {

using namespace std::chrono_literals;
using namespace modem_bench;
using namespace vpc::uart;

// ---- Commands --------------------------------------------------------------------------------

struct command_case {
  const char* name;
  std::string line;
  std::string expected;  // everything the DTE receives for line, then for the check "ATQ0"
};
void PrintTo(const command_case& c, std::ostream* os) { *os << c.name; }

class ModemCommands : public ::testing::TestWithParam<command_case> {};

TEST_P(ModemCommands, RepliesAsAHayesModem) {
  const command_case& c = GetParam();
  test_modem m;
  m.command("ATE0");
  ASSERT_TRUE(m.dte.expect("ATE0\r" + ok));
  m.command(c.line);
  m.command("ATQ0");  // results back on, so the end of the reply shows
  EXPECT_EQ(c.expected, m.dte.take(c.expected.size()));
  // A last command whose reply is known, echoed or not: nothing may come before it.
  m.command("ATE0V1I");
  const std::string info = "\r\nVPC MODEM\r\n" + ok;
  std::string tail = m.dte.take_through(info);
  EXPECT_TRUE(tail == info || tail == "ATE0V1I\r" + info) << "more output than expected: " << tail;
}

const std::string long_line = "AT" + std::string(300, 'M');

INSTANTIATE_TEST_SUITE_P(
    Table, ModemCommands,
    ::testing::Values(command_case{"Attention", "AT", ok + ok},
                      command_case{"ResetTurnsEchoBackOn", "ATZ", ok + "ATQ0\r" + ok},
                      command_case{"FactoryDefaults", "AT&F", ok + "ATQ0\r" + ok},
                      command_case{"EchoOn", "ATE1", ok + "ATQ0\r" + ok},
                      command_case{"SeveralInOneLine", "ATQ0V1X4", ok + ok},
                      command_case{"LineControls", "AT&C1&D2", ok + ok},
                      command_case{"AutoAnswerOff", "ATS0=0", ok + ok},
                      command_case{"Speaker", "ATM0L0", ok + ok},
                      command_case{"FlowControlAndStore", "AT&K0&W", ok + ok},
                      command_case{"HangUpWithoutCall", "ATH", ok + ok},
                      command_case{"HangUpZero", "ATH0", ok + ok},
                      command_case{"OffHook", "ATH1", ok + ok},
                      command_case{"LowerCaseAndBlanks", "at e0 v1 q0", ok + ok},
                      command_case{"Extended", "AT\\N3%C1", ok + ok},
                      command_case{"NumericResults", "ATV0", "0\r0\r"},
                      command_case{"Quiet", "ATQ1", ok},
                      command_case{"RegisterDefault", "ATS7?", "\r\n050\r\n" + ok + ok},
                      command_case{"RegisterSetAndRead", "ATS0=3S0?", "\r\n003\r\n" + ok + ok},
                      command_case{"RegisterSelected", "ATS12=25?", "\r\n025\r\n" + ok + ok},
                      command_case{"Info", "ATI", "\r\nVPC MODEM\r\n" + ok + ok},
                      command_case{"NoiseBeforeAttention", "xxATE0", ok + ok},
                      command_case{"BackspaceErases", "ATJ\b", ok + ok},
                      command_case{"Unknown", "ATJ", error + ok},
                      command_case{"UnknownAmpersand", "AT&Z", error + ok},
                      command_case{"AnswerWithoutCall", "ATA", error + ok},
                      command_case{"OnlineWithoutCall", "ATO", error + ok},
                      command_case{"EchoOutOfRange", "ATE2", error + ok},
                      command_case{"RegisterValueTooBig", "ATS0=256", error + ok},
                      command_case{"NoSuchRegister", "ATS99=1", error + ok},
                      command_case{"HookOutOfRange", "ATH2", error + ok},
                      command_case{"ErrorStopsTheLine", "ATJE1", error + ok},
                      command_case{"LineTooLong", long_line, error + ok},
                      command_case{"NotACommand", "+++", ok}, command_case{"EmptyLine", "", ok}),
    kivo_test::by_name());

TEST(ModemEcho, EchoesCharactersAndCarriageReturnWithoutLineFeed) {
  test_modem m;
  m.command("AT");
  EXPECT_EQ("AT\r" + ok, m.dte.take(3 + ok.size()));
  m.command("ATE0");
  EXPECT_EQ("ATE0\r" + ok, m.dte.take(5 + ok.size()));
  m.command("AT");
  EXPECT_EQ(ok, m.dte.take(ok.size()));
  m.command("ATE1");
  EXPECT_EQ(ok, m.dte.take(ok.size()));
  m.type("AT\x01\x1b");  // control bytes are echoed but are no part of the command
  m.type("\r");
  EXPECT_EQ("AT\x01\x1b\r" + ok, m.dte.take(5 + ok.size()));
}

TEST(ModemEcho, StoredProfileIsWhatResetRestores) {
  test_modem m;
  m.command("ATE0&W");
  ASSERT_TRUE(m.dte.expect("ATE0&W\r" + ok));
  m.command("ATE1");
  ASSERT_TRUE(m.dte.expect(ok));
  m.command("ATZ");
  ASSERT_TRUE(m.dte.expect("ATZ\r" + ok));
  m.command("AT");
  EXPECT_EQ(ok, m.dte.take(ok.size())) << "ATZ did not restore the stored E0";
  m.command("AT&F");
  ASSERT_TRUE(m.dte.expect(ok));
  m.command("AT");
  EXPECT_EQ("AT\r" + ok, m.dte.take(3 + ok.size())) << "AT&F did not restore echo";
}

TEST(ModemEcho, RepeatsTheLastCommandOnASlash) {
  test_modem m;
  m.command("ATE0S0=7");
  ASSERT_TRUE(m.dte.expect(ok));
  m.command("ATS0?");
  ASSERT_TRUE(m.dte.expect("\r\n007\r\n" + ok));
  m.type("A/");
  EXPECT_EQ("\r\n007\r\n" + ok, m.dte.take(7 + ok.size()));
}

TEST(ModemLines, ReadyLinesOnAndNoCarrierWhileIdle) {
  test_modem m;
  m.command("AT");
  ASSERT_TRUE(m.dte.expect(ok));
  EXPECT_TRUE(m.dte.ready_lines());
  EXPECT_FALSE(m.dte.carrier());
  m.command("AT&C0");  // carrier detect forced on
  ASSERT_TRUE(m.dte.expect(ok));
  EXPECT_TRUE(m.dte.wait_carrier(true));
  m.command("AT&C1");
  ASSERT_TRUE(m.dte.expect(ok));
  EXPECT_TRUE(m.dte.wait_carrier(false));
}

// ---- Dialling --------------------------------------------------------------------------------

class ModemDialForms : public ::testing::TestWithParam<const char*> {};

TEST_P(ModemDialForms, HostAndPortAreDialledAndDataPassesByteExact) {
  tcp_listener far;
  test_modem m;
  std::string cmd = GetParam() + std::to_string(far.port);
  m.command(cmd);
  ASSERT_TRUE(m.dte.expect(cmd + "\r" + connected)) << m.dte.all();
  int fd = far.accept_one();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(m.dte.wait_carrier(true));
  EXPECT_EQ(1u, m.w->connect_attempts());

  const std::string out = every_byte_value() + random_bytes(20000, 1);
  m.type(out);
  EXPECT_TRUE(same_bytes(out, read_n(fd, out.size())));
  const std::string in = every_byte_value() + random_bytes(20000, 2);
  write_all(fd, in);
  EXPECT_TRUE(same_bytes(in, m.dte.take(in.size())));
  EXPECT_EQ(0, m.dte.errors());

  close(fd);  // the far end hangs up
  EXPECT_TRUE(m.dte.expect(no_carrier));
  EXPECT_TRUE(m.dte.wait_carrier(false));
  m.command("AT");  // back in command mode, echo on
  EXPECT_TRUE(m.dte.expect("AT\r" + ok));
}

INSTANTIATE_TEST_SUITE_P(Table, ModemDialForms,
                         ::testing::Values("ATDT127.0.0.1:", "ATDP127.0.0.1:", "ATD127.0.0.1:",
                                           "ATDT 127.0.0.1:", "ATDlocalhost:", "atdtLOCALHOST:"),
                         kivo_test::by_text());

TEST(ModemDial, LineFeedAfterTheDialDoesNotAbandonIt) {
  tcp_listener far;
  test_modem m;
  m.command("ATE0");
  ASSERT_TRUE(m.dte.expect(ok));
  m.type(dial_to(far.port) + "\r\n");
  EXPECT_EQ(connected, m.dte.take(connected.size()));
  EXPECT_GE(far.accept_one(), 0);
}

TEST(ModemDial, ConnectReportsTheRateOfTheLine) {
  tcp_listener far;
  test_modem m;
  m.w->set_frame({9600, 8, 'N', 1});
  m.command(dial_to(far.port));
  EXPECT_TRUE(m.dte.expect("\r\nCONNECT 9600\r\n"));
}

TEST(ModemDial, DataArrivingBeforeTheHangUpIsDeliveredFirst) {
  tcp_listener far;
  test_modem m;
  m.command(dial_to(far.port));
  ASSERT_TRUE(m.dte.expect(connected));
  int fd = far.accept_one();
  ASSERT_GE(fd, 0);
  const std::string last = random_bytes(5000, 3);
  write_all(fd, last);
  close(fd);
  EXPECT_TRUE(same_bytes(last + no_carrier, m.dte.take(last.size() + no_carrier.size())));
}

TEST(ModemDial, RefusedConnectionIsNoCarrier) {
  uint16_t port;
  {
    tcp_listener gone;
    port = gone.port;
  }
  test_modem m;
  m.command("ATE0");
  m.command(dial_to(port));
  EXPECT_TRUE(m.dte.expect(no_carrier));
  EXPECT_FALSE(m.dte.carrier());
}

struct undialable_case {
  const char* name;
  const char* dial;
};
void PrintTo(const undialable_case& c, std::ostream* os) { *os << c.name; }

class ModemUndialable : public ::testing::TestWithParam<undialable_case> {};

// Neither host:port nor a number the phone book knows: never dialled, never looked up.
TEST_P(ModemUndialable, AnswersNoCarrierWithoutAnyAttempt) {
  test_modem m({"5551234=127.0.0.1:9", ""});
  m.command("ATE0");
  ASSERT_TRUE(m.dte.expect(ok));
  m.command(GetParam().dial);
  EXPECT_EQ(no_carrier, m.dte.take(no_carrier.size()));
  EXPECT_EQ(0u, m.w->connect_attempts());
  m.command("AT");  // still in command mode
  EXPECT_EQ(ok, m.dte.take(ok.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModemUndialable,
    ::testing::Values(undialable_case{"UnknownNumber", "ATDT5559999"},
                      undialable_case{"PlainNumber", "ATDT23"},
                      undialable_case{"HostName", "ATDTexample.com:80"},
                      undialable_case{"HostNameWithBlank", "ATDT host.invalid:23"},
                      undialable_case{"Nothing", "ATD"}, undialable_case{"NoPort", "ATDT127.0.0.1"},
                      undialable_case{"PortZero", "ATDT127.0.0.1:0"},
                      undialable_case{"PortTooBig", "ATDT127.0.0.1:70000"},
                      undialable_case{"OctetTooBig", "ATDT127.0.0.256:23"},
                      undialable_case{"ThreeOctets", "ATDT127.0.1:23"},
                      undialable_case{"FiveOctets", "ATDT127.0.0.1.1:23"},
                      undialable_case{"NegativePort", "ATDT127.0.0.1:-5"}),
    kivo_test::by_name());

class ModemPhoneBook : public ::testing::TestWithParam<const char*> {};

TEST_P(ModemPhoneBook, NumberIsDialledAtItsHostAndPort) {
  tcp_listener far;
  tcp_listener other;
  std::string book = "555-1234=127.0.0.1:" + std::to_string(far.port) +
                     ", 42 = localhost:" + std::to_string(far.port) +
                     ",5550000=127.0.0.1:" + std::to_string(other.port);
  test_modem m({book, ""});
  m.command("ATE0");
  ASSERT_TRUE(m.dte.expect(ok));
  m.command(GetParam());
  EXPECT_EQ(connected, m.dte.take(connected.size()));
  int fd = far.accept_one();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(other.pending());
  m.type("hello");
  EXPECT_EQ("hello", read_n(fd, 5));
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Table, ModemPhoneBook,
                         ::testing::Values("ATDT5551234", "ATDT555-1234", "ATDP 555 1234",
                                           "ATD(555)1234", "ATDT555,1234", "ATDT42", "ATD T 4-2"),
                         kivo_test::by_text());

struct bad_config_case {
  const char* name;
  const char* phonebook;
  const char* listen;
};
void PrintTo(const bad_config_case& c, std::ostream* os) { *os << c.name; }

class ModemBadConfig : public ::testing::TestWithParam<bad_config_case> {};

TEST_P(ModemBadConfig, IsRefusedWithAReason) {
  std::string err;
  auto w = vpc::modem_wire::create({GetParam().phonebook, GetParam().listen}, err);
  EXPECT_EQ(nullptr, w);
  EXPECT_NE("", err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModemBadConfig,
    ::testing::Values(bad_config_case{"EntryWithoutTarget", "5551234", ""},
                      bad_config_case{"EntryWithoutNumber", "=127.0.0.1:5", ""},
                      bad_config_case{"HostName", "1=example.com:80", ""},
                      bad_config_case{"NoPort", "1=127.0.0.1", ""},
                      bad_config_case{"PortZero", "1=127.0.0.1:0", ""},
                      bad_config_case{"Twice", "1=127.0.0.1:5,1=127.0.0.1:6", ""},
                      bad_config_case{"ListenNotANumber", "", "abc"},
                      bad_config_case{"ListenPortTooBig", "", "70000"},
                      bad_config_case{"ListenHostName", "", "example.com:80"},
                      bad_config_case{"ListenBadAddress", "", "1.2.3.4.5:6"}),
    kivo_test::by_name());

TEST(ModemListen, BindsToLoopbackByDefaultAndRefusesAPortInUse) {
  tcp_listener taken;
  std::string err;
  auto w = vpc::modem_wire::create({"", std::to_string(taken.port)}, err);
  EXPECT_EQ(nullptr, w);
  EXPECT_NE(std::string::npos, err.find("127.0.0.1:" + std::to_string(taken.port))) << err;

  auto free_one = vpc::modem_wire::create({"", "0"}, err);
  ASSERT_NE(nullptr, free_one) << err;
  EXPECT_NE(0, free_one->listen_port());
  auto none = vpc::modem_wire::create({"", ""}, err);
  ASSERT_NE(nullptr, none) << err;
  EXPECT_EQ(0, none->listen_port());
}

// ---- Two modems ------------------------------------------------------------------------------

// B dials A, A answers: both in data mode.
struct modem_pair {
  test_modem a{listening()};
  test_modem b;

  void call(const std::string& answer = "ATA") {
    b.command(dial_to(a.port()));
    ASSERT_TRUE(b.dte.expect(connected));
    ASSERT_TRUE(a.dte.expect(ring)) << a.dte.all();
    if (!answer.empty()) a.command(answer);
    else step_clock(3000ms);  // the next ring, for an auto-answer after two
    ASSERT_TRUE(a.dte.expect(connected));
    ASSERT_TRUE(a.dte.wait_carrier(true));
    ASSERT_TRUE(b.dte.wait_carrier(true));
  }
  void step_clock(std::chrono::milliseconds d) { ::step_clock(d, {&a, &b}); }
  // The escape to commands from a call: the guard time's silence, "+++", the silence again.
  void escape(test_modem& m) {
    step_clock(1200ms);
    m.type("+++");
    step_clock(1200ms);
    ASSERT_TRUE(m.dte.expect(ok)) << "no escape";
  }
  void check_data() {
    const std::string ab = every_byte_value() + random_bytes(8000, 4);
    a.type(ab);
    EXPECT_TRUE(same_bytes(ab, b.dte.take(ab.size())));
    const std::string ba = every_byte_value() + random_bytes(8000, 5);
    b.type(ba);
    EXPECT_TRUE(same_bytes(ba, a.dte.take(ba.size())));
  }
};

TEST(ModemPair, DialRingAnswerConnectAndData) {
  modem_pair p;
  p.call();
  EXPECT_TRUE(p.a.dte.wait_ring_pulses(1)) << "no ring indicator";
  p.check_data();
}

TEST(ModemPair, DataSentBeforeTheAnswerArrivesAfterIt) {
  modem_pair p;
  p.b.command(dial_to(p.a.port()));
  ASSERT_TRUE(p.b.dte.expect(connected));
  ASSERT_TRUE(p.a.dte.expect(ring));
  p.b.type("early");
  p.a.command("ATA");
  EXPECT_EQ("ATA\r" + connected + "early", p.a.dte.take(4 + connected.size() + 5));
}

TEST(ModemPair, RingsAgainUntilAnswered) {
  modem_pair p;
  p.b.command(dial_to(p.a.port()));
  ASSERT_TRUE(p.a.dte.expect(ring));
  p.step_clock(3000ms);
  ASSERT_TRUE(p.a.dte.expect(ring));
  p.a.command("ATA");
  EXPECT_TRUE(p.a.dte.expect(connected));
}

TEST(ModemPair, AutoAnswerAfterTheSetNumberOfRings) {
  modem_pair p;
  p.a.command("ATS0=2");
  ASSERT_TRUE(p.a.dte.expect(ok));
  p.call("");
  EXPECT_EQ(2u, [&] {
    std::string s = p.a.dte.all();
    size_t n = 0;
    for (size_t at = s.find(ring); at != std::string::npos; at = s.find(ring, at + 1)) ++n;
    return n;
  }());
  p.check_data();
}

TEST(ModemPair, EscapeKeepsTheCallAndOnlineResumesIt) {
  modem_pair p;
  p.call();
  p.b.type("abc");
  ASSERT_EQ("abc", p.a.dte.take(3));
  p.escape(p.b);
  EXPECT_EQ("+++", p.a.dte.take(3)) << "the pluses are data until the silence after them";
  EXPECT_TRUE(p.b.dte.carrier());

  p.a.type("while B is in command mode");
  p.b.command("AT");
  EXPECT_EQ("AT\r" + ok, p.b.dte.take(3 + ok.size())) << "far-end data leaked into commands";
  p.b.command("ATO");
  EXPECT_EQ("ATO\r" + connected + "while B is in command mode",
            p.b.dte.take(4 + connected.size() + 26));
  p.check_data();
}

TEST(ModemPair, HangUpAfterEscapeShowsNoCarrierOnBothSides) {
  modem_pair p;
  p.call();
  p.escape(p.b);
  p.b.command("ATH");
  EXPECT_TRUE(p.b.dte.expect("ATH\r" + no_carrier));
  EXPECT_TRUE(p.a.dte.expect(no_carrier));
  EXPECT_TRUE(p.a.dte.wait_carrier(false));
  EXPECT_TRUE(p.b.dte.wait_carrier(false));
  p.a.command("AT");
  EXPECT_TRUE(p.a.dte.expect("AT\r" + ok));
  p.b.command("ATO");
  EXPECT_TRUE(p.b.dte.expect(error));
}

struct no_escape_case {
  const char* name;
  std::string before;  // typed after the guard silence
  std::string after;   // typed at once after the pluses ("" = none)
};
void PrintTo(const no_escape_case& c, std::ostream* os) { *os << c.name; }

class ModemNoEscape : public ::testing::TestWithParam<no_escape_case> {};

// Pluses without the silence on both sides are data: the link must pass them untouched.
TEST_P(ModemNoEscape, PlusesStayData) {
  const no_escape_case& c = GetParam();
  modem_pair p;
  p.call();
  p.step_clock(1200ms);
  std::string burst = c.before + "+++" + c.after;
  p.b.type(burst);
  ASSERT_EQ(burst, p.a.dte.take(burst.size()));
  // Past the guard time after: an escape would have happened by now, and the next byte would
  // then be a command character instead of reaching A.
  p.step_clock(1500ms);
  p.b.type("Z");
  EXPECT_EQ("Z", p.a.dte.take(1));
  EXPECT_EQ("", p.b.dte.rest()) << "B reported something";
}

INSTANTIATE_TEST_SUITE_P(Table, ModemNoEscape,
                         ::testing::Values(no_escape_case{"DataRightBefore", "x", ""},
                                           no_escape_case{"DataRightAfter", "", "y"},
                                           no_escape_case{"FourPluses", "", "+"}),
                         kivo_test::by_name());

TEST(ModemEscape, TwoPlusesAreNotAnEscape) {
  modem_pair p;
  p.call();
  p.step_clock(1200ms);
  p.b.type("++");
  ASSERT_EQ("++", p.a.dte.take(2));
  p.step_clock(1500ms);
  p.b.type("Z");
  EXPECT_EQ("Z", p.a.dte.take(1));
  EXPECT_EQ("", p.b.dte.rest());
}

TEST(ModemEscape, ShorterGuardTimeFromRegister) {
  modem_pair p;
  p.b.command("ATS12=10");  // a fifth of a second
  ASSERT_TRUE(p.b.dte.expect(ok));
  p.call();
  p.step_clock(400ms);
  p.b.type("+++");
  p.step_clock(400ms);
  EXPECT_TRUE(p.b.dte.expect(ok));
}

TEST(ModemDtr, DropInDataModeHangsUpBothSides) {
  modem_pair p;
  p.call();
  p.b.dtr(false);
  EXPECT_TRUE(p.b.dte.expect(no_carrier));
  EXPECT_TRUE(p.a.dte.expect(no_carrier));
  EXPECT_TRUE(p.a.dte.wait_carrier(false));
  EXPECT_TRUE(p.b.dte.wait_carrier(false));
  // What the driver's hang-up does next: DTR up again, "+++" and the hang-up command.
  p.b.dtr(true);
  p.b.command("+++");
  p.b.command("ATH0");
  EXPECT_TRUE(p.b.dte.expect("ATH0\r" + ok));
}

TEST(ModemDtr, DropInCommandModeWithTheCallKeptHangsUp) {
  modem_pair p;
  p.call();
  p.escape(p.a);
  p.a.dtr(false);
  EXPECT_TRUE(p.a.dte.expect(no_carrier));
  EXPECT_TRUE(p.b.dte.expect(no_carrier));
}

TEST(ModemDtr, IgnoredWithAmpersandD0) {
  modem_pair p;
  p.b.command("AT&D0");
  ASSERT_TRUE(p.b.dte.expect(ok));
  p.call();
  p.b.dtr(false);
  p.b.type("still here");
  EXPECT_EQ("still here", p.a.dte.take(10));
  EXPECT_TRUE(p.b.dte.carrier());
}

TEST(ModemDtr, AmpersandD1ReturnsToCommandsWithTheCallKept) {
  modem_pair p;
  p.b.command("AT&D1");
  ASSERT_TRUE(p.b.dte.expect(ok));
  p.call();
  p.b.dtr(false);
  EXPECT_TRUE(p.b.dte.expect(ok));
  p.b.dtr(true);
  p.b.command("ATO");
  ASSERT_TRUE(p.b.dte.expect(connected));
  p.check_data();
}

TEST(ModemBusy, ASecondCallerIsRefusedWhileACallIsUp) {
  modem_pair p;
  p.call();
  int third = tcp_connect(p.a.port());
  EXPECT_TRUE(closed_by_peer(third));
  close(third);
  p.check_data();
}

TEST(ModemBusy, ASecondCallerIsRefusedWhileRinging) {
  test_modem a(listening());
  int first = tcp_connect(a.port());
  ASSERT_TRUE(a.dte.expect(ring));
  int second = tcp_connect(a.port());
  EXPECT_TRUE(closed_by_peer(second));
  close(second);
  a.command("ATA");
  ASSERT_TRUE(a.dte.expect(connected));
  write_all(first, "first");
  EXPECT_EQ("first", a.dte.take(5));
  close(first);
}

TEST(ModemRing, CallerGivingUpEndsTheRinging) {
  test_modem a(listening());
  int first = tcp_connect(a.port());
  ASSERT_TRUE(a.dte.expect(ring));
  close(first);
  // Until the modem has noticed, a new caller is refused as busy; once it has, it rings.
  int caller = -1;
  auto until = std::chrono::steady_clock::now() + patience;
  while (caller < 0 && std::chrono::steady_clock::now() < until) {
    int fd = tcp_connect(a.port());
    for (;;) {
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 50) == 1) {
        close(fd);  // refused: try again
        break;
      }
      if (a.dte.has(ring)) {
        caller = fd;
        break;
      }
    }
  }
  ASSERT_GE(caller, 0);
  a.command("ATA");
  ASSERT_TRUE(a.dte.expect(connected));
  write_all(caller, "second");
  EXPECT_EQ("second", a.dte.take(6));
  close(caller);
  EXPECT_TRUE(a.dte.expect(no_carrier));
}

TEST(ModemRing, AnUnansweredCallIsDroppedAfterTenRings) {
  test_modem a(listening());
  int caller = tcp_connect(a.port());
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(a.dte.expect(ring)) << "ring " << i + 1;
    step_clock(3000ms, {&a});
  }
  EXPECT_TRUE(closed_by_peer(caller));
  close(caller);
  std::string s = a.dte.all();
  size_t n = 0;
  for (size_t at = s.find(ring); at != std::string::npos; at = s.find(ring, at + 1)) ++n;
  EXPECT_EQ(10u, n);
  a.command("ATA");
  EXPECT_TRUE(a.dte.expect(error));
}

// ---- Through the factory ---------------------------------------------------------------------

TEST(ModemFactory, OptionsAreCheckedAndNamed) {
  std::string err;
  auto w = vpc::make_modem_wire("listen=0", 1, err);
  EXPECT_NE(nullptr, w) << err;
  w = vpc::make_modem_wire("", 2, err);
  EXPECT_NE(nullptr, w) << err;
  w = vpc::make_modem_wire("listen=off", 2, err);
  EXPECT_NE(nullptr, w) << err;
  err.clear();
  w = vpc::make_modem_wire("speed=9600", 2, err);
  EXPECT_EQ(nullptr, w);
  EXPECT_EQ(0u, err.find("VPC_COM2")) << err;
  err.clear();
  w = vpc::make_modem_wire("listen=example.com:23", 3, err);
  EXPECT_EQ(nullptr, w);
  EXPECT_EQ(0u, err.find("VPC_COM3")) << err;
}

// ---- On a COM port of the virtual PC, as the driver meets it --------------------------------

class ModemOnComPort : public bench::machine_test {
 protected:
  void boot_with_modem(const std::string& spec) {
    vpc::machine_settings s = bench::settings();
    s.com[0].wire = spec;
    s.com[0].fault = "";
    boot(s);
    early.clear();
    program(12);  // 9600 bit/s
    out(FCR, FCR_ENABLE | FCR_CLEAR_RX | FCR_CLEAR_TX);
    out(MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
  }
  // Bytes the modem sent while put was writing: its echo must be read as it comes, or the
  // receive FIFO overflows on a long command, as it would on a real 16550.
  static inline std::string early;
  static void drain() {
    while (in(LSR)&LSR_DR) early += char(in(RBR));
  }
  static void put(const std::string& s) {
    for (char c : s) {
      ASSERT_TRUE(bench::wait_until(
          [] {
            drain();
            return (in(LSR)&LSR_THRE) != 0;
          },
          patience_ms));
      out(THR, uint8_t(c));
    }
  }
  // What the modem sent, up to n bytes, read as a polling driver would.
  static std::string get(size_t n) {
    std::string got = early.substr(0, n);
    early.erase(0, got.size());
    bench::wait_until(
        [&] {
          while (got.size() < n && (in(LSR)&LSR_DR)) got += char(in(RBR));
          return got.size() >= n;
        },
        patience_ms);
    return got;
  }
  static bool msr(uint8_t bit, bool on) {
    return bench::wait_until([&] { return ((in(MSR)&bit) != 0) == on; }, patience_ms);
  }
  static vpc::modem_wire* modem() {
    return dynamic_cast<vpc::modem_wire*>(vpc::modem_inside(com1().line()));
  }
};

TEST_F(ModemOnComPort, DialsCarriesDataAndHangsUpOnDtr) {
  boot_with_modem("modem");
  ASSERT_NE(nullptr, modem());
  EXPECT_TRUE(msr(MSR_DSR | MSR_CTS, true));
  put("AT\r");
  EXPECT_EQ("AT\r" + ok, get(3 + ok.size()));

  tcp_listener far;
  std::string dial = dial_to(far.port) + "\r";
  put(dial);
  const std::string connect9600 = "\r\nCONNECT 9600\r\n";  // the rate the UART was set to
  EXPECT_EQ(dial + connect9600, get(dial.size() + connect9600.size()));
  EXPECT_TRUE(msr(MSR_DCD, true));
  int fd = far.accept_one();
  ASSERT_GE(fd, 0);

  const std::string in_data = every_byte_value();
  write_all(fd, in_data);
  EXPECT_TRUE(same_bytes(in_data, get(in_data.size())));
  const std::string out_data = every_byte_value();
  put(out_data);
  EXPECT_TRUE(same_bytes(out_data, read_n(fd, out_data.size())));

  out(MCR, MCR_RTS | MCR_OUT2);  // DTR off
  EXPECT_EQ(no_carrier, get(no_carrier.size()));
  EXPECT_TRUE(msr(MSR_DCD, false));
  EXPECT_TRUE(closed_by_peer(fd));
  close(fd);
}

TEST_F(ModemOnComPort, RingsShowsRingIndicatorAndAnswers) {
  boot_with_modem("modem:listen=0");
  ASSERT_NE(nullptr, modem());
  ASSERT_NE(0, modem()->listen_port());
  int caller = tcp_connect(modem()->listen_port());
  EXPECT_EQ(ring, get(ring.size()));
  EXPECT_TRUE(msr(MSR_RI, true));
  put("ATA\r");
  const std::string connect9600 = "\r\nCONNECT 9600\r\n";
  EXPECT_EQ("ATA\r" + connect9600, get(4 + connect9600.size()));
  EXPECT_TRUE(msr(MSR_DCD, true));
  write_all(caller, "hello");
  EXPECT_EQ("hello", get(5));
  close(caller);
  EXPECT_EQ(no_carrier, get(no_carrier.size()));
  EXPECT_TRUE(msr(MSR_DCD, false));
}

TEST(ModemFactory, ComSettingBuildsTheModemOrNamesTheFault) {
  std::string err;
  auto w = vpc::make_wire("modem:listen=0", 1, err);
  ASSERT_NE(nullptr, w) << err;
  auto* m = dynamic_cast<vpc::modem_wire*>(vpc::modem_inside(w.get()));
  ASSERT_NE(nullptr, m);
  EXPECT_NE(0, m->listen_port());
  EXPECT_NE(nullptr, vpc::make_wire("modem", 2, err)) << err;
  err.clear();
  EXPECT_EQ(nullptr, vpc::make_wire("modem:ring=5", 4, err));
  EXPECT_EQ(0u, err.find("VPC_COM4")) << err;
}

}  // namespace

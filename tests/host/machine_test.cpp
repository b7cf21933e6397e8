// Machine settings of the virtual PC: every setting, its default, and bad values named.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/host/board/machine.h"
#include "tests/common/case_names.h"

namespace {

using vpc::bus_kind;
using vpc::machine_settings;
using vpc::uart_chip;
using vpc::vector_start;

// Runs parse_machine on made-up settings and checks either the machine it fills in or the error it
// reports. The parser asks for each setting through a lookup function, which here answers from
// this shared map and not from the real environment, so the map must be filled before each parse.
// parse_ok does that for settings that have to be accepted. Tests of refused settings fill the map
// themselves and then search the error text for the setting and its value.
std::map<std::string, std::string> environment;

// A missing name gives null, as getenv does, while a setting stored as empty gives an empty
// string. The pointer refers to text inside the map, so it holds only until the map is next
// replaced.
const char* lookup(const char* name) {
  auto it = environment.find(name);
  return it == environment.end() ? nullptr : it->second.c_str();
}

// Replaces the whole map, so no setting carries over from an earlier call. A refusal is recorded
// as a failure with the parser's message, but the caller still gets a machine and runs on.
machine_settings parse_ok(std::map<std::string, std::string> env) {
  environment = std::move(env);
  machine_settings m;
  std::string error;
  EXPECT_TRUE(vpc::parse_machine(m, error, lookup)) << error;
  return m;
}

TEST(MachineSettings, Defaults) {
  machine_settings m = parse_ok({});
  EXPECT_EQ(m.bus, bus_kind::isa);
  // With no setting given, each interrupt vector starts out as null.
  for (vector_start v : m.vectors) EXPECT_EQ(v, vector_start::null);
  const uint16_t ports[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
  // COM1 shares its interrupt with COM3, and COM2 with COM4; sharing an interrupt is accepted,
  // unlike sharing addresses.
  const uint8_t irqs[4] = {4, 3, 4, 3};
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(m.com[n].wire, "none");
    EXPECT_EQ(m.com[n].chip, uart_chip::uart16550a);
    EXPECT_EQ(m.com[n].base, ports[n]);
    EXPECT_EQ(m.com[n].irq, irqs[n]);
    EXPECT_EQ(m.com[n].fault, "");
  }
  EXPECT_TRUE(m.pacing);
  EXPECT_EQ(m.trace, "");
  EXPECT_EQ(m.phonebook, "");
  EXPECT_EQ(m.modem_listen, "");
}

TEST(MachineSettings, EmptyValueIsTheDefault) {
  machine_settings m = parse_ok({{"VPC_BUS", ""}, {"VPC_COM1", ""}, {"VPC_PACING", ""}});
  EXPECT_EQ(m.bus, bus_kind::isa);
  EXPECT_EQ(m.com[0].wire, "none");
  EXPECT_TRUE(m.pacing);
}

TEST(MachineSettings, Bus) {
  EXPECT_EQ(parse_ok({{"VPC_BUS", "isa"}}).bus, bus_kind::isa);
  EXPECT_EQ(parse_ok({{"VPC_BUS", "mca"}}).bus, bus_kind::mca);
  EXPECT_EQ(parse_ok({{"VPC_BUS", "NONE"}}).bus, bus_kind::none);
}

TEST(MachineSettings, MicroChannelMovesTheDefaultPortsOfCom3AndCom4) {
  machine_settings m = parse_ok({{"VPC_BUS", "mca"}});
  EXPECT_EQ(m.com[0].base, 0x3F8);
  EXPECT_EQ(m.com[2].base, 0x3220);
  // The interrupt changes along with the port: on the ISA bus COM3 has 4.
  EXPECT_EQ(m.com[2].irq, 3);
  EXPECT_EQ(m.com[3].base, 0x3228);
  EXPECT_EQ(m.com[3].irq, 3);
  machine_settings none = parse_ok({{"VPC_BUS", "none"}});
  EXPECT_EQ(none.com[2].base, 0x3E8);  // without the query the driver uses the ISA table
}

TEST(MachineSettings, Vectors) {
  // Entries go to the vectors in order, and their case does not matter.
  machine_settings m = parse_ok({{"VPC_VECTORS", "handler,handler,null,iret,null,IRET,handler"}});
  const vector_start expected[7] = {
      vector_start::handler, vector_start::handler, vector_start::null,   vector_start::iret,
      vector_start::null,    vector_start::iret,    vector_start::handler};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(m.vectors[i], expected[i]) << i;

  machine_settings shorter = parse_ok({{"VPC_VECTORS", "iret,handler"}});
  EXPECT_EQ(shorter.vectors[0], vector_start::iret);
  EXPECT_EQ(shorter.vectors[1], vector_start::handler);
  // A list shorter than seven is accepted, and the vectors it does not reach keep the default.
  for (int i = 2; i < 7; ++i) EXPECT_EQ(shorter.vectors[i], vector_start::null) << i;
}

TEST(MachineSettings, ComPorts) {
  machine_settings m = parse_ok({{"VPC_COM1", "tcp:127.0.0.1:5000"},
                                 {"VPC_COM1_UART", "8250"},
                                 {"VPC_COM2", "pty"},
                                 {"VPC_COM2_UART", "16550A"},
                                 {"VPC_COM2_PORT", "0x2e0"},
                                 {"VPC_COM2_IRQ", "5"},
                                 {"VPC_COM2_FAULT", "drop=0.01"},
                                 {"VPC_COM4_PORT", "760"},  // where COM2 would have been
                                 {"VPC_COM4_IRQ", "7"},
                                 {"VPC_COM3_IRQ", "15"}});
  EXPECT_EQ(m.com[0].wire, "tcp:127.0.0.1:5000");
  EXPECT_EQ(m.com[0].chip, uart_chip::uart8250);
  EXPECT_EQ(m.com[1].wire, "pty");
  EXPECT_EQ(m.com[1].chip, uart_chip::uart16550a);
  EXPECT_EQ(m.com[1].base, 0x2E0);
  EXPECT_EQ(m.com[1].irq, 5);
  EXPECT_EQ(m.com[1].fault, "drop=0.01");
  // Ports may be given in decimal: 760 is 0x2F8, which is free here because COM2 was moved to
  // 0x2E0.
  EXPECT_EQ(m.com[3].base, 760);
  EXPECT_EQ(m.com[3].irq, 7);
  EXPECT_EQ(m.com[2].irq, 15);
  for (int n = 0; n < 4; ++n) EXPECT_TRUE(m.com[n].present) << n;
}

TEST(MachineSettings, PortLeftWithoutUart) {
  machine_settings m = parse_ok({{"VPC_COM2_UART", "None"}, {"VPC_COM1", "pty"}});
  EXPECT_FALSE(m.com[1].present);
  EXPECT_TRUE(m.com[0].present);
  // Its addresses are free for another port's UART.
  machine_settings moved = parse_ok({{"VPC_COM2_UART", "none"}, {"VPC_COM4_PORT", "0x2f8"}});
  // COM4 can take 0x2F8 although COM2 still has that default, because a port without a UART
  // occupies no addresses.
  EXPECT_FALSE(moved.com[1].present);
  EXPECT_EQ(moved.com[3].base, 0x2F8);
  // A cable cannot be plugged into a port that is not there.
  environment = {{"VPC_COM2_UART", "none"}, {"VPC_COM2", "pty"}};
  machine_settings refused;
  std::string error;
  EXPECT_FALSE(vpc::parse_machine(refused, error, lookup));
  // The conflict lies between two settings, so the message has to name both.
  EXPECT_NE(error.find("VPC_COM2=pty"), std::string::npos) << error;
  EXPECT_NE(error.find("VPC_COM2_UART=none"), std::string::npos) << error;
}

TEST(MachineSettings, PacingTraceModem) {
  machine_settings m = parse_ok({{"VPC_PACING", "off"},
                                 {"VPC_TRACE", "/tmp/trace.txt"},
                                 {"VPC_PHONEBOOK", "555=127.0.0.1:6001,1234=localhost:6002"},
                                 {"VPC_MODEM_LISTEN", "127.0.0.1:6000"}});
  EXPECT_FALSE(m.pacing);
  EXPECT_EQ(m.trace, "/tmp/trace.txt");
  EXPECT_EQ(m.phonebook, "555=127.0.0.1:6001,1234=localhost:6002");
  EXPECT_EQ(m.modem_listen, "127.0.0.1:6000");
  EXPECT_TRUE(parse_ok({{"VPC_PACING", "ON"}}).pacing);
  EXPECT_TRUE(m.run_ahead);
  machine_settings strict = parse_ok({{"VPC_PACING", "strict"}});
  EXPECT_TRUE(strict.pacing);
  EXPECT_FALSE(strict.run_ahead);
  EXPECT_TRUE(parse_ok({{"VPC_PACING", "on"}}).run_ahead);
  EXPECT_EQ(parse_ok({{"VPC_MODEM_LISTEN", "6000"}}).modem_listen, "6000");
  EXPECT_EQ(parse_ok({{"VPC_MODEM_LISTEN", "0"}}).modem_listen, "0");  // any free port
  EXPECT_EQ(parse_ok({{"VPC_PHONEBOOK", "1=127.0.0.1:6000,"}}).phonebook, "1=127.0.0.1:6000,");
}

struct bad_case {
  const char* setting;
  const char* value;
};

class BadMachineSetting : public ::testing::TestWithParam<bad_case> {};

TEST_P(BadMachineSetting, IsRefusedNamingTheSetting) {
  const bad_case& c = GetParam();
  environment = {{c.setting, c.value}};
  machine_settings m;
  // A mark in a field that the bad setting does not concern, to show whether a failed parse wrote
  // to the caller's object.
  m.trace = "untouched";
  std::string error;
  EXPECT_FALSE(vpc::parse_machine(m, error, lookup));
  // The equals sign keeps a longer name from matching: VPC_COM1= is not found in VPC_COM1_UART=.
  EXPECT_NE(error.find(std::string(c.setting) + "="), std::string::npos) << error;
  EXPECT_NE(error.find(c.value), std::string::npos) << error;
  EXPECT_EQ(m.trace, "untouched");  // nothing half-filled on failure
}

// Numbers must be whole and in range: 0x without digits, a trailing space and a value too long for
// any integer are all refused. A UART takes eight addresses, so a port at 0xfffc would run to
// 0x10003, past the last one. The second vector list has eight entries for seven vectors. Port 0
// is refused in a phone book entry, although the listening setting accepts it.
const bad_case bad_cases[] = {
    {"VPC_BUS", "eisa"},
    {"VPC_VECTORS", "null,maybe"},
    {"VPC_VECTORS", "null,null,null,null,null,null,null,null"},
    {"VPC_COM1_UART", "16450"},
    {"VPC_COM3_UART", "8251"},
    {"VPC_COM2_PORT", "0x"},
    {"VPC_COM2_PORT", "zz"},
    {"VPC_COM2_PORT", "0"},
    {"VPC_COM2_PORT", "0x10000"},
    {"VPC_COM2_PORT", "0xfffc"},
    {"VPC_COM2_PORT", "-1"},
    {"VPC_COM2_PORT", "0x3f8 "},
    {"VPC_COM1_IRQ", "16"},
    {"VPC_COM1_IRQ", "-1"},
    {"VPC_COM4_IRQ", "four"},
    {"VPC_COM4_IRQ", "99999999999999999999999"},
    {"VPC_PACING", "yes"},
    {"VPC_PHONEBOOK", "555"},
    {"VPC_PHONEBOOK", "555=localhost"},
    {"VPC_PHONEBOOK", "555=127.0.0.1:0"},
    {"VPC_PHONEBOOK", "=127.0.0.1:6000"},
    {"VPC_MODEM_LISTEN", "127.0.0.1:"},
    {"VPC_MODEM_LISTEN", "70000"},
    {"VPC_MODEM_LISTEN", ":6000"},
};

INSTANTIATE_TEST_SUITE_P(Settings, BadMachineSetting, ::testing::ValuesIn(bad_cases),
                         [](const auto& info) {
                           // Test names must be unique and made of identifier characters. The
                           // setting is part of the name because a value such as -1 occurs under
                           // more than one.
                           return kivo_test::identifier(std::string(info.param.setting) + "_" +
                                                        info.param.value);
                         });

TEST(MachineSettings, PortsMayNotShareAddresses) {
  struct overlap_case {
    std::map<std::string, std::string> env;
    const char* named;
  };
  // Each port covers eight addresses. COM2 at 0x3fc reaches into COM1's 0x3f8 to 0x3ff, and COM4
  // at 0x3e1 ends at 0x3e8, the first address of COM3. In the second case COM1 is the port that
  // was moved, yet the message names COM2 with its default address.
  const overlap_case cases[] = {
      {{{"VPC_COM2_PORT", "0x3fc"}}, "VPC_COM2_PORT=0x3fc"},
      {{{"VPC_COM1_PORT", "0x2f8"}}, "VPC_COM2_PORT=0x2f8"},  // a UART is there, wired or not
      {{{"VPC_COM4_PORT", "0x3e1"}}, "VPC_COM4_PORT=0x3e1"},
  };
  for (const overlap_case& c : cases) {
    environment = c.env;
    machine_settings m;
    std::string error;
    EXPECT_FALSE(vpc::parse_machine(m, error, lookup));
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
  }
  // Side by side is fine.
  parse_ok({{"VPC_COM2_PORT", "0x3f0"}});
  // 0x2f0 to 0x2f7 fits exactly between COM4, which ends at 0x2ef, and COM2, which starts at
  // 0x2f8.
  parse_ok({{"VPC_COM1_PORT", "0x2f0"}});
}

}  // namespace

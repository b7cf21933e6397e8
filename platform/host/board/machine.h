// The virtual PC's machine settings: which devices it has and how they are wired.
//
// These belong to the machine, never to KIVO (which reads only MODEM.CFG). They come from
// environment variables, all documented in the README's "Machine settings" section and parsed
// in machine.cpp only. A bad value ends the program with a message that names the setting.
#pragma once

#include <cstdint>
#include <string>

namespace vpc {

enum class bus_kind { isa, mca, none };           // VPC_BUS: what INT 15h AH=C0h reports
enum class vector_start { null, iret, handler };  // VPC_VECTORS: vectors 0x60..0x66 at boot
enum class uart_chip { uart8250, uart16550a };    // VPC_COMn_UART

struct com_setting {
  uart_chip chip = uart_chip::uart16550a;
  bool present = true;  // VPC_COMn_UART=none: no UART at the port, every register reads 0xFF
  uint16_t base = 0;    // VPC_COMn_PORT (default: the ISA table)
  uint8_t irq = 0;      // VPC_COMn_IRQ
  std::string wire;     // VPC_COMn: none | pty | tcp:HOST:PORT | tcp-listen:[ADDR:]PORT |
                        // serial:/dev/X | modem[:...]; default "none"
  std::string fault;    // VPC_COMn_FAULT: fault-injection rules, empty = a clean line
};

struct machine_settings {
  bus_kind bus = bus_kind::isa;
  vector_start vectors[7] = {};  // index 0 = vector 0x60
  com_setting com[4];
  bool pacing = true;        // VPC_PACING=on|strict|off: real character timing on the line
  bool run_ahead = true;     // off with VPC_PACING=strict: nothing early, for measuring
  std::string trace;         // VPC_TRACE: file for the port/interrupt trace, empty = off
  std::string phonebook;     // VPC_PHONEBOOK: number=host:port,... for the modem
  std::string modem_listen;  // VPC_MODEM_LISTEN: [ADDR:]PORT the modem answers on
};

// Where a machine of each bus keeps its COM ports (n = 0 for COM1), so that the driver finds
// a port where it looks for it when MODEM.CFG names none. The one table of them.
struct com_place {
  uint16_t base;
  uint8_t irq;
};
com_place default_com(bus_kind bus, int n);

// Parsed once from the environment on first use; exits with a message naming a bad setting.
const machine_settings& machine();
// For tests: parse from a lookup function instead of the environment. Returns false and fills
// error with the message on a bad setting.
bool parse_machine(machine_settings& out, std::string& error,
                   const char* (*lookup)(const char* name));

}  // namespace vpc

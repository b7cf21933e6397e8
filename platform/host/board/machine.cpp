// The virtual PC's machine settings, from the environment. Every setting and its default is
// documented in MACHINE.md; keep the two together.
#include "platform/host/board/machine.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vpc {
namespace {

// An ISA PC (and one without a bus to report) and a Micro Channel one.
constexpr com_place isa_coms[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};
constexpr com_place mca_coms[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3220, 3}, {0x3228, 3}};

bool bad(std::string& error, const std::string& name, const char* value, const char* expected) {
  error = "Bad machine setting " + name + "=" + value + ": expected " + expected + ".";
  return false;
}

// A number in decimal or, with 0x, hexadecimal; the whole text must be the number.
bool parse_number(const char* text, unsigned long max, unsigned long& value) {
  if (text[0] == 0 || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  unsigned long v = std::strtoul(hex ? text + 2 : text, &end, hex ? 16 : 10);
  if (errno != 0 || end == (hex ? text + 2 : text) || *end != 0 || v > max) return false;
  value = v;
  return true;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

bool parse_port_number(const std::string& text, bool zero_allowed) {
  unsigned long port = 0;
  return parse_number(text.c_str(), 65535, port) && (port > 0 || zero_allowed);
}

// [ADDR:]PORT; port 0 asks for any free port.
bool parse_listen(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return parse_port_number(text, true);
  return colon > 0 && parse_port_number(text.substr(colon + 1), true);
}

// number=host:port,... (empty entries, as after a trailing comma, are nothing)
bool parse_phonebook(const std::string& text) {
  for (const std::string& entry : split(text, ',')) {
    if (entry.empty()) continue;
    size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    std::string target = entry.substr(equals + 1);
    size_t colon = target.rfind(':');
    if (colon == std::string::npos || colon == 0 ||
        !parse_port_number(target.substr(colon + 1), false))
      return false;
  }
  return true;
}

}  // namespace

com_place default_com(bus_kind bus, int n) {
  return (bus == bus_kind::mca ? mca_coms : isa_coms)[n & 3];
}

bool parse_machine(machine_settings& out, std::string& error,
                   const char* (*lookup)(const char* name)) {
  machine_settings m;
  auto get = [&](const std::string& name) -> const char* {
    const char* v = lookup(name.c_str());
    return v != nullptr && v[0] != 0 ? v : nullptr;  // empty is the same as not set
  };

  if (const char* v = get("VPC_BUS")) {
    if (strcasecmp(v, "isa") == 0) m.bus = bus_kind::isa;
    else if (strcasecmp(v, "mca") == 0) m.bus = bus_kind::mca;
    else if (strcasecmp(v, "none") == 0) m.bus = bus_kind::none;
    else return bad(error, "VPC_BUS", v, "isa, mca or none");
  }

  for (vector_start& start : m.vectors) start = vector_start::null;
  if (const char* v = get("VPC_VECTORS")) {
    std::vector<std::string> words = split(v, ',');
    if (words.size() > 7)
      return bad(error, "VPC_VECTORS", v, "at most 7 of null, iret, handler, separated by commas");
    for (size_t i = 0; i < words.size(); ++i) {
      const char* w = words[i].c_str();
      if (strcasecmp(w, "null") == 0 || w[0] == 0) m.vectors[i] = vector_start::null;
      else if (strcasecmp(w, "iret") == 0) m.vectors[i] = vector_start::iret;
      else if (strcasecmp(w, "handler") == 0) m.vectors[i] = vector_start::handler;
      else
        return bad(error, "VPC_VECTORS", v,
                   "at most 7 of null, iret, handler, separated by commas");
    }
  }

  for (int n = 0; n < 4; ++n) {
    com_setting& com = m.com[n];
    std::string prefix = "VPC_COM" + std::to_string(n + 1);
    com.base = default_com(m.bus, n).base;
    com.irq = default_com(m.bus, n).irq;
    com.wire = "none";
    if (const char* v = get(prefix)) com.wire = v;  // its form is the wire's to check
    if (const char* v = get(prefix + "_UART")) {
      if (strcasecmp(v, "16550") == 0 || strcasecmp(v, "16550a") == 0)
        com.chip = uart_chip::uart16550a;
      else if (strcasecmp(v, "8250") == 0) com.chip = uart_chip::uart8250;
      else if (strcasecmp(v, "none") == 0) com.present = false;
      else return bad(error, prefix + "_UART", v, "16550, 8250 or none");
    }
    // A cable needs a UART to plug into.
    if (!com.present && strcasecmp(com.wire.c_str(), "none") != 0)
      return bad(error, prefix, com.wire.c_str(),
                 ("none, as " + prefix + "_UART=none leaves the port without a UART").c_str());
    if (const char* v = get(prefix + "_PORT")) {
      unsigned long port = 0;
      // Eight registers from the base must fit below the top of the port space.
      if (!parse_number(v, 0xFFF8, port) || port == 0)
        return bad(error, prefix + "_PORT", v, "a port address from 0x1 to 0xfff8, such as 0x3f8");
      com.base = static_cast<uint16_t>(port);
    }
    if (const char* v = get(prefix + "_IRQ")) {
      unsigned long irq = 0;
      // Either 8259: 8..15 are the second's; 2, the cascade, is wired to 9 as on an AT.
      if (!parse_number(v, 15, irq))
        return bad(error, prefix + "_IRQ", v, "an IRQ line from 0 to 15");
      com.irq = static_cast<uint8_t>(irq);
    }
    if (const char* v = get(prefix + "_FAULT")) com.fault = v;
  }
  for (int a = 0; a < 4; ++a) {
    for (int b = a + 1; b < 4; ++b) {
      // Every port has its UART on the bus, wired or not, unless it is left empty.
      if (!m.com[a].present || !m.com[b].present) continue;
      if (m.com[a].base < m.com[b].base + 8 && m.com[b].base < m.com[a].base + 8) {
        std::string name = "VPC_COM" + std::to_string(b + 1) + "_PORT";
        char value[16];
        std::snprintf(value, sizeof value, "0x%x", m.com[b].base);
        return bad(error, name, value, "a port range not shared with another COM port");
      }
    }
  }

  if (const char* v = get("VPC_PACING")) {
    if (strcasecmp(v, "on") == 0) m.pacing = m.run_ahead = true;
    else if (strcasecmp(v, "strict") == 0) m.pacing = true, m.run_ahead = false;
    else if (strcasecmp(v, "off") == 0) m.pacing = false, m.run_ahead = true;
    else return bad(error, "VPC_PACING", v, "on, strict or off");
  }
  if (const char* v = get("VPC_TRACE")) m.trace = v;
  if (const char* v = get("VPC_PHONEBOOK")) {
    if (!parse_phonebook(v))
      return bad(error, "VPC_PHONEBOOK", v, "entries number=host:port separated by commas");
    m.phonebook = v;
  }
  if (const char* v = get("VPC_MODEM_LISTEN")) {
    if (!parse_listen(v)) return bad(error, "VPC_MODEM_LISTEN", v, "[address:]port");
    m.modem_listen = v;
  }

  out = m;
  return true;
}

const machine_settings& machine() {
  static const machine_settings settings = [] {
    machine_settings m;
    std::string error;
    if (!parse_machine(m, error,
                       [](const char* name) -> const char* { return std::getenv(name); })) {
      // First asked for before the terminal is set up (entry.cpp): it is still as the user
      // left it.
      std::fprintf(stderr, "%s\n", error.c_str());
      std::fflush(stderr);
      _exit(1);  // may be reached with device threads about; nothing is set up to undo
    }
    return m;
  }();
  return settings;
}

}  // namespace vpc

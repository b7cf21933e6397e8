// What the modem's command side reads: letters in any case, blanks, numbers, dial targets.
// Shared by the command interpreter (modem_commands.cpp) and the call (modem_model.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host/wires/net.h"

namespace vpc {
namespace modem_text {

constexpr uint32_t default_rate = 57600;  // reported before the DTE rate is known
constexpr size_t line_max = 255;          // command line buffer

inline char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

inline bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// HOST:PORT with an IPv4 literal or "localhost" (in any case, as people type it at a modem).
// Never a name lookup.
inline bool parse_dial_target(std::string_view s, sockaddr_in& out) {
  std::string text(s);
  size_t colon = text.rfind(':');
  if (colon != std::string::npos && iequal(std::string_view(text).substr(0, colon), "localhost"))
    text = "localhost" + text.substr(colon);
  std::string ignored;
  return net::parse_endpoint(text, false, false, out, ignored);
}

// What a phone number is compared by: the characters a person writes into a number for
// readability, and the dial modifiers, carry no meaning.
inline std::string normalize_number(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (upper(c)) {
      case ' ':
      case '\t':
      case '-':
      case ',':
      case '(':
      case ')':
      case 'T':
      case 'P':
      case 'W':
      case ';': break;
      default: out += c;
    }
  }
  return out;
}

// Reads an optional decimal parameter at cmd[i]; a missing one is 0.
inline uint32_t param(std::string_view cmd, size_t& i) {
  uint32_t v = 0;
  while (i < cmd.size() && cmd[i] >= '0' && cmd[i] <= '9') {
    v = std::min<uint32_t>(v * 10 + uint32_t(cmd[i] - '0'), 100000);
    ++i;
  }
  return v;
}

inline void skip_blanks(std::string_view cmd, size_t& i) {
  while (i < cmd.size() && cmd[i] == ' ') ++i;
}

}  // namespace modem_text
}  // namespace vpc

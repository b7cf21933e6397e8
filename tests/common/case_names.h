// Names for the cases of value-parameterised tests: readable, and the same in every build, so
// that ctest -R, --rerun-failed and any history by name keep working.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kivo_test {

// A gtest name may hold letters, digits and underscores only.
inline std::string identifier(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    out += word ? c : '_';
  }
  return out.empty() ? "_" : out;
}

// For tables whose cases carry a `name`.
struct by_name {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return identifier(info.param.name);
  }
};

// For tables of plain text: the text itself, with the punctuation spelt out so that texts
// that differ only in it ("555-1234", "555,1234") keep apart.
struct by_text {
  template <class Text>
  std::string operator()(const ::testing::TestParamInfo<Text>& info) const {
    std::string out;
    for (char c : std::string(info.param)) {
      switch (c) {
        case '-': out += "Dash"; break;
        case ',': out += "Comma"; break;
        case '.': out += "Dot"; break;
        case ':': out += "Colon"; break;
        case '(': out += "Open"; break;
        case ')': out += "Close"; break;
        default: out += c;
      }
    }
    return identifier(out);
  }
};

// A number as a name: "Hex" + two or more hex digits, or decimal with "Minus" for a sign.
inline std::string hex(unsigned v) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  do {
    s.insert(s.begin(), digits[v % 16]);
    v /= 16;
  } while (v != 0);
  if (s.size() < 2) s.insert(s.begin(), '0');
  return s;
}
inline std::string num(long v) { return v < 0 ? "Minus" + std::to_string(-v) : std::to_string(v); }

}  // namespace kivo_test

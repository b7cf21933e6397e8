// Shared by the tests of the menus, the handshake, the launch, the settings and the modem:
// every setting back at its built-in default, a UART whose transmitter stays busy (so what
// the driver sends stays in outque, in order), and helpers to read what went out.
#pragma once

#include <string>
#include <vector>

#include "modem/modem.h"
#include "modem/settings.h"
#include "tests/common/settings_defaults.h"
#include "tests/unit/test_driver_fixture.h"

namespace drv {

using kivo_test::reset_settings;

inline std::string text_of(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline std::vector<uint8_t> framed(const std::string& data) {
  return framed(std::vector<uint8_t>(data.begin(), data.end()));
}

// Takes the whole packets out of raw framed bytes (what this side sent).
inline std::vector<std::string> unframe(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> packets;
  std::string current;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == 0x70 && i + 1 < bytes.size()) {
      ++i;
      if (bytes[i] == 0x00) {
        packets.push_back(current);
        current.clear();
        continue;
      }
    }
    current += char(bytes[i]);
  }
  return packets;
}

class ControlTest : public DriverTest {
 protected:
  scripted_uart com;
  void SetUp() override {
    DriverTest::SetUp();
    reset_settings();
    uart = int16_t(COM1);
    irq = 4;
    com.lsr_extra = 0x00;  // transmitter busy: what is sent stays in outque
    com.install();
  }
  std::string sent() const { return text_of(queued(outque)); }
  void take_sent() { clear_queue(outque); }
  void arrive(const std::string& bytes) {
    receive(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  size_t count(const std::string& what) const {
    size_t n = 0;
    for (size_t at = fake::console.find(what); at != std::string::npos;
         at = fake::console.find(what, at + 1))
      ++n;
    return n;
  }
};

}  // namespace drv

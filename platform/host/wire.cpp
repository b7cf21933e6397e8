// The factory: a VPC_COMn setting to the wire it names.
#include "platform/host/wire.h"

#include "platform/host/modem_wire.h"
#include "platform/host/wire_types.h"

namespace vpc {

namespace {

bool starts_with(const std::string& text, const char* prefix, std::string& rest) {
  std::string p(prefix);
  if (text.compare(0, p.size(), p) != 0) return false;
  rest = text.substr(p.size());
  return true;
}

}  // namespace

// An empty setting counts as "none". A setting that matches no form gives null, with the accepted
// forms listed in error.
std::unique_ptr<wire> make_wire(const std::string& setting, int com, std::string& error) {
  std::string rest;
  if (setting.empty() || setting == "none") return make_none_wire();
  if (setting == "pty") return make_pty_wire(com, error);
  if (setting == "modem") return make_modem_wire("", com, error);
  if (starts_with(setting, "modem:", rest)) return make_modem_wire(rest, com, error);
  // The order of these tests is free: each prefix includes its colon, so "tcp-listen:5000" cannot
  // match "tcp:".
  if (starts_with(setting, "tcp-listen:", rest)) return make_tcp_listen_wire(rest, com, error);
  if (starts_with(setting, "tcp:", rest)) return make_tcp_wire(rest, com, error);
  if (starts_with(setting, "serial:", rest)) {
    // Checked here so the message can show an example path.
    if (rest.empty()) {
      error = "serial: needs a device path, as in serial:/dev/ttyS0";
      return nullptr;
    }
    return make_serial_wire(rest, com, error);
  }
  error = "\"" + setting + "\" is not none, pty, tcp:HOST:PORT, tcp-listen:[ADDR:]PORT, "
          "serial:/dev/X or modem[:OPTIONS]";
  return nullptr;
}

}  // namespace vpc

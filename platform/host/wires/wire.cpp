// The factory: a VPC_COMn setting to the wire it names.
#include "platform/host/wires/wire.h"

#include <time.h>

#include "platform/host/modem/modem_wire.h"
#include "platform/host/wires/wire_state.h"
#include "platform/host/wires/wire_types.h"

namespace vpc {

// A sink that only refuses: looks again a millisecond on, as the line empties at its rate.
size_t line_sink::line_receive_until(const uint8_t* bytes, size_t count, uint64_t deadline_ns) {
  size_t i = 0;
  for (;;) {
    i += line_receive_run(bytes + i, count - i);
    if (i == count) return i;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (deadline_ns != 0 &&
        uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec) >= deadline_ns)
      return i;
    timespec wait = {0, 1000000};
    nanosleep(&wait, nullptr);
  }
}

void line_sink::line_receive_waiting(uint8_t byte, uint8_t errors) {
  while (!line_receive(byte, errors)) {
    timespec wait = {0, 1000000};
    nanosleep(&wait, nullptr);
  }
}

namespace {

bool starts_with(const std::string& text, const char* prefix, std::string& rest) {
  std::string p(prefix);
  if (text.compare(0, p.size(), p) != 0) return false;
  rest = text.substr(p.size());
  return true;
}

// The modem's state as its carrier shows it, read off the line as the UART sees it, so the
// modem itself needs to know nothing of the reporting.
class modem_reporter final : public wire, line_sink {
 public:
  modem_reporter(std::unique_ptr<wire> modem, int com, std::string idle)
      : modem_(std::move(modem)), com_(com), idle_(std::move(idle)) {}
  void attach(line_sink* sink) override {
    sink_ = sink;
    wire_state_set(com_, idle_);
    modem_->attach(this);
  }
  void send(uint8_t byte) override { modem_->send(byte); }
  void send_run(const uint8_t* bytes, size_t count) override { modem_->send_run(bytes, count); }
  bool sends_from_interrupts() const override { return modem_->sends_from_interrupts(); }
  void set_control(bool dtr, bool rts) override { modem_->set_control(dtr, rts); }
  void set_frame(const line_frame& frame) override { modem_->set_frame(frame); }
  void set_break(bool on) override { modem_->set_break(on); }
  void line_room() override { modem_->line_room(); }
  wire* inner() const { return modem_.get(); }

 private:
  bool line_receive(uint8_t byte, uint8_t errors) override {
    return sink_->line_receive(byte, errors);
  }
  size_t line_receive_run(const uint8_t* bytes, size_t count) override {
    return sink_->line_receive_run(bytes, count);
  }
  size_t line_receive_until(const uint8_t* bytes, size_t count, uint64_t deadline_ns) override {
    return sink_->line_receive_until(bytes, count, deadline_ns);
  }
  void line_receive_waiting(uint8_t byte, uint8_t errors) override {
    sink_->line_receive_waiting(byte, errors);
  }

  void line_status(bool cts, bool dsr, bool ring, bool carrier) override {
    if (carrier != carrier_) {
      carrier_ = carrier;
      wire_state_set(com_, carrier ? "modem, on a call" : "modem, call ended; " + idle_.substr(7));
    }
    sink_->line_status(cts, dsr, ring, carrier);
  }

  std::unique_ptr<wire> modem_;
  int com_;
  std::string idle_;  // "modem, answering on port N" or "modem, dialling out only"
  line_sink* sink_ = nullptr;
  bool carrier_ = false;  // only the modem's thread calls line_status
};

std::unique_ptr<wire> reporting_modem(std::unique_ptr<wire> modem, int com) {
  // A modem that could not be built passes through as null, leaving error as its maker filled it.
  if (!modem) return modem;
  auto* m = dynamic_cast<modem_wire*>(modem.get());
  std::string idle = m && m->listen_port() != 0
                         ? "modem, answering on port " + std::to_string(m->listen_port())
                         : "modem, dialling out only";
  return std::make_unique<modem_reporter>(std::move(modem), com, idle);
}

}  // namespace

// Gives a borrowed pointer to the wire under the reporter; another kind of wire, or null, comes
// back as it went in.
wire* modem_inside(wire* w) {
  auto* r = dynamic_cast<modem_reporter*>(w);
  return r ? r->inner() : w;
}

// Bare names are matched whole, prefixes with their colon, so "tcp:" cannot catch "tcp-listen:".
// "pty:" and "modem:" with nothing after them act like the bare names.
std::unique_ptr<wire> make_wire(const std::string& setting, int com, std::string& error) {
  std::string rest;
  if (setting.empty() || setting == "none") return make_none_wire();
  if (setting == "pty") return make_pty_wire("", com, error);
  if (starts_with(setting, "pty:", rest)) return make_pty_wire(rest, com, error);
  if (setting == "modem") return reporting_modem(make_modem_wire("", com, error), com);
  if (starts_with(setting, "modem:", rest))
    return reporting_modem(make_modem_wire(rest, com, error), com);
  if (starts_with(setting, "tcp-listen:", rest)) return make_tcp_listen_wire(rest, com, error);
  if (starts_with(setting, "tcp:", rest)) return make_tcp_wire(rest, com, error);
  if (starts_with(setting, "serial:", rest)) {
    if (rest.empty()) {
      error = "serial: needs a device path, as in serial:/dev/ttyS0";
      return nullptr;
    }
    return make_serial_wire(rest, com, error);
  }
  error = "\"" + setting +
          "\" is not none, pty[:link=PATH], tcp:HOST:PORT, tcp-listen:[ADDR:]PORT, "
          "serial:/dev/X or modem[:OPTIONS]";
  return nullptr;
}

}  // namespace vpc

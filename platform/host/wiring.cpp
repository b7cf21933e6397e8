// The factory: a VPC_COMn setting to the wire it names. It knows every kind of wire, the
// modem stand-in's included, so it sits above them all.
#include "platform/host/wiring.h"

#include "platform/host/boot.h"
#include "platform/host/hayes/modem_wire.h"
#include "platform/host/wires/wire_fault.h"
#include "platform/host/wires/wire_state.h"
#include "platform/host/wires/wire_types.h"

namespace vpc {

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
  void send_run(const uint8_t* bytes, size_t count) override { modem_->send_run(bytes, count); }
  void set_control(bool dtr, bool rts) override { modem_->set_control(dtr, rts); }
  void set_frame(const line_frame& frame) override { modem_->set_frame(frame); }
  void set_break(bool on) override { modem_->set_break(on); }
  void line_room() override { modem_->line_room(); }
  wire* inner() const { return modem_.get(); }

 private:
  size_t line_receive_run(const uint8_t* bytes, size_t count) override {
    return sink_->line_receive_run(bytes, count);
  }
  bool line_receive(uint8_t byte, line_errors errors) override {
    return sink_->line_receive(byte, errors);
  }
  size_t line_cut() override { return sink_->line_cut(); }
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
  bool carrier_ = false;  // only the wires loop calls line_status
};

std::unique_ptr<wire> reporting_modem(std::unique_ptr<wire> modem, int com) {
  if (!modem) return modem;
  auto* m = dynamic_cast<modem_wire*>(modem.get());
  std::string idle = m && m->listen_port() != 0
                         ? "modem, answering on port " + std::to_string(m->listen_port())
                         : "modem, dialling out only";
  return std::make_unique<modem_reporter>(std::move(modem), com, idle);
}

}  // namespace

wire* modem_inside(wire* w) {
  auto* r = dynamic_cast<modem_reporter*>(w);
  return r ? r->inner() : w;
}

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

fault_wire* com_fault_wire(int com) { return dynamic_cast<fault_wire*>(vpc_wire(com)); }

}  // namespace vpc

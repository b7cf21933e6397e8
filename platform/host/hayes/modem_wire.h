// The modem stand-in: a Hayes-command modem between a COM port and TCP. The modem itself
// (commands, registers, results, phone book, guard times) is modem_model.h; this is its line.
//
// The "telephone line" is a TCP connection. Dialling opens one (to a host:port written in the
// dial string, or to the host:port the phone book gives for a number); an incoming connection
// on the listening port rings until it is answered or given up. Nothing is ever looked up as a
// host name: a dial string must hold an IPv4 literal or "localhost", or a number that the phone
// book knows, or the modem answers NO CARRIER without trying.
//
// Settings (read by make_modem_wire):
//   VPC_COMn=modem                       a modem on COMn
//   VPC_COMn=modem:listen=[ADDR:]PORT    ... answering on ADDR:PORT (ADDR default 127.0.0.1)
//   VPC_COMn=modem:listen=off            ... never answering, even with VPC_MODEM_LISTEN set
//   VPC_MODEM_LISTEN=[ADDR:]PORT         where a modem without its own listen= option answers
//   VPC_PHONEBOOK=number=HOST:PORT,...   numbers to dial; blanks, dashes, commas, parentheses
//                                        and the letters T, P, W in a number are ignored
// HOST is an IPv4 literal or "localhost". Without any listen setting the modem only dials out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/host/wires/wire.h"

namespace vpc {

struct modem_config {
  std::string phonebook;  // "number=host:port,...", empty = no phone book
  std::string listen;     // "[ADDR:]PORT" to answer on, empty = none; PORT 0 = any free port
  // Nanoseconds on a steady clock; nullptr = the system's. Called from the UART's side too, so
  // it must be async-signal-safe. Tests give a clock they step, then call clock_moved().
  int64_t (*clock)() = nullptr;
};

class modem_wire : public wire {
 public:
  // nullptr with error filled when the phone book or listen text is malformed, or the
  // listening socket cannot be opened. The error does not name a setting: the caller does.
  static std::unique_ptr<modem_wire> create(const modem_config& config, std::string& error);
  ~modem_wire() override;

  void attach(line_sink* sink) override;
  void send_run(const uint8_t* bytes, size_t count) override;  // a lock-free ring
  void set_control(bool dtr, bool rts) override;
  void line_room() override;
  void set_frame(const line_frame& frame) override;

  // The port it answers on (useful with PORT 0), 0 when it does not listen.
  uint16_t listen_port() const;
  // How many outgoing TCP connections it has tried: a dial that is refused before any attempt
  // (an unknown number, a host name) leaves it unchanged.
  unsigned connect_attempts() const;
  // The clock was stepped: timers due by its new time run now.
  void clock_moved();

  struct impl;

 private:
  explicit modem_wire(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

// The factory's entry for VPC_COMn=modem[:OPTIONS]. options is the text after "modem:" (empty
// for a plain "modem"); com is 1..4. Reads VPC_PHONEBOOK and VPC_MODEM_LISTEN from machine().
// nullptr with error naming the bad setting.
std::unique_ptr<wire> make_modem_wire(const std::string& options, int com, std::string& error);

}  // namespace vpc

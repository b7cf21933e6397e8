// What is plugged into a COM port: the backend behind the UART's line.
//
// The UART model paces characters at the programmed line rate; a wire only moves bytes and
// control lines. Every wire's descriptors and timers are served by one thread, the wires loop
// (wire_loop.h), or by the driver's while it waits for the game and has the loop: it calls the
// sink. The UART calls the wire from the driver's thread, possibly inside the interrupt signal
// handler, and the wire only queues what it is given (or writes it without waiting).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vpc {

// Line errors a received character can carry; the same bits as the UART's LSR.
using line_errors = uint8_t;
constexpr line_errors LINE_OVERRUN = 0x02;
constexpr line_errors LINE_PARITY = 0x04;
constexpr line_errors LINE_FRAMING = 0x08;
constexpr line_errors LINE_BREAK = 0x10;

struct line_sink {  // the UART, as its wire sees it
  virtual ~line_sink() = default;
  // Far-end characters without errors, called by the wires loop (on either thread). Takes
  // what the line has room for and never waits; returns how many it took (the first ones).
  // When it took fewer than offered it calls the wire's line_room() once room is made, and
  // the wire offers the rest then.
  virtual size_t line_receive_run(const uint8_t* bytes, size_t count) = 0;
  // One character with line errors; false: no room (line_room() follows, as above).
  virtual bool line_receive(uint8_t byte, line_errors errors) = 0;
  // The cable is gone: the characters still on their way, not yet in the receiver, are lost
  // with it, as on a pulled cable. Returns how many that was.
  virtual size_t line_cut() { return 0; }
  // The far end's control lines as this port sees them.
  virtual void line_status(bool cts, bool dsr, bool ring, bool carrier) = 0;
};

struct line_frame {
  uint32_t baud;  // from the divisor
  int data_bits;  // 5..8
  char parity;    // 'N', 'O', 'E', 'M', 'S'
  int stop_bits;  // 1 or 2
};

// The bytes a wire keeps for a far end that is slow to take them. Beyond this they are
// dropped and counted, as on a line without flow control: 64 KiB is over five seconds of a
// 115200 line, far more than any burst a game sends, and a far end that takes nothing for
// that long has stopped reading.
constexpr size_t WIRE_SEND_BOUND = 65536;

class wire {
 public:
  virtual ~wire() = default;
  virtual void attach(line_sink* sink) = 0;  // start delivering; called once

  // The four calls below come from one thread at a time (the driver's, possibly inside the
  // interrupt signal handler), in order. Each queues and returns: no mutex, no poll, no
  // allocation, no system call but the eventfd write that wakes the wires loop or, for a run
  // behind nothing queued, one non-blocking write to the wire's descriptor. What the far end
  // will not take beyond WIRE_SEND_BOUND is dropped, counted and said in the window title.
  // A run of characters that started back to back, as one hand-off: it reaches the far end in
  // one write where the far end takes it.
  virtual void send_run(const uint8_t* bytes, size_t count) = 0;
  void send(uint8_t byte) { send_run(&byte, 1); }
  virtual void set_control(bool /*dtr*/, bool /*rts*/) {}
  virtual void set_frame(const line_frame&) {}
  virtual void set_break(bool) {}

  // The sink has room again after taking fewer than offered. Any thread, async-signal-safe.
  virtual void line_room() {}
};

}  // namespace vpc

// What is plugged into a COM port: the backend behind the UART's line.
//
// The UART model paces characters at the programmed line rate; a wire only moves bytes and
// control lines. Wire threads call the sink; the UART model calls the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vpc {

struct line_sink {
  virtual ~line_sink() = default;
  // Far-end characters, called on a wire's thread. Takes what the line has room for and never
  // waits; returns how many it took (the first ones). When it took fewer than offered it calls
  // wire::line_room() once room is made.
  virtual size_t line_receive_run(const uint8_t* bytes, size_t count) {
    size_t i = 0;
    while (i < count && line_receive(bytes[i], 0)) i++;
    return i;
  }
  // One character with LSR error bits (OE/PE/FE/BI) to report with it; false: no room.
  virtual bool line_receive(uint8_t byte, uint8_t errors) = 0;
  // Until every wire waits for line_room(): the waiting forms today's wire threads use, over
  // the ones above. line_receive_until waits for room no later than deadline_ns
  // (CLOCK_MONOTONIC, 0: as long as it takes) and returns how many it took.
  virtual size_t line_receive_until(const uint8_t* bytes, size_t count, uint64_t deadline_ns);
  virtual void line_receive_waiting(uint8_t byte, uint8_t errors);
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

class wire {
 public:
  virtual ~wire() = default;
  virtual void attach(line_sink* sink) = 0;  // start delivering; called once
  virtual void send(uint8_t byte) = 0;       // a character left the transmitter
  // A run of characters that started back to back, as one hand-off.
  virtual void send_run(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; i++) send(bytes[i]);
  }
  virtual void set_control(bool /*dtr*/, bool /*rts*/) {}
  virtual void set_frame(const line_frame&) {}
  virtual void set_break(bool) {}
  // The sink has room again after it took fewer characters than offered: any thread,
  // async-signal-safe.
  virtual void line_room() {}
  // send and send_run may be called from the driver's interrupt handler (no allocation, no
  // lock the interrupted code could hold); otherwise a thread of the UART's sends.
  virtual bool sends_from_interrupts() const { return false; }
};

// Builds the wire a VPC_COMn setting names; nullptr with error filled for a bad spec.
std::unique_ptr<wire> make_wire(const std::string& spec, int com, std::string& error);

}  // namespace vpc

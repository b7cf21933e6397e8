// The UART's timeline: characters leave the transmitter and arrive from the far end at their
// own times, the receiver's time-out runs out, and runs of characters go to the wire.
//
// Nothing here polls and nothing has a thread. The state is brought up to date whenever it is
// looked at (a port access, the board's timer), each event at its own time, so a late look
// changes nothing the driver can see. next_event() tells the board's timer the earliest moment
// at which something happens unasked: a character arrives or leaves, the time-out runs out, a
// full receiver loses the next character, the next run is due on the wire, or the wire must be
// told of a new frame, control lines or a break. The timer serves them on the driver's thread.
#include <time.h>

#include <algorithm>

#include "platform/host/board/cpu.h"
#include "platform/host/devices/pic.h"
#include "platform/host/devices/uart_model.h"

namespace vpc {

using namespace uart;

namespace {

// A full receiver held back for a host stall holds the line back for at most this long: a
// driver kept from running longer than that loses characters as it would on a PC.
constexpr uint64_t STALL_LIMIT_NS = 250000000;
// Host time taken below this is the scheduler's noise: not worth holding the line back for.
constexpr uint64_t STALL_SLACK_NS = 10000;
// Characters go to the wire as a run once the first of them starts, with those that start
// within this much after it (a 16550's whole FIFO at 115200): one hand-off for many
// characters, and a far end that paces its receiver completes each at its own time all the
// same. The machine's look-ahead is the same bound, so nothing reaches the wire earlier.
constexpr uint64_t HAND_OFF_AHEAD_NS = 2000000;

}  // namespace

void uart_model::complete_transmit(uint64_t at) {
  shift_busy_ = false;
  tx_free_at_ = at;
  counters_.sent++;
  if (handed_ > 0) {
    handed_--;  // it went onto the wire when it started
  } else if (mcr_ & MCR_LOOP) {
    receive_char(shift_byte_, 0, at);  // the transmitter is wired to the receiver inside
  }
  if (tx_count_ > 0) load_shift(at);
  else lsr_ |= LSR_TEMT;
}

bool uart_model::hand_off_shift() {
  if (!shift_busy_ || handed_ > 0 || (mcr_ & MCR_LOOP)) return true;
  if (out_count_ == OUTBOX) return false;
  out_[(out_head_ + out_count_++) % OUTBOX] = shift_byte_;
  handed_ = 1;
  return true;
}

uint64_t uart_model::overrun_at() const {
  // The driver gets one full character time to read before an overrun is its fault, and
  // more when the host took its thread away meanwhile (stall_due_).
  return std::max({rx_due_, rx_visible_ + char_ns_, stall_due_});
}

uint64_t uart_model::stolen_since_fill() const {
  // A fill served late was late because the driver's thread was not running to serve it.
  uint64_t late = fill_wall_ > fill_at_ ? fill_wall_ - fill_at_ : 0;
  // The run clock never goes back on the driver's thread; read from another (a cable pulled)
  // it may look a little ahead of it, and nothing ran meanwhile.
  uint64_t run_now = cpu_run_ns(), wall = now_ns() - fill_wall_;
  uint64_t run = run_now > fill_run_ ? run_now - fill_run_ : 0;
  return late + (wall > run ? wall - run : 0);
}

// The character at the head of the line reaches the receiver, if it may: false when it must
// wait (the receiver is full and the driver is owed time, or the host holds it up).
bool uart_model::advance_one_receive(uint64_t now, bool from_access) {
  // Unpaced, the line fills the receiver when the timer gets to it, not inside the reader's
  // access: as fast as the host allows, not faster than a driver's loop can empty it, which
  // a game polling every few milliseconds could never keep up with.
  if (char_ns_ == 0 && from_access) return false;
  uint64_t at = char_ns_ == 0 ? now : rx_due_;
  if (rx_count_ == rx_capacity() && !(mcr_ & MCR_LOOP)) {
    if (char_ns_ == 0) return false;  // unpaced: the line waits for the reader, nothing is lost
    at = overrun_at();
    if (at > now) return false;
    // A loss is decided in real time only: the program may still read before then.
    uint64_t real = now_ns();
    if (at > real) return false;
    uint64_t stolen = stolen_since_fill();
    uint64_t limit = fill_wall_ + STALL_LIMIT_NS;
    if (real < limit && cpu_request_waiting()) {
      // The driver's thread has not yet been given the signal's moment to take a request a
      // PC's CPU takes at its next instruction: held back, looked at again a character later.
      stall_due_ = std::min(real + char_ns_, limit);
      return false;
    }
    uint64_t owed = std::max(rx_due_, rx_visible_ + char_ns_) + stolen;
    if (stolen > STALL_SLACK_NS && owed > real + STALL_SLACK_NS && real < limit) {
      stall_due_ = std::min(owed, limit);
      return false;
    }
  }
  stall_due_ = 0;
  uint16_t entry = line_[line_head_];
  line_head_ = (line_head_ + 1) % LINE_QUEUE;
  line_count_--;
  if (room_wanted_) {
    room_wanted_ = false;
    room_made_ = true;
  }
  // In loopback the receiver listens to the transmitter only: the line's character is lost.
  if (!(mcr_ & MCR_LOOP)) receive_char(uint8_t(entry), uint8_t(entry >> 8), at);
  rx_free_at_ = at;
  if (line_count_ > 0) rx_due_ = at + char_ns_;  // a character held back: the line goes on
  return true;
}

void uart_model::advance(uint64_t now, bool from_access) {
  advanced_to_ = std::max(advanced_to_, now);
  bool receive_waits = false;
  for (;;) {
    // The character in the shift register is on the wire from its start: one the outbox had
    // no room for waits for it.
    bool tx_waits = !hand_off_shift();
    uint64_t t_tx = shift_busy_ && !tx_waits ? shift_end_ : NEVER;
    uint64_t t_rx = line_count_ > 0 && !receive_waits ? (char_ns_ == 0 ? now : rx_due_) : NEVER;
    uint64_t t_timeout =
        fifo_on_ && rx_count_ > 0 && !timeout_pending_ ? rx_activity_ + 4 * char_ns_ : NEVER;
    uint64_t t = std::min({t_tx, t_rx, t_timeout});
    if (t > now) break;
    if (t == t_tx) {
      complete_transmit(t);
    } else if (t == t_rx) {
      if (!advance_one_receive(now, from_access)) receive_waits = true;
    } else {
      // Character time-out: something in the FIFO, nothing in or out of it for four characters.
      timeout_pending_ = true;
    }
    // Each event's request reaches the 8259 before the next event is looked at.
    update_irq();
  }
}

void uart_model::advance_to(uint64_t at) {
  advance(at, false);
  update_irq();
}

uint64_t uart_model::next_hand_off() const {
  if (mcr_ & MCR_LOOP) return NEVER;
  int pipeline = (shift_busy_ ? 1 : 0) + tx_count_;
  if (handed_ >= pipeline) return NEVER;
  // The next character not yet on the wire: the shift register's started at shift_end_ -
  // char_ns_, each one behind it a character time later.
  uint64_t start = handed_ == 0 ? shift_end_ - char_ns_ : shift_end_ + (handed_ - 1) * char_ns_;
  uint64_t ahead = hand_off_ahead();
  return start > ahead ? start - ahead : 0;
}

bool uart_model::wire_work() const {
  return out_count_ > 0 || control_dirty_ || frame_dirty_ || break_dirty_ || room_made_;
}

uint64_t uart_model::next_event(bool& strict, bool in_batch) const {
  strict = false;
  uint64_t t = NEVER;
  if (!in_batch) {
    if (wire_work()) return 0;
    t = next_hand_off();
  }
  bool tx_waits = shift_busy_ && handed_ == 0 && !(mcr_ & MCR_LOOP) && out_count_ == OUTBOX;
  if (shift_busy_ && !tx_waits) t = std::min(t, shift_end_);
  if (fifo_on_ && rx_count_ > 0 && !timeout_pending_) t = std::min(t, rx_activity_ + 4 * char_ns_);
  if (line_count_ > 0) {
    bool full = rx_count_ == rx_capacity() && !(mcr_ & MCR_LOOP);
    if (char_ns_ == 0) {
      if (!full) t = std::min(t, uint64_t(0));  // unpaced: the line fills it as it empties
    } else if (!full) {
      t = std::min(t, rx_due_);
    } else if (overrun_at() < t) {
      t = overrun_at();
      strict = true;
    }
  }
  return t;
}

void uart_model::after_access() {
  bool strict;
  cpu_wake_at(next_event(strict, false));
}

int uart_model::hand_off(uint64_t horizon) {
  if (mcr_ & MCR_LOOP) return 0;
  int pipeline = (shift_busy_ ? 1 : 0) + tx_count_;
  int n = 0;
  while (handed_ < pipeline && out_count_ < OUTBOX) {
    uint64_t start = handed_ == 0 ? shift_end_ - char_ns_ : shift_end_ + (handed_ - 1) * char_ns_;
    if (start > horizon) break;
    out_[(out_head_ + out_count_++) % OUTBOX] =
        handed_ == 0 ? shift_byte_ : tx_[(tx_head_ + handed_ - 1) % FIFO_SIZE];
    handed_++;
    n++;
  }
  return n;
}

bool uart_model::flush_now(uint64_t horizon) {
  uint8_t out[OUTBOX];
  int n = 0;
  bool tell_control = false, tell_frame = false, tell_break = false, room = false;
  bool dtr = false, rts = false, breaking = false;
  line_frame f{};
  {
    machine_guard guard;
    if (char_ns_ == 0) horizon = std::max(horizon, advanced_to_);
    hand_off(horizon);
    while (out_count_ > 0) {
      out[n++] = out_[out_head_];
      out_head_ = (out_head_ + 1) % OUTBOX;
      out_count_--;
    }
    if (control_dirty_) {
      // In loopback the outputs to the line are held inactive.
      bool loop = mcr_ & MCR_LOOP;
      dtr = !loop && (mcr_ & MCR_DTR);
      rts = !loop && (mcr_ & MCR_RTS);
      tell_control = true;
      control_dirty_ = false;
    }
    if (frame_dirty_) {
      f = frame();
      tell_frame = true;
      frame_dirty_ = false;
    }
    if (break_dirty_) {
      breaking = lcr_ & LCR_BREAK;
      tell_break = true;
      break_dirty_ = false;
    }
    room = room_made_;
    room_made_ = false;
    after_access();  // a transmitter that waited for room in the outbox goes on
  }
  if (tell_frame) wire_->set_frame(f);
  if (tell_control) wire_->set_control(dtr, rts);
  if (tell_break) wire_->set_break(breaking);
  if (n > 0) wire_->send_run(out, size_t(n));
  if (room) wire_->line_room();
  return n > 0 || tell_control || tell_frame || tell_break || room;
}

void uart_model::flush(uint64_t horizon) {
  // Delivery held: no handler can send in between, so the runs stay in order.
  bool driver = cpu_on_driver_thread();
  if (driver) {
    cpu_hold_begin();
    cpu_machine_work_begin();
  }
  flush_now(horizon);
  if (driver) {
    cpu_machine_work_end();
    cpu_hold_end();
  }
}

uint64_t uart_model::hand_off_ahead() const {
  return char_ns_ == 0 || !config_.run_ahead ? 0 : HAND_OFF_AHEAD_NS;
}

void uart_model::settle() { flush(machine_now_ns() + hand_off_ahead()); }

bool uart_model::enqueue(uint16_t entry, uint64_t now) {
  if (line_count_ == LINE_QUEUE) return false;
  if (line_count_ == 0) rx_due_ = std::max(now, rx_free_at_) + char_ns_;
  line_[(line_head_ + line_count_++) % LINE_QUEUE] = entry;
  return true;
}

size_t uart_model::line_receive_run(const uint8_t* bytes, size_t count) {
  machine_guard guard;
  if (stopping_.load()) return 0;
  // A far-end character completes at real time: never later for a machine running ahead.
  uint64_t now = now_ns();
  size_t i = 0;
  while (i < count && enqueue(bytes[i], now)) i++;
  if (i < count) room_wanted_ = true;
  after_access();
  return i;
}

bool uart_model::line_receive(uint8_t byte, line_errors errors) {
  machine_guard guard;
  if (stopping_.load()) return false;
  bool queued = enqueue(uint16_t(byte | (errors << 8)), now_ns());
  if (!queued) room_wanted_ = true;
  after_access();
  return queued;
}

size_t uart_model::line_cut() {
  machine_guard guard;
  advance(machine_now_ns(), false);  // what had reached the port by now is in the receiver
  update_irq();
  size_t lost = size_t(line_count_);
  line_count_ = 0;
  stall_due_ = 0;
  counters_.line_cut += lost;
  if (room_wanted_) {
    room_wanted_ = false;
    room_made_ = true;
  }
  after_access();
  return lost;
}

}  // namespace vpc

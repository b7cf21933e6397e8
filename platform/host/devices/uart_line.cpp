// The UART's timeline: characters leave the transmitter and arrive from the far end at their
// own times, the receiver's time-out runs out, and the line thread hands the wire what is due.
//
// Nothing here polls. The state is brought up to date whenever it is looked at (a port
// access, the wire handing over characters, the line thread waking), each event at its own
// time, so a late look changes nothing the driver can see. The line thread sleeps until the
// next moment at which something must happen unasked: an interrupt request rises (the
// receiver reaches its trigger level or times out, a character arrives for an 8250, the
// transmitter empties), the next run of characters is due on the wire, or the wire must be
// told of a new frame, control lines or a break. Port accesses wake it only when they bring
// that moment forward.
#include <algorithm>

#include "platform/host/board/cpu.h"
#include "platform/host/devices/pic.h"
#include "platform/host/devices/uart_model.h"

namespace vpc {

using namespace uart;

namespace {

// The line thread of the UART whose wire is calling back from inside send(): it must never
// wait for line space, since it is the one that makes space.
thread_local const uart_model* line_thread_of = nullptr;

// A full receiver waiting on a host stall holds the line back for at most this long: a driver
// that keeps interrupts off longer than that loses characters as it would on a PC.
constexpr uint64_t STALL_LIMIT_NS = 250000000;
// Characters go to the wire as a run once the first of them starts, with those that start
// within this much after it (a 16550's whole FIFO at 115200): one hand-off for many
// characters, and a far end that paces its receiver completes each at its own time all the
// same. A FIFO reset takes back only what has not gone yet, so a run stays short.
constexpr uint64_t HAND_OFF_AHEAD_NS = 2000000;
// A wire thread that finds the line queue full looks again after at most this long.
constexpr uint64_t SPACE_WAIT_NS = 100000000;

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
  // A character neither handed over nor looped back is one the line thread could not hand
  // over in time; run() does not let that happen (see advance).
  if (tx_count_ > 0) load_shift(at);
  else lsr_ |= LSR_TEMT;
}

// The character at the head of the line reaches the receiver, if it may: false when it must
// wait (the receiver is full and the driver is owed time, or the host holds it up).
bool uart_model::advance_one_receive(uint64_t now, bool in_access) {
  // Unpaced, the line fills the receiver when its own thread (or the wire's) gets to it, not
  // inside the reader's access: as fast as the host allows, not faster than a driver's loop
  // can empty it, which a game polling every few milliseconds could never keep up with.
  if (char_ns_ == 0 && in_access) return false;
  uint64_t at = char_ns_ == 0 ? now : rx_due_;
  if (rx_count_ == rx_capacity() && !(mcr_ & MCR_LOOP)) {
    if (char_ns_ == 0) return false;  // unpaced: the line waits for the reader, nothing is lost
    // The driver gets one full character time to read before an overrun is its fault, and
    // none is charged while the host, not the machine, holds it up.
    uint64_t fair = rx_visible_ + char_ns_;
    if (at < fair) at = fair;
    if (at > now) return false;
    if (cpu_host_stalled(in_access)) {
      if (stall_since_ == 0) stall_since_ = at;
      if (now - stall_since_ < STALL_LIMIT_NS) return false;
    }
  }
  // A character held back comes in now; the line goes on from here.
  if (stall_since_ != 0) at = std::max(at, now);
  stall_since_ = 0;
  uint16_t entry = line_[line_head_];
  line_head_ = (line_head_ + 1) % LINE_QUEUE;
  line_count_--;
  if (room_wanted_ && line_count_ <= LINE_QUEUE / 2) {
    room_wanted_ = false;
    wire_->line_room();  // async-signal-safe: this may be the driver's interrupt path
  }
  // In loopback the receiver listens to the transmitter only: the line's character is lost.
  if (!(mcr_ & MCR_LOOP)) receive_char(uint8_t(entry), uint8_t(entry >> 8), at);
  rx_free_at_ = at;
  if (line_count_ > 0) rx_due_ = at + char_ns_;
  return true;
}

void uart_model::advance(uint64_t now, bool in_access) {
  advanced_to_ = std::max(advanced_to_, now);
  bool receive_waits = false;
  for (;;) {
    // A character that must go to the wire and has not: the transmitter waits for the line
    // thread (it hands over runs ahead of time, so this is only ever a late thread).
    bool tx_waits = shift_busy_ && handed_ == 0 && !(mcr_ & MCR_LOOP);
    uint64_t t_tx = shift_busy_ && !tx_waits ? shift_end_ : NEVER;
    uint64_t t_rx = line_count_ > 0 && !receive_waits ? (char_ns_ == 0 ? now : rx_due_) : NEVER;
    uint64_t t_timeout =
        fifo_on_ && rx_count_ > 0 && !timeout_pending_ ? rx_activity_ + 4 * char_ns_ : NEVER;
    uint64_t t = std::min({t_tx, t_rx, t_timeout});
    if (t > now) break;
    if (t == t_tx) {
      complete_transmit(t);
    } else if (t == t_rx) {
      if (!advance_one_receive(now, in_access)) receive_waits = true;
    } else {
      // Character time-out: something in the FIFO, nothing in or out of it for four characters.
      timeout_pending_ = true;
    }
    // Each event's request reaches the 8259 before the next event is looked at: a late look
    // must find the driver asked, so that the next character waits for it (a host stall).
    update_irq();
  }
}

uint64_t uart_model::next_hand_off() const {
  if (mcr_ & MCR_LOOP) return NEVER;
  int pipeline = (shift_busy_ ? 1 : 0) + tx_count_;
  if (handed_ >= pipeline) return NEVER;
  // The next character not yet on the wire: the shift register's started at shift_end_ -
  // char_ns_, each one behind it a character time later.
  uint64_t start = handed_ == 0 ? shift_end_ - char_ns_ : shift_end_ + (handed_ - 1) * char_ns_;
  return start > HAND_OFF_AHEAD_NS ? start - HAND_OFF_AHEAD_NS : 0;
}

uint64_t uart_model::next_transmit_wake() const {
  // The transmitter empties when its last character enters the shift register.
  bool can_raise = (mcr_ & (MCR_OUT2 | MCR_LOOP)) == MCR_OUT2;
  if (can_raise && (ier_ & IER_THRI) && !irq_level_ && tx_count_ > 0 && shift_busy_)
    return shift_end_ + (tx_count_ - 1) * char_ns_;
  return NEVER;
}

uint64_t uart_model::next_receive_wake() const {
  // Nothing can raise a request that is up already, or one the chip keeps off the bus.
  if (irq_level_ || (mcr_ & (MCR_OUT2 | MCR_LOOP)) != MCR_OUT2) return NEVER;
  uint64_t wake = NEVER;
  bool rda = ier_ & IER_RDA, rls = ier_ & IER_RLS;
  if (fifo_on_ && rda && rx_count_ > 0 && !timeout_pending_) wake = rx_activity_ + 4 * char_ns_;
  if (line_count_ == 0 || !(rda || rls)) return wake;
  if (char_ns_ == 0) return rx_count_ < rx_capacity() ? 0 : wake;
  if (rx_count_ == rx_capacity()) {
    // Full: the next character overruns, or waits; either way a line-status request may rise.
    return rls ? std::min(wake, std::max(rx_due_, rx_visible_ + char_ns_)) : wake;
  }
  if (!fifo_on_) return std::min(wake, rx_due_);  // every character is a request
  // The characters waiting arrive back to back: the one that reaches the trigger level, or
  // an earlier one with an error, or the time-out after the last of them.
  int to_trigger = trigger_ - rx_count_;
  int look = std::min(line_count_, to_trigger);
  for (int i = 0; i < look; i++) {
    bool error = (line_[(line_head_ + i) % LINE_QUEUE] >> 8) & LSR_ERRORS;
    if ((error && rls) || (rda && i == to_trigger - 1))
      return std::min(wake, rx_due_ + uint64_t(i) * char_ns_);
  }
  if (rda) wake = std::min(wake, rx_due_ + uint64_t(line_count_ + 3) * char_ns_);
  return wake;
}

uint64_t uart_model::next_line_wake(bool may_settle) {
  if (control_dirty_ || frame_dirty_ || break_dirty_) return 0;
  // Unpaced, the line thread fills the receiver whenever it has room.
  if (char_ns_ == 0 && line_count_ > 0 && rx_count_ < rx_capacity() && !(mcr_ & MCR_LOOP)) return 0;
  uint64_t wake = NEVER;
  // Characters the wire can take from the accessing thread go when its access made them due
  // (settle); the line thread takes those due later.
  uint64_t hand_off = next_hand_off();
  if (hand_off != NEVER) {
    if (may_settle && hand_off <= now_ns()) settle_due_.store(true, std::memory_order_relaxed);
    else wake = hand_off;
  }
  // A request that must rise unasked: the board's timer wakes the driver's thread for it, or
  // without one the line thread raises it. One due by the last look that did not rise waits
  // on something else (a hand-off, room in the receiver), whose coming looks again.
  uint64_t irq = next_irq_wake();
  if (irq <= advanced_to_) irq = NEVER;
  if (!cpu_wake_at(irq)) wake = std::min(wake, irq);
  // A receiver holding the line back for a host stall stops doing so after the limit.
  if (stall_since_ != 0) wake = std::min(wake, stall_since_ + STALL_LIMIT_NS);
  return wake;
}

void uart_model::after_access(bool may_settle) {
  uint64_t wake = next_line_wake(may_settle);
  if (wake < sleeping_until_) {
    sleeping_until_ = wake;
    line_wake_.wake();
  }
}

void uart_model::tick() {
  advance(now_ns(), true);
  after_access();
}

void uart_model::settle() {
  if (!settle_due_.load(std::memory_order_relaxed)) return;
  // The handlers wait while the driver's own thread sends, so none can send in between.
  bool driver = cpu_on_driver_thread();
  if (driver) cpu_hold_begin();
  {
    std::lock_guard<std::mutex> order(send_mutex_);
    uint8_t out[2 * FIFO_SIZE + 2];
    int n;
    {
      machine_guard guard;
      settle_due_.store(false, std::memory_order_relaxed);
      uint64_t now = now_ns();
      n = hand_off(now, out);
      advance(now, driver);  // what is on the wire now may go on: unpaced, at once
      after_access();
    }
    if (n > 0) wire_->send_run(out, size_t(n));
  }
  if (driver) cpu_hold_end();
}

int uart_model::hand_off(uint64_t now, uint8_t* out) {
  if (mcr_ & MCR_LOOP) return 0;
  int pipeline = (shift_busy_ ? 1 : 0) + tx_count_;
  int n = 0;
  while (handed_ < pipeline) {
    uint64_t start = handed_ == 0 ? shift_end_ - char_ns_ : shift_end_ + (handed_ - 1) * char_ns_;
    if (start > now + HAND_OFF_AHEAD_NS) break;
    out[n++] = handed_ == 0 ? shift_byte_ : tx_[(tx_head_ + handed_ - 1) % FIFO_SIZE];
    handed_++;
  }
  return n;
}

bool uart_model::enqueue(uint16_t entry, uint64_t now) {
  if (line_count_ == LINE_QUEUE) return false;
  if (line_count_ == 0) rx_due_ = std::max(now, rx_free_at_) + char_ns_;
  line_[(line_head_ + line_count_++) % LINE_QUEUE] = entry;
  return true;
}

bool uart_model::line_receive(uint8_t byte, line_errors errors) {
  machine_guard guard;
  if (stopping_.load()) return true;  // the machine is going: nothing is held for it
  uint64_t now = now_ns();
  advance(now, false);  // what has arrived by now makes room
  if (!enqueue(uint16_t(byte | (errors << 8)), now)) {
    room_wanted_ = true;
    return false;
  }
  advance(now, false);  // unpaced, it arrives at once
  after_access();
  return true;
}

size_t uart_model::line_receive_run(const uint8_t* bytes, size_t count) {
  machine_guard guard;
  if (stopping_.load()) return count;
  uint64_t now = now_ns();
  advance(now, false);
  size_t i = 0;
  while (i < count && enqueue(bytes[i], now)) i++;
  if (i < count) room_wanted_ = true;
  advance(now, false);
  after_access();
  return i;
}

size_t uart_model::line_receive_until(const uint8_t* bytes, size_t count, uint64_t deadline_ns) {
  size_t i = 0;
  while (i < count) {
    uint32_t ticket = space_wake_.ticket();
    uint64_t look_again = 0;
    {
      machine_guard guard;
      if (stopping_.load()) return i;
      uint64_t now = now_ns();
      advance(now, false);  // what has arrived by now makes room
      while (i < count && enqueue(bytes[i], now)) i++;
      advance(now, false);  // unpaced, they arrive at once
      if (i < count && line_thread_of == this) {
        // An echo from inside our own send(): the line thread cannot wait for itself.
        counters_.line_dropped += count - i;
        i = count;
      }
      after_access();
      if (i < count && deadline_ns != 0 && now >= deadline_ns) return i;
      if (i < count) {
        space_waiters_ = true;
        look_again = std::min(rx_due_, now + SPACE_WAIT_NS);
        if (deadline_ns != 0) look_again = std::min(look_again, deadline_ns);
      }
    }
    if (i < count) space_wake_.wait(ticket, look_again);
  }
  return count;
}

size_t uart_model::line_cut() {
  machine_guard guard;
  uint64_t now = now_ns();
  advance(now, false);  // what had reached the port by now is in the receiver
  size_t lost = size_t(line_count_);
  line_count_ = 0;
  if (room_wanted_) {
    room_wanted_ = false;
    wire_->line_room();
  }
  stall_since_ = 0;
  counters_.line_cut += lost;
  after_access();
  return lost;
}

void uart_model::run() {
  line_thread_of = this;
  while (!stopping_.load()) {
    uint32_t ticket = line_wake_.ticket();
    uint8_t out[2 * FIFO_SIZE + 2];
    int out_count = 0;
    bool space_freed = false;
    bool tell_control = false, tell_frame = false, tell_break = false;
    bool dtr = false, rts = false, breaking = false;
    line_frame f{};
    uint64_t wake;
    std::unique_lock<std::mutex> order(send_mutex_);
    {
      machine_guard guard;
      uint64_t now = now_ns();
      // Hand over first: a late thread must not hold the transmitter up (see advance).
      out_count = hand_off(now, out);
      advance(now, false);
      out_count += hand_off(now, out + out_count);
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
      if (space_waiters_ && line_count_ < LINE_QUEUE) {
        space_waiters_ = false;
        space_freed = true;
      }
      wake = next_line_wake(false);
      // Until the wire has been told, an access must not count on our look at `wake`.
      sleeping_until_ = out_count > 0 || tell_control || tell_frame || tell_break ? 0 : wake;
    }
    if (space_freed) space_wake_.wake();
    if (tell_frame) wire_->set_frame(f);
    if (tell_control) wire_->set_control(dtr, rts);
    if (tell_break) wire_->set_break(breaking);
    if (out_count > 0) wire_->send_run(out, size_t(out_count));
    order.unlock();
    if (out_count > 0 || tell_control || tell_frame || tell_break) continue;
    if (wake != NEVER && wake <= now_ns()) continue;
    line_wake_.wait(ticket, wake == NEVER ? 0 : wake);
  }
  line_thread_of = nullptr;
}

}  // namespace vpc

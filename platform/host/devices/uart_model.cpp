// The UART's registers and their side effects. The timeline behind them (characters leaving
// and arriving at their times, the hand-off to the wire) is uart_line.cpp.
#include "platform/host/devices/uart_model.h"

#include <algorithm>

#include "platform/host/board/cpu.h"
#include "platform/host/board/trace.h"
#include "platform/host/devices/irq_lines.h"

namespace vpc {

using namespace uart;

uart_model::uart_model(const uart_config& config, std::unique_ptr<wire> line)
    : config_(config), wire_(std::move(line)) {
  recompute_timing();
  // The 8259 is shared: the UARTs booted before this one may be running already.
  machine_guard guard;
  update_irq();
}

uart_model::~uart_model() {
  stop();
  wire_.reset();  // its threads end here; any still calling line_receive see stopping_
}

void uart_model::start() {
  stopping_.store(false);
  wire_->attach(this);
}

void uart_model::stop() { stopping_.store(true); }

uart_counters uart_model::counters() {
  machine_guard guard;
  advance(machine_now_ns(), true);
  update_irq();
  after_access();
  return counters_;
}

uint64_t uart_model::character_time_ns() const {
  machine_guard guard;
  return frame_ns_;
}

line_frame uart_model::frame() const {
  unsigned divisor = unsigned(dll_) | (unsigned(dlm_) << 8);
  if (divisor == 0) divisor = 0x10000;
  line_frame f;
  f.baud = CLOCK_HZ / 16 / divisor;
  f.data_bits = 5 + (lcr_ & 3);
  static const char parity[8] = {'N', 'O', 'N', 'E', 'N', 'M', 'N', 'S'};
  f.parity = parity[(lcr_ >> 3) & 7];
  f.stop_bits = (lcr_ & 0x04) ? 2 : 1;
  return f;
}

void uart_model::recompute_timing() {
  uint64_t divisor = uint64_t(dll_) | (uint64_t(dlm_) << 8);
  if (divisor == 0) divisor = 0x10000;  // the latch counts down from 0 through 65535
  int data = 5 + (lcr_ & 3);
  // In half bits: start, data, parity, and 1, 1.5 (five data bits) or 2 stop bits.
  uint64_t half_bits = 2 * (1 + data + ((lcr_ & 0x08) ? 1 : 0));
  half_bits += (lcr_ & 0x04) ? (data == 5 ? 3 : 4) : 2;
  frame_ns_ = half_bits * 8 * divisor * 1000000000ull / CLOCK_HZ;
  char_ns_ = config_.pacing ? frame_ns_ : 0;
}

// One place derives IIR and the IRQ line from the state, after every change.
void uart_model::update_irq() {
  uint8_t id = IIR_NONE;
  bool rx_ready = fifo_on_ ? rx_count_ >= trigger_ : rx_count_ > 0;
  if ((ier_ & IER_RLS) && (lsr_ & LSR_ERRORS)) id = IIR_RLS;
  else if ((ier_ & IER_RDA) && rx_ready) id = IIR_RDA;
  else if ((ier_ & IER_RDA) && timeout_pending_) id = IIR_TIMEOUT;
  else if ((ier_ & IER_THRI) && thr_pending_) id = IIR_THRI;
  else if ((ier_ & IER_MSI) && (msr_ & 0x0F)) id = IIR_MSI;
  iir_ = uint8_t(id | (fifo_on_ ? IIR_FIFO : 0));
  // On a PC the UART's interrupt output reaches the bus through a buffer enabled by the OUT2
  // pin, which then drives the line either way. In loopback the chip holds its output pins
  // inactive, so the buffer is off even with OUT2 set: IIR still shows the source, for polling.
  bool driving = (mcr_ & (MCR_OUT2 | MCR_LOOP)) == MCR_OUT2;
  irq_level_ = driving && !(id & IIR_NONE);
  irq_drive(config_.irq, config_.com, driving, irq_level_);
}

void uart_model::load_shift(uint64_t start) {
  shift_byte_ = tx_[tx_head_];
  tx_head_ = (tx_head_ + 1) % FIFO_SIZE;
  tx_count_--;
  shift_busy_ = true;
  shift_end_ = start + char_ns_;
  hand_off_shift();  // on the wire from its start
  if (tx_count_ == 0) {
    lsr_ |= LSR_THRE;
    thr_pending_ = true;
  }
}

void uart_model::receive_char(uint8_t byte, uint8_t errors, uint64_t at) {
  errors &= LSR_ERRORS;
  uint8_t char_errors = errors & (LSR_PE | LSR_FE | LSR_BI);
  counters_.received++;
  if (rx_count_ == rx_capacity()) {
    lsr_ |= LSR_OE;
    counters_.overruns++;
    if (!fifo_on_) {
      // The 8250's holding register takes the new character over the unread one; a full
      // 16550 FIFO keeps its contents and the character in the shift register is lost.
      uint8_t old_errors = uint8_t(rx_[rx_head_] >> 8);
      if (old_errors) rx_errors_--;
      rx_[rx_head_] = uint16_t(byte | (char_errors << 8));
      if (char_errors) rx_errors_++;
      lsr_ |= char_errors;
    }
  } else {
    rx_[(rx_head_ + rx_count_) % FIFO_SIZE] = uint16_t(byte | (char_errors << 8));
    rx_count_++;
    if (char_errors) rx_errors_++;
    if (rx_count_ == 1) lsr_ |= char_errors;  // errors show when their character is on top
  }
  lsr_ |= uint8_t(LSR_DR | (errors & LSR_OE));
  // A character let in late (after the reader made room) does not move these back.
  rx_activity_ = std::max(rx_activity_, at);
  rx_visible_ = std::max(rx_visible_, at);
  // A time-out already indicated stays so: only a read of the receiver buffer clears it (an
  // arrival restarts the timer alone).
  if (char_ns_ != 0 && rx_count_ == rx_capacity()) {
    // Full: from here the driver is owed a character time of its own to read.
    fill_at_ = at;
    fill_wall_ = now_ns();
    fill_run_ = cpu_run_ns_stamp();
  }
}

void uart_model::refresh_msr() {
  bool cts, dsr, ri, dcd;
  if (mcr_ & MCR_LOOP) {
    cts = mcr_ & MCR_RTS;
    dsr = mcr_ & MCR_DTR;
    ri = mcr_ & MCR_OUT1;
    dcd = mcr_ & MCR_OUT2;
  } else {
    cts = far_cts_;
    dsr = far_dsr_;
    ri = far_ri_;
    dcd = far_dcd_;
  }
  uint8_t now =
      uint8_t((cts ? MSR_CTS : 0) | (dsr ? MSR_DSR : 0) | (ri ? MSR_RI : 0) | (dcd ? MSR_DCD : 0));
  uint8_t changed = now ^ (msr_ & 0xF0);
  uint8_t deltas = msr_ & 0x0F;
  if (changed & MSR_CTS) deltas |= MSR_DCTS;
  if (changed & MSR_DSR) deltas |= MSR_DDSR;
  if ((changed & MSR_RI) && !ri) deltas |= MSR_TERI;  // trailing edge only
  if (changed & MSR_DCD) deltas |= MSR_DDCD;
  msr_ = uint8_t(now | deltas);
}

uint8_t uart_model::read(uint16_t port) {
  uint64_t now = machine_now_ns();
  advance(now, true);
  uint8_t value = 0xFF;
  switch (port - config_.base) {
    case RBR:
      if (lcr_ & LCR_DLAB) return dll_;
      if (rx_count_ > 0) {
        cpu_note_received();
        uint16_t entry = rx_[rx_head_];
        rx_head_ = (rx_head_ + 1) % FIFO_SIZE;
        rx_count_--;
        rbr_ = uint8_t(entry);
        if (entry >> 8) rx_errors_--;
        if (rx_count_ > 0) lsr_ |= uint8_t(rx_[rx_head_] >> 8);
      }
      if (rx_count_ == 0) lsr_ &= uint8_t(~LSR_DR);
      timeout_pending_ = false;
      rx_activity_ = now;
      value = rbr_;  // an empty receiver gives the last character again
      break;
    case IER:
      if (lcr_ & LCR_DLAB) return dlm_;
      return ier_;
    case IIR:
      value = iir_;
      // Reading IIR while it reports THR empty is what acknowledges that source.
      if ((value & 0x0F) == IIR_THRI) thr_pending_ = false;
      break;
    case LCR: return lcr_;
    case MCR: return mcr_;
    case LSR:
      value = uint8_t(lsr_ | (fifo_on_ && rx_errors_ > 0 ? LSR_FIFO_ERROR : 0));
      lsr_ &= uint8_t(~LSR_ERRORS);
      break;
    case MSR:
      value = msr_;
      msr_ &= 0xF0;
      break;
    case SCR: return scr_;
  }
  // What the access let go on happens now: a character held back for room comes in.
  advance(now, true);
  update_irq();
  after_access();
  return value;
}

void uart_model::write_fcr(uint8_t value) {
  if (!is_16550()) return;  // the 8250 has no FIFO control register
  bool enable = value & FCR_ENABLE;
  if (enable != fifo_on_) {
    // Switching the FIFOs on or off empties both.
    value |= FCR_CLEAR_RX | FCR_CLEAR_TX;
    fifo_on_ = enable;
  } else if (!enable) {
    return;  // with the FIFOs off the other bits are not taken
  }
  if (value & FCR_CLEAR_RX) {
    rx_head_ = rx_count_ = rx_errors_ = 0;
    lsr_ &= uint8_t(~(LSR_DR | LSR_PE | LSR_FE | LSR_BI));
    timeout_pending_ = false;
  }
  if (value & FCR_CLEAR_TX) {
    tx_head_ = tx_count_ = 0;
    // What is on the wire already stays there; the shift register's character goes on.
    handed_ = std::min(handed_, shift_busy_ ? 1 : 0);
    lsr_ |= LSR_THRE;
    if (!shift_busy_) lsr_ |= LSR_TEMT;
    thr_pending_ = true;
  }
  if (fifo_on_) {
    static const int levels[4] = {1, 4, 8, 14};
    trigger_ = levels[value >> 6];
  }
}

void uart_model::write(uint16_t port, uint8_t value) {
  uint64_t now = machine_now_ns();
  advance(now, true);
  switch (port - config_.base) {
    case THR:
      if (lcr_ & LCR_DLAB) {
        dll_ = value;
        recompute_timing();
        frame_dirty_ = true;
        break;
      }
      if (tx_count_ == (fifo_on_ ? FIFO_SIZE : 1)) {
        counters_.tx_lost++;
        if (!fifo_on_) tx_[tx_head_] = value;  // the holding register is simply overwritten
      } else {
        tx_[(tx_head_ + tx_count_) % FIFO_SIZE] = value;
        tx_count_++;
      }
      lsr_ &= uint8_t(~(LSR_THRE | LSR_TEMT));
      thr_pending_ = false;
      // An idle transmitter takes the character into its shift register at once, so THR is
      // empty again (and interrupts again) while the first character is still on the line.
      // A machine that ran ahead while the program waited starts it at real time all the
      // same: a character is never later on the line than the write that sent it.
      if (!shift_busy_) load_shift(std::max(std::min(now, now_ns()), tx_free_at_));
      break;
    case IER: {
      if (lcr_ & LCR_DLAB) {
        dlm_ = value;
        recompute_timing();
        frame_dirty_ = true;
        break;
      }
      uint8_t changed = uint8_t((value & 0x0F) ^ ier_);
      ier_ = value & 0x0F;
      // Enabling the THR-empty interrupt with an empty transmitter raises it at once.
      if (changed & IER_THRI) thr_pending_ = (ier_ & IER_THRI) && (lsr_ & LSR_THRE);
      break;
    }
    case FCR: write_fcr(value); break;
    case LCR: {
      uint8_t changed = lcr_ ^ value;
      lcr_ = value;
      if (changed & 0x3F) {
        recompute_timing();
        frame_dirty_ = true;
      }
      if (changed & LCR_BREAK) break_dirty_ = true;
      break;
    }
    case MCR: {
      uint8_t old = mcr_;
      mcr_ = value & 0x1F;  // the top three bits do not exist and read back as 0
      if ((old ^ mcr_) & (MCR_DTR | MCR_RTS | MCR_LOOP)) control_dirty_ = true;
      refresh_msr();
      break;
    }
    case LSR: break;  // the factory test register: writes do nothing useful
    case MSR: break;
    case SCR: scr_ = value; break;
  }
  advance(now, true);  // as in read(): the change may let something due go on
  update_irq();
  after_access();
}

void uart_model::line_status(bool cts, bool dsr, bool ring, bool carrier) {
  machine_guard guard;
  advance(machine_now_ns(), false);
  far_cts_ = cts;
  far_dsr_ = dsr;
  far_ri_ = ring;
  far_dcd_ = carrier;
  refresh_msr();
  update_irq();
  after_access();
}

}  // namespace vpc

#include "platform/host/devices/uart_model.h"

#include <algorithm>

#include "platform/host/board/cpu.h"
#include "platform/host/devices/pic.h"
#include "platform/host/board/trace.h"

namespace vpc {

using namespace uart;

namespace {

// The line thread of the UART whose wire is calling back from inside send(): it must never
// wait for line space, since it is the one that makes space.
thread_local const uart_model* line_thread_of = nullptr;

// When the host (not the virtual machine) is what keeps the driver from reading in time, a
// character waits for room, looking again this often, for at most STALL_LIMIT_NS: a driver
// that keeps interrupts off longer than that loses characters as it would on a PC.
constexpr uint64_t STALL_RETRY_NS = 50000;
constexpr uint64_t STALL_LIMIT_NS = 250000000;

}  // namespace

uart_model::uart_model(const uart_config& config, std::unique_ptr<wire> line)
    : config_(config), wire_(std::move(line)) {
  recompute_timing();
  // The 8259 is shared: the UARTs booted before this one already run their line threads.
  machine_guard guard;
  update_irq();
}

uart_model::~uart_model() {
  stop();
  wire_.reset();  // its threads end here; any still calling line_receive see stopping_
}

void uart_model::start() {
  stopping_.store(false);
  thread_ = start_device_thread([this] { run(); });
  wire_->attach(this);
}

void uart_model::stop() {
  stopping_.store(true);
  line_wake_.wake();
  space_wake_.wake();
  if (thread_.joinable()) thread_.join();
}

uart_counters uart_model::counters() const {
  machine_guard guard;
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
  if ((ier_ & IER_RLS) && (lsr_ & LSR_ERRORS))
    id = IIR_RLS;
  else if ((ier_ & IER_RDA) && rx_ready)
    id = IIR_RDA;
  else if ((ier_ & IER_RDA) && timeout_pending_)
    id = IIR_TIMEOUT;
  else if ((ier_ & IER_THRI) && thr_pending_)
    id = IIR_THRI;
  else if ((ier_ & IER_MSI) && (msr_ & 0x0F))
    id = IIR_MSI;
  iir_ = uint8_t(id | (fifo_on_ ? IIR_FIFO : 0));
  // On a PC the UART's interrupt output reaches the bus through a driver enabled by the OUT2
  // pin. In loopback the chip holds its output pins inactive, so a PC gets no interrupt then
  // even with OUT2 set: IIR still shows the source, for polling.
  bool level = !(id & IIR_NONE) && (mcr_ & (MCR_OUT2 | MCR_LOOP)) == MCR_OUT2;
  master_pic().set_irq(config_.irq, level, config_.com);
}

void uart_model::load_shift(uint64_t start) {
  shift_byte_ = tx_[tx_head_];
  tx_head_ = (tx_head_ + 1) % FIFO_SIZE;
  tx_count_--;
  shift_busy_ = true;
  shift_end_ = start + char_ns_;
  if (tx_count_ == 0) {
    lsr_ |= LSR_THRE;
    thr_pending_ = true;
  }
}

void uart_model::receive_char(uint8_t byte, uint8_t errors, uint64_t now) {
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
  rx_activity_ = rx_visible_ = now;
  timeout_pending_ = false;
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
  uint8_t now = uint8_t((cts ? MSR_CTS : 0) | (dsr ? MSR_DSR : 0) | (ri ? MSR_RI : 0) |
                        (dcd ? MSR_DCD : 0));
  uint8_t changed = now ^ (msr_ & 0xF0);
  uint8_t deltas = msr_ & 0x0F;
  if (changed & MSR_CTS) deltas |= MSR_DCTS;
  if (changed & MSR_DSR) deltas |= MSR_DDSR;
  if ((changed & MSR_RI) && !ri) deltas |= MSR_TERI;  // trailing edge only
  if (changed & MSR_DCD) deltas |= MSR_DDCD;
  msr_ = uint8_t(now | deltas);
}

uint8_t uart_model::read(uint16_t port) {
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
      rx_activity_ = now_ns();
      if (rx_count_ > 0 || line_count_ > 0) line_wake_.wake();  // new time-out, or room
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
    case LCR:
      return lcr_;
    case MCR:
      return mcr_;
    case LSR:
      value = uint8_t(lsr_ | (fifo_on_ && rx_errors_ > 0 ? LSR_FIFO_ERROR : 0));
      lsr_ &= uint8_t(~LSR_ERRORS);
      break;
    case MSR:
      value = msr_;
      msr_ &= 0xF0;
      break;
    case SCR:
      return scr_;
  }
  update_irq();
  return value;
}

void uart_model::write(uint16_t port, uint8_t value) {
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
      if (!shift_busy_) load_shift(std::max(now_ns(), tx_free_at_));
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
    case FCR: {
      if (!is_16550()) break;  // the 8250 has no FIFO control register
      bool enable = value & FCR_ENABLE;
      if (enable != fifo_on_) {
        // Switching the FIFOs on or off empties both.
        value |= FCR_CLEAR_RX | FCR_CLEAR_TX;
        fifo_on_ = enable;
      } else if (!enable) {
        break;  // with the FIFOs off the other bits are not taken
      }
      if (value & FCR_CLEAR_RX) {
        rx_head_ = rx_count_ = rx_errors_ = 0;
        lsr_ &= uint8_t(~(LSR_DR | LSR_PE | LSR_FE | LSR_BI));
        timeout_pending_ = false;
      }
      if (value & FCR_CLEAR_TX) {
        tx_head_ = tx_count_ = 0;
        lsr_ |= LSR_THRE;
        if (!shift_busy_) lsr_ |= LSR_TEMT;
        thr_pending_ = true;
      }
      if (fifo_on_) {
        static const int levels[4] = {1, 4, 8, 14};
        trigger_ = levels[value >> 6];
      }
      break;
    }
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
    case LSR:
      break;  // the factory test register: writes do nothing useful
    case MSR:
      break;
    case SCR:
      scr_ = value;
      break;
  }
  update_irq();
  line_wake_.wake();
}

void uart_model::line_receive(uint8_t byte, uint8_t errors) {
  uint16_t entry = uint16_t(byte | (errors << 8));
  if (line_thread_of == this) {
    machine_guard guard;
    if (line_count_ == LINE_QUEUE) {
      counters_.line_dropped++;
      return;
    }
    if (line_count_ == 0) rx_due_ = std::max(now_ns(), rx_free_at_) + char_ns_;
    line_[(line_head_ + line_count_++) % LINE_QUEUE] = entry;
    return;
  }
  for (;;) {
    uint32_t ticket = space_wake_.ticket();
    {
      machine_guard guard;
      if (stopping_.load()) return;
      if (line_count_ < LINE_QUEUE) {
        if (line_count_ == 0) rx_due_ = std::max(now_ns(), rx_free_at_) + char_ns_;
        line_[(line_head_ + line_count_++) % LINE_QUEUE] = entry;
        if (line_count_ > 1) return;  // the line thread already has a deadline for the first
      } else {
        entry = 0xFFFF;
      }
    }
    if (entry != 0xFFFF) {
      line_wake_.wake();
      return;
    }
    entry = uint16_t(byte | (errors << 8));
    space_wake_.wait(ticket, now_ns() + 100000000);
  }
}

void uart_model::line_status(bool cts, bool dsr, bool ring, bool carrier) {
  machine_guard guard;
  far_cts_ = cts;
  far_dsr_ = dsr;
  far_ri_ = ring;
  far_dcd_ = carrier;
  refresh_msr();
  update_irq();
}

uint64_t uart_model::step(uint64_t now, uint8_t* out, int& out_count, bool& space_freed) {
  // Transmitter: characters whose last stop bit has gone.
  while (shift_busy_ && shift_end_ <= now) {
    shift_busy_ = false;
    tx_free_at_ = shift_end_;
    counters_.sent++;
    if (mcr_ & MCR_LOOP)
      receive_char(shift_byte_, 0, now);  // the transmitter is wired to the receiver inside
    else
      out[out_count++] = shift_byte_;
    if (tx_count_ > 0)
      load_shift(tx_free_at_);
    else
      lsr_ |= LSR_TEMT;
  }

  // Receiver: the next far-end character completes one character time after the previous.
  uint64_t retry = 0;
  while (line_count_ > 0) {
    if (char_ns_ != 0 && rx_due_ > now) break;
    if (rx_count_ == rx_capacity() && !(mcr_ & MCR_LOOP)) {
      if (char_ns_ == 0) break;  // unpaced: the line waits for the reader, nothing is lost
      // The driver gets one full character time to read before an overrun is its fault,
      // and none is charged while the host, not the machine, holds it up.
      uint64_t fair = rx_visible_ + char_ns_;
      if (now < fair) {
        retry = fair;
        break;
      }
      if (cpu_host_stalled()) {
        if (stall_since_ == 0) stall_since_ = now;
        if (now - stall_since_ < STALL_LIMIT_NS) {
          retry = now + STALL_RETRY_NS;
          break;
        }
      }
    }
    stall_since_ = 0;
    uint16_t entry = line_[line_head_];
    line_head_ = (line_head_ + 1) % LINE_QUEUE;
    line_count_--;
    space_freed = true;
    // In loopback the receiver listens to the transmitter only: the line's character is lost.
    if (!(mcr_ & MCR_LOOP)) receive_char(uint8_t(entry), uint8_t(entry >> 8), now);
    // A late line thread catches up by a few characters at most; beyond that the schedule
    // slips rather than bursting far faster than the line.
    rx_free_at_ = std::max(rx_due_, now - std::min(now, 4 * char_ns_));
    if (line_count_ > 0) rx_due_ = rx_free_at_ + char_ns_;
  }

  // Character time-out: something in the FIFO, nothing in or out of it for four characters.
  uint64_t timeout_at = 0;
  if (fifo_on_ && rx_count_ > 0 && !timeout_pending_) {
    timeout_at = rx_activity_ + 4 * char_ns_;
    if (now >= timeout_at) {
      timeout_pending_ = true;
      timeout_at = 0;
    }
  }
  update_irq();

  uint64_t deadline = 0;
  auto consider = [&deadline](uint64_t t) {
    if (t != 0 && (deadline == 0 || t < deadline)) deadline = t;
  };
  if (shift_busy_) consider(std::max<uint64_t>(shift_end_, 1));
  if (line_count_ > 0 && char_ns_ != 0 && retry == 0) consider(rx_due_);
  consider(retry);
  consider(timeout_at);
  return deadline;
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
    uint64_t deadline;
    {
      machine_guard guard;
      uint64_t now = now_ns();
      deadline = step(now, out, out_count, space_freed);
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
    }
    if (space_freed) space_wake_.wake();
    if (tell_frame) wire_->set_frame(f);
    if (tell_control) wire_->set_control(dtr, rts);
    if (tell_break) wire_->set_break(breaking);
    for (int i = 0; i < out_count; i++) wire_->send(out[i]);
    if (out_count > 0 || tell_control || tell_frame || tell_break) continue;
    if (deadline != 0 && deadline <= now_ns()) continue;
    line_wake_.wait(ticket, deadline);
  }
  line_thread_of = nullptr;
}

}  // namespace vpc

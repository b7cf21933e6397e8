// An 8250 or 16550A UART behind a COM port, with the line timing of the programmed divisor and
// frame, and the wire plugged into it.
//
// Registers and their side effects follow the National parts as PCs carry them; where real
// chips differ from the datasheet the code says so (uart_model.cpp).
//
// Timing runs on events (uart_line.cpp), all on the machine's one timeline: each character's
// departure and arrival has its own time; a character leaves the transmitter one character
// time after it entered the shift register, and a far-end character completes one character
// time after the one before it, or after it reached the port. The state is brought up to the
// moment of every register access, so what the driver reads is what the chip would show then,
// and the board's timer serves every event on the driver's thread in time order. No thread of
// the UART's own: the wires loop only puts far-end characters on the line, which never waits.
// A character goes to the wire once it starts, with those that start within the machine's
// look-ahead (two milliseconds) of it, in one run, handed over on the driver's thread with
// interrupt delivery held. A receiver kept full while the host (not the program) takes the
// driver's thread away holds the line back by the time taken, for up to 250 ms: wall time less
// the time the thread ran or slept in HLT, so interrupts kept off by the program itself
// overrun as on a chip. With pacing off a character takes no time and the receiver is fed as
// fast as it is emptied, so only the fault wire makes overruns; FIFO, trigger and time-out
// rules stay as they are.
//
// All register state is guarded by the machine lock: port accesses arrive through the bus
// (lock held), the timer and the wires loop take it themselves. Nothing here allocates
// after construction, so port accesses are safe from the interrupt signal handler.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/host/board/bus.h"
#include "platform/host/board/hw.h"
#include "platform/host/board/machine.h"
#include "platform/host/wires/wire.h"

namespace vpc {

namespace uart {
// Register offsets from the base port.
constexpr uint16_t RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, IIR = 2, FCR = 2, LCR = 3, MCR = 4,
                   LSR = 5, MSR = 6, SCR = 7;
constexpr uint8_t IER_RDA = 0x01, IER_THRI = 0x02, IER_RLS = 0x04, IER_MSI = 0x08;
constexpr uint8_t IIR_NONE = 0x01, IIR_MSI = 0x00, IIR_THRI = 0x02, IIR_RDA = 0x04, IIR_RLS = 0x06,
                  IIR_TIMEOUT = 0x0C, IIR_FIFO = 0xC0;
constexpr uint8_t FCR_ENABLE = 0x01, FCR_CLEAR_RX = 0x02, FCR_CLEAR_TX = 0x04;
constexpr uint8_t LCR_DLAB = 0x80, LCR_BREAK = 0x40;
constexpr uint8_t MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT1 = 0x04, MCR_OUT2 = 0x08, MCR_LOOP = 0x10;
constexpr uint8_t LSR_DR = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08, LSR_BI = 0x10,
                  LSR_THRE = 0x20, LSR_TEMT = 0x40, LSR_FIFO_ERROR = 0x80;
constexpr uint8_t LSR_ERRORS = LSR_OE | LSR_PE | LSR_FE | LSR_BI;
constexpr uint8_t MSR_DCTS = 0x01, MSR_DDSR = 0x02, MSR_TERI = 0x04, MSR_DDCD = 0x08,
                  MSR_CTS = 0x10, MSR_DSR = 0x20, MSR_RI = 0x40, MSR_DCD = 0x80;
constexpr uint32_t CLOCK_HZ = 1843200;
// The wire's line errors are the LSR's own bits, passed through as they come.
static_assert(LSR_OE == LINE_OVERRUN && LSR_PE == LINE_PARITY && LSR_FE == LINE_FRAMING &&
              LSR_BI == LINE_BREAK);
}  // namespace uart

struct uart_config {
  int com = 1;  // 1..4: also the UART's source number on its IRQ line
  uart_chip chip = uart_chip::uart16550a;
  uint16_t base = 0x3F8;
  uint8_t irq = 4;
  bool pacing = true;
  bool run_ahead = true;  // paced: runs may go to the wire before their moment
};

struct uart_counters {
  uint64_t sent = 0;          // characters that left the transmitter
  uint64_t received = 0;      // characters that reached the receiver
  uint64_t overruns = 0;      // characters lost to a full receiver
  uint64_t tx_lost = 0;       // THR writes into a full transmitter
  uint64_t line_dropped = 0;  // far-end bytes dropped by a full line queue (loopback echo)
  uint64_t line_cut = 0;      // far-end bytes still on the line when the cable went
};

class uart_model final : public port_device, public line_sink {
 public:
  uart_model(const uart_config& config, std::unique_ptr<wire> line);
  ~uart_model() override;
  uart_model(const uart_model&) = delete;
  uart_model& operator=(const uart_model&) = delete;

  void start();  // wire attached
  void stop();   // no more far-end characters taken; the wire stays attached until destruction

  uint8_t read(uint16_t port) override;
  void write(uint16_t port, uint8_t value) override;
  bool line_receive(uint8_t byte, line_errors errors) override;
  size_t line_receive_run(const uint8_t* bytes, size_t count) override;
  size_t line_cut() override;
  void line_status(bool cts, bool dsr, bool ring, bool carrier) override;
  void settle() override;

  // The machine's timeline (lock held): the next event (strict: a loss, served no earlier
  // than real time; in_batch: without the hand-offs to the wire), and the state brought to at.
  uint64_t next_event(bool& strict, bool in_batch) const;
  void advance_to(uint64_t at);
  // Lock free, on the driver's thread: the runs that start by horizon, the frame, control
  // lines and break, and room made on the line, told to the wire.
  void flush(uint64_t horizon);

  const uart_config& config() const { return config_; }
  wire* line() const { return wire_.get(); }
  uart_counters counters();            // as of now
  uint64_t character_time_ns() const;  // at the programmed divisor and frame, paced or not

 private:
  static constexpr int FIFO_SIZE = 16;
  static constexpr int LINE_QUEUE = 8192;
  static constexpr int OUTBOX = 4096;
  static constexpr uint64_t NEVER = ~uint64_t(0);

  // ---- uart_line.cpp: the timeline ----
  // Brings the state to `now`, every event at its own time. Lock held. from_access: inside a
  // port access (unpaced, the line does not fill the receiver there).
  void advance(uint64_t now, bool from_access);
  bool advance_one_receive(uint64_t now, bool from_access);
  uint64_t overrun_at() const;         // a full receiver: when the next character is lost
  uint64_t stolen_since_fill() const;  // host time taken from the driver since it filled
  uint64_t next_hand_off() const;      // when the next characters are due on the wire
  uint64_t hand_off_ahead() const;     // how long before its start a character may go
  int hand_off(uint64_t horizon);      // into the outbox: those that start by horizon; lock held
  bool hand_off_shift();               // the shift register's character, as it starts
  void after_access();                 // the timer told if the next event came forward
  bool enqueue(uint16_t entry, uint64_t now);  // one far-end character on the line
  void complete_transmit(uint64_t at);
  bool wire_work() const;            // something for flush to tell the wire; lock held
  bool flush_now(uint64_t horizon);  // flush's work, on whichever thread sends; true if any

  // ---- uart_model.cpp: registers ----
  // ---- uart_model.cpp: registers ----
  void update_irq();
  void receive_char(uint8_t byte, uint8_t errors, uint64_t at);
  void load_shift(uint64_t start);
  void refresh_msr();
  void recompute_timing();
  void write_fcr(uint8_t value);
  int rx_capacity() const { return fifo_on_ ? FIFO_SIZE : 1; }
  bool is_16550() const { return config_.chip == uart_chip::uart16550a; }
  line_frame frame() const;

  const uart_config config_;
  std::unique_ptr<wire> wire_;

  // Registers.
  uint8_t dll_ = 12, dlm_ = 0, ier_ = 0, iir_ = uart::IIR_NONE, lcr_ = 0, mcr_ = 0;
  uint8_t lsr_ = uart::LSR_THRE | uart::LSR_TEMT, msr_ = 0, scr_ = 0, rbr_ = 0;
  bool fifo_on_ = false;
  int trigger_ = 1;
  bool irq_level_ = false;  // what the UART drives onto its IRQ line

  // Receiver: FIFO (or the one holding register) of byte | errors << 8.
  uint16_t rx_[FIFO_SIZE] = {};
  int rx_head_ = 0, rx_count_ = 0, rx_errors_ = 0;
  bool timeout_pending_ = false;
  uint64_t rx_activity_ = 0;  // last character in or RBR read: the time-out counts from here
  uint64_t rx_visible_ = 0;   // when the last character reached the receiver
  uint64_t stall_since_ = 0;  // a full receiver has been holding the line back since

  // Transmitter: FIFO (or the holding register) and the shift register. handed_ counts the
  // characters from the shift register on that are already on the wire.
  uint8_t tx_[FIFO_SIZE] = {};
  int tx_head_ = 0, tx_count_ = 0, handed_ = 0;
  bool shift_busy_ = false, thr_pending_ = false;
  uint8_t shift_byte_ = 0;
  uint64_t shift_end_ = 0, tx_free_at_ = 0;

  // Far-end characters waiting on the line, each completing one character time after the
  // one before (rx_due_ is the first's).
  uint16_t line_[LINE_QUEUE] = {};
  int line_head_ = 0, line_count_ = 0;
  uint64_t rx_due_ = 0, rx_free_at_ = 0;

  // Far end's control lines, and what the wire still has to be told.
  bool far_cts_ = false, far_dsr_ = false, far_ri_ = false, far_dcd_ = false;
  bool control_dirty_ = true, frame_dirty_ = true, break_dirty_ = false;

  uint64_t char_ns_ = 0;   // paced character time, 0 when pacing is off
  uint64_t frame_ns_ = 0;  // the character time the frame and divisor give
  uart_counters counters_;

  uint64_t advanced_to_ = 0;  // the latest moment the state was brought to

  // A full receiver: when it filled (virtual), and the wall and run clocks then (cpu_run_ns),
  // so that only the host's time is forgiven; stall_due_: the line held back until then.
  uint64_t fill_at_ = 0, fill_wall_ = 0, fill_run_ = 0, stall_due_ = 0;

  // Characters handed over and not yet given to the wire, in order.
  uint8_t out_[OUTBOX] = {};
  int out_head_ = 0, out_count_ = 0;
  bool room_wanted_ = false, room_made_ = false;  // a refused far end, and room since

  std::atomic<bool> stopping_{false};
};

}  // namespace vpc

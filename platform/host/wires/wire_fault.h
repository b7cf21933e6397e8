// A lossy line for tests: wraps the wire of a COM port and drops, corrupts or inserts bytes,
// raises line errors on received characters, and pulls and replugs the cable. It is also the
// test bench's far end: tests put bytes on the line, take what the UART sent, set the far
// end's control lines.
//
// Rules (VPC_COMn_FAULT, comma-separated; positions count bytes from 0 in each direction):
//   seed=N                     random rules draw from this seed (default 1)
//   drop=R corrupt=R insert=R  per-byte probability 0..1 of dropping, corrupting (some bits
//                              flipped) or inserting a random byte after it
//   break=R framing=R parity=R overrun=R
//                              per received byte: deliver it with that line error (a break
//                              arrives as 0x00 with BI)
//   drop@N corrupt@N insert@N break@N framing@N parity@N overrun@N
//                              the same at byte N exactly; repeat a rule for more positions
//   dir=rx|tx|both             which direction drop/corrupt/insert act on (default rx);
//                              line errors are always on received bytes
//   pull=AFTER:FOR             pull the cable AFTER ms after boot, replug it FOR ms later
//                              (FOR 0: never)
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/host/wires/wire.h"
#include "platform/host/wires/wire_loop.h"

namespace vpc {

struct fault_rules {
  uint64_t seed = 1;
  double drop = 0, corrupt = 0, insert = 0;
  double brk = 0, framing = 0, parity = 0, overrun = 0;
  std::vector<uint64_t> drop_at, corrupt_at, insert_at;
  std::vector<uint64_t> break_at, framing_at, parity_at, overrun_at;
  bool on_rx = true, on_tx = false;
  uint64_t pull_after_ms = 0, pull_for_ms = 0;
  bool pull_scheduled = false;
};

// False with error naming the bad rule.
bool parse_fault_rules(const std::string& text, fault_rules& out, std::string& error);

// The driver's side (send_run and the line changes) only queues; the rules, the record of
// what was sent and the hand-over to the inner wire run on the wires loop thread, as does the
// scheduled pull. The bench's calls below come from the test's own thread and are done when
// they return.
class fault_wire final : public wire, private line_sink, private loop_client {
 public:
  fault_wire(std::unique_ptr<wire> inner, const fault_rules& rules);
  ~fault_wire() override;

  void attach(line_sink* sink) override;
  void send_run(const uint8_t* bytes, size_t count) override;
  void set_control(bool dtr, bool rts) override;
  void set_frame(const line_frame& frame) override;
  void set_break(bool on) override;
  void line_room() override;

  // ---- The bench's far end -----------------------------------------------------------------
  // Bytes from the far end, through the receive rules like any others (errors: line error
  // bits). Returns once the UART has taken every one that survived them, waiting for room.
  void far_send(const std::vector<uint8_t>& bytes, line_errors errors = 0);
  void far_lines(bool cts, bool dsr, bool ring, bool carrier);
  // What the UART sent, as it reached the cable (after the transmit rules); taken away.
  std::vector<uint8_t> take_sent();
  // Waits until at least count bytes are there to take (true) or timeout_ms passes.
  bool wait_sent(size_t count, int timeout_ms);
  // How many bytes the receive rules have passed on to the UART so far, inserted ones too.
  uint64_t delivered() const;
  bool dtr() const;
  bool rts() const;
  bool breaking() const;
  line_frame frame() const;

  void pull();
  void replug();
  bool pulled() const;
  void set_rules(const fault_rules& rules);  // positions count on from where they are
  wire* inner() const { return inner_.get(); }

 private:
  // What the inner wire hands over before it is told to wait for room.
  static constexpr size_t PENDING_BOUND = 4096;

  size_t line_receive_run(const uint8_t* bytes, size_t count) override;
  bool line_receive(uint8_t byte, line_errors errors) override;
  void line_status(bool cts, bool dsr, bool ring, bool carrier) override;
  size_t line_cut() override;
  int watch(pollfd* fds, uint64_t& deadline_ns) override;
  void serve(const pollfd* fds, int count, uint64_t now_ns) override;
  bool hit(double rate, const std::vector<uint64_t>& at, uint64_t position);
  void apply_rx(uint8_t byte, line_errors errors);    // the receive rules, into pending_; locked
  void flush_locked();                                // pending_ to the UART, what it takes
  void send_out(const uint8_t* bytes, size_t count);  // the transmit rules, then the inner wire
  void take_change(const line_change& change);

  std::unique_ptr<wire> inner_;
  line_sink* sink_ = nullptr;
  send_queue queue_;
  mutable std::mutex mutex_;
  std::condition_variable sent_cv_, flushed_cv_;
  fault_rules rules_;
  std::mt19937_64 random_;
  uint64_t rx_position_ = 0, tx_position_ = 0;
  uint64_t delivered_ = 0;
  std::vector<uint8_t> sent_;
  std::vector<uint16_t> pending_;             // byte | errors << 8 the UART has not taken yet
  bool inner_waits_ = false;                  // the inner wire was told the line is full
  std::atomic<bool> pulled_{false};           // written under mutex_; read by send_run too
  std::atomic<bool> room_{false};             // set by line_room, cleared by the loop
  std::atomic<bool> inner_lines_due_{false};  // a pull or replug for the loop to tell inward
  bool far_cts_ = false, far_dsr_ = false, far_ri_ = false, far_dcd_ = false;
  bool dtr_ = false, rts_ = false, break_ = false;
  line_frame frame_{};
  // The loop thread's own: the scheduled pull and replug (LOOP_NEVER: none).
  uint64_t pull_at_ = LOOP_NEVER, replug_at_ = LOOP_NEVER;
};

std::unique_ptr<wire> make_fault_wire(std::unique_ptr<wire> inner, const std::string& rules,
                                      std::string& error);

}  // namespace vpc

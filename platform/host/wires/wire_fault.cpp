#include "platform/host/wires/wire_fault.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/host/board/hw.h"

namespace vpc {

namespace {

bool parse_u64(const std::string& text, uint64_t& value) {
  // Nineteen digits at most: 9999999999999999999 still fits in 64 bits, so the sum below cannot
  // overflow.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
  }
  return true;
}

bool parse_rate(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // The whole text must be used up, so "0.25x" fails, and NaN fails both comparisons.
  return end && *end == '\0' && value >= 0.0 && value <= 1.0;
}

}  // namespace

// Fills out item by item from the defaults, so after a failure it holds the rules before the bad
// one. An empty text is valid and gives no faults.
bool parse_fault_rules(const std::string& text, fault_rules& out, std::string& error) {
  out = fault_rules{};
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // The last item moves start past the end, which stops the loop. After a trailing comma start
    // equals the size, giving one empty item that is skipped.
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t at = item.find('@');
    size_t eq = item.find('=');
    // An @ is looked for before an =, so "drop@3=1" fails as the bad position "3=1".
    if (at != std::string::npos) {
      std::string name = item.substr(0, at);
      uint64_t position;
      if (!parse_u64(item.substr(at + 1), position)) {
        error = "\"" + item + "\": the position after @ must be a byte number";
        return false;
      }
      std::vector<uint64_t>* list = name == "drop"      ? &out.drop_at
                                    : name == "corrupt" ? &out.corrupt_at
                                    : name == "insert"  ? &out.insert_at
                                    : name == "break"   ? &out.break_at
                                    : name == "framing" ? &out.framing_at
                                    : name == "parity"  ? &out.parity_at
                                    : name == "overrun" ? &out.overrun_at
                                                        : nullptr;
      if (!list) {
        error = "\"" + name + "\" is not drop, corrupt, insert, break, framing, parity or overrun";
        return false;
      }
      // Positions add up when a rule is repeated, while a repeated rate or setting below replaces
      // the earlier one. Their order does not matter, as hit searches the whole list.
      list->push_back(position);
      continue;
    }
    if (eq == std::string::npos) {
      error = "\"" + item + "\" is not NAME=VALUE or NAME@POSITION";
      return false;
    }
    std::string name = item.substr(0, eq), value = item.substr(eq + 1);
    if (name == "seed") {
      if (!parse_u64(value, out.seed)) {
        error = "seed=\"" + value + "\" is not a number";
        return false;
      }
    } else if (name == "dir") {
      if (value == "rx") {
        out.on_rx = true, out.on_tx = false;
      } else if (value == "tx") {
        out.on_rx = false, out.on_tx = true;
      } else if (value == "both") {
        out.on_rx = out.on_tx = true;
      } else {
        error = "dir=\"" + value + "\" is not rx, tx or both";
        return false;
      }
    } else if (name == "pull") {
      size_t colon = value.find(':');
      // "500:2000" pulls after 500 ms and replugs 2000 ms later. The pull is scheduled only once
      // both numbers have parsed.
      if (colon == std::string::npos || !parse_u64(value.substr(0, colon), out.pull_after_ms) ||
          !parse_u64(value.substr(colon + 1), out.pull_for_ms)) {
        error = "pull=\"" + value + "\" is not AFTER_MS:FOR_MS";
        return false;
      }
      out.pull_scheduled = true;
    } else {
      double* rate = name == "drop"      ? &out.drop
                     : name == "corrupt" ? &out.corrupt
                     : name == "insert"  ? &out.insert
                     : name == "break"   ? &out.brk
                     : name == "framing" ? &out.framing
                     : name == "parity"  ? &out.parity
                     : name == "overrun" ? &out.overrun
                                         : nullptr;
      if (!rate) {
        error = "\"" + name + "\" is not a fault rule";
        return false;
      }
      if (!parse_rate(value, *rate)) {
        error = name + "=\"" + value + "\" is not a probability from 0 to 1";
        return false;
      }
    }
  }
  return true;
}

fault_wire::fault_wire(std::unique_ptr<wire> inner, const fault_rules& rules)
    : inner_(std::move(inner)), rules_(rules), random_(rules.seed) {}

fault_wire::~fault_wire() {
  if (sink_) wires_loop::leave(this);
  inner_.reset();
}

void fault_wire::attach(line_sink* sink) {
  sink_ = sink;
  inner_->attach(this);
  if (rules_.pull_scheduled) {
    pull_at_ = now_ns() + rules_.pull_after_ms * 1000000;
    if (rules_.pull_for_ms != 0) replug_at_ = pull_at_ + rules_.pull_for_ms * 1000000;
  }
  wires_loop::join(this);
}

// The caller holds mutex_, which guards random_. A listed position or a zero rate returns without
// a draw, so neither uses up a random number. Draws lie below 1, so a rate of 1 hits every time.
bool fault_wire::hit(double rate, const std::vector<uint64_t>& at, uint64_t position) {
  if (std::find(at.begin(), at.end(), position) != at.end()) return true;
  if (rate <= 0.0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < rate;
}

// ---- The driver's side: queued only ------------------------------------------------------------

void fault_wire::send_run(const uint8_t* bytes, size_t count) {
  if (pulled_.load(std::memory_order_acquire)) return;  // a pulled cable carries nothing
  queue_.put(bytes, count);
}

void fault_wire::set_control(bool dtr, bool rts) {
  queue_.put_change({0, line_change::control, dtr, rts, {}});
}

void fault_wire::set_frame(const line_frame& frame) {
  queue_.put_change({0, line_change::frame, false, false, frame});
}

void fault_wire::set_break(bool on) { queue_.put_change({0, line_change::brk, on, false, {}}); }

void fault_wire::line_room() {
  room_.store(true, std::memory_order_release);
  wires_loop::wake();
}

// ---- The loop's side ---------------------------------------------------------------------------

int fault_wire::watch(pollfd*, uint64_t& deadline) {
  deadline = std::min(pull_at_, replug_at_);
  return 0;
}

void fault_wire::serve(const pollfd*, int, uint64_t now) {
  if (now >= pull_at_) {
    pull_at_ = LOOP_NEVER;
    pull();
  }
  if (now >= replug_at_) {
    replug_at_ = LOOP_NEVER;
    replug();
  }
  if (inner_lines_due_.exchange(false)) {
    bool dtr, rts, pulled;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dtr = dtr_, rts = rts_, pulled = pulled_.load();
    }
    // Unplugged, the far end sees our lines drop; replugged, it sees them as they are.
    inner_->set_control(!pulled && dtr, !pulled && rts);
  }
  for (;;) {
    line_change change;
    while (queue_.take_change(change)) take_change(change);
    iovec pieces[2];
    size_t n = queue_.peek(pieces);
    if (n == 0) break;
    send_out(static_cast<uint8_t*>(pieces[0].iov_base), pieces[0].iov_len);
    if (pieces[1].iov_len > 0)
      send_out(static_cast<uint8_t*>(pieces[1].iov_base), pieces[1].iov_len);
    queue_.consume(n);
  }
  if (room_.exchange(false)) {
    std::lock_guard<std::mutex> lock(mutex_);
    flush_locked();
  }
}

void fault_wire::send_out(const uint8_t* bytes, size_t count) {
  std::vector<uint8_t> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pulled_.load()) return;
    out.reserve(count);
    for (size_t i = 0; i < count; i++) {
      uint8_t byte = bytes[i];
      uint64_t position = tx_position_++;
      if (rules_.on_tx) {
        if (hit(rules_.drop, rules_.drop_at, position)) continue;
        if (hit(rules_.corrupt, rules_.corrupt_at, position)) byte ^= uint8_t(1 + random_() % 255);
        out.push_back(byte);
        if (hit(rules_.insert, rules_.insert_at, position)) out.push_back(uint8_t(random_()));
      } else {
        out.push_back(byte);
      }
    }
    sent_.insert(sent_.end(), out.begin(), out.end());
  }
  sent_cv_.notify_all();
  if (!out.empty()) inner_->send_run(out.data(), out.size());
}

void fault_wire::take_change(const line_change& change) {
  bool pulled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pulled = pulled_.load();
    switch (change.kind) {
      case line_change::control: dtr_ = change.a, rts_ = change.b; break;
      case line_change::frame: frame_ = change.f; break;
      case line_change::brk: break_ = change.a; break;
    }
  }
  if (change.kind == line_change::frame) inner_->set_frame(change.f);
  if (pulled) return;
  if (change.kind == line_change::control) inner_->set_control(change.a, change.b);
  if (change.kind == line_change::brk) inner_->set_break(change.a);
}

// ---- Receiving
// -----------------------------------------------------------------------------------

void fault_wire::apply_rx(uint8_t byte, line_errors errors) {
  if (pulled_.load()) return;
  uint64_t position = rx_position_++;
  if (rules_.on_rx) {
    if (hit(rules_.drop, rules_.drop_at, position)) return;
    if (hit(rules_.corrupt, rules_.corrupt_at, position)) byte ^= uint8_t(1 + random_() % 255);
  }
  if (hit(rules_.brk, rules_.break_at, position)) {
    byte = 0x00;  // a break holds the line at space: all zero bits, no stop bit
    errors |= LINE_BREAK;
  }
  if (hit(rules_.framing, rules_.framing_at, position)) errors |= LINE_FRAMING;
  if (hit(rules_.parity, rules_.parity_at, position)) errors |= LINE_PARITY;
  if (hit(rules_.overrun, rules_.overrun_at, position)) errors |= LINE_OVERRUN;
  pending_.push_back(uint16_t(byte | (errors << 8)));
  delivered_++;
  if (rules_.on_rx && hit(rules_.insert, rules_.insert_at, position)) {
    pending_.push_back(uint8_t(random_()));
    delivered_++;
  }
}

void fault_wire::flush_locked() {
  size_t done = 0;
  while (done < pending_.size()) {
    if (pending_[done] >> 8) {
      if (!sink_->line_receive(uint8_t(pending_[done]), uint8_t(pending_[done] >> 8))) break;
      done++;
      continue;
    }
    // A run without errors goes as one hand-over.
    uint8_t run[256];
    size_t n = 0;
    while (done + n < pending_.size() && n < sizeof run && (pending_[done + n] >> 8) == 0) {
      run[n] = uint8_t(pending_[done + n]);
      n++;
    }
    size_t took = sink_->line_receive_run(run, n);
    done += took;
    if (took < n) break;
  }
  pending_.erase(pending_.begin(), pending_.begin() + long(done));
  if (done > 0) flushed_cv_.notify_all();
  if (inner_waits_ && pending_.size() < PENDING_BOUND) {
    inner_waits_ = false;
    inner_->line_room();
  }
}

size_t fault_wire::line_receive_run(const uint8_t* bytes, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.size() >= PENDING_BOUND) {
    inner_waits_ = true;
    return 0;
  }
  for (size_t i = 0; i < count; i++) apply_rx(bytes[i], 0);
  flush_locked();
  return count;
}

bool fault_wire::line_receive(uint8_t byte, line_errors errors) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.size() >= PENDING_BOUND) {
    inner_waits_ = true;
    return false;
  }
  apply_rx(byte, errors);
  flush_locked();
  return true;
}

size_t fault_wire::line_cut() {
  size_t lost;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lost = pending_.size();
    pending_.clear();
  }
  flushed_cv_.notify_all();
  return lost + sink_->line_cut();
}

void fault_wire::far_send(const std::vector<uint8_t>& bytes, line_errors errors) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (uint8_t b : bytes) apply_rx(b, errors);
  flush_locked();
  // The rest goes as the UART makes room (line_room, served on the loop).
  flushed_cv_.wait(lock, [this] { return pending_.empty(); });
}

uint64_t fault_wire::delivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delivered_;
}

void fault_wire::line_status(bool cts, bool dsr, bool ring, bool carrier) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    far_cts_ = cts, far_dsr_ = dsr, far_ri_ = ring, far_dcd_ = carrier;
    if (pulled_.load()) return;
  }
  sink_->line_status(cts, dsr, ring, carrier);
}

void fault_wire::far_lines(bool cts, bool dsr, bool ring, bool carrier) {
  line_status(cts, dsr, ring, carrier);
}

std::vector<uint8_t> fault_wire::take_sent() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> out;
  // Swapping under the lock empties sent_ in one step, so no byte is lost or handed out twice.
  out.swap(sent_);
  return out;
}

// Counts what is waiting since the last take_sent, not a running total, and takes nothing itself.
bool fault_wire::wait_sent(size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return sent_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return sent_.size() >= count; });
}

bool fault_wire::dtr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dtr_;
}
bool fault_wire::rts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rts_;
}
bool fault_wire::breaking() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return break_;
}
line_frame fault_wire::frame() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frame_;
}

void fault_wire::pull() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pulled_.load()) return;
    pulled_.store(true);
    pending_.clear();  // what was on its way is gone with the cable
  }
  flushed_cv_.notify_all();
  // Unplugged, the port sees every control line low and the far end sees ours drop.
  sink_->line_status(false, false, false, false);
  inner_lines_due_.store(true);
  wires_loop::wake();
}

void fault_wire::replug() {
  bool cts, dsr, ri, dcd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pulled_.load()) return;
    pulled_.store(false);
    cts = far_cts_, dsr = far_dsr_, ri = far_ri_, dcd = far_dcd_;
  }
  sink_->line_status(cts, dsr, ri, dcd);
  inner_lines_due_.store(true);
  wires_loop::wake();
}

bool fault_wire::pulled() const { return pulled_.load(); }

void fault_wire::set_rules(const fault_rules& rules) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_ = rules;
  // Random draws start over, but positions do not: after 50 received bytes drop@50 hits the next
  // one and drop@0 can no longer match.
  random_.seed(rules.seed);
}

// Takes over inner in either case, so a bad rule text destroys it along with the nullptr result.
std::unique_ptr<wire> make_fault_wire(std::unique_ptr<wire> inner, const std::string& text,
                                      std::string& error) {
  fault_rules rules;
  if (!parse_fault_rules(text, rules, error)) return nullptr;
  return std::make_unique<fault_wire>(std::move(inner), rules);
}

}  // namespace vpc

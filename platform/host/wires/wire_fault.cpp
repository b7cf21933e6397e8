#include "platform/host/wires/wire_fault.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/host/board/boot.h"
#include "platform/host/board/hw.h"
#include "platform/host/devices/uart_model.h"

namespace vpc {

namespace {

bool parse_u64(const std::string& text, uint64_t& value) {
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
  return end && *end == '\0' && value >= 0.0 && value <= 1.0;
}

}  // namespace

bool parse_fault_rules(const std::string& text, fault_rules& out, std::string& error) {
  out = fault_rules{};
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t at = item.find('@');
    size_t eq = item.find('=');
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  pull_cv_.notify_all();
  if (puller_.joinable()) puller_.join();
  inner_.reset();
}

void fault_wire::attach(line_sink* sink) {
  sink_ = sink;
  inner_->attach(this);
  if (rules_.pull_scheduled) {
    fault_rules r = rules_;
    puller_ = start_device_thread([this, r] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (pull_cv_.wait_for(lock, std::chrono::milliseconds(r.pull_after_ms),
                            [this] { return stopping_; }))
        return;
      lock.unlock();
      pull();
      if (r.pull_for_ms == 0) return;
      lock.lock();
      if (pull_cv_.wait_for(lock, std::chrono::milliseconds(r.pull_for_ms),
                            [this] { return stopping_; }))
        return;
      lock.unlock();
      replug();
    });
  }
}

bool fault_wire::hit(double rate, const std::vector<uint64_t>& at, uint64_t position) {
  if (std::find(at.begin(), at.end(), position) != at.end()) return true;
  if (rate <= 0.0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < rate;
}

void fault_wire::send(uint8_t byte) { send_run(&byte, 1); }

void fault_wire::send_run(const uint8_t* bytes, size_t count) {
  std::vector<uint8_t> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pulled_) return;  // a pulled cable carries nothing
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

void fault_wire::set_control(bool dtr, bool rts) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dtr_ = dtr;
    rts_ = rts;
    if (pulled_) return;
  }
  inner_->set_control(dtr, rts);
}

void fault_wire::set_frame(const line_frame& frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frame_ = frame;
  }
  inner_->set_frame(frame);
}

void fault_wire::set_break(bool on) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    break_ = on;
    if (pulled_) return;
  }
  inner_->set_break(on);
}

void fault_wire::deliver(uint8_t byte, uint8_t errors) {
  uint8_t extra = 0;
  bool insert = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pulled_) return;
    uint64_t position = rx_position_++;
    if (rules_.on_rx) {
      if (hit(rules_.drop, rules_.drop_at, position)) return;
      if (hit(rules_.corrupt, rules_.corrupt_at, position)) byte ^= uint8_t(1 + random_() % 255);
    }
    if (hit(rules_.brk, rules_.break_at, position)) {
      byte = 0x00;  // a break holds the line at space: all zero bits, no stop bit
      errors |= uart::LSR_BI;
    }
    if (hit(rules_.framing, rules_.framing_at, position)) errors |= uart::LSR_FE;
    if (hit(rules_.parity, rules_.parity_at, position)) errors |= uart::LSR_PE;
    if (hit(rules_.overrun, rules_.overrun_at, position)) errors |= uart::LSR_OE;
    if (rules_.on_rx && hit(rules_.insert, rules_.insert_at, position)) {
      insert = true;
      extra = uint8_t(random_());
    }
    delivered_ += insert ? 2 : 1;
  }
  sink_->line_receive_waiting(byte, errors);
  if (insert) sink_->line_receive_waiting(extra, 0);
}

uint64_t fault_wire::delivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delivered_;
}

bool fault_wire::line_receive(uint8_t byte, uint8_t errors) {
  deliver(byte, errors);  // waits for room
  return true;
}

void fault_wire::line_status(bool cts, bool dsr, bool ring, bool carrier) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    far_cts_ = cts, far_dsr_ = dsr, far_ri_ = ring, far_dcd_ = carrier;
    if (pulled_) return;
  }
  sink_->line_status(cts, dsr, ring, carrier);
}

void fault_wire::far_send(const std::vector<uint8_t>& bytes, uint8_t errors) {
  for (uint8_t b : bytes) deliver(b, errors);
}

void fault_wire::far_lines(bool cts, bool dsr, bool ring, bool carrier) {
  line_status(cts, dsr, ring, carrier);
}

std::vector<uint8_t> fault_wire::take_sent() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> out;
  out.swap(sent_);
  return out;
}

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
    if (pulled_) return;
    pulled_ = true;
  }
  // Unplugged, the port sees every control line low and the far end sees ours drop.
  sink_->line_status(false, false, false, false);
  inner_->set_control(false, false);
}

void fault_wire::replug() {
  bool cts, dsr, ri, dcd, dtr, rts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pulled_) return;
    pulled_ = false;
    cts = far_cts_, dsr = far_dsr_, ri = far_ri_, dcd = far_dcd_, dtr = dtr_, rts = rts_;
  }
  sink_->line_status(cts, dsr, ri, dcd);
  inner_->set_control(dtr, rts);
}

bool fault_wire::pulled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pulled_;
}

void fault_wire::set_rules(const fault_rules& rules) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_ = rules;
  random_.seed(rules.seed);
}

std::unique_ptr<wire> make_fault_wire(std::unique_ptr<wire> inner, const std::string& text,
                                      std::string& error) {
  fault_rules rules;
  if (!parse_fault_rules(text, rules, error)) return nullptr;
  return std::make_unique<fault_wire>(std::move(inner), rules);
}

fault_wire* com_fault_wire(int com) { return dynamic_cast<fault_wire*>(vpc_wire(com)); }

}  // namespace vpc

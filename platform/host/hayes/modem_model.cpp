// The Hayes modem's call, its data mode and escape, and its timers; see modem_model.h.
// The command interpreter is modem_commands.cpp.
#include "platform/host/hayes/modem_model.h"

#include <algorithm>
#include <cstdio>

#include "platform/host/hayes/modem_text.h"

namespace vpc {

using namespace modem_text;

modem_model::profile::profile() {
  s[2] = '+';   // escape character
  s[3] = '\r';  // line end
  s[4] = '\n';  // line feed
  s[5] = 8;     // backspace
  s[6] = 2;     // wait for dial tone
  s[7] = 50;    // seconds to wait for the carrier
  s[8] = 2;     // comma pause
  s[9] = 6;
  s[10] = 14;
  s[11] = 95;
  s[12] = 50;  // escape guard time in fiftieths of a second
}

modem_model::modem_model(std::map<std::string, sockaddr_in> book) : book_(std::move(book)) {
  stored_ = cur_;
}

modem_actions modem_model::take() {
  modem_actions out;
  out.swap(out_);
  return out;
}

// Consecutive bytes of one kind travel in one action.
void modem_model::emit(modem_action::kind_t kind, std::string_view bytes) {
  if (!out_.empty() && out_.back().kind == kind) {
    out_.back().bytes.append(bytes);
    return;
  }
  modem_action a{};
  a.kind = kind;
  a.bytes = bytes;
  out_.push_back(std::move(a));
}

// ---- Towards the DTE ---------------------------------------------------------------------------

void modem_model::update_lines() {
  bool dcd = cur_.dcd_mode == 0 || call_ == call_state::up;
  if (reported_ && dcd == rep_dcd_ && ri_ == rep_ring_) return;
  reported_ = true;
  rep_dcd_ = dcd;
  rep_ring_ = ri_;
  modem_action a{};
  a.kind = modem_action::lines;
  a.ring = ri_;
  a.carrier = dcd;
  out_.push_back(a);
}

void modem_model::result(result_code code) {
  if (cur_.quiet) return;
  std::string cr(1, char(cur_.s[3])), lf(1, char(cur_.s[4]));
  if (!cur_.verbose) {
    emit(modem_action::to_dte, std::to_string(int(code)) + cr);
    return;
  }
  std::string text;
  switch (code) {
    case r_ok: text = "OK"; break;
    case r_connect: text = "CONNECT " + std::to_string(dte_rate_ ? dte_rate_ : default_rate); break;
    case r_ring: text = "RING"; break;
    case r_no_carrier: text = "NO CARRIER"; break;
    case r_error: text = "ERROR"; break;
  }
  emit(modem_action::to_dte, cr + lf + text + cr + lf);
}

void modem_model::info(const std::string& text) {
  std::string cr(1, char(cur_.s[3])), lf(1, char(cur_.s[4]));
  emit(modem_action::to_dte, cur_.verbose ? cr + lf + text + cr + lf : text + cr + lf);
}

// ---- The call ----------------------------------------------------------------------------------

// Ends whatever call there is. Returns whether a connection was up.
bool modem_model::end_call() {
  bool was_up = call_ == call_state::up;
  if (call_ != call_state::none) emit(modem_action::hang_up, {});
  call_ = call_state::none;
  data_mode_ = false;
  pluses_ = 0;
  ri_ = false;
  update_lines();
  return was_up;
}

void modem_model::go_online(int64_t t) {
  call_ = call_state::up;
  data_mode_ = true;
  last_tx_ = t;
  pluses_ = 0;
  ri_ = false;
  result(r_connect);
  update_lines();
}

void modem_model::dial(std::string_view text, int64_t t) {
  // Leading dial modifiers are not part of a host:port ("ATDT127.0.0.1:23").
  std::string_view s = trim(text);
  while (!s.empty() && (upper(s.front()) == 'T' || upper(s.front()) == 'P' || s.front() == ' ' ||
                        s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ';' || s.back() == ' ')) s.remove_suffix(1);
  sockaddr_in ep;
  bool known = parse_dial_target(s, ep);
  if (!known) {
    auto it = book_.find(normalize_number(text));
    if (it != book_.end()) {
      ep = it->second;
      known = true;
    }
  }
  if (!known) {
    result(r_no_carrier);
    return;
  }
  call_ = call_state::dialling;
  dial_deadline_ = t + int64_t(cur_.s[7]) * 1000 * ms;
  modem_action a{};
  a.kind = modem_action::dial;
  a.target = ep;
  out_.push_back(a);
}

modem_actions modem_model::dial_answered(int64_t t) {
  if (call_ == call_state::dialling) go_online(t);
  return take();
}

modem_actions modem_model::dial_failed(int64_t) {
  if (call_ == call_state::dialling) {
    end_call();
    result(r_no_carrier);
  }
  return take();
}

void modem_model::ring_once(int64_t t) {
  ++rings_;
  if (rings_ > give_up_rings) {
    end_call();
    return;
  }
  result(r_ring);
  ri_ = true;
  ri_off_ = t + ring_pulse;
  next_ring_ = t + ring_period;
  update_lines();
  if (cur_.s[0] > 0 && rings_ >= cur_.s[0]) go_online(t);
}

bool modem_model::incoming(int64_t t, modem_actions& out) {
  if (call_ != call_state::none) return false;  // one call at a time: the caller hears busy
  call_ = call_state::ringing;
  rings_ = 0;
  ring_once(t);
  out = take();
  return true;
}

modem_actions modem_model::far_data(std::string_view bytes, int64_t) {
  emit(modem_action::to_dte, bytes);
  return take();
}

modem_actions modem_model::far_hung_up(int64_t) {
  // Everything the far end sent before has been passed on by then.
  if (end_call()) result(r_no_carrier);
  return take();
}

// ---- Data and the escape -----------------------------------------------------------------------

int64_t modem_model::guard() const { return int64_t(cur_.s[12]) * 20 * ms; }

void modem_model::escape_now() {
  pluses_ = 0;
  data_mode_ = false;
  line_.clear();
  result(r_ok);
}

// The silence after the third plus has lasted the guard time by t.
void modem_model::escape_due(int64_t t) {
  if (passing_data() && pluses_ == 3 && t >= escape_at_) escape_now();
}

void modem_model::data_byte(uint8_t b, int64_t t) {
  // The pluses travel to the far end like any data: only the silence after them makes them
  // an escape, and by then they are sent.
  uint8_t esc = cur_.s[2];
  int64_t gap = t - last_tx_;
  last_tx_ = t;
  if (esc <= 127 && b == esc) {
    if (pluses_ > 0 && pluses_ < 3 && gap < guard()) {
      ++pluses_;
      if (pluses_ == 3) escape_at_ = t + guard();
    } else if (gap >= guard()) {
      pluses_ = 1;
    } else {
      pluses_ = 0;
    }
  } else {
    pluses_ = 0;
  }
  emit(modem_action::to_line, std::string_view(reinterpret_cast<const char*>(&b), 1));
}

modem_actions modem_model::dte_byte(uint8_t b, int64_t t) {
  escape_due(t);
  if (passing_data()) {
    data_byte(b, t);
  } else if (call_ == call_state::dialling) {
    // Any character abandons a dial in progress, except the line feed a terminal sends after
    // the carriage return that started it.
    if (b != cur_.s[4]) {
      end_call();
      result(r_no_carrier);
    }
  } else {
    command_byte(b, t);
  }
  return take();
}

modem_actions modem_model::dte_dtr(bool on, int64_t t) {
  escape_due(t);
  bool was_on = dtr_;
  dtr_ = on;
  if (!was_on || on) return take();
  switch (cur_.dtr_mode) {
    case 0: break;
    case 1:
      if (passing_data()) escape_now();
      break;
    default:
      if (call_ == call_state::up || call_ == call_state::dialling) {
        end_call();
        result(r_no_carrier);
      }
      if (cur_.dtr_mode == 3) reset(stored_);
      break;
  }
  return take();
}

// ---- Timers ------------------------------------------------------------------------------------

modem_actions modem_model::start() {
  update_lines();
  return take();
}

modem_actions modem_model::tick(int64_t now) {
  escape_due(now);
  if (call_ == call_state::ringing) {
    if (ri_ && now >= ri_off_) {
      ri_ = false;
      update_lines();
    }
    if (now >= next_ring_) ring_once(now);
  }
  if (call_ == call_state::dialling && now >= dial_deadline_) {
    end_call();
    result(r_no_carrier);
  }
  return take();
}

int64_t modem_model::next_deadline() const {
  int64_t next = never;
  if (passing_data() && pluses_ == 3) next = std::min(next, escape_at_);
  if (call_ == call_state::ringing) next = std::min(next, ri_ ? ri_off_ : next_ring_);
  if (call_ == call_state::dialling) next = std::min(next, dial_deadline_);
  return next;
}

}  // namespace vpc

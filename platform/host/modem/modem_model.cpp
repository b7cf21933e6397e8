// The Hayes modem's command side and timers; see modem_model.h.
#include "platform/host/modem/modem_model.h"

#include <algorithm>
#include <cstdio>

#include "platform/host/wires/net.h"

namespace vpc {

namespace {

constexpr uint32_t default_rate = 57600;  // reported before the DTE rate is known
constexpr size_t line_max = 255;          // command line buffer

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// HOST:PORT with an IPv4 literal or "localhost" (in any case, as people type it at a modem).
// Never a name lookup.
bool parse_dial_target(std::string_view s, sockaddr_in& out) {
  std::string text(s);
  size_t colon = text.rfind(':');
  if (colon != std::string::npos && iequal(std::string_view(text).substr(0, colon), "localhost"))
    text = "localhost" + text.substr(colon);
  std::string ignored;
  return net::parse_endpoint(text, false, false, out, ignored);
}

// What a phone number is compared by: the characters a person writes into a number for
// readability, and the dial modifiers, carry no meaning.
std::string normalize_number(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (upper(c)) {
      case ' ': case '\t': case '-': case ',': case '(': case ')': case 'T': case 'P': case 'W':
      case ';':
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Reads an optional decimal parameter at cmd[i]; a missing one is 0.
uint32_t param(std::string_view cmd, size_t& i) {
  uint32_t v = 0;
  while (i < cmd.size() && cmd[i] >= '0' && cmd[i] <= '9') {
    v = std::min<uint32_t>(v * 10 + uint32_t(cmd[i] - '0'), 100000);
    ++i;
  }
  return v;
}

void skip_blanks(std::string_view cmd, size_t& i) {
  while (i < cmd.size() && cmd[i] == ' ') ++i;
}

}  // namespace

bool parse_phonebook(std::string_view text, std::map<std::string, sockaddr_in>& book,
                     std::string& error) {
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view entry = trim(text.substr(0, comma));
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      error = "entry \"" + std::string(entry) + "\" is not number=host:port";
      return false;
    }
    std::string number = normalize_number(entry.substr(0, eq));
    sockaddr_in ep;
    if (number.empty()) {
      error = "entry \"" + std::string(entry) + "\" has no number";
      return false;
    }
    if (!parse_dial_target(trim(entry.substr(eq + 1)), ep)) {
      error = "entry \"" + std::string(entry) +
              "\": the host must be an IPv4 address or localhost, the port 1..65535";
      return false;
    }
    if (!book.emplace(number, ep).second) {
      error = "number " + number + " is given twice";
      return false;
    }
  }
  return true;
}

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
  s[12] = 50;   // escape guard time in fiftieths of a second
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
  while (!s.empty() && (upper(s.front()) == 'T' || upper(s.front()) == 'P' ||
                        s.front() == ' ' || s.front() == '\t'))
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

// ---- Commands ----------------------------------------------------------------------------------

void modem_model::reset(const profile& p) {
  cur_ = p;
  sreg_ = 0;
}

void modem_model::execute(std::string_view cmd, int64_t t) {
  result_code final_code = r_ok;
  size_t i = 0;
  while (i < cmd.size()) {
    char c = upper(cmd[i++]);
    switch (c) {
      case ' ':
        break;
      case 'A':
        if (call_ != call_state::ringing) {
          result(r_error);
        } else {
          go_online(t);
        }
        return;
      case 'D':
        if (call_ != call_state::none && call_ != call_state::ringing) {
          result(r_error);
          return;
        }
        end_call();  // dialling out gives up a call that is ringing in
        dial(cmd.substr(i), t);
        return;
      case 'O':
        param(cmd, i);
        if (call_ != call_state::up) {
          result(r_error);
        } else {
          go_online(t);
        }
        return;
      case 'H': {
        uint32_t v = param(cmd, i);
        if (v > 1) {
          result(r_error);
          return;
        }
        if (v == 0 && end_call()) final_code = r_no_carrier;
        break;
      }
      case 'Z':
        param(cmd, i);
        end_call();
        reset(stored_);
        result(r_ok);
        return;
      case 'E': case 'V': case 'Q': {
        uint32_t v = param(cmd, i);
        if (v > 1) {
          result(r_error);
          return;
        }
        (c == 'E' ? cur_.echo : c == 'V' ? cur_.verbose : cur_.quiet) = v == 1;
        break;
      }
      case 'S': {
        uint32_t r = param(cmd, i);
        if (r >= cur_.s.size()) {
          result(r_error);
          return;
        }
        sreg_ = r;
        break;
      }
      case '=': {
        skip_blanks(cmd, i);
        uint32_t v = param(cmd, i);
        if (v > 255) {
          result(r_error);
          return;
        }
        cur_.s[sreg_] = uint8_t(v);
        break;
      }
      case '?': {
        char buf[8];
        snprintf(buf, sizeof buf, "%03u", unsigned(cur_.s[sreg_]));
        info(buf);
        break;
      }
      case 'I':
        param(cmd, i);
        info("VPC MODEM");
        break;
      case '&': {
        char k = i < cmd.size() ? upper(cmd[i++]) : '\0';
        uint32_t v = param(cmd, i);
        switch (k) {
          case 'F': reset(profile{}); break;
          case 'W': stored_ = cur_; break;
          case 'C':
            if (v > 1) { result(r_error); return; }
            cur_.dcd_mode = int(v);
            update_lines();
            break;
          case 'D':
            if (v > 3) { result(r_error); return; }
            cur_.dtr_mode = int(v);
            break;
          case 'K': case 'S': case 'Q': case 'V': case 'Y': case 'R': case 'G': case 'T':
          case 'B': case 'P': case 'X': case 'A': case 'M': case 'E': case 'N': case 'U':
            break;  // harmless settings a real line would need; nothing here depends on them
          default:
            result(r_error);
            return;
        }
        break;
      }
      case '\\': case '%': case '+': case '*':
        // Extended settings (error control, compression, ...): accepted without effect.
        if (i < cmd.size() && upper(cmd[i]) >= 'A' && upper(cmd[i]) <= 'Z') ++i;
        param(cmd, i);
        break;
      case 'M': case 'L': case 'X': case 'N': case 'B': case 'W': case 'C': case 'Y':
      case 'F': case 'P': case 'T':
        // Speaker, result set, modulation, tone or pulse by default: no effect here.
        param(cmd, i);
        break;
      default:
        result(r_error);
        return;
    }
  }
  result(final_code);
}

void modem_model::command_line(int64_t t) {
  std::string l;
  l.swap(line_);
  bool overflow = line_overflow_;
  line_overflow_ = false;
  // Anything before "AT" is noise, and a line without it is not a command (such as the
  // "+++" a program sends after it has already dropped DTR).
  size_t at = std::string::npos;
  for (size_t i = 0; i + 1 < l.size(); ++i)
    if (upper(l[i]) == 'A' && upper(l[i + 1]) == 'T') {
      at = i;
      break;
    }
  if (at == std::string::npos) return;
  if (overflow) {
    result(r_error);
    return;
  }
  last_line_ = l.substr(at + 2);
  execute(last_line_, t);
}

void modem_model::command_byte(uint8_t b, int64_t t) {
  if (cur_.echo) emit(modem_action::to_dte, std::string_view(reinterpret_cast<const char*>(&b), 1));
  if (b == cur_.s[3]) {
    command_line(t);
  } else if (b == cur_.s[5]) {
    if (!line_.empty()) line_.pop_back();
  } else if (b >= 32 && b != 127) {
    if (line_.size() < line_max) {
      line_ += char(b);
    } else {
      line_overflow_ = true;
    }
    if (line_.size() == 2 && upper(line_[0]) == 'A' && line_[1] == '/') {
      line_.clear();
      execute(last_line_, t);  // "A/" repeats the last command at once
    }
  }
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
    case 0:
      break;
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

// The modem's command interpreter: AT command lines, their results, the phone book; see
// modem_model.h.
#include <algorithm>
#include <cstdio>

#include "platform/host/hayes/modem_model.h"
#include "platform/host/hayes/modem_text.h"

namespace vpc {

using namespace modem_text;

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
      case ' ': break;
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
      case 'E':
      case 'V':
      case 'Q': {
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
            if (v > 1) {
              result(r_error);
              return;
            }
            cur_.dcd_mode = int(v);
            update_lines();
            break;
          case 'D':
            if (v > 3) {
              result(r_error);
              return;
            }
            cur_.dtr_mode = int(v);
            break;
          case 'K':
          case 'S':
          case 'Q':
          case 'V':
          case 'Y':
          case 'R':
          case 'G':
          case 'T':
          case 'B':
          case 'P':
          case 'X':
          case 'A':
          case 'M':
          case 'E':
          case 'N':
          case 'U':
            break;  // harmless settings a real line would need; nothing here depends on them
          default: result(r_error); return;
        }
        break;
      }
      case '\\':
      case '%':
      case '+':
      case '*':
        // Extended settings (error control, compression, ...): accepted without effect.
        if (i < cmd.size() && upper(cmd[i]) >= 'A' && upper(cmd[i]) <= 'Z') ++i;
        param(cmd, i);
        break;
      case 'M':
      case 'L':
      case 'X':
      case 'N':
      case 'B':
      case 'W':
      case 'C':
      case 'Y':
      case 'F':
      case 'P':
      case 'T':
        // Speaker, result set, modulation, tone or pulse by default: no effect here.
        param(cmd, i);
        break;
      default: result(r_error); return;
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

}  // namespace vpc

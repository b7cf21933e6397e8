// The modem stand-in. Everything the modem does happens on its own thread: the UART's calls
// only stamp the byte or control change with the time and queue it, so they never block and
// never call back into the UART (whose lock they may be called under).
#include "platform/host/modem_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/host/machine.h"
#include "platform/host/net.h"

namespace vpc {

namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t ms_ns = 1000000;
constexpr int64_t ring_period_ns = 3000 * ms_ns;  // RING about every 3 s
constexpr int64_t ring_pulse_ns = 1000 * ms_ns;   // RI stays on for the first second of it
constexpr int give_up_rings = 10;                 // an unanswered call is dropped after these
constexpr uint32_t default_rate = 57600;          // reported before the DTE rate is known
constexpr size_t line_max = 255;                  // command line buffer
constexpr size_t outbuf_max = 1 << 20;            // data waiting for a slow far end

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

// What the UART handed over, in order, stamped with when it happened.
struct event {
  enum kind_t : uint8_t { byte, control };
  int64_t t;
  kind_t kind;
  uint8_t value;  // the byte, or bit 0 DTR / bit 1 RTS
};

// The user-settable part of the modem: what ATZ restores, AT&F resets and AT&W stores.
struct profile {
  bool echo = true;
  bool verbose = true;
  bool quiet = false;
  int dcd_mode = 1;  // &C: 0 = DCD always on, 1 = DCD follows the carrier
  int dtr_mode = 2;  // &D: 0 = ignore DTR, 1 = escape to commands, 2/3 = hang up
  std::array<uint8_t, 32> s{};
  profile() {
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
};

enum class call_state { none, dialling, ringing, up };

}  // namespace

struct modem_wire::impl {
  // ---- Shared with the UART's calls --------------------------------------------------------
  // Single-consumer ring of events. Producers (the UART's transmitter and its MCR writes, in
  // the driver's or the UART's timing thread, possibly in the driver's interrupt handler) take
  // the spin lock, which is async-signal-safe and held for a few instructions only.
  static constexpr uint32_t ring_size = 1u << 16;
  std::array<event, ring_size> ring{};
  std::atomic<uint32_t> head{0};  // written by producers under produce_lock
  std::atomic<uint32_t> tail{0};  // written by the modem thread
  std::atomic_flag produce_lock;  // clear on construction
  std::atomic<bool> wake_pending{false};
  std::atomic<uint32_t> dte_rate{0};  // from set_frame, read when CONNECT is reported
  std::atomic<uint32_t> dropped{0};   // events lost to a full ring
  std::atomic<unsigned> attempts{0};
  std::atomic<bool> stop{false};
  int wake_fd = -1;

  // ---- Set up before the thread starts, then read only ---------------------------------------
  std::map<std::string, sockaddr_in> book;
  int listen_fd = -1;
  uint16_t bound_port = 0;
  line_sink* sink = nullptr;
  std::thread thread;

  // ---- The modem thread's own ----------------------------------------------------------------
  profile cur, stored;
  call_state call = call_state::none;
  bool data_mode = false;  // with call == up: bytes pass through; otherwise commands
  int conn_fd = -1;
  std::vector<uint8_t> outbuf;  // data for the far end not yet taken by the socket
  int64_t dial_deadline = 0;
  int64_t next_ring = 0, ri_off = 0;
  int rings = 0;
  bool ri = false;
  bool dtr = false;
  std::string line, last_line;
  bool line_overflow = false;
  int sreg = 0;  // the register ATSn selected, for AT? and AT=v
  // Escape detection: time of the last byte from the DTE in data mode, pluses seen so far, and
  // when the silence after the third plus completes the escape.
  int64_t last_tx = 0;
  int pluses = 0;
  int64_t escape_at = 0;
  // Last control line state told to the UART, to report only changes.
  bool reported = false;
  bool rep_ring = false, rep_dcd = false;

  ~impl() {
    if (conn_fd >= 0) close(conn_fd);
    if (listen_fd >= 0) close(listen_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  void push(event::kind_t kind, uint8_t value) {
    event e{now_ns(), kind, value};
    while (produce_lock.test_and_set(std::memory_order_acquire)) {
    }
    uint32_t h = head.load(std::memory_order_relaxed);
    if (h - tail.load(std::memory_order_acquire) >= ring_size) {
      dropped.fetch_add(1, std::memory_order_relaxed);
    } else {
      ring[h & (ring_size - 1)] = e;
      head.store(h + 1, std::memory_order_release);
    }
    produce_lock.clear(std::memory_order_release);
    wake();
  }

  void wake() {
    if (!wake_pending.exchange(true)) {
      uint64_t one = 1;
      ssize_t r = write(wake_fd, &one, sizeof one);  // async-signal-safe
      (void)r;
    }
  }

  // ---- Towards the DTE -------------------------------------------------------------------------
  void to_dte(std::string_view s) {
    for (char c : s) sink->line_receive(uint8_t(c), 0);
  }

  void update_lines() {
    bool dcd = cur.dcd_mode == 0 || call == call_state::up;
    if (reported && dcd == rep_dcd && ri == rep_ring) return;
    reported = true;
    rep_dcd = dcd;
    rep_ring = ri;
    // CTS and DSR are always on: no flow control, and the modem is always powered and ready.
    sink->line_status(true, true, ri, dcd);
  }

  enum result_code { r_ok = 0, r_connect = 1, r_ring = 2, r_no_carrier = 3, r_error = 4 };

  void result(result_code code) {
    if (cur.quiet) return;
    std::string cr(1, char(cur.s[3])), lf(1, char(cur.s[4]));
    if (!cur.verbose) {
      to_dte(std::to_string(int(code)) + cr);
      return;
    }
    std::string text;
    switch (code) {
      case r_ok: text = "OK"; break;
      case r_connect: {
        uint32_t rate = dte_rate.load(std::memory_order_relaxed);
        text = "CONNECT " + std::to_string(rate ? rate : default_rate);
        break;
      }
      case r_ring: text = "RING"; break;
      case r_no_carrier: text = "NO CARRIER"; break;
      case r_error: text = "ERROR"; break;
    }
    to_dte(cr + lf + text + cr + lf);
  }

  void info(const std::string& text) {
    std::string cr(1, char(cur.s[3])), lf(1, char(cur.s[4]));
    to_dte(cur.verbose ? cr + lf + text + cr + lf : text + cr + lf);
  }

  // ---- The line --------------------------------------------------------------------------------
  void close_conn() {
    if (conn_fd < 0) return;
    // Read what the far end already sent, so that closing sends a FIN and not a reset that
    // could destroy data still on its way to the far end's reader.
    shutdown(conn_fd, SHUT_WR);
    char junk[4096];
    while (recv(conn_fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
    close(conn_fd);
    conn_fd = -1;
  }

  // Ends whatever call there is. Returns whether a connection was up.
  bool hang_up() {
    bool was_up = call == call_state::up;
    if (was_up) flush_out();
    close_conn();
    call = call_state::none;
    data_mode = false;
    outbuf.clear();
    pluses = 0;
    ri = false;
    update_lines();
    return was_up;
  }

  void go_online() {
    call = call_state::up;
    data_mode = true;
    last_tx = now_ns();
    pluses = 0;
    ri = false;
    result(r_connect);
    update_lines();
  }

  void flush_out() {
    size_t off = 0;
    while (off < outbuf.size()) {
      ssize_t n = ::send(conn_fd, outbuf.data() + off, outbuf.size() - off,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        off += size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    outbuf.erase(outbuf.begin(), outbuf.begin() + long(off));
  }

  void dial(std::string_view text) {
    // Leading dial modifiers are not part of a host:port ("ATDT127.0.0.1:23").
    std::string_view s = trim(text);
    while (!s.empty() && (upper(s.front()) == 'T' || upper(s.front()) == 'P' ||
                          s.front() == ' ' || s.front() == '\t'))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == ';' || s.back() == ' ')) s.remove_suffix(1);
    sockaddr_in ep;
    bool known = parse_dial_target(s, ep);
    if (!known) {
      auto it = book.find(normalize_number(text));
      if (it != book.end()) {
        ep = it->second;
        known = true;
      }
    }
    if (!known) {
      result(r_no_carrier);
      return;
    }
    attempts.fetch_add(1, std::memory_order_relaxed);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      result(r_no_carrier);
      return;
    }
    // Not net::tcp_connect: a dial must not block the modem, which goes on echoing, watching
    // for a character that abandons the dial, and timing the wait for the carrier (S7).
    int r = connect(fd, reinterpret_cast<const sockaddr*>(&ep), sizeof ep);
    if (r != 0 && errno != EINPROGRESS) {
      close(fd);
      result(r_no_carrier);
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // game packets are small
    conn_fd = fd;
    if (r == 0) {
      go_online();
    } else {
      call = call_state::dialling;
      dial_deadline = now_ns() + int64_t(cur.s[7]) * 1000 * ms_ns;
    }
  }

  void dial_done() {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(conn_fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      hang_up();
      result(r_no_carrier);
    } else {
      go_online();
    }
  }

  void ring_once(int64_t now) {
    ++rings;
    if (rings > give_up_rings) {
      hang_up();
      return;
    }
    result(r_ring);
    ri = true;
    ri_off = now + ring_pulse_ns;
    next_ring = now + ring_period_ns;
    update_lines();
    if (cur.s[0] > 0 && rings >= cur.s[0]) go_online();
  }

  void incoming() {
    int fd = net::tcp_accept(listen_fd, 0);
    if (fd < 0) return;
    if (call != call_state::none) {
      close(fd);  // one call at a time: the caller hears the line busy as a hang-up
      return;
    }
    conn_fd = fd;
    call = call_state::ringing;
    rings = 0;
    ring_once(now_ns());
  }

  // ---- Commands --------------------------------------------------------------------------------
  void reset(const profile& p) {
    cur = p;
    sreg = 0;
  }

  // Reads an optional decimal parameter at cmd[i]; a missing one is 0.
  static uint32_t param(std::string_view cmd, size_t& i) {
    uint32_t v = 0;
    while (i < cmd.size() && cmd[i] >= '0' && cmd[i] <= '9') {
      v = std::min<uint32_t>(v * 10 + uint32_t(cmd[i] - '0'), 100000);
      ++i;
    }
    return v;
  }

  static void skip_blanks(std::string_view cmd, size_t& i) {
    while (i < cmd.size() && cmd[i] == ' ') ++i;
  }

  void execute(std::string_view cmd) {
    result_code final_code = r_ok;
    size_t i = 0;
    while (i < cmd.size()) {
      char c = upper(cmd[i++]);
      switch (c) {
        case ' ':
          break;
        case 'A':
          if (call != call_state::ringing) {
            result(r_error);
          } else {
            go_online();
          }
          return;
        case 'D':
          if (call != call_state::none && call != call_state::ringing) {
            result(r_error);
            return;
          }
          hang_up();  // dialling out gives up a call that is ringing in
          dial(cmd.substr(i));
          return;
        case 'O':
          param(cmd, i);
          if (call != call_state::up) {
            result(r_error);
          } else {
            go_online();
          }
          return;
        case 'H': {
          uint32_t v = param(cmd, i);
          if (v > 1) {
            result(r_error);
            return;
          }
          if (v == 0 && hang_up()) final_code = r_no_carrier;
          break;
        }
        case 'Z':
          param(cmd, i);
          hang_up();
          reset(stored);
          result(r_ok);
          return;
        case 'E': case 'V': case 'Q': {
          uint32_t v = param(cmd, i);
          if (v > 1) {
            result(r_error);
            return;
          }
          (c == 'E' ? cur.echo : c == 'V' ? cur.verbose : cur.quiet) = v == 1;
          break;
        }
        case 'S': {
          uint32_t r = param(cmd, i);
          if (r >= cur.s.size()) {
            result(r_error);
            return;
          }
          sreg = int(r);
          break;
        }
        case '=': {
          skip_blanks(cmd, i);
          uint32_t v = param(cmd, i);
          if (v > 255) {
            result(r_error);
            return;
          }
          cur.s[size_t(sreg)] = uint8_t(v);
          break;
        }
        case '?': {
          char buf[8];
          snprintf(buf, sizeof buf, "%03u", unsigned(cur.s[size_t(sreg)]));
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
            case 'W': stored = cur; break;
            case 'C':
              if (v > 1) { result(r_error); return; }
              cur.dcd_mode = int(v);
              update_lines();
              break;
            case 'D':
              if (v > 3) { result(r_error); return; }
              cur.dtr_mode = int(v);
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

  void command_line() {
    std::string l;
    l.swap(line);
    bool overflow = line_overflow;
    line_overflow = false;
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
    last_line = l.substr(at + 2);
    execute(last_line);
  }

  void command_byte(uint8_t b) {
    if (cur.echo) to_dte(std::string_view(reinterpret_cast<const char*>(&b), 1));
    if (b == cur.s[3]) {
      command_line();
    } else if (b == cur.s[5]) {
      if (!line.empty()) line.pop_back();
    } else if (b >= 32 && b != 127) {
      if (line.size() < line_max) {
        line += char(b);
      } else {
        line_overflow = true;
      }
      if (line.size() == 2 && upper(line[0]) == 'A' && line[1] == '/') {
        line.clear();
        execute(last_line);  // "A/" repeats the last command at once
      }
    }
  }

  // ---- Data ------------------------------------------------------------------------------------
  int64_t guard_ns() const { return int64_t(cur.s[12]) * 20 * ms_ns; }

  void escape_now() {
    pluses = 0;
    data_mode = false;
    line.clear();
    result(r_ok);
  }

  void data_byte(uint8_t b, int64_t t) {
    // The pluses travel to the far end like any data: only the silence after them makes them
    // an escape, and by then they are sent.
    uint8_t esc = cur.s[2];
    int64_t gap = t - last_tx;
    last_tx = t;
    if (esc <= 127 && b == esc) {
      if (pluses > 0 && pluses < 3 && gap < guard_ns()) {
        ++pluses;
        if (pluses == 3) escape_at = t + guard_ns();
      } else if (gap >= guard_ns()) {
        pluses = 1;
      } else {
        pluses = 0;
      }
    } else {
      pluses = 0;
    }
    if (outbuf.size() < outbuf_max) {
      outbuf.push_back(b);
    } else {
      dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void dtr_changed(bool now_on) {
    bool was_on = dtr;
    dtr = now_on;
    if (!was_on || now_on) return;
    switch (cur.dtr_mode) {
      case 0:
        break;
      case 1:
        if (call == call_state::up && data_mode) escape_now();
        break;
      default:
        if (call == call_state::up || call == call_state::dialling) {
          hang_up();
          result(r_no_carrier);
        }
        if (cur.dtr_mode == 3) reset(stored);
        break;
    }
  }

  void take_events() {
    // Clear the flag only after the wake-up is consumed: a producer that still saw it set
    // has already published its event, so the drain below takes it.
    uint64_t n;
    while (read(wake_fd, &n, sizeof n) > 0) {
    }
    wake_pending.store(false);
    uint32_t t = tail.load(std::memory_order_relaxed);
    uint32_t h = head.load(std::memory_order_acquire);
    for (; t != h; ++t) {
      event e = ring[t & (ring_size - 1)];
      tail.store(t + 1, std::memory_order_release);
      if (call == call_state::up && data_mode && pluses == 3 && e.t >= escape_at) escape_now();
      if (e.kind == event::control) {
        dtr_changed(e.value & 1);
      } else if (call == call_state::up && data_mode) {
        data_byte(e.value, e.t);
      } else if (call == call_state::dialling) {
        // Any character abandons a dial in progress, except the line feed a terminal sends
        // after the carriage return that started it.
        if (e.value != cur.s[4]) {
          hang_up();
          result(r_no_carrier);
        }
      } else {
        command_byte(e.value);
      }
    }
  }

  void from_far_end() {
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = recv(conn_fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        for (ssize_t k = 0; k < n; ++k) sink->line_receive(buf[k], 0);
        if (size_t(n) < sizeof buf) return;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // The far end hung up (or the connection broke): everything it sent has been passed on.
        hang_up();
        result(r_no_carrier);
        return;
      }
    }
  }

  // ---- The thread ------------------------------------------------------------------------------
  void timers(int64_t now) {
    if (call == call_state::up && data_mode && pluses == 3 && now >= escape_at) escape_now();
    if (call == call_state::ringing) {
      if (ri && now >= ri_off) {
        ri = false;
        update_lines();
      }
      if (now >= next_ring) ring_once(now);
    }
    if (call == call_state::dialling && now >= dial_deadline) {
      hang_up();
      result(r_no_carrier);
    }
  }

  int poll_timeout(int64_t now) const {
    int64_t next = INT64_MAX;
    if (call == call_state::up && data_mode && pluses == 3) next = std::min(next, escape_at);
    if (call == call_state::ringing) next = std::min(next, ri ? ri_off : next_ring);
    if (call == call_state::dialling) next = std::min(next, dial_deadline);
    if (next == INT64_MAX) return -1;
    if (next <= now) return 0;
    return int(std::min<int64_t>((next - now + ms_ns - 1) / ms_ns, 60000));
  }

  void run() {
    update_lines();
    while (!stop.load()) {
      pollfd fds[3];
      nfds_t nfds = 0;
      fds[nfds++] = {wake_fd, POLLIN, 0};
      int li = -1, ci = -1;
      if (listen_fd >= 0) {
        li = int(nfds);
        fds[nfds++] = {listen_fd, POLLIN, 0};
      }
      if (conn_fd >= 0) {
        short ev = POLLRDHUP;  // a hang-up is noticed in every state
        if (call == call_state::dialling) ev |= POLLOUT;
        if (call == call_state::up && data_mode) ev |= POLLIN;
        if (call == call_state::up && !outbuf.empty()) ev |= POLLOUT;
        ci = int(nfds);
        fds[nfds++] = {conn_fd, ev, 0};
      }
      int r = poll(fds, nfds, poll_timeout(now_ns()));
      if (r < 0 && errno != EINTR) break;
      if (stop.load()) break;
      take_events();
      if (ci >= 0 && conn_fd >= 0 && r > 0) {
        short got = fds[ci].revents;
        if (call == call_state::dialling) {
          if (got & (POLLOUT | POLLERR | POLLHUP)) dial_done();
        } else if (call == call_state::up && data_mode && (got & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
          from_far_end();
        } else if (got & (POLLRDHUP | POLLHUP | POLLERR)) {
          // Hung up while ringing or while we sit in command mode with the call kept.
          bool was_up = hang_up();
          if (was_up) result(r_no_carrier);
        }
      }
      if (call == call_state::up && !outbuf.empty()) flush_out();
      if (li >= 0 && r > 0 && (fds[li].revents & POLLIN)) incoming();
      timers(now_ns());
    }
  }
};

modem_wire::modem_wire(std::unique_ptr<impl> p) : p_(std::move(p)) {}

modem_wire::~modem_wire() {
  if (p_->thread.joinable()) {
    p_->stop.store(true);
    uint64_t one = 1;
    ssize_t r = write(p_->wake_fd, &one, sizeof one);
    (void)r;
    p_->thread.join();
  }
}

std::unique_ptr<modem_wire> modem_wire::create(const modem_config& config, std::string& error) {
  auto p = std::make_unique<impl>();
  if (!parse_phonebook(config.phonebook, p->book, error)) return nullptr;
  if (!trim(config.listen).empty()) {
    sockaddr_in ep;
    std::string why;
    if (!net::parse_endpoint(std::string(trim(config.listen)), true, true, ep, why)) {
      error = "\"" + config.listen + "\" is not [ADDR:]PORT: " + why;
      return nullptr;
    }
    p->listen_fd = net::tcp_listen(ep, error);
    if (p->listen_fd < 0) return nullptr;
    p->bound_port = net::local_port(p->listen_fd);
  }
  p->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (p->wake_fd < 0) {
    error = std::string("eventfd: ") + strerror(errno);
    return nullptr;
  }
  p->stored = p->cur;
  return std::unique_ptr<modem_wire>(new modem_wire(std::move(p)));
}

void modem_wire::attach(line_sink* sink) {
  if (p_->thread.joinable() || sink == nullptr) return;
  p_->sink = sink;
  // The modem thread must never take a signal meant for the driver's thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  p_->thread = std::thread([this] { p_->run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void modem_wire::send(uint8_t byte) { p_->push(event::byte, byte); }

void modem_wire::set_control(bool dtr, bool rts) {
  p_->push(event::control, uint8_t((dtr ? 1 : 0) | (rts ? 2 : 0)));
}

void modem_wire::set_frame(const line_frame& frame) {
  p_->dte_rate.store(frame.baud, std::memory_order_relaxed);
}

uint16_t modem_wire::listen_port() const { return p_->bound_port; }

unsigned modem_wire::connect_attempts() const { return p_->attempts.load(); }

std::unique_ptr<wire> make_modem_wire(const std::string& options, int com, std::string& error) {
  const std::string setting = "VPC_COM" + std::to_string(com);
  const machine_settings& m = machine();
  modem_config config;
  config.phonebook = m.phonebook;
  config.listen = m.modem_listen;
  std::string listen_from = "VPC_MODEM_LISTEN";
  std::string_view rest = options;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view opt = trim(rest.substr(0, comma));
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    if (opt.empty()) continue;
    if (opt.substr(0, 7) == "listen=") {
      std::string_view v = trim(opt.substr(7));
      config.listen = (v == "off" || v == "none") ? "" : std::string(v);
      listen_from = setting;
    } else {
      error = setting + ": unknown modem option \"" + std::string(opt) +
              "\" (known: listen=[ADDR:]PORT, listen=off)";
      return nullptr;
    }
  }
  // Check the phone book alone first, so a fault in it is blamed on the right setting.
  std::map<std::string, sockaddr_in> book;
  if (!parse_phonebook(config.phonebook, book, error)) {
    error = "VPC_PHONEBOOK: " + error;
    return nullptr;
  }
  auto w = modem_wire::create(config, error);
  if (!w) {
    error = listen_from + ": " + error;
    return nullptr;
  }
  // With port 0 nobody could call it without being told where it answers.
  sockaddr_in asked;
  std::string ignored;
  if (w->listen_port() != 0 &&
      net::parse_endpoint(std::string(trim(config.listen)), true, true, asked, ignored) &&
      asked.sin_port == 0) {
    std::fprintf(stderr, "COM%d: modem answering on port %u\n", com, unsigned(w->listen_port()));
    std::fflush(stderr);
  }
  return w;
}

}  // namespace vpc

// The Hayes-command modem itself: command interpreter, S-registers, result codes, the phone
// book and the "+++" guard times, with nothing of the telephone line in it.
//
// It owns no socket, thread or clock. Every input carries the time it happened (nanoseconds
// on any steady clock the caller keeps), and every input returns, in order, what must follow
// from it: bytes and control lines for the DTE, bytes for the far end, and the line's actions
// (dial an address, hang up). Timers (rings, the wait for the carrier, the silence after an
// escape) run on the same times: the caller asks next_deadline() when to call tick() next.
// modem_wire.cpp drives it from a TCP connection; tests drive it from a stepped clock.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vpc {

struct modem_action {
  enum kind_t : uint8_t {
    to_dte,   // bytes for the DTE (echo, results, data from the far end)
    lines,    // the control lines the DTE sees changed: ring, carrier
    to_line,  // data for the far end
    hang_up,  // end the connection there is (sending what is queued for the far end first)
    dial,     // open a connection to target; answer with dial_answered or dial_failed
  };
  kind_t kind;
  std::string bytes;  // to_dte, to_line
  bool ring = false;  // lines
  bool carrier = false;
  sockaddr_in target{};  // dial
};
using modem_actions = std::vector<modem_action>;

// "number=host:port,..." into numbers (normalised as dialled) and addresses; false with error.
bool parse_phonebook(std::string_view text, std::map<std::string, sockaddr_in>& book,
                     std::string& error);

class modem_model {
 public:
  static constexpr int64_t ms = 1000000;
  static constexpr int64_t ring_period = 3000 * ms;  // RING about every 3 s
  static constexpr int64_t ring_pulse = 1000 * ms;   // RI stays on for the first second of it
  static constexpr int give_up_rings = 10;           // an unanswered call is dropped after these
  static constexpr int64_t never = INT64_MAX;

  explicit modem_model(std::map<std::string, sockaddr_in> book = {});

  // The first report of the control lines, before anything else happens.
  modem_actions start();
  // The DTE's line rate, for CONNECT (0 = not set yet).
  void set_dte_rate(uint32_t rate) { dte_rate_ = rate; }

  // From the DTE.
  modem_actions dte_byte(uint8_t byte, int64_t t);
  modem_actions dte_dtr(bool on, int64_t t);
  // From the line.
  modem_actions dial_answered(int64_t t);
  modem_actions dial_failed(int64_t t);
  modem_actions far_data(std::string_view bytes, int64_t t);
  modem_actions far_hung_up(int64_t t);
  // A caller on the line: false (and nothing else happens) when busy with a call already; the
  // line then refuses it.
  bool incoming(int64_t t, modem_actions& out);
  // Timers due by now.
  modem_actions tick(int64_t now);
  int64_t next_deadline() const;

  // Whether the far end's data goes to the DTE now (otherwise it waits on the line).
  bool passing_data() const { return call_ == call_state::up && data_mode_; }
  bool dialling() const { return call_ == call_state::dialling; }
  bool call_up() const { return call_ == call_state::up; }

 private:
  // The user-settable part: what ATZ restores, AT&F resets and AT&W stores.
  struct profile {
    bool echo = true;
    bool verbose = true;
    bool quiet = false;
    int dcd_mode = 1;  // &C: 0 = DCD always on, 1 = DCD follows the carrier
    int dtr_mode = 2;  // &D: 0 = ignore DTR, 1 = escape to commands, 2/3 = hang up
    std::array<uint8_t, 32> s{};
    profile();
  };
  enum class call_state { none, dialling, ringing, up };
  enum result_code { r_ok = 0, r_connect = 1, r_ring = 2, r_no_carrier = 3, r_error = 4 };

  void emit(modem_action::kind_t kind, std::string_view bytes);
  void update_lines();
  void result(result_code code);
  void info(const std::string& text);
  bool end_call();
  void go_online(int64_t t);
  void dial(std::string_view text, int64_t t);
  void ring_once(int64_t t);
  void reset(const profile& p);
  void execute(std::string_view cmd, int64_t t);
  void command_line(int64_t t);
  void command_byte(uint8_t b, int64_t t);
  int64_t guard() const;
  void escape_now();
  void escape_due(int64_t t);
  void data_byte(uint8_t b, int64_t t);
  modem_actions take();

  std::map<std::string, sockaddr_in> book_;
  modem_actions out_;
  uint32_t dte_rate_ = 0;
  profile cur_, stored_;
  call_state call_ = call_state::none;
  bool data_mode_ = false;  // with call_ == up: bytes pass through; otherwise commands
  int64_t dial_deadline_ = 0;
  int64_t next_ring_ = 0, ri_off_ = 0;
  int rings_ = 0;
  bool ri_ = false;
  bool dtr_ = false;
  std::string line_, last_line_;
  bool line_overflow_ = false;
  size_t sreg_ = 0;  // the register ATSn selected, for AT? and AT=v
  // Escape detection: time of the last byte from the DTE in data mode, pluses seen so far, and
  // when the silence after the third plus completes the escape.
  int64_t last_tx_ = 0;
  int pluses_ = 0;
  int64_t escape_at_ = 0;
  // Last control line state told to the DTE, to report only changes.
  bool reported_ = false;
  bool rep_ring_ = false, rep_dcd_ = false;
};

}  // namespace vpc

#include "platform/host/console/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace vpc {
namespace {

// Written once by terminal_init before any handler is installed; read by terminal_restore,
// which may run in a signal handler on any thread.
termios saved_mode;
std::atomic<bool> mode_saved{false};
std::atomic<int> cr_mode{-1};                 // console_adds_cr: -1 not yet known, 0 no, 1 yes
std::atomic<void (*)()> on_restore{nullptr};  // written by terminal_on_restore at boot

// Ending signals: the terminal goes back first, then the signal takes its default course, so
// the exit status still tells what happened (and a crash still leaves its core).
constexpr int ending_signals[] = {SIGTERM, SIGHUP,  SIGINT, SIGQUIT, SIGSEGV,
                                  SIGBUS,  SIGABRT, SIGFPE, SIGILL};

void on_ending_signal(int sig) {
  int saved_errno = errno;
  terminal_restore();
  // SA_RESETHAND has put the default action back; the raised signal waits until this handler
  // returns (a fault re-executes and faults again), then ends the process.
  raise(sig);
  errno = saved_errno;
}

int compute_cr_mode() {
  if (!isatty(STDOUT_FILENO)) return 0;
  termios out;
  if (tcgetattr(STDOUT_FILENO, &out) != 0) return 1;
  // With output processing still mapping NL to CR NL, adding our own CR would double it.
  return ((out.c_oflag & OPOST) && (out.c_oflag & ONLCR)) ? 0 : 1;
}

}  // namespace

void terminal_init() {
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_mode) == 0) {
    mode_saved.store(true);
    termios raw = saved_mode;
    // Keys reach the driver one by one and unseen; ^C, ^Z and ^S are keys like any other,
    // since the one orderly way out is the menu's Quit.
    raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~OPOST;
    raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    while (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0 && errno == EINTR) {
    }
  }
  cr_mode.store(compute_cr_mode());

#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer takes the crash signals for its own report and ends the process itself.
  __sanitizer_set_death_callback(terminal_restore);
#endif
  for (int sig : ending_signals) {
    struct sigaction action = {};
    action.sa_handler = on_ending_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(sig, &action, nullptr);
  }
}

void terminal_restore() {
  // Every way out comes through here, so what the machine showed or made outside KIVO's
  // screen (the window title, the pty links) is taken back here too.
  if (void (*undo)() = on_restore.load()) undo();
  // tcsetattr is async-signal-safe; restoring twice is harmless. TCSANOW: never wait on
  // output a stuck terminal will not take, least of all in a signal handler.
  if (!mode_saved.load()) return;
  while (tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode) != 0 && errno == EINTR) {
  }
}

void terminal_on_restore(void (*undo)()) { on_restore.store(undo); }

bool stdout_is_terminal() { return isatty(STDOUT_FILENO); }

bool console_adds_cr() {
  int mode = cr_mode.load();
  if (mode < 0) {
    mode = compute_cr_mode();
    cr_mode.store(mode);
  }
  return mode == 1;
}

// ---- Key decoder -----------------------------------------------------------------------------

namespace {

constexpr uint8_t ESC_BYTE = 0x1B;

constexpr int key_code(uint8_t scan_code, uint8_t character) { return scan_code << 8 | character; }

// Scan codes of the US layout, so that ordinary keys carry what a PC keyboard would report.
struct scan_row {
  uint8_t first_scan;
  const char* plain;
  const char* shifted;
};
constexpr scan_row scan_rows[] = {
    {0x02, "1234567890-=", "!@#$%^&*()_+"},
    {0x10, "qwertyuiop[]", "QWERTYUIOP{}"},
    {0x1E, "asdfghjkl;'`", "ASDFGHJKL:\"~"},
    {0x2B, "\\zxcvbnm,./", "|ZXCVBNM<>?"},
};

uint8_t scan_of_printable(uint8_t c) {
  if (c == ' ') return scan::SPACE;
  for (const scan_row& row : scan_rows) {
    for (int i = 0; row.plain[i] != 0; ++i) {
      if (static_cast<uint8_t>(row.plain[i]) == c || static_cast<uint8_t>(row.shifted[i]) == c)
        return static_cast<uint8_t>(row.first_scan + i);
    }
  }
  return 0;
}

int plain_key(uint8_t b) {
  switch (b) {
    case '\r':
    case '\n': return key_code(scan::ENTER, 13);
    case 0x7F:
    case 0x08: return key_code(scan::BACKSPACE, 8);
    case '\t': return key_code(scan::TAB, 9);
    case 0x00: return key_code(0x03, 0);  // Ctrl-@ as the PC reports it
    default: break;
  }
  if (b < 0x20) return key_code(scan_of_printable(static_cast<uint8_t>(b + 'a' - 1)), b);
  if (b < 0x7F) return key_code(scan_of_printable(b), b);
  return key_code(0, b);
}

decoded_key make_key(int key, size_t used) { return {decode_status::key, key, used}; }
decoded_key skip(size_t used) { return {decode_status::skipped, 0, used}; }

uint8_t scan_of_letter(uint8_t final_byte) {
  switch (final_byte) {
    case 'A': return scan::UP;
    case 'B': return scan::DOWN;
    case 'C': return scan::RIGHT;
    case 'D': return scan::LEFT;
    case 'H': return scan::HOME;
    case 'F': return scan::END;
    case 'P': return scan::F1;
    case 'Q': return scan::F2;
    case 'R': return scan::F3;
    case 'S': return scan::F4;
    default: return 0;
  }
}

uint8_t scan_of_tilde(int number) {
  switch (number) {
    case 1:
    case 7: return scan::HOME;
    case 2: return scan::INS;
    case 3: return scan::DEL;
    case 4:
    case 8: return scan::END;
    case 5: return scan::PGUP;
    case 6: return scan::PGDN;
    case 11: return scan::F1;
    case 12: return scan::F2;
    case 13: return scan::F3;
    case 14: return scan::F4;
    case 15: return scan::F5;
    case 17: return scan::F6;
    case 18: return scan::F7;
    case 19: return scan::F8;
    case 20: return scan::F9;
    case 21: return scan::F10;
    case 23: return scan::F11;
    case 24: return scan::F12;
    default: return 0;
  }
}

// bytes[0..1] is ESC [. A control sequence: parameter bytes, intermediate bytes, one final byte.
decoded_key decode_csi(const uint8_t* bytes, size_t length) {
  // The Linux console's F1..F5: ESC [ [ A..E.
  if (length >= 3 && bytes[2] == '[') {
    if (length < 4) return {decode_status::incomplete, 0, 0};
    uint8_t f = bytes[3];
    if (f >= 'A' && f <= 'E')
      return make_key(key_code(static_cast<uint8_t>(scan::F1 + (f - 'A')), 0), 4);
    return skip(4);
  }
  size_t i = 2;
  int first_number = -1;
  bool in_first = true;
  while (i < length && bytes[i] >= 0x30 && bytes[i] <= 0x3F) {
    uint8_t b = bytes[i];
    if (in_first && b >= '0' && b <= '9') {
      if (first_number < 0) first_number = 0;
      if (first_number < 1000) first_number = first_number * 10 + (b - '0');
    } else {
      in_first = false;
    }
    ++i;
    if (i >= MAX_KEY_SEQUENCE) return skip(i);
  }
  while (i < length && bytes[i] >= 0x20 && bytes[i] <= 0x2F) {
    ++i;
    if (i >= MAX_KEY_SEQUENCE) return skip(i);
  }
  if (i == length) return {decode_status::incomplete, 0, 0};
  uint8_t f = bytes[i];
  // Anything else ends a malformed sequence; that byte is left to be read as itself.
  if (f < 0x40 || f > 0x7E) return skip(i);
  size_t used = i + 1;
  if (f == '~') {
    uint8_t s = scan_of_tilde(first_number);
    return s ? make_key(key_code(s, 0), used) : skip(used);
  }
  if (f == 'Z') return make_key(key_code(scan::TAB, 0), used);  // Shift-Tab
  uint8_t s = scan_of_letter(f);
  return s ? make_key(key_code(s, 0), used) : skip(used);
}

decoded_key decode_escape(const uint8_t* bytes, size_t length) {
  if (length < 2) return {decode_status::incomplete, 0, 0};
  if (bytes[1] == '[') return decode_csi(bytes, length);
  if (bytes[1] == 'O') {
    if (length < 3) return {decode_status::incomplete, 0, 0};
    uint8_t s = scan_of_letter(bytes[2]);
    return s ? make_key(key_code(s, 0), 3) : skip(3);
  }
  // ESC and then an ordinary byte (two keys typed quickly, or Alt with a key): ESC stands
  // alone and the byte is the next key.
  return make_key(key_code(scan::ESC, 27), 1);
}

}  // namespace

decoded_key decode_key(key_decoder& state, const uint8_t* bytes, size_t length, bool final) {
  if (length == 0) return {decode_status::empty, 0, 0};
  uint8_t b = bytes[0];
  if (b != ESC_BYTE) {
    bool lf_after_cr = b == '\n' && state.after_cr;
    state.after_cr = b == '\r';
    if (lf_after_cr) return skip(1);
    return make_key(plain_key(b), 1);
  }
  state.after_cr = false;
  decoded_key result = decode_escape(bytes, length);
  if (result.status == decode_status::incomplete && final) {
    // Nothing completed the sequence in time: the ESC was a key of its own, and what followed
    // it is read as ordinary keys.
    return make_key(key_code(scan::ESC, 27), 1);
  }
  return result;
}

}  // namespace vpc

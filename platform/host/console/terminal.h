// The Linux terminal under the virtual PC's console and keyboard: raw mode, its restoration on
// every way out, and the decoder that turns terminal byte sequences into PC key codes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpc {

// Puts a terminal on stdin into raw mode (no echo, no line editing, no signal keys, no output
// processing) and installs the handlers that put it back on SIGTERM, SIGHUP, SIGINT, SIGQUIT
// and the crash signals. Does nothing to the mode when stdin is not a terminal. Call once.
void terminal_init();
// Puts the terminal back as terminal_init found it. Async-signal-safe; safe to call twice.
void terminal_restore();
// What terminal_restore also undoes on every way out (one function, async-signal-safe).
void terminal_on_restore(void (*undo)());
// Whether a line feed on stdout must be sent as CR LF by the console itself (stdout is a
// terminal whose own output processing no longer does it).
bool console_adds_cr();
bool stdout_is_terminal();

// PC scan codes of the keys the terminal reports as sequences.
namespace scan {
constexpr uint8_t F1 = 0x3B, F2 = 0x3C, F3 = 0x3D, F4 = 0x3E, F5 = 0x3F, F6 = 0x40, F7 = 0x41,
                  F8 = 0x42, F9 = 0x43, F10 = 0x44, F11 = 0x85, F12 = 0x86;
constexpr uint8_t HOME = 0x47, UP = 0x48, PGUP = 0x49, LEFT = 0x4B, RIGHT = 0x4D, END = 0x4F,
                  DOWN = 0x50, PGDN = 0x51, INS = 0x52, DEL = 0x53;
constexpr uint8_t ESC = 0x01, BACKSPACE = 0x0E, TAB = 0x0F, ENTER = 0x1C, SPACE = 0x39;
}  // namespace scan

// Decoder state carried from one key to the next.
struct key_decoder {
  bool after_cr = false;  // a line feed right after a carriage return is the same Enter
};

enum class decode_status {
  key,         // a key was decoded: key and used are valid
  skipped,     // used bytes were a sequence that means no key (unknown or malformed): drop them
  incomplete,  // the bytes so far may start a sequence: wait for more, or call with final set
  empty,       // nothing to decode
};

struct decoded_key {
  decode_status status;
  int key;      // scan code << 8 | character code
  size_t used;  // bytes taken from the front of the input
};

// Longest sequence the decoder waits for; a longer one is dropped as malformed.
constexpr size_t MAX_KEY_SEQUENCE = 16;

// The keyboard reads keys from this descriptor (stdin unless changed), with fresh state: for
// tests, which feed it through a pipe.
void keyboard_use_fd(int fd);

// Decodes the key at the front of bytes. final = no more bytes are coming soon (the time-out
// after ESC ran out, or end of input): a pending ESC then stands alone as the key 27.
decoded_key decode_key(key_decoder& state, const uint8_t* bytes, size_t length, bool final);

}  // namespace vpc

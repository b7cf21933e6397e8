// The PC keyboard on a Linux terminal or pipe.
//
// Bytes are gathered from stdin and decoded into PC key codes. An ESC waits a short while for
// the rest of a cursor or function key sequence; with nothing following it is the key 27.
//
// End of input (a pipe that closed, a terminal that hung up) must never leave a wait hanging:
// from then on every key test says a key waits and every key read returns ESC, the key with
// which every wait of the driver ends. A program that keeps reading keys long after that is
// stuck in a loop that ESC does not leave, and is ended through the driver's own way out, so
// that a modem is hung up and the port given back as on every other exit.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host/board/cpu.h"
#include "platform/host/console/terminal.h"
#include "platform/pc.h"

namespace vpc {
namespace {

constexpr int ESC_TIMEOUT_MS = 50;
constexpr int ESC_KEY = scan::ESC << 8 | 27;
constexpr int READS_AFTER_END_LIMIT = 100;

// All of this belongs to the driver's thread; no interrupt handler reads the keyboard.
int input_fd = STDIN_FILENO;
uint8_t pending[64];
size_t pending_length = 0;
key_decoder decoder;
bool input_ended = false;
int waiting_key = -1;  // decoded by pc_kbhit, not yet taken
bool incomplete_since_set = false;
timespec incomplete_since;  // when the sequence now waiting for its rest was first seen
int reads_after_end = 0;
void (*input_end_exit)() = nullptr;  // the driver's orderly exit
bool leaving = false;                // input_end_exit is running: ESC from now on

long elapsed_ms(const timespec& since) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}

// Waits up to timeout_ms (-1: no limit) for input and takes what is there. Returns early on a
// signal: the interrupt delivery of the virtual PC interrupts every wait.
void gather(int timeout_ms) {
  if (input_ended || pending_length == sizeof pending) return;
  pollfd p = {input_fd, POLLIN, 0};
  int ready = poll(&p, 1, timeout_ms);
  if (ready <= 0) return;  // time-out, or EINTR: the caller looks again
  if (p.revents & POLLNVAL) {
    input_ended = true;
    return;
  }
  ssize_t n = read(input_fd, pending + pending_length, sizeof pending - pending_length);
  if (n > 0) {
    pending_length += static_cast<size_t>(n);
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    // EIO is how a terminal reports that its other side has gone.
    input_ended = true;
  }
}

void drop_front(size_t count) {
  std::memmove(pending, pending + count, pending_length - count);
  pending_length -= count;
  incomplete_since_set = false;
}

// The next key, or -1 when none is there (and wait is false, or input has ended).
int next_key(bool wait) {
  if (waiting_key >= 0) return waiting_key;
  gather(0);
  bool time_is_up = false;
  for (;;) {
    decoded_key d = decode_key(decoder, pending, pending_length, input_ended || time_is_up);
    time_is_up = false;
    switch (d.status) {
      case decode_status::key:
        drop_front(d.used);
        waiting_key = d.key;
        return waiting_key;
      case decode_status::skipped: drop_front(d.used); continue;
      case decode_status::incomplete: {
        if (!incomplete_since_set) {
          clock_gettime(CLOCK_MONOTONIC, &incomplete_since);
          incomplete_since_set = true;
        }
        long left = ESC_TIMEOUT_MS - elapsed_ms(incomplete_since);
        if (left > 0) {
          if (!wait) return -1;  // the time-out is judged at a later look
          gather(static_cast<int>(left));
          continue;
        }
        // Before the ESC is taken alone, take what came meanwhile: a program that was not
        // scheduled for a while must not split a key that arrived whole.
        size_t had = pending_length;
        gather(0);
        time_is_up = pending_length == had;
        continue;
      }
      case decode_status::empty:
        if (input_ended || !wait) return -1;
        gather(-1);
        continue;
    }
  }
}

// A key test found nothing. A program that keeps testing while nothing it can see changes is
// waiting, as a DOS program polling the keyboard is: the machine sleeps until a key, an
// interrupt, the end of an ESC's wait for the rest of its sequence, or the next value of a
// clock the program reads.
void idle_while_polling() {
  uint64_t since = cpu_activity();
  uint64_t deadline = 0;
  if (!cpu_polling_idle(deadline)) return;
  if (incomplete_since_set) {
    uint64_t esc_end = uint64_t(incomplete_since.tv_sec) * 1000000000u +
                       uint64_t(incomplete_since.tv_nsec) + ESC_TIMEOUT_MS * 1000000u;
    if (deadline == 0 || esc_end < deadline) deadline = esc_end;
  }
  // A full buffer is read no further until it is decoded, so its descriptor cannot wake us.
  bool can_read = !input_ended && pending_length < sizeof pending;
  cpu_halt(since, can_read ? input_fd : -1, deadline);
}

// Waits for a key and removes it; at end of input, ESC.
int take_key(bool* ended) {
  int key = next_key(true);
  if (key < 0) {
    if (ended) *ended = true;
    if (++reads_after_end > READS_AFTER_END_LIMIT && !leaving) {
      std::fputs("\nKeyboard input has ended.\n", stderr);
      // The way out may itself wait on a key (ESC ends it at once); it is entered only once.
      leaving = true;
      if (input_end_exit) input_end_exit();
      pc_exit(1);
    }
    return ESC_KEY;
  }
  waiting_key = -1;
  if (ended) *ended = false;
  cpu_note_activity();
  return key;
}

}  // namespace

void keyboard_use_fd(int fd) {
  input_fd = fd;
  pending_length = 0;
  decoder = key_decoder{};
  input_ended = false;
  waiting_key = -1;
  incomplete_since_set = false;
  reads_after_end = 0;
}

}  // namespace vpc

void pc_on_input_end(void (*leave)()) { vpc::input_end_exit = leave; }

int pc_kbhit() {
  if (vpc::next_key(false) >= 0 || vpc::input_ended) return 1;
  vpc::idle_while_polling();
  return vpc::next_key(false) >= 0 || vpc::input_ended;
}

int pc_getkey() { return vpc::take_key(nullptr); }

int pc_getch() { return vpc::take_key(nullptr) & 0xFF; }

int pc_tolower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

char* pc_gets(char* buf, int size) {
  if (buf == nullptr || size <= 0) return nullptr;
  int length = 0;
  buf[0] = 0;
  for (;;) {
    bool ended = false;
    int key = vpc::take_key(&ended);
    if (ended) {
      buf[length] = 0;
      if (length == 0) return nullptr;
      pc_putchar('\n');
      return buf;
    }
    int c = key & 0xFF;
    if (c == 13) {
      buf[length] = 0;
      pc_putchar('\n');
      return buf;
    }
    if (c == 8) {
      if (length > 0) {
        --length;
        pc_printf("\b \b");
      }
      continue;
    }
    // Control characters and keys without a character (cursor, function) have no place in a
    // line; characters past the room of buf are read and dropped, unseen.
    if (c < 0x20 || c == 0x7F) continue;
    if (length < size - 1) {
      buf[length++] = static_cast<char>(c);
      pc_putchar(c);
    }
  }
}

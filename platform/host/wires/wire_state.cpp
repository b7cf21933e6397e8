// The wires' states, off KIVO's screen: a start-up line on stderr and the window title.
#include "platform/host/wires/wire_state.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace vpc {

namespace {

constexpr const char* NO_CABLE = "no cable";
// xterm's title stack (tmux keeps one too): the user's title is pushed before ours is set
// and popped on the way out. A terminal without the stack is left with an empty title,
// which it shows as its own default, rather than with ours.
constexpr char TITLE_PUSH[] = "\x1b[22;0t";
constexpr char TITLE_POP[] = "\x1b]2;\x07\x1b[23;0t";

std::mutex state_mutex;
std::string states[4];   // under state_mutex; "" = nothing set, the same as no cable
bool announced = false;  // under state_mutex
// Written by wire_state_announce (the driver's thread, before any wire reports) and by
// wire_state_restore_title (any thread, a signal handler included); read by every setter.
std::atomic<bool> title_on{false};
// The terminal the title goes to: stderr, or stdout when stderr is kept in a file
// (`2> ports.txt`). Written by wire_state_announce before it sets title_on.
int title_fd = STDERR_FILENO;

void write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n <= 0) return;  // EINTR included: a title is not worth a loop in a signal handler
    data += n;
    length -= static_cast<size_t>(n);
  }
}

std::string state_of(int index) { return states[index].empty() ? NO_CABLE : states[index]; }

// Paths and addresses come from the user's settings: nothing in them may reach the terminal
// as a control character.
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7F ? '?' : c;
  }
  return out;
}

std::string title_locked() {
  std::string title = "KIVO";
  bool any = false;
  for (int i = 0; i < 4; i++) {
    if (state_of(i) == NO_CABLE) continue;
    title += (any ? " | COM" : "  COM") + std::to_string(i + 1) + ": " + state_of(i);
    any = true;
  }
  if (!any) title += "  COM1: no cable";
  return printable(title);
}

void show_title_locked() {
  if (!title_on.load()) return;
  std::string sequence = "\x1b]2;" + title_locked() + "\x07";
  write_all(title_fd, sequence.data(), sequence.size());
  // The way out put the title back while this one was being written: the user's title is
  // gone from the stack by now, so leave the terminal's own default rather than ours.
  if (!title_on.load()) write_all(title_fd, "\x1b]2;\x07", 5);
}

std::string startup_line_locked() {
  std::string wired, idle;
  for (int i = 0; i < 4; i++) {
    std::string name = "COM" + std::to_string(i + 1);
    if (state_of(i) == NO_CABLE) {
      idle += (idle.empty() ? "" : ", ") + name;
    } else {
      wired += (wired.empty() ? "" : "; ") + name + ": " + state_of(i);
    }
  }
  std::string line = "kivo: ";
  if (wired.empty()) {
    line += "no cable on " + idle +
            " (VPC_COM1=pty, tcp:HOST:PORT, tcp-listen:PORT, serial:/dev/X or modem plugs one in)";
  } else {
    line += wired;
    if (!idle.empty()) line += "; no cable on " + idle;
  }
  return printable(line + ". Machine settings: platform/host/MACHINE.md in KIVO's source");
}

}  // namespace

void wire_state_set(int com, const std::string& text) {
  if (com < 1 || com > 4) return;
  std::lock_guard<std::mutex> lock(state_mutex);
  if (states[com - 1] == text) return;
  states[com - 1] = text;
  if (announced) show_title_locked();
}

std::string wire_state_text(int com) {
  if (com < 1 || com > 4) return "";
  std::lock_guard<std::mutex> lock(state_mutex);
  return state_of(com - 1);
}

std::string wire_state_startup_line() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return startup_line_locked();
}

std::string wire_state_title() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return title_locked();
}

void wire_state_announce() {
  std::lock_guard<std::mutex> lock(state_mutex);
  if (announced) return;
  announced = true;
  std::string line = startup_line_locked() + "\n";
  write_all(STDERR_FILENO, line.data(), line.size());
  title_fd = isatty(STDERR_FILENO) ? STDERR_FILENO : STDOUT_FILENO;
  if (isatty(title_fd)) {
    write_all(title_fd, TITLE_PUSH, sizeof TITLE_PUSH - 1);
    title_on.store(true);
    show_title_locked();
  }
}

void wire_state_restore_title() {
  if (title_on.exchange(false)) write_all(title_fd, TITLE_POP, sizeof TITLE_POP - 1);
}

void wire_state_reset() {
  std::lock_guard<std::mutex> lock(state_mutex);
  for (std::string& s : states) s.clear();
  announced = false;
  title_on.store(false);
}

}  // namespace vpc

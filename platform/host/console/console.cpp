// The console: stdout, unbuffered, so that every screen is seen at once and nothing is left
// behind in a buffer when the program ends by _exit.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/board/cpu.h"
#include "platform/host/console/terminal.h"
#include "platform/pc.h"

namespace {

void write_all(const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(STDOUT_FILENO, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;  // an interrupt of the virtual PC
      return;                        // a closed console is no reason to stop the driver
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
}

// A line feed leaves as CR LF where the terminal no longer adds the CR itself.
void console_write(const char* text, size_t length) {
  vpc::cpu_note_activity();  // a program that prints is not idle
  if (!vpc::console_adds_cr()) {
    write_all(text, length);
    return;
  }
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\n') {
      write_all(text + start, i - start);
      write_all("\r\n", 2);
      start = i + 1;
    }
  }
  write_all(text + start, length - start);
}

}  // namespace

void pc_vprintf(const char* fmt, va_list ap) {
  char small[1024];
  va_list again;
  va_copy(again, ap);
  int length = std::vsnprintf(small, sizeof small, fmt, ap);
  if (length < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(length) < sizeof small) {
    console_write(small, static_cast<size_t>(length));
  } else {
    char* big = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (big != nullptr) {
      std::vsnprintf(big, static_cast<size_t>(length) + 1, fmt, again);
      console_write(big, static_cast<size_t>(length));
      std::free(big);
    }
  }
  va_end(again);
}

void pc_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  pc_vprintf(fmt, ap);
  va_end(ap);
}

void pc_puts(const char* text) {
  console_write(text, std::strlen(text));
  console_write("\n", 1);
}

void pc_putchar(int c) {
  char byte = static_cast<char>(c);
  console_write(&byte, 1);
}

void pc_clrscr() {
  // Only a terminal has a screen; a transcript in a file or pipe just goes on.
  vpc::cpu_note_activity();
  if (vpc::stdout_is_terminal()) write_all("\x1b[H\x1b[2J", 7);
}

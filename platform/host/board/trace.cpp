/*
 * Formats port, interrupt and event records as text lines and appends them to the open trace file.
 * Each writer builds its line in a buffer on its own stack, stamp first, and emit sends it in one
 * write. The descriptor, start time and enabled flag are shared; trace_open and trace_close set
 * them.
 */
#include "platform/host/board/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host/board/hw.h"

namespace vpc {

std::atomic<bool> trace_enabled{false};

namespace {

std::atomic<int> trace_fd{-1};
uint64_t trace_start = 0;

// A fixed line buffer with the few conversions a trace needs.
struct line {
  char text[96];
  size_t length = 0;
  // Stops one byte short of the buffer, as hex and dec do, so that emit has room for the newline;
  // longer text is cut.
  void put(const char* s) {
    while (*s && length < sizeof text - 1) text[length++] = *s++;
  }
  void hex(unsigned value, int digits) {
    for (int i = digits - 1; i >= 0 && length < sizeof text - 1; i--)
      text[length++] = "0123456789ABCDEF"[(value >> (4 * i)) & 0xF];
  }
  // Digits come out lowest first and are then reversed; zeros pad to min_digits, so 42 with 6
  // gives 000042.
  void dec(uint64_t value, int min_digits) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = char('0' + value % 10);
      value /= 10;
    } while (value != 0 || n < min_digits);
    while (n > 0 && length < sizeof text - 1) text[length++] = digits[--n];
  }
  // Time since trace_open, as seconds and microseconds: 1500042 us prints as 1.500042.
  void stamp() {
    uint64_t us = (now_ns() - trace_start) / 1000;
    dec(us / 1000000, 1);
    put(".");
    dec(us % 1000000, 6);
    put(" ");
  }
  void emit() {
    text[length++] = '\n';
    int fd = trace_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
      ssize_t ignored = ::write(fd, text, length);
      (void)ignored;
    }
  }
};

}  // namespace

bool trace_open(const std::string& path, std::string& error) {
  trace_close();
  if (path.empty()) return true;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  trace_start = now_ns();
  trace_fd.store(fd);
  // Raised last, once the start time and descriptor are in place for the writers.
  trace_enabled.store(true);
  return true;
}

void trace_close() {
  trace_enabled.store(false);
  // The exchange leaves -1 behind, so a repeated close does nothing.
  int fd = trace_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void trace_write_port(bool out, uint16_t port, uint8_t value) {
  line l;
  l.stamp();
  l.put(out ? "out " : "in  ");
  l.hex(port, 4);
  l.put(out ? " <- " : " -> ");
  l.hex(value, 2);
  l.emit();
}

void trace_write_irq_line(int irq, bool level) {
  line l;
  l.stamp();
  l.put("irq ");
  l.dec(unsigned(irq), 1);
  l.put(level ? " raised" : " lowered");
  l.emit();
}

void trace_write_interrupt(int vector, bool enter, bool ours) {
  line l;
  l.stamp();
  l.put(enter ? "int " : "iret ");
  l.hex(unsigned(vector), 2);
  if (enter && !ours) l.put(" (not a driver handler)");
  l.emit();
}

void trace_write_event(const char* text) {
  line l;
  l.stamp();
  l.put(text);
  l.emit();
}

}  // namespace vpc

// A trace of port accesses, interrupt lines and interrupt entries, to the file the machine
// setting VPC_TRACE names. Off by default; when off each call site costs one test of a flag.
// Writing is async-signal-safe: one write() of a preformatted line, no allocation.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vpc {

extern std::atomic<bool> trace_enabled;

bool trace_open(const std::string& path, std::string& error);  // empty path: stays off
void trace_close();

void trace_write_port(bool out, uint16_t port, uint8_t value);
void trace_write_irq_line(int irq, bool level);
void trace_write_interrupt(int vector, bool enter, bool ours);
void trace_write_event(const char* text);  // a wire or device event, one short line

inline bool tracing() { return trace_enabled.load(std::memory_order_relaxed); }
inline void trace_port(bool out, uint16_t port, uint8_t value) {
  if (tracing()) [[unlikely]]
    trace_write_port(out, port, value);
}
inline void trace_irq_line(int irq, bool level) {
  if (tracing()) [[unlikely]]
    trace_write_irq_line(irq, level);
}
inline void trace_interrupt(int vector, bool enter, bool ours) {
  if (tracing()) [[unlikely]]
    trace_write_interrupt(vector, enter, ours);
}
inline void trace_event(const char* text) {
  if (tracing()) [[unlikely]]
    trace_write_event(text);
}

}  // namespace vpc

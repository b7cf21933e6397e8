#include "platform/host/board/bus.h"

#include <array>
#include <atomic>

#include "platform/host/board/cpu.h"
#include "platform/host/board/hw.h"
#include "platform/host/board/trace.h"

namespace vpc {

namespace {
// Decoded by full address: one slot per port, filled at boot, read from any context.
std::array<std::atomic<port_device*>, 0x10000> decoder;
}  // namespace

spinlock& machine_lock() {
  static spinlock lock;
  return lock;
}

void bus_attach(uint16_t first, uint16_t count, port_device* device) {
  for (uint32_t p = first; p < uint32_t(first) + count && p < 0x10000; p++)
    decoder[p].store(device, std::memory_order_release);
}

void bus_detach(port_device* device) {
  for (auto& slot : decoder) {
    port_device* expected = device;
    slot.compare_exchange_strong(expected, nullptr);
  }
}

uint8_t bus_read(uint16_t port) {
  cpu_note_activity();   // a program that reads a port may see it change: never idle
  uint8_t value = 0xFF;  // nothing drives the data lines: they float high
  port_device* device = decoder[port].load(std::memory_order_acquire);
  {
    machine_guard guard;
    if (device) value = device->read(port);
    trace_port(false, port, value);  // before any interrupt this access lets through
  }
  if (device && !cpu_in_handler()) device->settle();  // a handler's wait for its end
  return value;
}

void bus_write(uint16_t port, uint8_t value) {
  cpu_note_activity();
  trace_port(true, port, value);
  port_device* device = decoder[port].load(std::memory_order_acquire);
  {
    machine_guard guard;
    if (device) device->write(port, value);
  }
  if (device && !cpu_in_handler()) device->settle();
}

}  // namespace vpc

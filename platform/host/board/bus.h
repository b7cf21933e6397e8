// The I/O port bus: inp/outp dispatch by address; unclaimed ports read 0xFF, writes vanish.
#pragma once

#include <cstdint>

namespace vpc {

struct port_device {
  virtual ~port_device() = default;
  virtual uint8_t read(uint16_t port) = 0;
  virtual void write(uint16_t port, uint8_t value) = 0;
  // After an access, with the machine lock no longer held: work the access made due that
  // must not be done under the lock (a UART handing characters to its wire).
  virtual void settle() {}
};

void bus_attach(uint16_t first, uint16_t count, port_device* device);
void bus_detach(port_device* device);
uint8_t bus_read(uint16_t port);
void bus_write(uint16_t port, uint8_t value);

}  // namespace vpc

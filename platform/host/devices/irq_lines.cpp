#include "platform/host/devices/irq_lines.h"

#include <cstdint>

#include "platform/host/devices/pic.h"

namespace vpc {

namespace {

constexpr int CASCADE_LINE = 2, BUS_IRQ2_LINE = 9;

// Per line, a bit per source; machine lock held.
bool shared_or = false;  // Micro Channel: any request asserts the line
uint16_t driving[16] = {}, requesting[16] = {};

}  // namespace

void irq_lines_reset(bus_kind bus) {
  shared_or = bus == bus_kind::mca;
  for (int i = 0; i < 16; i++) driving[i] = requesting[i] = 0;
}

void irq_drive(int irq, int source, bool on, bool request) {
  if (irq == CASCADE_LINE) irq = BUS_IRQ2_LINE;
  irq &= 15;
  uint16_t bit = uint16_t(1u << (source & 15));
  uint16_t drives = on ? uint16_t(driving[irq] | bit) : uint16_t(driving[irq] & ~bit);
  uint16_t requests =
      on && request ? uint16_t(requesting[irq] | bit) : uint16_t(requesting[irq] & ~bit);
  // A UART reports its output after every event and access; the line changes far less often.
  if (drives == driving[irq] && requests == requesting[irq]) return;
  driving[irq] = drives;
  requesting[irq] = requests;
  bool level =
      shared_or ? requesting[irq] != 0 : driving[irq] != 0 && requesting[irq] == driving[irq];
  if (irq < 8) master_pic().set_irq(irq, level);
  else second_pic().set_irq(irq - 8, level);
}

}  // namespace vpc

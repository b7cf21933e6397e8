// I/O ports and the interrupt flag, as the driver sees them.
#include "platform/host/board/bus.h"
#include "platform/host/board/cpu.h"
#include "platform/pc.h"

uint8_t pc_inp(uint16_t port) { return vpc::bus_read(port); }
void pc_outp(uint16_t port, uint8_t value) { vpc::bus_write(port, value); }

void pc_disable() { vpc::cpu_cli(); }
void pc_enable() { vpc::cpu_sti(); }

unsigned pc_irq_save() {
  bool was = vpc::cpu_interrupts_enabled();
  vpc::cpu_cli();
  return was ? 1u : 0u;
}

void pc_irq_restore(unsigned state) {
  if (state) vpc::cpu_sti();
}

// The stand-in game on DOS: the shared game logic (tools/zorl/game.cpp) with real-mode I/O.
// KIVO.EXE starts it as ZORL.EXE; it reaches KIVO's record at segment = linear >> 4,
// offset = linear & 15 of the number after "-net", and calls KIVO through the record's
// software interrupt. Afterwards it reports the conventional memory KIVO holds meanwhile,
// read from the DOS memory chain.
#include <cstdint>

#include "platform/dos/dos.h"
#include "tools/zorl/game.h"
#include "tools/zorl/game_io.h"

namespace {

struct dos_machine {
  uint16_t segment = 0, offset = 0;
};

void print(void*, const char* text) {
  int n = 0;
  while (text[n] != '\0') ++n;
  dos_write(text, n);
}

bool attach(void* context, uint32_t linear) {
  auto* m = static_cast<dos_machine*>(context);
  if (linear > 0xFFFFFu - 548u) return false;  // beyond the first megabyte
  m->segment = static_cast<uint16_t>(linear >> 4);
  m->offset = static_cast<uint16_t>(linear & 15);
  return true;
}

// The record is in KIVO's data segment: one string move each way, with DS or ES pointed at
// it for the move alone.
void record_read(void* context, unsigned offset, void* to, unsigned length) {
  auto* m = static_cast<dos_machine*>(context);
  uint32_t from = static_cast<uint16_t>(m->offset + offset);
  asm volatile("pushw %%ds\n\tmovw %3, %%ds\n\trep movsb\n\tpopw %%ds"
               : "+S"(from), "+D"(to), "+c"(length)
               : "r"(m->segment)
               : "memory");
}

void record_write(void* context, unsigned offset, const void* from, unsigned length) {
  auto* m = static_cast<dos_machine*>(context);
  uint32_t to = static_cast<uint16_t>(m->offset + offset);
  asm volatile("pushw %%es\n\tmovw %3, %%es\n\trep movsb\n\tpopw %%es"
               : "+S"(from), "+D"(to), "+c"(length)
               : "r"(m->segment)
               : "memory");
}

void call_interrupt(void*, uint8_t number) {
  // dos_intr patches the INT instruction with the number and saves every register around it.
  dos_regs r = dos_regs_here();
  dos_intr(number, &r);
}

uint32_t milliseconds(void*) {
  // The BIOS tick: 1573040 a day, 54.925 ms each; elapsed times, so the day wrap is ignored.
  return static_cast<uint32_t>(static_cast<uint64_t>(dos_ticks()) * 54925u / 1000u);
}

void idle(void*, uint32_t, bool) {}

// Adds up the memory blocks owned by the parent (KIVO): its program block and environment.
void report_parent_memory() {
  uint16_t parent = far_peekw(data_segment(), 0x16);
  dos_regs r = dos_regs_here();
  r.eax = 0x5200;  // list of lists: the first MCB's segment is the word before ES:BX
  dos_call(r);
  uint16_t mcb = far_peekw(r.es, static_cast<uint16_t>(r.ebx - 2));
  unsigned long bytes = 0;
  int blocks = 0;
  for (int guard = 0; guard < 2000; ++guard) {
    uint8_t kind = far_peekb(mcb, 0);
    if (kind != 'M' && kind != 'Z') break;
    uint16_t owner = far_peekw(mcb, 1), size = far_peekw(mcb, 3);
    if (owner == parent) {
      bytes += (static_cast<unsigned long>(size) + 1) * 16;  // the block and its header
      ++blocks;
    }
    if (kind == 'Z') break;
    mcb = static_cast<uint16_t>(mcb + size + 1);
  }
  dos_printf("zorl: memory held by KIVO: %lu bytes in %d blocks\n", bytes, blocks);
}

}  // namespace

extern "C" [[noreturn]] void dos_entry() {
  dos_init();
  dos_machine machine;
  game_io io = {&machine,     print,          attach,       record_read,
                record_write, call_interrupt, milliseconds, idle};
  int status = game_main(io, dos_argc(), dos_argv());
  report_parent_memory();
  dos_exit(status);
}

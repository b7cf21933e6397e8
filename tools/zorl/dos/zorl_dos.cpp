// The stand-in game on DOS: the shared game logic (tools/zorl/game.cpp) with real-mode I/O.
// KIVO.EXE starts it as ZORL.EXE; it reaches KIVO's record at segment = linear >> 4,
// offset = linear & 15 of the number after "-net", and calls KIVO through the record's
// software interrupt. Afterwards it reports the conventional memory KIVO holds meanwhile,
// read from the DOS memory chain.
#include <cstdint>

#include "platform/dos/dos.h"
#include "tools/zorl/game.h"
#include "tools/zorl/game_io.h"

extern "C" {
extern char __image_top[];
extern const uint16_t zorl_hook_stubs[4];  // hook.S
extern uint32_t zorl_hook_chain[4];
}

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

bool starts_with(const char* text, const char* prefix) {
  while (*prefix != '\0' && *text == *prefix) ++text, ++prefix;
  return *prefix == '\0';
}

// The argument that starts with prefix, or nullptr.
const char* word_after(const char* prefix) {
  for (int i = 1; i < dos_argc(); ++i) {
    if (starts_with(dos_argv()[i], prefix)) return dos_argv()[i];
  }
  return nullptr;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// leave-hooked=08,09,1c: those vectors (at most four) point at handlers in this program's
// image from now on and are never put back, as by a game that ends without cleaning up.
void leave_hooked(const char* list) {
  int slot = 0;
  for (const char* p = list; slot < 4 && hex_digit(p[0]) >= 0 && hex_digit(p[1]) >= 0; p += 3) {
    uint8_t n = static_cast<uint8_t>(hex_digit(p[0]) * 16 + hex_digit(p[1]));
    dos_regs r = dos_regs_here();
    r.eax = 0x3500u | n;
    dos_call(r);
    zorl_hook_chain[slot] = static_cast<uint32_t>(r.es) << 16 | (r.ebx & 0xFFFF);
    dos_regs s = dos_regs_here();
    s.eax = 0x2500u | n;
    s.edx = zorl_hook_stubs[slot];
    dos_call(s);
    dos_printf("zorl: interrupt %x points into the game from now on\n", n);
    ++slot;
    if (p[2] != ',') break;
  }
}

// fill-memory: every byte DOS gave the game beyond its own 64 KiB segment holds a pattern
// from the game's start to its end, where it is checked. Memory that KIVO, resident beside
// the game, wrote meanwhile shows as words that changed. The pattern of each 64 KiB is its
// segment, so that a block moved shows too.
struct memory_span {
  uint16_t first, end;  // segments
};

memory_span memory_after_image() {
  uint16_t ds = data_segment();
  uint16_t first = static_cast<uint16_t>(
      ds + (static_cast<uint16_t>(reinterpret_cast<uintptr_t>(__image_top)) + 15u) / 16u);
  return {first, far_peekw(ds, 2)};  // the PSP: the segment after the block's end
}

// The number of paragraphs (at most 0x1000) of the chunk from segment at.
uint16_t chunk_paragraphs(uint16_t at, uint16_t end) {
  uint16_t left = static_cast<uint16_t>(end - at);
  return left < 0x1000 ? left : 0x1000;
}

void fill_memory(memory_span m) {
  for (uint16_t at = m.first; at < m.end; at = static_cast<uint16_t>(at + 0x1000)) {
    uint32_t words = static_cast<uint32_t>(chunk_paragraphs(at, m.end)) * 8u, to = 0;
    asm volatile("pushw %%es\n\tmovw %3, %%es\n\trep stosw\n\tpopw %%es"
                 : "+c"(words), "+D"(to)
                 : "a"(at), "r"(at)
                 : "memory");
  }
}

unsigned long check_memory(memory_span m) {
  unsigned long wrong = 0;
  for (uint16_t at = m.first; at < m.end; at = static_cast<uint16_t>(at + 0x1000)) {
    uint16_t paragraphs = chunk_paragraphs(at, m.end);
    for (uint16_t p = 0; p < paragraphs; ++p) {
      for (uint16_t i = 0; i < 16; i = static_cast<uint16_t>(i + 2)) {
        if (far_peekw(at, static_cast<uint16_t>(p * 16u + i)) != at) ++wrong;
      }
    }
  }
  return wrong;
}

void outb(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
uint8_t inb(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

// A new line format garbles whatever is still going out, and a transmit interrupt taken while
// the divisor latch is open writes its byte into the divisor: the game lets its last packets
// go (the transmitter empty for two of the BIOS's ticks; two seconds at most), and sets the
// latch with interrupts off.
void wait_for_quiet_transmitter(uint16_t lsr) {
  uint32_t start = milliseconds(nullptr), quiet_since = start;
  for (;;) {
    uint32_t now = milliseconds(nullptr);
    if (!(inb(lsr) & 0x40)) quiet_since = now;  // TEMT
    else if (now - quiet_since >= 110) return;
    if (now - start >= 2000) return;
  }
}

// leave-port=WHAT: at its end the game shuts the path of COM1's interrupt (at 0x3F8) as a
// game that took the port for itself and did not clean up: mask21 masks IRQ 4 at the master,
// maskA1 IRQ 10 at the second controller, ier0 and mcr0 clear those registers, line sets 7
// data bits with even parity and divisor 0x0030 (2400 bit/s).
void leave_port(const char* what) {
  constexpr uint16_t com1 = 0x3F8;
  if (starts_with(what, "mask21")) outb(0x21, static_cast<uint8_t>(inb(0x21) | 0x10));
  else if (starts_with(what, "maskA1")) outb(0xA1, static_cast<uint8_t>(inb(0xA1) | 0x04));
  else if (starts_with(what, "ier0")) outb(com1 + 1, 0x00);
  else if (starts_with(what, "mcr0")) outb(com1 + 4, 0x00);
  else if (starts_with(what, "line")) {
    wait_for_quiet_transmitter(com1 + 5);
    asm volatile("cli" ::: "memory");
    outb(com1 + 3, 0x80);
    outb(com1 + 0, 0x30);
    outb(com1 + 1, 0x00);
    outb(com1 + 3, 0x1A);
    asm volatile("sti" ::: "memory");
  } else {
    dos_printf("zorl: leave-port=%s: not a thing it can leave\n", what);
    return;
  }
  dos_printf("zorl: leaving COM1's interrupt path shut (%s)\n", what);
}

}  // namespace

extern "C" [[noreturn]] void dos_entry() {
  dos_init();
  if (const char* w = word_after("leave-hooked=")) leave_hooked(w + 13);
  bool fill = word_after("fill-memory") != nullptr;
  memory_span span = memory_after_image();
  if (fill) fill_memory(span);
  dos_machine machine;
  game_io io = {&machine,     print,          attach,       record_read,
                record_write, call_interrupt, milliseconds, idle};
  int status = game_main(io, dos_argc(), dos_argv());
  if (fill) {
    unsigned long wrong = check_memory(span);
    dos_printf("zorl: memory filled and checked: %lu bytes, %lu words changed\n",
               (static_cast<unsigned long>(span.end - span.first)) * 16ul, wrong);
    if (wrong != 0 && status == 0) status = 1;
  }
  report_parent_memory();
  if (const char* w = word_after("leave-port=")) leave_port(w + 11);
  dos_exit(status);
}

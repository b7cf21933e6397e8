// Real-mode services shared by KIVO.EXE and the DOS stand-in game: the software-interrupt
// thunk, far memory access, the program's start-up values and the console.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/dos/asm_shared.h"
#include "platform/pc.h"

// Every general register, DS, ES and the flags, as dos_intr loads and stores them.
struct dos_regs {
  uint32_t eax, ebx, ecx, edx, esi, edi, ebp;
  uint16_t ds, es;
  uint16_t flags;
};
static_assert(offsetof(dos_regs, eax) == DOS_REGS_EAX && offsetof(dos_regs, ebx) == DOS_REGS_EBX &&
                  offsetof(dos_regs, ecx) == DOS_REGS_ECX &&
                  offsetof(dos_regs, edx) == DOS_REGS_EDX &&
                  offsetof(dos_regs, esi) == DOS_REGS_ESI &&
                  offsetof(dos_regs, edi) == DOS_REGS_EDI &&
                  offsetof(dos_regs, ebp) == DOS_REGS_EBP &&
                  offsetof(dos_regs, ds) == DOS_REGS_DS && offsetof(dos_regs, es) == DOS_REGS_ES &&
                  offsetof(dos_regs, flags) == DOS_REGS_FLAGS,
              "dos_intr (crt0.S) lays dos_regs out as asm_shared.h says");

constexpr uint16_t FLAG_CARRY = 0x0001, FLAG_ZERO = 0x0040, FLAG_INTERRUPT = 0x0200;

extern "C" {
// INT number with every register from *r, results back in *r (crt0.S).
void dos_intr(int number, dos_regs* r);
// The program's entry point after the start-up code has set up segments, stack and bss.
[[noreturn]] void dos_entry();
extern uint16_t dos_data_seg;
}

// A dos_regs with DS and ES set to the program's own segment.
dos_regs dos_regs_here();
// INT 21h with AX = ax and the rest zero apart from what the caller sets afterwards.
[[gnu::always_inline]] inline void dos_call(dos_regs& r) { dos_intr(0x21, &r); }

inline uint8_t far_peekb(uint16_t segment, uint16_t offset) {
  uint8_t value;
  asm volatile("pushw %%es\n\tmovw %1, %%es\n\tmovb %%es:(%%bx), %0\n\tpopw %%es"
               : "=q"(value)
               : "r"(segment), "b"(offset)
               : "memory");
  return value;
}
inline uint16_t far_peekw(uint16_t segment, uint16_t offset) {
  uint16_t value;
  asm volatile("pushw %%es\n\tmovw %1, %%es\n\tmovw %%es:(%%bx), %0\n\tpopw %%es"
               : "=r"(value)
               : "r"(segment), "b"(offset)
               : "memory");
  return value;
}
inline void far_pokeb(uint16_t segment, uint16_t offset, uint8_t value) {
  asm volatile("pushw %%es\n\tmovw %0, %%es\n\tmovb %2, %%es:(%%bx)\n\tpopw %%es"
               :
               : "r"(segment), "b"(offset), "q"(value)
               : "memory");
}
inline void far_pokew(uint16_t segment, uint16_t offset, uint16_t value) {
  asm volatile("pushw %%es\n\tmovw %0, %%es\n\tmovw %2, %%es:(%%bx)\n\tpopw %%es"
               :
               : "r"(segment), "b"(offset), "r"(value)
               : "memory");
}
// INT 21h AH=25h in place: a few bytes where a call through dos_intr would take many, for the
// resident part's vector changes.
[[gnu::always_inline]] inline void dos_set_vector(uint8_t number, uint16_t offset,
                                                  uint16_t segment) {
  asm volatile("pushw %%ds\n\tmovw %2, %%ds\n\tint $0x21\n\tpopw %%ds"
               :
               : "a"(static_cast<uint16_t>(0x2500u | number)), "d"(offset), "r"(segment)
               : "memory");
}
[[gnu::always_inline]] inline uint16_t data_segment() {
  uint16_t ds;
  asm volatile("movw %%ds, %0" : "=r"(ds));
  return ds;
}

// The PSP (our segment: the image is laid out like a .COM) and what start-up collected.
int dos_argc();
char** dos_argv();
// KIVO.EXE's signature, the first bytes of its resident part (dos.ld, kivo_entry.cpp), which
// another copy looks for (pc_other_copy_resident).
constexpr unsigned DOS_SIGNATURE_SIZE = 16;

// Parses the command tail and the program path, hooks Ctrl-C, Ctrl-Break and critical errors,
// runs the static constructors. Called first by every dos_entry; with hook_breaks false the
// three vectors are left as found (a program that is about to end without touching anything).
void dos_init(bool hook_breaks = true);
// Puts the Ctrl-C, Ctrl-Break and critical-error vectors back as they were before dos_init
// (resident: child.S calls it when the transient part cannot come back).
extern "C" void dos_unhook_break_vectors();
// Puts the three vectors back and ends the program with the status (INT 21h AH=4Ch).
[[noreturn]] void dos_exit(int status);

// Console output through DOS handle 1, line feeds as CR LF; formatted with kvfmt.
void dos_write(const char* text, int length);
void dos_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dos_vprintf(const char* fmt, va_list ap);

// The stacks: filled with DOS_STACK_FILL (asm_shared.h) at start-up (crt0.S), so the bytes
// never written since show how deep each has been used. Sizes and margins are set in dos.ld.
struct dos_stack_figures {
  unsigned isr_used, isr_size, isr_margin;
  unsigned exec_used, exec_size, exec_margin;  // the stack a child program is started from
  unsigned main_used, main_size, main_margin;
};
dos_stack_figures dos_stack_use();
// What the last child session kept beside the resident part (live main stack; packed PC_KEPT
// data with the path, name, command tail and the records of the vectors compared after the
// child; the environment's copy), in bytes; 0 before the first.
extern uint16_t dos_child_kept_stack, dos_child_kept_data, dos_child_kept_environment;
// Records the main stack's deepest use so far: a child's memory covers the pattern.
void dos_note_main_stack();

// The program's own path (from the environment; "KIVO.EXE" in the current directory if DOS
// gave none): the transient part is read back from it after a child.
const char* dos_program_path();
// The sum of the transient part's load image (crt0.S, resident); the start-up code takes it
// as the file gave it, child.S compares it with the part read back after a child.
extern "C" uint32_t dos_transient_sum();
extern uint32_t dos_transient_sum_at_start;

// BIOS tick count (0040:006Ch), about 18.2 per second.
uint32_t dos_ticks();

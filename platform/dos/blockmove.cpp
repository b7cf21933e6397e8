// The block moves of pc.h as string instructions. The start-up code and every interrupt stub
// load ES with DS and clear the direction flag, so both are in force here.
#include <cstddef>
#include <cstdint>

#include "platform/pc.h"

PC_RESIDENT void pc_copy_bytes(void* to, const void* from, size_t count) {
  // A word an element, the odd byte last: a 386 moves a word in the clocks of a byte.
  asm volatile("shrw $1, %%cx\n\trep movsw\n\tjnc 1f\n\tmovsb\n1:"
               : "+D"(to), "+S"(from), "+c"(count)
               :
               : "memory", "cc");
}

PC_RESIDENT const uint8_t* pc_find_byte(const void* from, uint8_t value, size_t count) {
  // With a count of 0 the scan does not run and leaves the flags as they were.
  if (count == 0) return nullptr;
  const uint8_t* at = static_cast<const uint8_t*>(from);
  bool found;
  asm volatile("repne scasb" : "+D"(at), "+c"(count), "=@ccz"(found) : "a"(value) : "memory");
  return found ? at - 1 : nullptr;
}

// The framing's loops take a byte with LODSB and give it with STOSB (six instructions a byte,
// eleven for a doubled escape byte), and once eight plain bytes came in a row the rest of
// that stretch goes as a block (REPNE SCASB finds its end, REP MOVSB moves it): a packet of
// plain bytes costs little more than the move, and no pattern costs more than the byte loop
// and a block's start-up for every eight bytes. Registers: SI from, DI to, CX the bytes left,
// DL the escape byte, DH the plain bytes still to see before a block. Counts and addresses stay
// below 64 KiB (the upper halves are 0), so the steps are 16-bit: no operand-size prefix.
#define KIVO_PLAIN_BLOCK(MOVE)                                 \
  "decw %%cx\n\t"                                              \
  "jz 7f\n\t"                                                  \
  "pushw %%di\n\t"                                             \
  "movw %%si, %%di\n\t"                                        \
  "movw %%cx, %%bx\n\t"                                        \
  "movb %%dl, %%al\n\t"                                        \
  "repne scasb\n\t"                                            \
  "jne 6f\n\t"                                                 \
  "decw %%di\n\t" /* back onto the escape byte, still to do */ \
  "incw %%cx\n"                                                \
  "6:\n\t"                                                     \
  "subw %%cx, %%bx\n\t"                                        \
  "popw %%di\n\t"                                              \
  "xchgw %%cx, %%bx\n\t" MOVE                                  \
  "\n\t"                                                       \
  "movw %%bx, %%cx\n\t"                                        \
  "testw %%cx, %%cx\n\t"                                       \
  "jnz 1b\n\t"                                                 \
  "jmp 7f\n"

PC_RESIDENT uint8_t* pc_escape_bytes(uint8_t* to, const uint8_t* from, size_t count,
                                     uint8_t escape) {
  asm volatile(
      "1:\n\t"
      "movb $8, %%dh\n"
      "2:\n\t"
      "lodsb\n\t"
      "stosb\n\t"
      "cmpb %%dl, %%al\n\t"
      "je 4f\n\t"
      "decb %%dh\n\t"
      "jz 5f\n\t"
      "decw %%cx\n\t"
      "jnz 2b\n\t"
      "jmp 7f\n"
      "4:\n\t"
      "stosb\n\t"
      "movb $8, %%dh\n\t"
      "decw %%cx\n\t"
      "jnz 2b\n\t"
      "jmp 7f\n"
      "5:\n\t" KIVO_PLAIN_BLOCK("rep movsb") "7:"
      : "+D"(to), "+S"(from), "+c"(count), "+d"(escape)
      :
      : "eax", "ebx", "memory", "cc");
  return to;
}

// The unescaping loop; STORE gives a data byte, MOVE a block of CX plain ones.
#define KIVO_UNESCAPE_LOOP(STORE, MOVE) \
  "1:\n\t"                               \
  "movb $8, %%dh\n"                      \
  "2:\n\t"                               \
  "lodsb\n\t"                            \
  "cmpb %%dl, %%al\n\t"                  \
  "je 4f\n\t" STORE                      \
  "\n\t"                                 \
  "decb %%dh\n\t"                        \
  "jz 5f\n\t"                            \
  "decw %%cx\n\t"                       \
  "jnz 2b\n\t"                           \
  "jmp 7f\n"                             \
  "4:\n\t" /* an escape byte: what follows says which */ \
  "decw %%cx\n\t"                       \
  "jz 8f\n\t"                            \
  "lodsb\n\t"                            \
  "cmpb %%dl, %%al\n\t"                  \
  "jne 3f\n\t" STORE                     \
  "\n\t"                                 \
  "movb $8, %%dh\n\t"                    \
  "decw %%cx\n\t"                       \
  "jnz 2b\n\t"                           \
  "jmp 7f\n"                             \
  "5:\n\t" KIVO_PLAIN_BLOCK(MOVE)        \
  "3:\n\t"                               \
  "movl %[end], %%ebx\n\t"               \
  "jmp 9f\n"                             \
  "8:\n\t"                               \
  "movl %[lone], %%ebx\n\t"              \
  "jmp 9f\n"                             \
  "7:\n\t"                               \
  "xorl %%ebx, %%ebx\n"                  \
  "9:"

PC_RESIDENT int pc_unescape_bytes(uint8_t** to, const uint8_t** from, size_t count,
                                  uint8_t escape) {
  uint8_t* d = *to;
  const uint8_t* s = *from;
  int ended;
  asm volatile(KIVO_UNESCAPE_LOOP("stosb", "rep movsb")
               : "+D"(d), "+S"(s), "+c"(count), "+d"(escape), "=&b"(ended)
               : [end] "i"(PC_UNESCAPED_END), [lone] "i"(PC_UNESCAPED_ESCAPE)
               : "eax", "memory", "cc");
  *to = d;
  *from = s;
  return ended;
}

// The block moves of pc.h as string instructions. The start-up code and every interrupt stub
// load ES with DS and clear the direction flag, so both are in force here. The framing's two
// loops take a byte with LODSB and give it with STOSB: six instructions a byte, eleven for a
// doubled escape byte, and no other kind of byte costs more, whatever a packet holds.
#include <cstddef>
#include <cstdint>

#include "platform/pc.h"

PC_RESIDENT void pc_copy_bytes(void* to, const void* from, size_t count) {
  // A word an element, the odd byte last: a 386 moves a word in the clocks of a byte.
  asm volatile("shrl $1, %%ecx\n\trep movsw\n\tjnc 1f\n\tmovsb\n1:"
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

PC_RESIDENT uint8_t* pc_escape_bytes(uint8_t* to, const uint8_t* from, size_t count,
                                     uint8_t escape) {
  asm volatile(
      "1:\n\t"
      "lodsb\n\t"
      "stosb\n\t"
      "cmpb %%dl, %%al\n\t"
      "jne 2f\n\t"
      "stosb\n"
      "2:\n\t"
      "decl %%ecx\n\t"
      "jnz 1b"
      : "+D"(to), "+S"(from), "+c"(count)
      : "d"(escape)
      : "eax", "memory", "cc");
  return to;
}

// The unescaping loop; STORE gives a data byte (STOSB) or only counts it (INC EDI).
#define KIVO_UNESCAPE_LOOP(STORE)    \
  "xorl %%ebx, %%ebx\n"              \
  "1:\n\t"                           \
  "lodsb\n\t"                        \
  "cmpb %%dl, %%al\n\t"              \
  "je 3f\n"                          \
  "2:\n\t" STORE                     \
  "\n\t"                             \
  "decl %%ecx\n\t"                   \
  "jnz 1b\n\t"                       \
  "jmp 9f\n"                         \
  "3:\n\t" /* an escape byte: what follows says which */ \
  "decl %%ecx\n\t"                   \
  "jz 8f\n\t"                        \
  "lodsb\n\t"                        \
  "cmpb %%dl, %%al\n\t"              \
  "je 2b\n\t"                        \
  "movl %[end], %%ebx\n\t"           \
  "jmp 9f\n"                         \
  "8:\n\t"                           \
  "movl %[lone], %%ebx\n"             \
  "9:"

PC_RESIDENT int pc_unescape_bytes(uint8_t** to, const uint8_t** from, size_t count,
                                  uint8_t escape) {
  uint8_t* d = *to;
  const uint8_t* s = *from;
  int ended;
  asm volatile(KIVO_UNESCAPE_LOOP("stosb")
               : "+D"(d), "+S"(s), "+c"(count), "=&b"(ended)
               : "d"(escape), [end] "i"(PC_UNESCAPED_END), [lone] "i"(PC_UNESCAPED_ESCAPE)
               : "eax", "memory", "cc");
  *to = d;
  *from = s;
  return ended;
}

PC_RESIDENT int pc_unescape_count(size_t* given, const uint8_t** from, size_t count,
                                  uint8_t escape) {
  size_t n = *given;
  const uint8_t* s = *from;
  int ended;
  asm volatile(KIVO_UNESCAPE_LOOP("incl %%edi")
               : "+D"(n), "+S"(s), "+c"(count), "=&b"(ended)
               : "d"(escape), [end] "i"(PC_UNESCAPED_END), [lone] "i"(PC_UNESCAPED_ESCAPE)
               : "eax", "memory", "cc");
  *given = n;
  *from = s;
  return ended;
}

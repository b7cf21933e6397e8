// The block moves of pc.h as single string instructions. The start-up code and every
// interrupt stub load ES with DS and clear the direction flag, so both are in force here.
// Moves and fills go a word an element, the odd byte last: a 386 moves a word in the clocks
// of a byte, so a packet's copy takes half the elements.
#include <cstddef>
#include <cstdint>

#include "platform/pc.h"

PC_RESIDENT void pc_copy_bytes(void* to, const void* from, size_t count) {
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

PC_RESIDENT size_t pc_span_of(const void* from, uint8_t value, size_t count) {
  if (count == 0) return 0;
  const uint8_t* at = static_cast<const uint8_t*>(from);
  size_t left = count;
  bool equal;
  asm volatile("repe scasb" : "+D"(at), "+c"(left), "=@ccz"(equal) : "a"(value) : "memory");
  // Stopped on a byte that differs (counted in what was taken off), or ran out of bytes.
  return equal ? count : count - left - 1;
}

PC_RESIDENT void pc_fill_bytes(void* to, uint8_t value, size_t count) {
  uint16_t pair = value;
  asm volatile("movb %%al, %%ah\n\tshrl $1, %%ecx\n\trep stosw\n\tjnc 1f\n\tstosb\n1:"
               : "+D"(to), "+c"(count), "+a"(pair)
               :
               : "memory", "cc");
}

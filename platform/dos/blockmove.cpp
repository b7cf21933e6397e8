// The block moves of pc.h as single string instructions. The start-up code and every
// interrupt stub load ES with DS and clear the direction flag, so both are in force here.
#include <cstddef>
#include <cstdint>

#include "platform/pc.h"

PC_RESIDENT void pc_copy_bytes(void* to, const void* from, size_t count) {
  asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
}

PC_RESIDENT const uint8_t* pc_find_byte(const void* from, uint8_t value, size_t count) {
  // With a count of 0 the scan does not run and leaves the flags as they were.
  if (count == 0) return nullptr;
  const uint8_t* at = static_cast<const uint8_t*>(from);
  bool found;
  asm volatile("repne scasb" : "+D"(at), "+c"(count), "=@ccz"(found) : "a"(value) : "memory");
  return found ? at - 1 : nullptr;
}

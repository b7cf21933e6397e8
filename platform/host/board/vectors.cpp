// The vector table, real-mode memory and the BIOS query, as the driver sees them.
#include <atomic>
#include <cstring>

#include "platform/host/board/lowmem.h"
#include "platform/host/board/machine.h"
#include "platform/pc.h"

namespace {

// One aligned 32-bit access, so an interrupt taken in the middle of pc_setvect still finds a
// whole address (offset and segment together), as one 32-bit store does on the real CPU.
std::atomic_ref<uint32_t> vector_slot(int number) {
  return std::atomic_ref<uint32_t>(
      *reinterpret_cast<uint32_t*>(vpc::lowmem() + 4 * (unsigned(number) & 0xFF)));
}

constexpr uint16_t CONFIG_SEGMENT = 0xF000, CONFIG_OFFSET = 0xE6F5;

}  // namespace

far_ptr pc_handler_address(pc_handler handler) { return vpc::handler_address(handler); }

far_ptr pc_getvect(int number) {
  uint32_t v = vector_slot(number).load();
  return far_ptr{uint16_t(v & 0xFFFF), uint16_t(v >> 16)};
}

void pc_setvect(int number, far_ptr address) {
  vector_slot(number).store(uint32_t(address.offset) | (uint32_t(address.segment) << 16));
}

uint8_t pc_peekb(far_ptr address) { return vpc::lowmem()[vpc::linear(address)]; }

void pc_int86x(int number, const pc_regs* in, pc_regs* out, pc_sregs* segs) {
  pc_regs result = *in;
  result.x.cflag = 1;
  if (number == 0x15 && in->h.ah == 0xC0) {
    // The bus kind is read back from the table itself: ROM contents are the truth.
    if (vpc::lowmem()[vpc::linear(far_ptr{CONFIG_OFFSET, CONFIG_SEGMENT})] != 0) {
      result.h.ah = 0;
      result.x.bx = CONFIG_OFFSET;
      result.x.cflag = 0;
      if (segs) segs->es = CONFIG_SEGMENT;
    } else {
      result.h.ah = 0x86;  // function not supported
    }
  } else {
    result.h.ah = 0x86;
  }
  result.x.flags = uint16_t(result.x.cflag ? 0x0001 : 0x0000);
  *out = result;
}

uint16_t pc_data_segment() { return vpc::shared_segment(); }
uint16_t pc_offset_of(const void* global) { return vpc::shared_offset(global); }

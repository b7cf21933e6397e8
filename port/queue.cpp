// The two circular byte queues between the main program and the UART interrupt handlers.
// The queues are resident, and so are the operations the framing uses while the game runs
// (jump_start, reset_queue); read_byte and the byte writes serve only the main program
// (dialling, talk, draining) and are transient.
//
// The handlers work on the same fields inline (port/isr.cpp) with the same steps; the rules
// both sides keep are written at serial_queue in queue.h.
#include "port/queue.h"

#include "platform/pc.h"
#include "port/uart.h"

// inque: bytes put in by the UART handler, taken by read_byte (main program or NetISR),
// emptied by ReadPacket.
serial_queue inque PC_RESIDENT_DATA;
// outque: bytes put in by write_bytes (main program or NetISR), taken by the UART handler and
// jump_start, emptied by write_buffer.
serial_queue outque PC_RESIDENT_DATA;

namespace {

// An index that reaches the end of the ring starts again at 0.
PC_RESIDENT inline int16_t wrapped(int16_t index) {
  return index >= QUEUE_SIZE ? int16_t(0) : index;
}

}  // namespace

int read_byte() {
  if (inque.count.load(std::memory_order_acquire) == 0) return -1;
  int16_t index = inque.read_index.load(std::memory_order_relaxed);
  // Fetch before lowering count: once count drops, the handler may reuse the slot.
  int byte = inque.data[index];
  ++index;
  inque.read_index.store(wrapped(index), std::memory_order_relaxed);
  inque.count.fetch_sub(1, std::memory_order_release);
  return byte;
}

void write_byte(int16_t c) {
  int16_t index = outque.write_index.load(std::memory_order_relaxed);
  outque.data[index] = uint8_t(c & 0xFF);
  ++index;
  // write_index is ours alone, so it takes its wrapped value before count publishes the byte.
  outque.write_index.store(wrapped(index), std::memory_order_relaxed);
  outque.count.fetch_add(1, std::memory_order_release);
}

void write_bytes(const uint8_t* bytes, int16_t length) {
  if (length <= 0) return;
  int16_t start = outque.write_index.load(std::memory_order_relaxed);
  if (int16_t(start + length) >= QUEUE_SIZE) {
    // Across the end of the ring (or ending exactly on it): each byte gets the wrap rule.
    for (int16_t i = 0; i < length; ++i) write_byte(bytes[i]);
    return;
  }
  // The block ends before the last slot, so no wrap test is needed afterwards. Two bytes a
  // move, then the odd one.
  uint8_t* to = outque.data + start;
  int16_t i = 0;
  for (; i + 1 < length; i += 2) {
    uint16_t pair;
    __builtin_memcpy(&pair, bytes + i, 2);
    __builtin_memcpy(to + i, &pair, 2);
  }
  if (i < length) to[i] = bytes[i];
  outque.write_index.store(int16_t(start + length), std::memory_order_relaxed);
  outque.count.fetch_add(length, std::memory_order_release);
}

PC_RESIDENT void jump_start() {
  // The transmit handler also takes from this end of outque: with interrupts off the two
  // takes cannot interleave, and the byte reaches the UART before the handler can send the
  // one behind it.
  unsigned state = pc_irq_save();
  if (outque.count.load(std::memory_order_acquire) != 0) {
    int16_t index = outque.read_index.load(std::memory_order_relaxed);
    uint8_t byte = outque.data[index];
    ++index;
    outque.read_index.store(wrapped(index), std::memory_order_relaxed);
    outque.count.fetch_sub(1, std::memory_order_release);
    pc_outp(uint16_t(uart + UART_THR), byte);
  }
  pc_irq_restore(state);
}

PC_RESIDENT void reset_queue(serial_queue& q) {
  // Two stores that must not be split: a handler run between them would leave count and the
  // indices out of step for good.
  unsigned state = pc_irq_save();
  q.read_index.store(q.write_index.load(std::memory_order_relaxed), std::memory_order_relaxed);
  q.count.store(0, std::memory_order_release);
  pc_irq_restore(state);
}

// The two circular byte queues between the main program and the UART interrupt handlers.
// The queues are resident, and so are the operations the framing uses while the game runs
// (jump_start, reset_queue); read_byte and the byte writes serve only the main program
// (dialling, talk, draining) and are transient.
//
// The handlers take the same steps (port/queue_ops.h); the rules both sides keep are written
// at serial_queue in queue.h.
#include "port/queue.h"

#include "platform/pc.h"
#include "port/queue_ops.h"
#include "port/uart.h"

// inque: bytes put in by the UART handler, taken by read_byte (main program or NetISR),
// emptied by ReadPacket.
serial_queue inque PC_RESIDENT_DATA;
// outque: bytes put in by write_bytes (main program or NetISR), taken by the UART handler and
// jump_start, emptied by write_buffer.
serial_queue outque PC_RESIDENT_DATA;

std::atomic<uint16_t> inque_arrived PC_RESIDENT_DATA{0};
uint16_t inque_hole_at[INQUE_HOLES] PC_RESIDENT_DATA;
std::atomic<uint16_t> inque_holes_made PC_RESIDENT_DATA{0};
std::atomic<uint16_t> inque_holes_passed PC_RESIDENT_DATA{0};
std::atomic<int16_t> inque_holes_lost PC_RESIDENT_DATA{0};

int read_byte() {
  if (queue_held(inque) == 0) return -1;
  // Fetched before it is consumed: once count drops, the handler may reuse the slot.
  int byte = queue_take(inque);
  queue_consume(inque, 1);
  return byte;
}

void write_byte(int16_t c) {
  queue_put(outque, uint8_t(c & 0xFF));
  queue_publish(outque, 1);
}

void write_bytes(const uint8_t* bytes, int16_t length) {
  if (length <= 0) return;
  int16_t start = queue_write_at(outque);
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
  queue_put_until(outque, int16_t(start + length));
  queue_publish(outque, length);
}

PC_RESIDENT void jump_start() {
  // The transmit handler also takes from this end of outque: with interrupts off the two
  // takes cannot interleave, and the byte reaches the UART before the handler can send the
  // one behind it.
  unsigned state = pc_irq_save();
  if (queue_held(outque) != 0) send_next(uart);
  pc_irq_restore(state);
}

PC_RESIDENT void reset_queue(serial_queue& q) {
  // Two stores that must not be split: a handler run between them would leave count and the
  // indices out of step for good.
  unsigned state = pc_irq_save();
  q.read_index.store(q.write_index.load(std::memory_order_relaxed), std::memory_order_relaxed);
  q.count.store(0, std::memory_order_release);
  if (&q == &inque) {  // what was held is gone, and with it every hole in it
    inque_holes_passed.store(inque_holes_made.load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
    inque_holes_lost.store(0, std::memory_order_relaxed);
  }
  pc_irq_restore(state);
}

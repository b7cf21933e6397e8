// The steps every user of the two queues takes, written once: the main program's operations
// (port/queue.cpp), the UART handlers (port/isr.cpp) and the framing, which works on the rings
// in blocks (link/framing.cpp). All inline, so each caller gets the same code as if it had
// written the steps itself, the handlers included.
//
// The order they keep (the rules at serial_queue in queue.h): a producer puts its bytes, and
// so moves write_index, before it publishes them by raising count; a consumer looks at count,
// takes its bytes, and so moves read_index, before it consumes them by lowering count. Between
// a put and its publish the bytes are invisible to the consumer; between a take and its
// consume the slots are not yet the producer's again.
#pragma once

#include <cstdint>

#include "platform/pc.h"
#include "port/line_settings.h"
#include "port/queue.h"
#include "port/uart.h"

// An index that has reached the end of the ring starts again at 0.
[[gnu::always_inline]] inline int16_t queue_wrapped(int16_t index) {
  return index >= QUEUE_SIZE ? int16_t(0) : index;
}

// Either side: the bytes published and not yet consumed.
[[gnu::always_inline]] inline int16_t queue_held(const serial_queue& q) {
  return q.count.load(std::memory_order_acquire);
}

// Producer: where its next byte goes. write_index is the producer's alone.
[[gnu::always_inline]] inline int16_t queue_write_at(const serial_queue& q) {
  return q.write_index.load(std::memory_order_relaxed);
}

// Consumer: where its next byte is. read_index is the consumer's alone (the read end of
// outque aside, which its two consumers share with the handler held off).
[[gnu::always_inline]] inline int16_t queue_read_at(const serial_queue& q) {
  return q.read_index.load(std::memory_order_relaxed);
}

// Producer: one byte stored at the write end, which moves past it.
[[gnu::always_inline]] inline void queue_put(serial_queue& q, uint8_t byte) {
  int16_t index = queue_write_at(q);
  q.data[index] = byte;
  q.write_index.store(queue_wrapped(int16_t(index + 1)), std::memory_order_relaxed);
}

// Producer, after storing bytes straight into data: the write end moved to index (0..2047).
[[gnu::always_inline]] inline void queue_put_until(serial_queue& q, int16_t index) {
  q.write_index.store(index, std::memory_order_relaxed);
}

// Producer: the bytes put since the last publish handed to the consumer, in one atomic step.
[[gnu::always_inline]] inline void queue_publish(serial_queue& q, int16_t bytes) {
  q.count.fetch_add(bytes, std::memory_order_release);
}

// Consumer, having seen count non-zero: the byte at the read end, which moves past it.
[[gnu::always_inline]] inline uint8_t queue_take(serial_queue& q) {
  int16_t index = queue_read_at(q);
  uint8_t byte = q.data[index];
  q.read_index.store(queue_wrapped(int16_t(index + 1)), std::memory_order_relaxed);
  return byte;
}

// Consumer, after fetching bytes straight from data: the read end moved to index (0..2047).
[[gnu::always_inline]] inline void queue_take_until(serial_queue& q, int16_t index) {
  q.read_index.store(index, std::memory_order_relaxed);
}

// Consumer: the slots of the bytes taken handed back to the producer, in one atomic step.
[[gnu::always_inline]] inline void queue_consume(serial_queue& q, int16_t bytes) {
  q.count.fetch_sub(bytes, std::memory_order_release);
}

// outque's first byte to the transmit holding register of the UART at base, for jump_start
// and the transmit handler alike; the caller has seen count non-zero, and holds the handler
// off if it is not the handler. The byte is taken before the port write, so a transmit
// interrupt that the write raises finds the queue already past it. base is read only for the
// write (jump_start passes the setting itself), which keeps a register free meanwhile.
template <typename Base>
[[gnu::always_inline]] inline void send_next(const Base& base) {
  uint8_t byte = queue_take(outque);
  queue_consume(outque, 1);
  pc_outp(uint16_t(base + UART_THR), byte);
}

// The receive handler's store of one byte (and the test fixtures', which must do the same).
// A full ring refuses the byte, as a full receiver FIFO does: read_index is the reader's
// alone, so a read_byte interrupted half-way still finds its slot, and what the reader takes
// afterwards is exactly what count says, oldest first, an unbroken stretch of the line. The
// first byte refused of an overflow marks a hole after the last byte stored, for ReadPacket,
// and counts as an overrun, once per overflow. Interrupts off (the handler, or a caller).
[[gnu::always_inline]] inline void inque_receive(uint8_t byte, bool& overflowing) {
  if (queue_held(inque) >= QUEUE_SIZE) {
    if (!overflowing) {
      numOverrunError.fetch_add(1, std::memory_order_relaxed);
      uint16_t made = inque_holes_made.load(std::memory_order_relaxed);
      if (uint16_t(made - inque_holes_passed.load(std::memory_order_relaxed)) < INQUE_HOLES) {
        inque_hole_at[made % INQUE_HOLES] = inque_arrived.load(std::memory_order_relaxed);
        inque_holes_made.store(uint16_t(made + 1), std::memory_order_release);
      } else {
        inque_holes_lost.store(1, std::memory_order_relaxed);
      }
    }
    overflowing = true;
    return;
  }
  overflowing = false;
  queue_put(inque, byte);
  inque_arrived.store(uint16_t(inque_arrived.load(std::memory_order_relaxed) + 1),
                      std::memory_order_relaxed);
  queue_publish(inque, 1);
}

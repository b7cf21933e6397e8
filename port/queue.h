// The two circular byte queues between the main program and the UART interrupt handlers.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int16_t QUEUE_SIZE = 2048;

// Sharing rules (one processor, the handler never interrupted):
// - count is the only field both sides change; every change is one indivisible atomic
//   read-modify-write. A producer stores its bytes and advances write_index before it raises
//   count (release); a consumer reads count (acquire) and fetches its byte before lowering it.
// - write_index is written by the queue's one producer only; read_index by its consumer, except
//   the read end of outque (jump_start and the handler), kept apart by holding interrupts off.
// - A full queue takes nothing more: the receive handler refuses a byte that finds inque full
//   (and counts the overflow), write_buffer empties outque before bytes that would not fit.
struct serial_queue {
  std::atomic<int16_t> write_index;  // written by the producer
  std::atomic<int16_t> read_index;   // written by the consumer (and the queue resets)
  std::atomic<int16_t> count;        // written by both sides, one atomic update at a time
  uint8_t data[QUEUE_SIZE];
};

extern serial_queue inque;  // filled by the UART handler, drained by the main program

// Where the receive handler refused bytes, so that ReadPacket can deliver every packet wholly
// received before a refusal and drop only the one it cut. A place in the stream is the value
// of inque_arrived after the last byte stored before it; the holes wait in order in a ring.
constexpr uint16_t INQUE_HOLES = 8;
extern std::atomic<uint16_t> inque_arrived;       // written by the receive handler: bytes stored
extern uint16_t inque_hole_at[INQUE_HOLES];       // written by the receive handler
extern std::atomic<uint16_t> inque_holes_made;    // written by the receive handler
extern std::atomic<uint16_t> inque_holes_passed;  // written by ReadPacket and reset_queue
// Set by the receive handler when a refusal found the ring of holes full; cleared with the
// queue. The holes are then no longer known, and ReadPacket empties the queue.
extern std::atomic<int16_t> inque_holes_lost;
extern serial_queue outque;  // filled by the main program, drained by the UART handler

int read_byte();                                         // 0..255, or -1 when inque is empty
void write_byte(int16_t c);                              // appends the low 8 bits to outque
void write_bytes(const uint8_t* bytes, int16_t length);  // appends to outque; no room test
void jump_start();                                       // sends outque's first byte to the UART
void reset_queue(serial_queue& q);  // empties q, indivisibly w.r.t. the handler

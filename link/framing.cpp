// Packet framing onto the byte stream.
//
// Wire form of a packet: its data bytes, each 0x70 doubled, then the terminator 0x70 0x00.
// Reached from the main program with interrupts on and from NetISR with them off; the queue
// operations and resets it uses keep their own few steps apart from the UART handler.
#include "link/framing.h"

#include "link/counters.h"
#include "modem/settings.h"
#include "platform/pc.h"
#include "port/queue.h"
#include "port/uart.h"

// Receive-side state, main program and NetISR only (never both at once: NetISR runs while
// the main program waits for the game).
uint8_t packet[MAX_PACKET];
int16_t packetlen = 0;
int16_t newpacket = 0;
int16_t inescape = 0;

namespace {

// More than this many bytes waiting in inque means the handler has been overwriting unread
// ones (it keeps count at the capacity once the ring is full).
constexpr int16_t READ_OVERRUN_LIMIT = QUEUE_SIZE - 4;

// Runs are found and moved as blocks, except that the first few bytes of each are looked at
// one by one: data dense in 0x70 then pays no block call per byte, and a long run pays one
// call's start-up for all its bytes.
constexpr int16_t SHORT_RUN = 8;

static_assert(FRAMED_MAX <= QUEUE_SIZE, "a framed packet must fit the transmit queue");

void count_written(uint32_t length) {
  if (length > largestWritePacket) largestWritePacket = length;
  if (length < smallestWritePacket) smallestWritePacket = length;
  totalWritePacketBytes += length;
  ++packetsWrite;
}

void count_read(uint32_t length) {
  if (length > largestReadPacket) largestReadPacket = length;
  if (length < smallestReadPacket) smallestReadPacket = length;
  totalReadPacketBytes += length;
  ++packetsRead;
}

// The number of bytes before the first 0x70 among the count bytes at p; count if there is none.
inline int16_t run_length(const uint8_t* p, int16_t count) {
  int16_t look = count < SHORT_RUN ? count : SHORT_RUN;
  for (int16_t i = 0; i < look; ++i) {
    if (p[i] == FRAME_ESCAPE) return i;
  }
  if (look == count) return count;
  const uint8_t* at = pc_find_byte(p + look, FRAME_ESCAPE, size_t(count - look));
  return at == nullptr ? count : int16_t(at - p);
}

inline void copy_run(uint8_t* to, const uint8_t* from, int16_t count) {
  if (count <= SHORT_RUN) {
    for (int16_t i = 0; i < count; ++i) to[i] = from[i];
  } else {
    pc_copy_bytes(to, from, size_t(count));
  }
}

// ---- Send side ---------------------------------------------------------------------------------

int16_t escapes_in(const uint8_t* bytes, int16_t length) {
  int16_t escapes = 0;
  int16_t i = run_length(bytes, length);
  while (i < length) {
    ++escapes;
    ++i;
    i = int16_t(i + run_length(bytes + i, int16_t(length - i)));
  }
  return escapes;
}

// Stores one byte at slot `at` of outque's ring; the slot after it, wrapped.
inline int16_t put_one(int16_t at, uint8_t byte) {
  outque.data[at] = byte;
  ++at;
  return at >= QUEUE_SIZE ? int16_t(0) : at;
}

// Stores count bytes from slot `at` on, across the end of the ring if they reach it; the slot
// after them, wrapped.
int16_t put_run(int16_t at, const uint8_t* from, int16_t count) {
  int16_t room = int16_t(QUEUE_SIZE - at);
  if (count >= room) {
    copy_run(outque.data + at, from, room);
    from += room;
    count = int16_t(count - room);
    at = 0;
  }
  copy_run(outque.data + at, from, count);
  return int16_t(at + count);
}

// The packet's wire form, written straight into the free part of outque in one pass and then
// published with one raise of count; the caller has made room for it. Only the main program
// or NetISR produce into outque, and the handler only takes from its other end.
void frame_into_outque(const uint8_t* bytes, int16_t length) {
  int16_t at = outque.write_index.load(std::memory_order_relaxed);
  int16_t escapes = 0;
  int16_t i = 0;
  for (;;) {
    int16_t run = run_length(bytes + i, int16_t(length - i));
    if (run > 0) at = put_run(at, bytes + i, run);
    i = int16_t(i + run);
    if (i == length) break;
    at = put_one(at, FRAME_ESCAPE);  // the data byte 0x70, doubled
    at = put_one(at, FRAME_ESCAPE);
    ++escapes;
    ++i;
  }
  at = put_one(at, FRAME_ESCAPE);
  at = put_one(at, 0x00);
  outque.write_index.store(at, std::memory_order_relaxed);
  outque.count.fetch_add(int16_t(length + escapes + 2), std::memory_order_release);
}

// Starts an idle transmitter. The test is "holding register empty", not "transmitter empty":
// when the last transmit interrupt found outque empty while the final byte was still
// shifting out, no further interrupt comes, and waiting for the shift register too would
// leave the new bytes in outque until some later call. With interrupts off between the look
// and the write, an empty holding register still is one when jump_start fills it.
void start_transmitter() {
  unsigned state = pc_irq_save();
  if (pc_inp(uint16_t(uart + UART_LSR)) & LSR_THRE) jump_start();
  pc_irq_restore(state);
}

// ---- Receive side ------------------------------------------------------------------------------

void count_excess(uint32_t bytes) {
  // Past the 512th byte nothing is stored; the excess is counted byte by byte.
  overReadPacketLen += bytes;
  oversizeReadPackets += bytes;
  if (overReadPacketLen > largestOversizeReadPacket) largestOversizeReadPacket = overReadPacketLen;
}

// Stores a run of data bytes after the length bytes already in packet; the new length.
inline int16_t store_run(int16_t length, const uint8_t* from, int16_t count) {
  int16_t room = int16_t(MAX_PACKET - length);
  int16_t kept = count < room ? count : room;
  if (kept > 0) {
    copy_run(packet + length, from, kept);
    length = int16_t(length + kept);
  }
  if (count > kept) count_excess(uint32_t(count - kept));
  return length;
}

}  // namespace

void WritePacket(const void* data, int16_t length) {
  if (length < 0) {
    // Only the game can hand us this (a corrupt byte count). Its framed form would not fit
    // the queue's free part, and it has no size to offer largestOversizeWritePacket: refuse it
    // and count it with the other refused packets.
    ++oversizeWritePackets;
    return;
  }
  if (length > MAX_PACKET) {
    ++oversizeWritePackets;
    if (uint32_t(length) > largestOversizeWritePacket) largestOversizeWritePacket = uint32_t(length);
    return;
  }
  count_written(uint32_t(length));

  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // The handler only lowers count meanwhile, so a test made with interrupts on errs on the
  // safe side. Only when even a packet of nothing but 0x70 bytes might not fit is the exact
  // wire size worked out.
  uint16_t held = uint16_t(outque.count.load(std::memory_order_acquire));
  if (uint16_t(held + 2 * length + 2) > uint16_t(QUEUE_SIZE)) {
    uint16_t framed = uint16_t(length + escapes_in(bytes, length) + 2);
    if (uint16_t(held + framed) > uint16_t(QUEUE_SIZE)) {
      ++writeBufferOverruns;
      reset_queue(outque);
    }
  }
  frame_into_outque(bytes, length);
  start_transmitter();
}

void write_buffer(const void* bytes, uint16_t count) {
  // More than the whole ring can never be queued; the callers never ask for it, and queuing
  // it would run count past the capacity.
  if (count > uint16_t(QUEUE_SIZE)) {
    ++writeBufferOverruns;
    return;
  }
  // The handler only lowers count meanwhile, so a test made with interrupts on errs on the
  // safe side.
  if (uint16_t(outque.count.load(std::memory_order_acquire) + count) > uint16_t(QUEUE_SIZE)) {
    ++writeBufferOverruns;
    reset_queue(outque);
  }
  write_bytes(static_cast<const uint8_t*>(bytes), int16_t(count));
  start_transmitter();
}

int16_t ReadPacket() {
  if (inque.count.load(std::memory_order_acquire) > READ_OVERRUN_LIMIT) {
    // Bytes were lost: what is held and the packet begun are thrown away. inescape is kept,
    // as the byte stream itself goes on.
    ++readBufferOverruns;
    reset_queue(inque);
    newpacket = 1;
    return 0;
  }
  if (newpacket) {
    packetlen = 0;
    overReadPacketLen = 0;
    newpacket = 0;
  }
  // The state lives in locals until the call ends. Bytes are taken a stretch at a time (up to
  // the ring's end or what is held), each stretch fetched before count is lowered for it, as
  // the handler relies on; count is looked at again after each one for bytes that came
  // meanwhile, so the call runs until the queue is dry or a packet is complete.
  int16_t length = packetlen;
  bool escape = inescape != 0;
  int16_t at = inque.read_index.load(std::memory_order_relaxed);
  bool complete = false;
  while (!complete) {
    int16_t held = inque.count.load(std::memory_order_acquire);
    if (held <= 0) break;  // dry: the next call carries on from here
    int16_t span = int16_t(QUEUE_SIZE - at);
    if (held < span) span = held;
    const uint8_t* from = inque.data + at;
    int16_t used = 0;
    while (used < span) {
      if (escape) {
        escape = false;
        if (from[used++] != FRAME_ESCAPE) {  // the terminator's second byte, dropped
          complete = true;
          break;
        }
        if (length < MAX_PACKET) {
          packet[length] = FRAME_ESCAPE;
          ++length;
        } else {
          count_excess(1);
        }
        continue;
      }
      int16_t run = run_length(from + used, int16_t(span - used));
      if (run > 0) length = store_run(length, from + used, run);
      used = int16_t(used + run);
      if (used < span) {  // stopped at a 0x70
        escape = true;
        ++used;
      }
    }
    at = int16_t(at + used);
    if (at >= QUEUE_SIZE) at = 0;
    inque.read_index.store(at, std::memory_order_relaxed);
    inque.count.fetch_sub(used, std::memory_order_release);
  }
  packetlen = length;
  inescape = escape ? 1 : 0;
  if (!complete) return 0;
  newpacket = 1;
  count_read(uint32_t(length));
  return 1;
}

// Packet framing onto the byte stream. Resident: NetISR frames the game's packets.
//
// Wire form of a packet: its data bytes, each 0x70 doubled, then the terminator 0x70 0x00.
// Reached from the main program with interrupts on and from NetISR with them off. WritePacket
// is outque's one producer and ReadPacket inque's one consumer, and both work on the rings
// themselves in blocks, with the queue steps of port/queue_ops.h: a producer puts its bytes
// before it publishes them, a consumer has taken its bytes before it consumes them. The resets keep
// their own few steps apart from the UART handler.
#include "link/framing.h"

#include <cstddef>

#include "link/counters.h"
#include "platform/pc.h"
#include "port/queue.h"
#include "port/queue_ops.h"
#include "port/uart.h"

// Receive-side state, main program and NetISR only (never both at once: NetISR runs while
// the main program waits for the game).
uint8_t packet[MAX_PACKET] PC_RESIDENT_DATA;
int16_t packetlen PC_RESIDENT_DATA = 0;
int16_t newpacket PC_RESIDENT_DATA = 0;
int16_t inescape PC_RESIDENT_DATA = 0;

// Set once ReadPacket has reached a hole the handler left in the stream: the rest of the packet
// the hole cut is being passed over, up to its terminator. Main program and NetISR only.
int16_t cutpacket PC_RESIDENT_DATA = 0;

namespace {

// No hole ahead: more than the ring can hold.
constexpr int16_t NO_HOLE = 0x7FFF;

// ReadPacket's step while inque is nearly full.
constexpr ptrdiff_t SHORT_RUN = 8;

// From here on ReadPacket lowers inque's count after every few bytes.
constexpr int16_t NEARLY_FULL = QUEUE_SIZE - 64;

static_assert(FRAMED_MAX <= QUEUE_SIZE, "a framed packet must fit the transmit queue");

PC_RESIDENT void count_written(uint32_t length) {
  if (length > largestWritePacket) largestWritePacket = length;
  if (length < smallestWritePacket) smallestWritePacket = length;
  totalWritePacketBytes += length;
  ++packetsWrite;
}

PC_RESIDENT void count_read(uint32_t length) {
  if (length > largestReadPacket) largestReadPacket = length;
  if (length < smallestReadPacket) smallestReadPacket = length;
  totalReadPacketBytes += length;
  ++packetsRead;
}

// ---- Send side ---------------------------------------------------------------------------------

// How many data bytes of [p, end) are 0x70: only when a packet might not fit. One plain loop
// costs the same few instructions a byte whatever the bytes are.
PC_RESIDENT int escapes_in(const uint8_t* p, const uint8_t* end) {
  int escapes = 0;
  for (; p < end; ++p) escapes += *p == FRAME_ESCAPE;
  return escapes;
}

uint8_t* const RING_START = outque.data;
uint8_t* const RING_END = outque.data + QUEUE_SIZE;

// Stores one byte in outque's ring; where the next one goes, wrapped. Out of line: it serves
// the byte before the ring's end and the terminator, and each copy of it would be held.
[[gnu::noinline]] PC_RESIDENT uint8_t* put_one(uint8_t* to, uint8_t byte) {
  *to++ = byte;
  return to == RING_END ? RING_START : to;
}

// The packet's wire form, written straight into the free part of outque in one pass and then
// published with one raise of count; the caller has made room for it. Only the main program
// or NetISR produce into outque, and the handler only takes from its other end. The bytes go
// through one string-instruction loop (pc_escape_bytes), a few instructions a byte whatever
// they hold, in pieces that cannot reach the ring's end even if every byte is doubled.
PC_RESIDENT void frame_into_outque(const uint8_t* p, int16_t length) {
  const uint8_t* const end = p + length;
  const int16_t start = queue_write_at(outque);
  uint8_t* to = outque.data + start;
  while (p < end) {
    ptrdiff_t count = end - p;
    // Halved unsigned (to never passes the end): a signed halving costs a division.
    ptrdiff_t fits = ptrdiff_t(size_t(RING_END - to) / 2);
    if (fits == 0) {  // one slot before the ring's end
      uint8_t byte = *p++;
      to = put_one(to, byte);
      if (byte == FRAME_ESCAPE) to = put_one(to, byte);
      continue;
    }
    if (count > fits) count = fits;
    to = pc_escape_bytes(to, p, size_t(count), FRAME_ESCAPE);
    if (to == RING_END) to = RING_START;
    p += count;
  }
  to = put_one(put_one(to, FRAME_ESCAPE), 0x00);
  const int16_t after = int16_t(to - RING_START);
  queue_put_until(outque, after);
  // A framed packet is shorter than the ring, so the distance round it is its wire size.
  int16_t framed = int16_t(after - start);
  if (framed < 0) framed = int16_t(framed + QUEUE_SIZE);
  queue_publish(outque, framed);
}

// Starts an idle transmitter. The test is "holding register empty", not "transmitter empty":
// when the last transmit interrupt found outque empty while the final byte was still
// shifting out, no further interrupt comes, and waiting for the shift register too would
// leave the new bytes in outque until some later call. With interrupts off between the look
// and the write, an empty holding register still is one when jump_start fills it.
// The reading clears the line's error bits, so it counts them as the handlers do.
PC_RESIDENT void start_transmitter() {
  unsigned state = pc_irq_save();
  if (read_line_status() & LSR_THRE) jump_start();
  pc_irq_restore(state);
}

// ---- Receive side ------------------------------------------------------------------------------

PC_RESIDENT void count_excess(uint32_t bytes) {
  // Past the 512th byte nothing is stored; the excess is counted byte by byte.
  overReadPacketLen += bytes;
  oversizeReadPackets += bytes;
  if (overReadPacketLen > largestOversizeReadPacket) largestOversizeReadPacket = overReadPacketLen;
}

// The wire bytes in [p, stop) after the packet's first `length` data bytes; escape is the
// state between an escape byte and its follower. Returns where it stopped: at stop, or just
// after the byte that ended the packet (complete is then set). A wire byte gives at most one
// data byte, so while the packet has room for as many as there are wire bytes they go through
// one string-instruction loop (pc_unescape_bytes), and once it is full the excess through the
// same loop, only to count it; a byte after an escape byte that ended a piece alone.
const uint8_t* unframe(const uint8_t* p, const uint8_t* const stop, int& length, bool& escape,
                       bool& complete) {
  size_t excess = 0;
  while (p < stop) {
    ptrdiff_t count = stop - p;
    ptrdiff_t room = MAX_PACKET - length;
    if (!escape) {
      int ended;
      if (room > 0) {
        if (count > room) count = room;
        uint8_t* to = packet + length;
        ended = pc_unescape_bytes(&to, &p, size_t(count), FRAME_ESCAPE);
        length = int(to - packet);
      } else {
        // The excess is only counted: unescaped in place, over wire bytes already taken, whose
        // slots stay ours until ReadPacket consumes them.
        uint8_t* const here = const_cast<uint8_t*>(p);
        uint8_t* to = here;
        ended = pc_unescape_bytes(&to, &p, size_t(count), FRAME_ESCAPE);
        excess += size_t(to - here);
      }
      if (ended == PC_UNESCAPED_END) {
        complete = true;
        break;
      }
      escape = ended == PC_UNESCAPED_ESCAPE;
      continue;
    }
    // The byte after an escape byte that ended the last piece: the terminator's second byte
    // (dropped), or a pair's second.
    escape = false;
    if (*p++ != FRAME_ESCAPE) {
      complete = true;
      break;
    }
    if (length < MAX_PACKET) packet[length++] = FRAME_ESCAPE;
    else ++excess;
  }
  if (excess) count_excess(uint32_t(excess));
  return p;
}

// The rest of a packet the handler's refusal cut, in [p, stop): passed over up to its
// terminator, with the same escape rule. Returns where it stopped; done once the terminator is
// behind it.
PC_RESIDENT const uint8_t* pass_cut(const uint8_t* p, const uint8_t* const stop, bool& escape,
                                    bool& done) {
  while (p < stop) {
    if (escape) {
      escape = false;
      if (*p++ != FRAME_ESCAPE) {
        done = true;
        return p;
      }
      continue;
    }
    const uint8_t* at = pc_find_byte(p, FRAME_ESCAPE, size_t(stop - p));
    if (at == nullptr) return stop;
    p = at;
    escape = true;
    ++p;
  }
  return p;
}

// The bytes held before the oldest hole the handler left, or NO_HOLE; held at the same moment.
// Taken with interrupts off so that the two counts belong together: the handler raises both
// alike, and the reader only lowers held, so the figure stays right while this call takes
// bytes. A hole that read_byte has already taken bytes beyond shows as less than 0.
PC_RESIDENT int16_t bytes_before_hole() {
  unsigned state = pc_irq_save();
  int16_t before = NO_HOLE;
  uint16_t passed = inque_holes_passed.load(std::memory_order_relaxed);
  if (inque_holes_made.load(std::memory_order_acquire) != passed) {
    uint16_t after = uint16_t(inque_arrived.load(std::memory_order_relaxed) -
                              inque_hole_at[passed % INQUE_HOLES]);
    before = int16_t(queue_held(inque) - int16_t(after));
  }
  pc_irq_restore(state);
  return before;
}

}  // namespace

PC_RESIDENT void WritePacket(const void* data, int16_t length) {
  if (length < 0) {
    // Only the game can hand us this (a corrupt byte count). Its framed form would not fit
    // the queue's free part, and it has no size to offer largestOversizeWritePacket: refuse it
    // and count it with the other refused packets.
    ++oversizeWritePackets;
    return;
  }
  if (length > MAX_PACKET) {
    ++oversizeWritePackets;
    if (uint32_t(length) > largestOversizeWritePacket)
      largestOversizeWritePacket = uint32_t(length);
    return;
  }
  count_written(uint32_t(length));

  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // The handler only lowers count meanwhile, so a test made with interrupts on errs on the
  // safe side. Only when even a packet of nothing but 0x70 bytes might not fit is the exact
  // wire size worked out.
  uint16_t held = uint16_t(queue_held(outque));
  if (uint16_t(held + 2 * length + 2) > uint16_t(QUEUE_SIZE)) {
    uint16_t framed = uint16_t(length + escapes_in(bytes, bytes + length) + 2);
    if (uint16_t(held + framed) > uint16_t(QUEUE_SIZE)) {
      ++writeBufferOverruns;
      reset_queue(outque);
    }
  }
  frame_into_outque(bytes, length);
  start_transmitter();
}

// Main program only (dialling, talk): transient.
void write_buffer(const void* bytes, uint16_t count) {
  // More than the whole ring can never be queued; the callers never ask for it, and queuing
  // it would run count past the capacity.
  if (count > uint16_t(QUEUE_SIZE)) {
    ++writeBufferOverruns;
    return;
  }
  // The handler only lowers count meanwhile, so a test made with interrupts on errs on the
  // safe side.
  if (uint16_t(queue_held(outque) + count) > uint16_t(QUEUE_SIZE)) {
    ++writeBufferOverruns;
    reset_queue(outque);
  }
  write_bytes(static_cast<const uint8_t*>(bytes), int16_t(count));
  start_transmitter();
}

PC_RESIDENT int16_t ReadPacket() {
  if (inque_holes_lost.load(std::memory_order_relaxed)) {
    // More holes than the handler could mark: where the stream is broken is no longer known,
    // so what is held and the packet begun are thrown away. inescape is kept, as the byte
    // stream itself goes on.
    ++readBufferOverruns;
    reset_queue(inque);
    newpacket = 1;
    cutpacket = 0;
    return 0;
  }
  if (newpacket) {
    packetlen = 0;
    overReadPacketLen = 0;
    newpacket = 0;
  }
  // The state lives in locals until the call ends. Bytes are taken a stretch at a time (up to
  // the ring's end, what is held, or the next hole), each stretch fetched before count is
  // lowered for it, as the handler relies on; count is looked at again after each one for
  // bytes that came meanwhile, so the call runs until the queue is dry or a packet is complete.
  // Every packet wholly received before a hole is delivered; the one a hole cuts is dropped,
  // its start before the hole and its rest after it, and counted once.
  int length = packetlen;
  bool escape = inescape != 0;
  bool complete = false;
  bool cut = cutpacket != 0;
  int16_t before = bytes_before_hole();
  int16_t at = queue_read_at(inque);
  while (!complete) {
    if (before <= 0) {
      // At the hole: the packet it cut is dropped. Beyond it, read_byte took the bytes on both
      // sides of it (talk mode, the modem dialogue, a drain): no packet of ours was cut there.
      if (before == 0) {
        ++readBufferOverruns;
        overReadPacketLen = 0;
        length = 0;
        escape = false;
        cut = true;
      }
      inque_holes_passed.fetch_add(1, std::memory_order_release);
      before = bytes_before_hole();
      continue;
    }
    int16_t held = queue_held(inque);
    if (held <= 0) break;  // dry: the next call carries on from here
    int16_t span = int16_t(QUEUE_SIZE - at);
    if (held < span) span = held;
    if (before < span) span = before;
    // The handler refuses bytes once count reaches the capacity: a nearly full ring gets its
    // room back a few bytes at a time, as it would byte by byte.
    if (held > NEARLY_FULL && span > SHORT_RUN) span = int16_t(SHORT_RUN);
    const uint8_t* from = inque.data + at;
    int16_t used;
    if (cut) {
      bool done = false;
      used = int16_t(pass_cut(from, from + span, escape, done) - from);
      if (done) cut = false;
    } else {
      used = int16_t(unframe(from, from + span, length, escape, complete) - from);
    }
    if (before != NO_HOLE) before = int16_t(before - used);
    at = queue_wrapped(int16_t(at + used));  // a stretch ends at the ring's end at the latest
    queue_take_until(inque, at);
    queue_consume(inque, used);
  }
  packetlen = int16_t(length);
  inescape = escape ? 1 : 0;
  cutpacket = cut ? 1 : 0;
  if (!complete) return 0;
  newpacket = 1;
  count_read(uint32_t(length));
  return 1;
}

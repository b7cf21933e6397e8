// Packet framing onto the byte stream. Resident: NetISR frames the game's packets.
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
uint8_t packet[MAX_PACKET] PC_RESIDENT_DATA;
int16_t packetlen PC_RESIDENT_DATA = 0;
int16_t newpacket PC_RESIDENT_DATA = 0;
int16_t inescape PC_RESIDENT_DATA = 0;

namespace {

// More than this many bytes waiting in inque means the handler has been overwriting unread
// ones (it keeps count at the capacity once the ring is full).
constexpr int16_t READ_OVERRUN_LIMIT = QUEUE_SIZE - 4;

// Rebuilt by every WritePacket; sized for 512 bytes that all need doubling plus the
// terminator.
uint8_t framedpacket[FRAMED_MAX] PC_RESIDENT_DATA;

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

PC_RESIDENT void store_data_byte(uint8_t byte) {
  if (packetlen < MAX_PACKET) {
    packet[packetlen] = byte;
    ++packetlen;
    return;
  }
  // Past the 512th byte nothing is stored; the excess is counted byte by byte.
  ++overReadPacketLen;
  ++oversizeReadPackets;
  if (overReadPacketLen > largestOversizeReadPacket) largestOversizeReadPacket = overReadPacketLen;
}

}  // namespace

PC_RESIDENT void WritePacket(const void* data, int16_t length) {
  if (length < 0) {
    // Only the game can hand us this (a corrupt byte count). Its framed form would not fit
    // framedpacket, and it has no size to offer largestOversizeWritePacket: refuse it and
    // count it with the other refused packets.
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
  int framed = 0;
  for (int16_t i = 0; i < length; ++i) {
    if (bytes[i] == FRAME_ESCAPE) framedpacket[framed++] = FRAME_ESCAPE;
    framedpacket[framed++] = bytes[i];
  }
  framedpacket[framed++] = FRAME_ESCAPE;
  framedpacket[framed++] = 0x00;
  write_buffer(framedpacket, uint16_t(framed));
}

PC_RESIDENT void write_buffer(const void* bytes, uint16_t count) {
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

  // Start an idle transmitter. The test is "holding register empty", not "transmitter empty":
  // when the last transmit interrupt found outque empty while the final byte was still
  // shifting out, no further interrupt comes, and waiting for the shift register too would
  // leave these bytes in outque until some later call. With interrupts off between the look
  // and the write, an empty holding register still is one when jump_start fills it.
  unsigned state = pc_irq_save();
  if (pc_inp(uint16_t(uart + UART_LSR)) & LSR_THRE) jump_start();
  pc_irq_restore(state);
}

PC_RESIDENT int16_t ReadPacket() {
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
  for (;;) {
    int c = read_byte();
    if (c < 0) return 0;  // dry: the next call carries on from here
    if (inescape) {
      inescape = 0;
      if (c != FRAME_ESCAPE) break;  // the terminator's second byte, dropped
    } else if (c == FRAME_ESCAPE) {
      inescape = 1;
      continue;
    }
    store_data_byte(uint8_t(c));
  }
  newpacket = 1;
  count_read(uint32_t(packetlen));
  return 1;
}

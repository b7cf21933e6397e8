// The record shared with the game, and the software interrupt through which the game sends
// and fetches packets.
#include "zorlnet/zorlcom.h"

#include "link/framing.h"
#include "modem/settings.h"
#include "platform/pc.h"

// Read and written in place by the game while it runs (it is handed the record's linear
// address); KIVO writes it from the main program before the game starts and from NetISR.
zorlcom_record zorlcom PC_SHARED_WITH_CHILD;
far_ptr oldzorlvect PC_RESIDENT_DATA = {0, 0};  // main program only
int16_t vectorishooked PC_RESIDENT_DATA = 0;    // main program only; never cleared

namespace {

constexpr int16_t REQUEST_SEND = 1;
constexpr int16_t REQUEST_GET = 2;

PC_RESIDENT void deliver_packet() {
  if (!ReadPacket() || packetlen > MAX_PACKET) {
    zorlcom.get_result = -1;  // byte_count and payload keep what the last call left
    return;
  }
  zorlcom.get_result = 1;
  zorlcom.byte_count = packetlen;
  pc_copy_bytes(zorlcom.payload, packet, size_t(packetlen));
}

}  // namespace

// Entered only through the game's interrupt instruction, with interrupts off throughout, so
// the UART handler never runs while the framing works on the queues.
PC_RESIDENT void NetISR() {
  if (zorlcom.request == REQUEST_SEND) WritePacket(zorlcom.payload, zorlcom.byte_count);
  else if (zorlcom.request == REQUEST_GET) deliver_packet();
}

void hook_zorl_vector() {
  // The handler saved at the first hooking is the one to restore at exit; a later game start
  // would otherwise save our own NetISR.
  if (!vectorishooked) oldzorlvect = pc_getvect(zorlcom.interrupt_number);
  pc_setvect(zorlcom.interrupt_number, pc_handler_address(NetISR));
  vectorishooked = 1;
}

PC_RESIDENT void unhook_zorl_vector() {
  if (vectorishooked == 1) pc_setvect(zorlcom.interrupt_number, oldzorlvect);
}

// Start-up only: transient.
void take_game_vector() { zorlcom.interrupt_number = vector; }

// The game side of the network record: what a game port needs to talk through KIVO. Find the
// record at the address after "-net", check it, send a packet, get one.
//
// The record is KIVO's; its layout (little-endian) is binding and mirrored here by offsets,
// because under DOS it lives in another program's data segment and is reached by copying.
#pragma once

#include <cstdint>

#include "tools/zorl/game_io.h"

namespace netrecord {
constexpr unsigned SIGNATURE = 0, INTERRUPT_NUMBER = 4, REQUEST = 6, GET_RESULT = 8,
                   BYTE_COUNT = 10, EXTRATICS = 16, PLAYER = 28, PAYLOAD = 36;
constexpr unsigned SIZE = 548;
constexpr unsigned MAX_PACKET = 512;
constexpr uint32_t SIGNATURE_VALUE = 0x12345678;
constexpr int16_t REQUEST_SEND = 1, REQUEST_GET = 2;
}  // namespace netrecord

struct net_session {
  const game_io* io = nullptr;
  uint8_t interrupt_number = 0;
  int16_t player = 0;
  int16_t extratics = 0;
  uint32_t linear = 0;
};

enum class net_open_result {
  ok,
  no_net_argument,
  bad_address,
  unreachable,
  bad_signature,
  bad_player
};

// Finds "-net ADDRESS" among the arguments, reaches the record there and checks it.
net_open_result net_open(net_session& session, const game_io& io, int argc, char** argv);
const char* net_open_message(net_open_result result);
// Sends one packet of 0..512 bytes; false (nothing sent) for a longer one.
bool net_send(net_session& session, const uint8_t* data, unsigned length);
// Gets one packet: its length (at most capacity bytes are copied), or -1 when none waits.
int net_get(net_session& session, uint8_t* buffer, unsigned capacity);
// Decimal digits only, the whole text, within 32 bits.
bool net_parse_decimal(const char* text, uint32_t& value);

/*
 * Finds KIVO's record from the game's arguments and exchanges packets through it, reaching the
 * machine only by the callbacks in game_io. net_open has to return ok first, since it stores the
 * callbacks and the interrupt number that net_send and net_get rely on. Those two fill in the
 * record, raise the interrupt and share one payload area, so a delivered packet overwrites the
 * last one sent.
 */
#include "tools/zorl/netlib.h"

namespace {

bool same_text(const char* a, const char* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  // Equal only if both texts ended together; a mere prefix leaves a character facing the
  // terminator.
  return *a == *b;
}

void put16(net_session& s, unsigned offset, int16_t value) {
  uint8_t bytes[2] = {static_cast<uint8_t>(value & 0xFF),
                      static_cast<uint8_t>((value >> 8) & 0xFF)};
  s.io->record_write(s.io->context, offset, bytes, 2);
}

int16_t get16(net_session& s, unsigned offset) {
  uint8_t bytes[2];
  s.io->record_read(s.io->context, offset, bytes, 2);
  // The cast restores the sign: bytes FF FF make 65535, which becomes -1.
  return static_cast<int16_t>(bytes[0] | bytes[1] << 8);
}

}  // namespace

bool net_parse_decimal(const char* text, uint32_t& value) {
  if (text == nullptr || *text == 0) return false;
  uint32_t v = 0;
  for (; *text != 0; ++text) {
    if (*text < '0' || *text > '9') return false;
    uint32_t digit = static_cast<uint32_t>(*text - '0');
    // Tests before multiplying, so v cannot wrap: after 429496729 a digit 5 passes (4294967295),
    // but a 6 lowers the limit to 429496728 and is refused.
    if (v > (0xFFFFFFFFu - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

net_open_result net_open(net_session& session, const game_io& io, int argc, char** argv) {
  // Only the pointer is kept, so io must outlive the session.
  session.io = &io;
  int at = -1;
  for (int i = 1; i < argc; ++i) {
    // The last "-net" wins, even when no address follows it.
    if (same_text(argv[i], "-net")) at = i;
  }
  if (at < 0 || at + 1 >= argc) return net_open_result::no_net_argument;
  if (!net_parse_decimal(argv[at + 1], session.linear)) return net_open_result::bad_address;
  // Must precede every record access, which works relative to the address attached here.
  if (!io.attach(io.context, session.linear)) return net_open_result::unreachable;
  uint8_t sig[4];
  io.record_read(io.context, netrecord::SIGNATURE, sig, 4);
  uint32_t signature = static_cast<uint32_t>(sig[0]) | static_cast<uint32_t>(sig[1]) << 8 |
                       static_cast<uint32_t>(sig[2]) << 16 | static_cast<uint32_t>(sig[3]) << 24;
  if (signature != netrecord::SIGNATURE_VALUE) return net_open_result::bad_signature;
  session.interrupt_number = static_cast<uint8_t>(get16(session, netrecord::INTERRUPT_NUMBER));
  session.player = get16(session, netrecord::PLAYER);
  session.extratics = get16(session, netrecord::EXTRATICS);
  if (session.player != 0 && session.player != 1) return net_open_result::bad_player;
  return net_open_result::ok;
}

const char* net_open_message(net_open_result result) {
  switch (result) {
    case net_open_result::ok: return "ok";
    case net_open_result::no_net_argument:
      return "no -net address among the arguments (start me from KIVO)";
    case net_open_result::bad_address: return "the -net address is not a decimal number";
    case net_open_result::unreachable: return "the record at the -net address cannot be reached";
    case net_open_result::bad_signature:
      return "no network record at the -net address (bad signature)";
    case net_open_result::bad_player: return "the record's player number is neither 0 nor 1";
  }
  return "?";
}

bool net_send(net_session& s, const uint8_t* data, unsigned length) {
  if (length > netrecord::MAX_PACKET) return false;
  s.io->record_write(s.io->context, netrecord::PAYLOAD, data, length);
  put16(s, netrecord::BYTE_COUNT, static_cast<int16_t>(length));
  // Payload and count are already in place when the interrupt is raised, because NetISR acts on
  // them during that call.
  put16(s, netrecord::REQUEST, netrecord::REQUEST_SEND);
  s.io->call_interrupt(s.io->context, s.interrupt_number);
  return true;
}

int net_get(net_session& s, uint8_t* buffer, unsigned capacity) {
  put16(s, netrecord::REQUEST, netrecord::REQUEST_GET);
  s.io->call_interrupt(s.io->context, s.interrupt_number);
  // Checked before the count, which still holds an earlier call's value when nothing was
  // delivered.
  if (get16(s, netrecord::GET_RESULT) != 1) return -1;
  int16_t count = get16(s, netrecord::BYTE_COUNT);
  // A count outside the record's room would be KIVO's fault; never copy beyond either buffer.
  if (count < 0) return -1;
  unsigned length = static_cast<unsigned>(count);
  if (length > netrecord::MAX_PACKET) length = netrecord::MAX_PACKET;
  s.io->record_read(s.io->context, netrecord::PAYLOAD, buffer,
                    length < capacity ? length : capacity);
  // May exceed capacity: 300 bytes into a 256-byte buffer copies 256 and returns 300, so callers
  // must compare before using the data.
  return static_cast<int>(length);
}

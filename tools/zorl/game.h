// The stand-in game: exchanges numbered, checksummed test packets with the other player
// through KIVO and reports what arrived. It stands where the real game would, so that the
// whole path (record, interrupt, framing, UART, wire) can be run and measured.
//
// Options come as words among its arguments (KIVO passes MODEM.CFG's DEVPARM after
// "-devparm"): count=N packets each way (default 200), size=MIN-MAX or size=N data bytes
// after the 8-byte header (default 1-64), seed=S (default 1), window=W packets ahead of the
// other side (default from the size), unread=BYTES, the most framed bytes of its own that the
// other game may not have read yet (default 2040, what KIVO's receive queue holds),
// idle=SECONDS with nothing arriving from a running game before the other side counts as gone
// (default 5), wait=SECONDS for the other game to start (default 60), data=random|escapes|mixed
// for the data bytes (escapes: every byte 0x70, the framing's escape byte, so each one is
// doubled on the wire; mixed: about a third of them 0x70), linetest: every packet size from 0
// to 504 bytes in turn, twice (1010 packets unless count= says otherwise), the data counting
// through every byte value. Both sides must be given the same words.
#pragma once

#include <cstdint>

#include "tools/zorl/game_io.h"

constexpr uint32_t GAME_MAX_COUNT = 10000;
constexpr unsigned GAME_HEADER = 8;
constexpr unsigned GAME_MAX_DATA = 512 - GAME_HEADER;
constexpr unsigned GAME_MAX_WINDOW = 64;

// The most framed bytes of its own packets the game leaves unread by the other game. KIVO's
// ReadPacket counts more than 2044 bytes waiting in its 2048-byte receive queue as an overrun
// and empties the queue; 2040 leaves room for one late sync (4 framed bytes) besides.
constexpr unsigned GAME_UNREAD_LIMIT = 2040;

enum class game_data { random, escapes, mixed };

struct game_options {
  uint32_t count = 200;
  unsigned min_size = 1;
  unsigned max_size = 64;
  uint32_t seed = 1;
  unsigned window = 0;                  // 0: chosen from max_size
  uint32_t unread = GAME_UNREAD_LIMIT;  // framed bytes of ours the other game may not have read
  uint32_t idle_seconds = 5;
  uint32_t wait_seconds = 60;
  game_data data = game_data::random;
  bool linetest = false;  // sizes 0..504 in turn, data counting through every byte value
};

// Reads the option words; false with message pointing at a static text for a bad one.
bool game_parse_options(int argc, char** argv, game_options& options, const char*& message);
unsigned game_window(const game_options& options);

// The bytes KIVO puts on the wire for a packet: each 0x70 doubled, then the terminator.
unsigned game_framed_length(const uint8_t* packet, unsigned length);

// Packet layout: 'Z', sender player, sequence (16 bits), data length (16 bits), a check word
// (16 bits: a CRC-16 of the first six header bytes with a sum of the data folded in), then
// the data; little-endian. Sizes and
// data follow from seed, sender and sequence, so the receiver can check every byte.
unsigned game_make_packet(const game_options& options, int sender, uint32_t seq, uint8_t* out);

// A sync packet ('S', sender) says "my game is running". Each side sends one every
// SYNC_INTERVAL_MS until it has heard from the other game: the side whose handshake ends
// first would otherwise start while the other is still in its handshake, which reads and
// throws away whatever arrives, so the first packets of a game would be lost.
constexpr unsigned GAME_SYNC_LENGTH = 2;
constexpr uint32_t SYNC_INTERVAL_MS = 100;
unsigned game_make_sync(int sender, uint8_t* out);

enum class packet_kind { game, sync, foreign, corrupted };
struct packet_check {
  packet_kind kind;
  uint32_t seq;
};
// other = the player number the packet must come from.
packet_check game_check_packet(const game_options& options, int other, const uint8_t* packet,
                               unsigned length);

struct game_summary {
  uint32_t sent = 0, received = 0, lost = 0, corrupted = 0, out_of_order = 0, duplicates = 0,
           foreign = 0;
  uint32_t elapsed_ms = 0;
  uint32_t bytes = 0;         // packet bytes sent and received
  bool timed_out = false;     // nothing arrived for the idle (or wait) time
  bool peer_started = false;  // a packet of the other game arrived
};

// The report's closing lines, each under 80 columns: the counters in words, the time and
// rate, the result and, when something failed, the one setting to try.
void game_report(const game_io& io, const game_options& options, const game_summary& s);

// The whole game: arguments listed, record found, packets exchanged, summary printed.
// Returns the exit status: 0 when nothing was lost, corrupted or duplicated, 1 otherwise,
// 2 when it could not run.
int game_main(const game_io& io, int argc, char** argv, game_summary* summary = nullptr);

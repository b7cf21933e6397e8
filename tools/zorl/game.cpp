#include "tools/zorl/game.h"

#include "tools/zorl/netlib.h"

namespace {

// ---- Small text helpers: the game has no libc -------------------------------------------------

unsigned text_length(const char* text) {
  unsigned n = 0;
  while (text[n] != 0) ++n;
  return n;
}

bool starts_with(const char* text, const char* prefix) {
  while (*prefix != 0) {
    if (*text++ != *prefix++) return false;
  }
  return true;
}

// Appends to a fixed buffer, cutting what does not fit.
struct line {
  char text[160];
  unsigned length = 0;
  line& add(const char* s) {
    while (*s != 0 && length + 1 < sizeof text) text[length++] = *s++;
    text[length] = 0;
    return *this;
  }
  line& num(uint32_t v) {
    char digits[11];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    char out[12];
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = 0;
    return add(out);
  }
  line& hex(uint32_t v) {
    const char* digits = "0123456789abcdef";
    char out[9];
    int n = 0;
    char rev[8];
    do {
      rev[n++] = digits[v & 15];
      v >>= 4;
    } while (v != 0);
    for (int i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
    out[n] = 0;
    return add(out);
  }
};

void say(const game_io& io, line& l) {
  l.add("\n");
  io.print(io.context, l.text);
}

// A line test takes half a minute at 115200 bit/s and minutes at 9600: one line, rewritten in
// place about once a second, shows that it goes on. A carriage return without a line feed
// keeps it on its row, so the screen still holds the first lines and the report; the figures
// only grow, so each state covers the one before, and stays shorter than 80 columns.
constexpr uint32_t PROGRESS_MS = 1000;

void show_progress(const game_io& io, const game_options& o, const game_summary& s,
                   uint32_t elapsed_ms) {
  line l;
  io.print(io.context, l.add("\rzorl: line test: sent ")
                           .num(s.sent)
                           .add(" of ")
                           .num(o.count)
                           .add(", received ")
                           .num(s.received)
                           .add(", ")
                           .num(elapsed_ms / 1000)
                           .add(" s")
                           .text);
}

bool parse_range(const char* text, unsigned& low, unsigned& high) {
  const char* dash = text;
  while (*dash != 0 && *dash != '-') ++dash;
  char first[12];
  unsigned n = 0;
  for (const char* p = text; p < dash; ++p) {
    if (n + 1 >= sizeof first) return false;
    first[n++] = *p;
  }
  first[n] = 0;
  uint32_t a = 0, b = 0;
  if (!net_parse_decimal(first, a)) return false;
  if (*dash == 0) {
    b = a;
  } else if (!net_parse_decimal(dash + 1, b)) {
    return false;
  }
  if (a > b || b > GAME_MAX_DATA) return false;
  low = a;
  high = b;
  return true;
}

// ---- Packets ---------------------------------------------------------------------------------

uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

uint32_t packet_hash(const game_options& o, int sender, uint32_t seq) {
  return mix(o.seed * 0x9E3779B9U ^ mix(static_cast<uint32_t>(sender) << 24 ^ seq));
}

unsigned data_size(const game_options& o, int sender, uint32_t seq) {
  if (o.linetest) return seq % (GAME_MAX_DATA + 1);
  unsigned span = o.max_size - o.min_size + 1;
  return o.min_size + packet_hash(o, sender, seq) % span;
}

constexpr uint8_t ESCAPE_BYTE = 0x70;  // the byte the line's framing doubles

// The data bytes of a packet, from its hash: one 32-bit word per step of a xorshift
// generator, stored and compared a word at a time, so that making and checking a packet costs
// the game a few instructions a byte and a DOSBox figure measures the line and KIVO rather
// than the game.
uint32_t data_word(const game_options& o, uint32_t& state) {
  game_data kind = o.data;
  if (o.linetest) {
    // Four bytes counting on from the state.
    uint32_t b = state;
    state += 4;
    return (b & 0xFF) | ((b + 1) & 0xFF) << 8 | ((b + 2) & 0xFF) << 16 | ((b + 3) & 0xFF) << 24;
  }
  if (kind == game_data::escapes) return 0x70707070u;
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  uint32_t w = state;
  if (kind == game_data::mixed) {
    // The 85 lowest of the 256 byte values (a third) stand for the escape byte.
    for (int shift = 0; shift < 32; shift += 8) {
      if ((w >> shift & 0xFF) < 85) w = (w & ~(0xFFu << shift)) | uint32_t(ESCAPE_BYTE) << shift;
    }
  }
  return w;
}

// Where a packet's data starts. A line test counts through the byte values from a different
// start in each packet, so every value, 0x00, 0xFF and the framing's own bytes included,
// crosses the line in every position.
uint32_t data_start(const game_options& o, uint32_t hash, uint32_t seq) {
  return o.linetest ? seq * 37 : hash | 1u;
}

void fill_data(const game_options& o, uint32_t start, uint8_t* out, unsigned size) {
  uint32_t state = start;
  unsigned i = 0;
  for (; i + 4 <= size; i += 4) {
    uint32_t w = data_word(o, state);
    __builtin_memcpy(out + i, &w, 4);
  }
  for (uint32_t w = data_word(o, state); i < size; ++i, w >>= 8) out[i] = static_cast<uint8_t>(w);
}

bool data_matches(const game_options& o, uint32_t start, const uint8_t* p, unsigned size) {
  uint32_t state = start;
  unsigned i = 0;
  for (; i + 4 <= size; i += 4) {
    uint32_t got;
    __builtin_memcpy(&got, p + i, 4);
    if (got != data_word(o, state)) return false;
  }
  for (uint32_t w = data_word(o, state); i < size; ++i, w >>= 8) {
    if (p[i] != static_cast<uint8_t>(w)) return false;
  }
  return true;
}

const char* data_name(game_data d) {
  return d == game_data::escapes ? "escapes" : d == game_data::mixed ? "mixed" : "random";
}

// The packet's check word: a CRC-16 (polynomial 0x1021, start 0xFFFF) of the six header bytes
// by table, then the data added in a word at a time and folded in. The receiver compares every
// data byte with what the sender made as well; the word guards the header and turns a damaged
// packet away before that.
struct crc_table {
  uint16_t entry[256];
  constexpr crc_table() : entry() {
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t crc = static_cast<uint16_t>(i << 8);
      for (int bit = 0; bit < 8; ++bit)
        crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
      entry[i] = crc;
    }
  }
};
constexpr crc_table CRC_TABLE;

uint16_t check_word(const uint8_t* header, const uint8_t* data, unsigned size) {
  uint16_t crc = 0xFFFF;
  for (unsigned i = 0; i < 6; ++i)
    crc = static_cast<uint16_t>(crc << 8 ^ CRC_TABLE.entry[(crc >> 8 ^ header[i]) & 0xFF]);
  uint32_t sum = size;
  unsigned i = 0;
  for (; i + 4 <= size; i += 4) {
    uint32_t w;
    __builtin_memcpy(&w, data + i, 4);
    sum = (sum << 1 | sum >> 31) + w;  // rotated, so that moved words count too
  }
  for (; i < size; ++i) sum = (sum << 1 | sum >> 31) + data[i];
  return static_cast<uint16_t>(crc ^ sum ^ sum >> 16);
}

}  // namespace

bool game_parse_options(int argc, char** argv, game_options& o, const char*& message) {
  for (int i = 1; i < argc; ++i) {
    const char* w = argv[i];
    uint32_t v = 0;
    if (starts_with(w, "count=")) {
      if (!net_parse_decimal(w + 6, v) || v > GAME_MAX_COUNT) {
        message = "count= takes a number from 0 to 10000";
        return false;
      }
      o.count = v;
    } else if (starts_with(w, "size=")) {
      if (!parse_range(w + 5, o.min_size, o.max_size)) {
        message = "size= takes N or MIN-MAX, data bytes from 0 to 504";
        return false;
      }
    } else if (starts_with(w, "seed=")) {
      if (!net_parse_decimal(w + 5, v)) {
        message = "seed= takes a number";
        return false;
      }
      o.seed = v;
    } else if (starts_with(w, "window=")) {
      if (!net_parse_decimal(w + 7, v) || v < 1 || v > GAME_MAX_WINDOW) {
        message = "window= takes a number from 1 to 64";
        return false;
      }
      o.window = v;
    } else if (starts_with(w, "unread=")) {
      if (!net_parse_decimal(w + 7, v) || v < 1 || v > 1000000) {
        message = "unread= takes bytes from 1 to 1000000";
        return false;
      }
      o.unread = v;
    } else if (starts_with(w, "idle=")) {
      if (!net_parse_decimal(w + 5, v) || v < 1 || v > 3600) {
        message = "idle= takes seconds from 1 to 3600";
        return false;
      }
      o.idle_seconds = v;
    } else if (starts_with(w, "wait=")) {
      if (!net_parse_decimal(w + 5, v) || v < 1 || v > 3600) {
        message = "wait= takes seconds from 1 to 3600";
        return false;
      }
      o.wait_seconds = v;
    } else if (starts_with(w, "linetest") && w[8] == 0) {
      o.linetest = true;
      o.min_size = 0;
      o.max_size = GAME_MAX_DATA;
    } else if (starts_with(w, "data=")) {
      const char* d = w + 5;
      bool known = false;
      const game_data kinds[] = {game_data::random, game_data::escapes, game_data::mixed};
      for (game_data kind : kinds) {
        const char* name = data_name(kind);
        if (starts_with(d, name) && d[text_length(name)] == 0) {
          o.data = kind;
          known = true;
        }
      }
      if (!known) {
        message = "data= takes random, escapes or mixed";
        return false;
      }
    }
  }
  // Every size twice unless a count was given.
  bool counted = false;
  for (int i = 1; i < argc; ++i) counted = counted || starts_with(argv[i], "count=");
  if (o.linetest && !counted) o.count = 2 * (GAME_MAX_DATA + 1);
  return true;
}

unsigned game_window(const game_options& o) {
  // The window keeps the line busy: with two packets on their way each way, the next one is
  // queued while the last is still going out. The budget keeps two 512-byte packets of random
  // data (about 516 bytes each on the wire) on their way, and one packet dense in escape bytes.
  unsigned packet = o.max_size + GAME_HEADER;
  unsigned wire = o.data == game_data::escapes ? 2 * packet
                  : o.data == game_data::mixed ? packet + packet / 3
                                               : packet;
  unsigned w = o.window != 0 ? o.window : 1100 / (wire + 4);
  if (o.window == 0 && w > 8) w = 8;
  // Two games level with each other each know only that the other has read all but their last
  // window of packets: if that window and the next packet do not fit the unread bytes, both
  // wait to hear more, and neither sends.
  unsigned fit = o.unread / (wire + 2);
  if (w + 1 > fit) w = fit > 1 ? fit - 1 : 1;
  return w < 1 ? 1 : w;
}

unsigned game_framed_length(const uint8_t* p, unsigned length) {
  unsigned n = length + 2;
  for (unsigned i = 0; i < length; ++i) n += p[i] == ESCAPE_BYTE ? 1 : 0;
  return n;
}

unsigned game_make_packet(const game_options& o, int sender, uint32_t seq, uint8_t* out) {
  unsigned size = data_size(o, sender, seq);
  uint32_t hash = packet_hash(o, sender, seq);
  out[0] = 'Z';
  out[1] = static_cast<uint8_t>(sender);
  out[2] = static_cast<uint8_t>(seq & 0xFF);
  out[3] = static_cast<uint8_t>(seq >> 8 & 0xFF);
  out[4] = static_cast<uint8_t>(size & 0xFF);
  out[5] = static_cast<uint8_t>(size >> 8 & 0xFF);
  fill_data(o, data_start(o, hash, seq), out + GAME_HEADER, size);
  uint16_t crc = check_word(out, out + GAME_HEADER, size);
  out[6] = static_cast<uint8_t>(crc & 0xFF);
  out[7] = static_cast<uint8_t>(crc >> 8);
  return GAME_HEADER + size;
}

unsigned game_make_sync(int sender, uint8_t* out) {
  out[0] = 'S';
  out[1] = static_cast<uint8_t>(sender);
  return GAME_SYNC_LENGTH;
}

packet_check game_check_packet(const game_options& o, int other, const uint8_t* p,
                               unsigned length) {
  if (length == GAME_SYNC_LENGTH && p[0] == 'S')
    return {p[1] == other ? packet_kind::sync : packet_kind::foreign, 0};
  // The other side's last handshake packet can arrive after its handshake is over.
  if (length == 7 && p[0] == 'P' && p[1] == 'L' && p[2] == 'A' && p[3] == 'Y')
    return {packet_kind::foreign, 0};
  if (length < GAME_HEADER || p[0] != 'Z') return {packet_kind::corrupted, 0};
  unsigned size = static_cast<unsigned>(p[4] | p[5] << 8);
  if (size != length - GAME_HEADER) return {packet_kind::corrupted, 0};
  uint16_t crc = static_cast<uint16_t>(p[6] | p[7] << 8);
  if (crc != check_word(p, p + GAME_HEADER, size)) return {packet_kind::corrupted, 0};
  // A sound packet from our own player number: the players were not settled apart.
  if (p[1] != other) return {packet_kind::foreign, 0};
  uint32_t seq = static_cast<uint32_t>(p[2] | p[3] << 8);
  if (seq >= o.count || size != data_size(o, other, seq)) return {packet_kind::corrupted, seq};
  uint32_t hash = packet_hash(o, other, seq);
  if (!data_matches(o, data_start(o, hash, seq), p + GAME_HEADER, size))
    return {packet_kind::corrupted, seq};
  return {packet_kind::game, seq};
}

namespace {

// What the report says; every line stays under 80 columns, as an 80-column DOS screen wraps a
// line of exactly 80 and then shows an empty one.
void report_counters(const game_io& io, const game_options& o, const game_summary& s) {
  line a;
  say(io, a.add("zorl: packets sent ")
              .num(s.sent)
              .add(", received ")
              .num(s.received)
              .add(" of ")
              .num(o.count)
              .add(", lost ")
              .num(s.lost)
              .add(", corrupted ")
              .num(s.corrupted));
  line b;
  say(io, b.add("zorl: out of order ")
              .num(s.out_of_order)
              .add(", duplicates ")
              .num(s.duplicates)
              .add(", not from the other game ")
              .num(s.foreign));
  uint32_t ms = s.elapsed_ms == 0 ? 1 : s.elapsed_ms;
  // bytes * 1000 / ms in 32 bits (no 64-bit division in the DOS build).
  uint32_t rate =
      ms > 4000000 ? s.bytes / (ms / 1000) : s.bytes / ms * 1000 + s.bytes % ms * 1000 / ms;
  line c;
  say(io, c.add("zorl: elapsed ")
              .num(s.elapsed_ms / 1000)
              .add(".")
              .add(s.elapsed_ms % 1000 < 100 ? (s.elapsed_ms % 1000 < 10 ? "00" : "0") : "")
              .num(s.elapsed_ms % 1000)
              .add(" s, payload ")
              .num(rate)
              .add(" bytes/s both ways"));
}

// Why it stopped, when it was not because everything arrived.
void report_ending(const game_io& io, const game_options& o, const game_summary& s) {
  line l;
  if (!s.peer_started) {
    say(io,
        l.add("zorl: the other side's game did not start within ").num(o.wait_seconds).add(" s"));
  } else if (s.timed_out) {
    say(io,
        l.add("zorl: nothing arrived for ").num(o.idle_seconds).add(" s: the other side has gone"));
  }
}

// The one thing to change, by what went wrong.
void report_hint(const game_io& io, const game_summary& s) {
  const char* hint = "a lower BAUD in MODEM.CFG (DOSBox: a higher cycles setting)";
  if (!s.peer_started) hint = "start the game (Z) on both sides; check the cable setting";
  else if (s.corrupted > 0) hint = "the same BAUD on both sides (DOSBox: transparent:1)";
  else if (s.timed_out) hint = "a lower BAUD in MODEM.CFG, if the other side ran to the end";
  line l;
  say(io, l.add("zorl: to try: ").add(hint));
}

// An argument as listed: cut so that its line fits.
const char* shown(const char* word, char (&cut)[64]) {
  unsigned n = 0;
  while (word[n] != 0 && n < sizeof cut - 1) ++n;
  if (word[n] == 0) return word;
  for (unsigned i = 0; i < sizeof cut - 4; ++i) cut[i] = word[i];
  cut[sizeof cut - 4] = cut[sizeof cut - 3] = cut[sizeof cut - 2] = '.';
  cut[sizeof cut - 1] = 0;
  return cut;
}

}  // namespace

void game_report(const game_io& io, const game_options& o, const game_summary& s) {
  report_ending(io, o, s);
  report_counters(io, o, s);
  bool good = s.lost == 0 && s.corrupted == 0 && s.duplicates == 0;
  line r;
  say(io, r.add(good ? "zorl: result: ok" : "zorl: result: FAILED"));
  if (!good) report_hint(io, s);
}

int game_main(const game_io& io, int argc, char** argv, game_summary* summary) {
  {
    // A new line first: the game starts right after KIVO's launch prompt.
    line l;
    say(io,
        l.add("\nzorl: stand-in game, ").num(static_cast<uint32_t>(argc - 1)).add(" arguments"));
    for (int i = 1; i < argc; ++i) {
      line a;
      char cut[64];
      say(io,
          a.add("zorl:   arg ").num(static_cast<uint32_t>(i)).add(" = ").add(shown(argv[i], cut)));
    }
  }
  game_options o;
  const char* message = nullptr;
  if (!game_parse_options(argc, argv, o, message)) {
    line l;
    say(io, l.add("zorl: bad option: ").add(message));
    return 2;
  }
  net_session net;
  net_open_result opened = net_open(net, io, argc, argv);
  if (opened != net_open_result::ok) {
    line l;
    say(io, l.add("zorl: ").add(net_open_message(opened)));
    return 2;
  }
  unsigned window = game_window(o);
  int me = net.player, other = 1 - net.player;
  {
    line l;
    say(io, l.add("zorl: player ")
                .num(static_cast<uint32_t>(me))
                .add(", interrupt 0x")
                .hex(net.interrupt_number)
                .add(", record at ")
                .num(net.linear));
    line m;
    say(io, m.add("zorl: ")
                .num(o.count)
                .add(" packets each way, ")
                .num(o.min_size)
                .add(" to ")
                .num(o.max_size)
                .add(" data bytes, window ")
                .num(window));
    line d;  // a line of its own: with the widest figures the two would pass 80 columns
    say(io, d.add("zorl: data ")
                .add(o.linetest ? "counting" : data_name(o.data))
                .add(", seed ")
                .num(o.seed));
    if (o.linetest) {
      line t;
      say(io, t.add("zorl: line test: every size in turn, every byte value, both ways"));
    }
  }

  // Which of the other side's packets have arrived.
  uint8_t seen[(GAME_MAX_COUNT + 7) / 8];
  for (unsigned i = 0; i < sizeof seen; ++i) seen[i] = 0;
  game_summary s;
  int32_t highest = -1;  // the other side's highest sequence seen
  uint8_t packet[netrecord::MAX_PACKET];
  // The framed length of each of our packets the other game may not have read yet, by
  // sequence; at most twice the window of them (see the send below).
  uint16_t framed[2 * GAME_MAX_WINDOW];
  int32_t framed_known = -1;  // our highest sequence with its length in framed[]
  const uint32_t idle_ms = o.idle_seconds * 1000U;
  const uint32_t wait_ms = o.wait_seconds * 1000U;
  uint32_t start = io.milliseconds(io.context);
  uint32_t last_arrival = start;
  bool synced_once = false;
  uint32_t last_sync = start;
  bool moved = false;  // packets went or came since the last idle
  uint32_t next_progress = start;

  for (;;) {
    bool busy = false;
    uint32_t now = io.milliseconds(io.context);
    if (o.linetest && static_cast<int32_t>(now - next_progress) >= 0) {
      show_progress(io, o, s, now - start);
      next_progress = now + PROGRESS_MS;
    }
    if (!s.peer_started) {
      if (!synced_once || now - last_sync >= SYNC_INTERVAL_MS) {
        net_send(net, packet, game_make_sync(me, packet));
        synced_once = true;
        last_sync = now;
      }
    } else if (s.sent < o.count &&
               static_cast<int32_t>(s.sent) <= highest + static_cast<int32_t>(window)) {
      // Like a game in lockstep: never run more than the window ahead of the other side. And
      // never leave more of our bytes unread than its KIVO's receive queue holds, or a pause
      // of its game overruns the queue and whole packets are gone: it sent its packet
      // `highest` only once it had read ours up to highest - window, so all of ours after
      // that may still wait there (up to twice the window of them). One packet always goes.
      const int32_t next = static_cast<int32_t>(s.sent);
      unsigned length = 0;
      if (framed_known < next) {
        length = game_make_packet(o, me, s.sent, packet);
        framed[s.sent % (2 * GAME_MAX_WINDOW)] =
            static_cast<uint16_t>(game_framed_length(packet, length));
        framed_known = next;
      }
      int32_t first = highest - static_cast<int32_t>(window) + 1;
      if (first < 0) first = 0;
      uint32_t unread = 0;
      for (int32_t q = first; q <= next; ++q) unread += framed[q % (2 * GAME_MAX_WINDOW)];
      if (first == next || unread <= o.unread) {
        if (length == 0) length = game_make_packet(o, me, s.sent, packet);
        net_send(net, packet, length);
        s.bytes += length;
        ++s.sent;
        busy = true;
      }
    }
    for (;;) {
      int length = net_get(net, packet, sizeof packet);
      if (length < 0) break;
      busy = true;
      last_arrival = io.milliseconds(io.context);
      s.bytes += static_cast<uint32_t>(length);
      packet_check c = game_check_packet(o, other, packet, static_cast<unsigned>(length));
      if (c.kind == packet_kind::game || c.kind == packet_kind::sync) s.peer_started = true;
      if (c.kind == packet_kind::sync) {
        // Late syncs, sent before our first packet reached the other side: nothing to count.
      } else if (c.kind == packet_kind::foreign) {
        ++s.foreign;
      } else if (c.kind == packet_kind::corrupted) {
        ++s.corrupted;
      } else if (seen[c.seq / 8] & (1u << (c.seq % 8))) {
        ++s.duplicates;
      } else {
        seen[c.seq / 8] = static_cast<uint8_t>(seen[c.seq / 8] | 1u << (c.seq % 8));
        ++s.received;
        if (static_cast<int32_t>(c.seq) < highest) ++s.out_of_order;
        if (static_cast<int32_t>(c.seq) > highest) highest = static_cast<int32_t>(c.seq);
      }
    }
    if (s.sent == o.count && s.received == o.count) break;
    now = io.milliseconds(io.context);
    const uint32_t limit = s.peer_started ? idle_ms : wait_ms;
    if (now - last_arrival > limit) {
      s.timed_out = true;
      break;
    }
    if (busy) {
      moved = true;
      continue;
    }
    // The machine may let the game sleep, but never past what the loop must do by itself:
    // the first moment the time-out counts as passed, and the next sync while the other game
    // is not yet heard from. Differences, not values, are compared: the clock may wrap.
    uint32_t due = last_arrival + limit + 1;
    if (!s.peer_started) {
      uint32_t sync_due = last_sync + SYNC_INTERVAL_MS;
      if (static_cast<int32_t>(sync_due - due) < 0) due = sync_due;
    }
    if (o.linetest && static_cast<int32_t>(next_progress - due) < 0) due = next_progress;
    // Until the other game is heard from, look as often as after traffic: its first window
    // comes all at once as soon as it hears us, and on a fast line it could fill KIVO's queue
    // before a game that had backed off looked again.
    io.idle(io.context, due, moved || !s.peer_started);
    moved = false;
  }
  s.elapsed_ms = io.milliseconds(io.context) - start;
  s.lost = o.count - s.received;
  if (o.linetest) {  // the last state, and the line ended before the report
    show_progress(io, o, s, s.elapsed_ms);
    io.print(io.context, "\n");
  }
  if (summary != nullptr) *summary = s;
  game_report(io, o, s);
  return s.lost == 0 && s.corrupted == 0 && s.duplicates == 0 ? 0 : 1;
}

// The handshake before each game: both sides send "PLAY<player>_<stage>" packets until each
// has seen the other answer, and the side that finds the other claiming its own player number
// takes the other one. Both sides run the same code; there is no caller or answerer.
//
// Packets of an earlier handshake can still wait in the receive queue (the other side's last
// answer, its repeats while this side was elsewhere). A packet belongs to this handshake only
// if its stage is 0 (the other side is starting) or answers a stage this side has sent in
// this call under the number it now holds; anything else is read and passed over.
//
// And since the other side may act on anything waiting in its own queue when it next enters,
// this side never sends a packet that could arrive after the other side has left: only stage
// 0 is repeated once a second (a later stage goes out as the answer to a packet, and the other
// side's own repeats bring it again if it was lost), and once this side has sent a stage of 1
// or more, a packet of stage 1 or more means the other side has taken ours and left, so this
// side leaves without answering. Stages therefore stay between 0 and 3, one digit, and every
// packet is exactly seven bytes.
//
// On a slow line the packets on their way show the other side as it was a moment ago. Once
// this side has answered under a number, the other side may take that answer and leave at any
// moment, counting on this side to keep the number; so this side does not give it up while a
// packet the other side sent before it had our answer can still come in, and the answers that
// count for leaving silently or for holding back a repeat are only those sent since this side
// last took its number.
//
// A side of the old rules gives up its number on every packet that claims it, even after it has
// answered. If, after our last start under our number, we sent a packet under the other side's
// (we gave way and came back), an answer it sent to that start meets this packet next and it
// gives the number up; our reply then claims the number it took, and it gives way once more,
// starting over. So on such an answer this side replies but does not leave until a round trip
// has passed without the other side starting over; a side of our rules keeps its number on
// that packet, leaves on our reply and sends nothing more.
#include "control/connect.h"

#include <cstdint>

#include "link/counters.h"
#include "link/framing.h"
#include "modem/settings.h"
#include "platform/pc.h"
#include "port/line_settings.h"
#include "port/queue.h"
#include "zorlnet/zorlcom.h"

namespace {

constexpr int16_t HANDSHAKE_LENGTH = 7;  // "PLAY", player digit, '_', stage digit
constexpr int16_t PLAYER_AT = 4;
constexpr int16_t STAGE_AT = 6;
constexpr int16_t QUIET_SENDS = 10;  // once a second: ten seconds without a packet
constexpr int32_t HUNDREDTHS_PER_DAY = 24L * 60 * 60 * 100;
// Two packets that cross within this many hundredths crossed on a line as fast as a cable:
// two of a PC's clock ticks, while a slow link takes a tenth of a second or more each way.
constexpr int32_t FAST_LINE_HUNDREDTHS = 12;
constexpr int32_t ROUND_TRIP_HUNDREDTHS = 200;  // the longest round trip we allow for

int16_t remote_stage;  // the stage last received from the other side
int16_t local_stage;   // the stage this side sends
// The highest stage sent in this call under each player number; -1 before the first. After
// giving way and back, what went out under a number still counts for it.
int16_t highest_sent[2];
int16_t last_second;   // seconds of the clock at the last send; -1 before the first
int16_t answer_due;    // a packet was taken in this pass and wants its answer
int16_t held_seconds;  // changes of the clock's seconds to let pass before our first PLAY_0
int16_t gave_way;      // this side has changed its number in this call
// The highest stage sent since this side last took its number or started over under it; -1
// before. From 1 on, the other side has an answer of ours to act on: we need not send another.
int16_t answered;
int16_t answered_second;  // seconds of the clock when `answered` last went out at 1 or more
char outgoing[20];        // "PLAYp_s" and its zero, with room to spare
int16_t sends_unheard;    // packets sent in this call while no packet has come in
// An answer of 1 or more has gone out under the number we hold. Starting over under the number
// does not clear it: that answer may still be taken.
int16_t answer_out;
int32_t sent_at;  // hundredths of the day at our last send
// Per number: since our last start (stage 0) under it, a packet went out under the other one.
int16_t claimed_other_since_start[2];
int16_t awaiting_restart;  // replied to an answer the other side may have given up; see the top

bool escape_pressed() {
  while (pc_kbhit())
    if ((pc_getkey() & 0xFF) == KEY_ESC) return true;
  return false;
}

// The received bytes as text: up to packetlen of them, or up to an earlier zero byte.
void show_received() {
  pc_printf("read: '");
  for (int16_t i = 0; i < packetlen && i < MAX_PACKET && packet[i] != 0; ++i) pc_putchar(packet[i]);
  pc_printf("'\n");
}

int16_t highest() { return highest_sent[zorlcom.player & 1]; }

// Heads: give way. Drawn from what the other side cannot share (pc_random), never from the
// clock: two sides reading one clock, or two clocks kept in step, would toss alike for ever.
bool coin_toss() { return pc_random() & 1; }

bool is_play_packet() {
  return packet[0] == 'P' && packet[1] == 'L' && packet[2] == 'A' && packet[3] == 'Y';
}

int16_t seconds_since(int16_t then, const pc_time& now) {
  return int16_t((now.second - then + 60) % 60);
}

// Hundredths of the day, for the short spans below; the clock's own steps (a PC's tick is
// 5 or 6 hundredths) set their resolution.
int32_t hundredths_of_day(const pc_time& t) {
  return ((int32_t(t.hour) * 60 + t.minute) * 60 + t.second) * 100 + t.hundredths;
}

int32_t hundredths_since_send() {
  pc_time now;
  pc_gettime(&now);
  int32_t since = hundredths_of_day(now) - sent_at;
  return since < 0 ? since + HUNDREDTHS_PER_DAY : since;
}

// An answer of ours under the number we hold may still be on its way, or just taken: the
// other side may act on it and leave at any moment, counting on us to keep the number. What
// it sent before it did arrives within a round trip, which we take to be under two seconds.
bool answer_in_flight() {
  if (!answer_out) return false;
  pc_time now;
  pc_gettime(&now);
  return seconds_since(answered_second, now) < 3;
}

// This side keeps its number and says so again at once, so that the other side has a packet
// to answer or to toss on, a round trip from now rather than at the next second.
void start_over_under_our_number() {
  remote_stage = 0;
  local_stage = 0;
  answered = -1;
  answer_due = 1;
}

// A packet claiming this side's number, after giving way once or while an answer of ours under
// it may be acted on. Returns whether this side gives way; otherwise it keeps the number.
bool settle_clash(int16_t stage) {
  if (answer_in_flight()) {
    // Whatever the coin would say: the other side may be leaving on our answer. A start was
    // sent before it had that answer, and it gives way on it or takes it; an answer means both
    // have answered under the number, and both keep it and start over, until the window has
    // passed and the coin decides.
    if (stage >= 1) start_over_under_our_number();
    return false;
  }
  // Its sender has answered under the number and may leave on our reply: give way.
  if (stage >= 1) return true;
  // Two starts under one number: the coin. Two sides that both keep it toss again at their
  // next repeat, a second on. On a line as fast as a cable (the other side's start came
  // within a few hundredths of ours, so the two crossed) we say so again at once instead, and
  // they toss again within a round trip. Not on a slower line: there the other side may
  // answer that copy after this side has moved on.
  if (coin_toss()) return true;
  if (hundredths_since_send() < FAST_LINE_HUNDREDTHS) start_over_under_our_number();
  return false;
}

// Takes every whole packet waiting; a malformed one stops this round, and the rest wait for
// the next.
void read_packets() {
  while (ReadPacket()) {
    show_received();
    if (packetlen != HANDSHAKE_LENGTH) {
      pc_printf("bad packet len = %d (should be 7)\n", int(packetlen));
      return;
    }
    if (!is_play_packet()) {
      pc_printf("error: first 4 char's aren't 'PLAY'\n");
      return;
    }
    int16_t stage = int16_t(int8_t(packet[STAGE_AT]) - '0');
    // Not a stage of ours plus one, nor a start: left over from an earlier handshake.
    if (stage < 0 || stage > highest() + 1) continue;
    // Both claim the same number: this side gives way and the exchange starts over. Two sides
    // that entered at the same moment both give way, and would again on each other's next
    // packets for ever; so after the first time settle_clash decides, mostly on a coin toss
    // that the other side does not share. It decides too, the first time as well, while an
    // answer of ours under the number may be acted on: then we keep it.
    bool same_number = packet[PLAYER_AT] == '0' + zorlcom.player;
    if (awaiting_restart && stage == 0) {
      // It did not take our reply: the exchange starts again, and our next answer goes out.
      awaiting_restart = 0;
      answered = -1;
      if (same_number) {
        start_over_under_our_number();
        continue;
      }
    }
    if (same_number && (gave_way || answer_in_flight()) && !settle_clash(stage)) continue;
    remote_stage = stage;
    local_stage = int16_t(remote_stage + 1);
    if (!same_number && stage == 1 && claimed_other_since_start[zorlcom.player & 1])
      awaiting_restart = 1;
    if (same_number) {
      gave_way = 1;
      zorlcom.player = int16_t(zorlcom.player ^ 1);
      remote_stage = 0;
      local_stage = 0;
      answered = -1;
      answer_out = 0;
    }
    answer_due = 1;  // in this very pass
  }
}

void send_packet(const pc_time& now) {
  int length =
      pc_snprintf(outgoing, sizeof outgoing, "PLAY%i_%i", int(zorlcom.player), int(local_stage));
  WritePacket(outgoing, int16_t(length));
  if (local_stage > highest()) highest_sent[zorlcom.player & 1] = local_stage;
  if (local_stage == 0) claimed_other_since_start[zorlcom.player & 1] = 0;
  claimed_other_since_start[(zorlcom.player ^ 1) & 1] = 1;
  if (local_stage > answered) answered = local_stage;
  sent_at = hundredths_of_day(now);
  if (local_stage >= 1) {
    answer_out = 1;
    answered_second = now.second;
  }
  pc_printf("wrote: '%s'\n", outgoing);
  ++sends_unheard;
}

// The answer to a packet goes out at once, stage 0 again each time the clock's seconds
// change. The same later stage asked for again within two seconds is the other side's
// once-a-second repeat that crossed our answer on the line: it has our answer, and a second
// copy would only be left in its queue. If ours was lost, its next repeats bring it again.
void send_when_due() {
  pc_time now;
  pc_gettime(&now);
  if (answer_due) {
    answer_due = 0;
    if (local_stage >= 1 && local_stage <= answered && seconds_since(last_second, now) < 2) return;
  } else if (local_stage != 0 || now.second == last_second) {
    return;
  } else if (held_seconds > 0) {
    --held_seconds;
    last_second = now.second;
    return;
  }
  last_second = now.second;
  send_packet(now);
}

}  // namespace

int16_t Connect() {
  pc_printf("Attempting to connect across serial link, press escape to abort.\n");
  zorlcom.player = player;
  last_second = -1;
  answer_due = 0;
  remote_stage = 0;
  local_stage = 0;
  highest_sent[0] = highest_sent[1] = -1;
  held_seconds = 0;
  gave_way = 0;
  answered = -1;
  answered_second = 0;
  answer_out = 0;
  sent_at = 0;
  claimed_other_since_start[0] = claimed_other_since_start[1] = 0;
  awaiting_restart = 0;
  uint32_t overruns_at_entry = readBufferOverruns;
  uint32_t packets_at_entry = packetsRead;
  sends_unheard = 0;
  for (;;) {
    if (escape_pressed()) {
      pc_printf("\n\nNetwork game synchronization aborted.\n");
      while (read_byte() != -1) {
      }
      return 0;
    }
    read_packets();
    if (highest() < 0 && held_seconds == 0 && readBufferOverruns != overruns_at_entry) {
      // The queue overflowed while we were away: the other side has been sending all along,
      // and what it sent is gone. Its next packet comes within a second; waiting for it keeps
      // this side the one that entered later, instead of both announcing at once and both
      // giving way. Without one, we start one to two seconds from now (the first change of the
      // seconds counts at once).
      held_seconds = 2;
      overruns_at_entry = readBufferOverruns;
    }
    // Stage 1 or more: the other side has heard us. Unless it has also had a stage of 1 or
    // more from us, it waits for our answer, which goes out before we leave.
    if (remote_stage < 1 || answered < 1) send_when_due();
    // A wrong COM= or PORT= finds a UART all the same, and the two sides then send for ever:
    // after ten seconds of silence, once, say where we listen and what to check.
    if (sends_unheard == QUIET_SENDS && packetsRead == packets_at_entry) {
      ++sends_unheard;
      pc_printf("Nothing heard at 0x%x: check COM=, PORT=, the cable, the other side's BAUD.\n",
                unsigned(uint16_t(uart)));
    }
    if (remote_stage >= 1 &&
        !(awaiting_restart && hundredths_since_send() < ROUND_TRIP_HUNDREDTHS)) {
      while (ReadPacket()) {
      }
      return 1;
    }
  }
}

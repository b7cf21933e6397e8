// The handshake before each game: both sides send "PLAY<player>_<stage>" packets until each
// has seen the other answer, and the side that finds the other claiming its own player number
// takes the other one. Both sides run the same code; there is no caller or answerer.
#include "control/connect.h"

#include <cstdint>

#include "link/framing.h"
#include "modem/settings.h"
#include "platform/pc.h"
#include "port/queue.h"
#include "zorlnet/zorlcom.h"

namespace {

constexpr int16_t HANDSHAKE_LENGTH = 7;  // "PLAY", player digit, '_', stage digit
constexpr int16_t PLAYER_AT = 4;
constexpr int16_t STAGE_AT = 6;

int16_t remote_stage;  // the stage last received from the other side
int16_t local_stage;   // the stage this side sends
int16_t last_second;   // seconds of the clock at the last send; -1 sends at the next pass
char outgoing[20];     // the longest text that fits a 16-bit stage, with room to spare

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

bool is_play_packet() {
  return packet[0] == 'P' && packet[1] == 'L' && packet[2] == 'A' && packet[3] == 'Y';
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
    remote_stage = int16_t(int8_t(packet[STAGE_AT]) - '0');
    local_stage = int16_t(remote_stage + 1);
    if (packet[PLAYER_AT] == '0' + zorlcom.player) {
      // Both claim the same number: this side gives way and the exchange starts over.
      zorlcom.player = int16_t(zorlcom.player ^ 1);
      remote_stage = 0;
      local_stage = 0;
    }
    last_second = -1;  // answer in this very pass
  }
}

void send_when_due() {
  pc_time now;
  pc_gettime(&now);
  if (now.second == last_second) return;
  last_second = now.second;
  int length = pc_snprintf(outgoing, sizeof outgoing, "PLAY%i_%i", int(zorlcom.player),
                           int(local_stage));
  WritePacket(outgoing, int16_t(length));
  pc_printf("wrote: '%s'\n", outgoing);
}

}  // namespace

int16_t Connect() {
  pc_printf("Attempting to connect across serial link, press escape to abort.\n");
  zorlcom.player = player;
  last_second = -1;
  remote_stage = 0;
  local_stage = 0;
  for (;;) {
    if (escape_pressed()) {
      pc_printf("\n\nNetwork game synchronization aborted.\n");
      while (read_byte() != -1) {
      }
      return 0;
    }
    read_packets();
    // The answer goes out before we leave, so the other side can finish too.
    send_when_due();
    if (remote_stage >= 1) {
      while (ReadPacket()) {
      }
      return 1;
    }
  }
}

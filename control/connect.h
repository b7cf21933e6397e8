// The player-number handshake before each game.
#pragma once

#include <cstdint>

int16_t Connect();  // 1 when settled (zorlcom.player holds this side's number), 0 on ESC

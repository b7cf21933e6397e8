// Starting the game.
#pragma once

constexpr int GAME_ARGS_MAX = 99;  // entries, the closing null included

#include <cstdint>

// 0 when the game could not be started (its command line refused, or the start failed), so
// that the play clock records no game; 1 when it ran, or the user chose not to start it.
int16_t LaunchZORL();

extern const char* program_path;  // argv[0] (set at start-up), handed to the game again

// Starting the game.
#pragma once

constexpr int GAME_ARGS_MAX = 99;  // entries, the closing null included

void LaunchZORL();

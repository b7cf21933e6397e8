// The game-settings editor.
#pragma once

void configure();

// Every MODEM.CFG setting back at the value KIVO starts with, for the unit tests and the fuzz
// targets that read or change them. The text settings are left empty; behind their ending zero
// they hold `filler`, so that a test can fill them with junk a reader must never show.
#pragma once

#include <cstring>

#include "modem/modem.h"
#include "modem/settings.h"

namespace kivo_test {

inline void reset_settings(char filler = '\0') {
  baud = 9600;
  comport = 1;
  irq = -1;
  uart = -1;
  vector = -1;
  loadgame = -1;
  episode = -1;
  map = -1;
  skill = -1;
  deathmatch = 0;
  nomonsters = 0;
  respawn = 0;
  player = 0;
  pulsedial = 0;
  for (char* text : {init1, init2, hangup, config, devparm, dial}) {
    std::memset(text, filler, SETTING_TEXT);
    text[0] = '\0';
  }
  usemodem = 0;
}

}  // namespace kivo_test

// Settings, their defaults, and MODEM.CFG.
#pragma once

#include <cstdint>

#include "port/line_settings.h"  // baud, comport, irq, uart

constexpr int SETTING_TEXT = 257;  // up to 256 characters and the terminating zero
constexpr int CONFIG_LINE = 256;   // a MODEM.CFG line: 255 characters and the ending zero

extern int16_t vector;
extern int16_t loadgame;
extern int16_t episode;
extern int16_t map;
extern int16_t skill;
extern int16_t deathmatch;
extern int16_t nomonsters;
extern int16_t respawn;
extern int16_t player;
extern int16_t pulsedial;
extern char init1[SETTING_TEXT];
extern char init2[SETTING_TEXT];
extern char hangup[SETTING_TEXT];
extern char config[SETTING_TEXT];
extern char devparm[SETTING_TEXT];
extern char dial[SETTING_TEXT];

void get_config_settings();
void print_config_settings();

// The Hayes modem dialogue: set-up, dial with the phone book, answer, hang up.
#pragma once

#include <cstdint>

extern int16_t usemodem;  // 1 once Dial or Answer ran; never cleared

void ModemCommand(const char* command);
int16_t ModemResponse(const char* expected);
void InitModem();
int16_t Dial();
int16_t Answer();
void hangup_modem();

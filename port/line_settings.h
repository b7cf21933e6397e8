// The serial port's settings: which UART, which IRQ, how fast. MODEM.CFG fills them in
// (modem/settings.cpp), GetUart completes a missing port or IRQ, and from InitPort on the
// handlers read uart; nothing changes them after that, so nothing guards them.
#pragma once

#include <cstdint>

extern uint32_t baud;
extern int16_t comport;
extern int16_t irq;
extern int16_t uart;

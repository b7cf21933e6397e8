// The serial port's settings, with their defaults. Resident: uart is read by the handlers and
// the transmit path while the game runs, and all four outlive the games.
#include "port/line_settings.h"

#include "platform/pc.h"

uint32_t baud PC_RESIDENT_DATA = 9600;
int16_t comport PC_RESIDENT_DATA = 1;
int16_t irq PC_RESIDENT_DATA = -1;
int16_t uart PC_RESIDENT_DATA = -1;

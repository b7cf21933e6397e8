// The one way out of KIVO, for Quit and for every fatal error alike.
#include <cstdarg>

#include "control/kivo.h"
#include "modem/modem.h"
#include "platform/pc.h"
#include "port/uart.h"
#include "zorlnet/zorlcom.h"

// The game vector is put back last, once nothing of ours can be entered through the port's
// interrupt. Resident: it also runs when KIVO cannot be brought back after a game.
PC_RESIDENT void release_port_and_vectors() {
  ShutdownPort();  // leaves the hardware alone when the port was never set up
  unhook_zorl_vector();
}

void Error(const char* fmt, ...) {
  // The hang-up still talks to the modem through the port, so it goes first.
  if (usemodem) hangup_modem();
  release_port_and_vectors();
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    pc_vprintf(fmt, ap);
    va_end(ap);
    pc_printf("\n\n");
  }
  pc_exit(fmt ? 1 : 0);
}

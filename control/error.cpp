// The one way out of KIVO, for Quit and for every fatal error alike.
#include <cstdarg>

#include "control/kivo.h"
#include "modem/modem.h"
#include "platform/pc.h"
#include "port/uart.h"
#include "zorlnet/zorlcom.h"

namespace {

void release_everything() {
  // The hang-up still talks to the modem through the port, so it goes first; the game vector
  // is put back last, once nothing of ours can be entered through the port's interrupt.
  if (usemodem) hangup_modem();
  ShutdownPort();  // leaves the hardware alone when the port was never set up
  unhook_zorl_vector();
}

}  // namespace

void keyboard_ended() {
  release_everything();
  pc_exit(1);
}

void Error(const char* fmt, ...) {
  release_everything();
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    pc_vprintf(fmt, ap);
    va_end(ap);
    pc_printf("\n\n");
  }
  pc_exit(fmt ? 1 : 0);
}

// The Linux program: the virtual PC is set up around the driver, which then runs as it would
// on a PC, and leaves only through pc_exit.
#include <csignal>
#include <cstdlib>

#include "control/kivo.h"
#include "platform/host/board/machine.h"
#include "platform/host/boot.h"
#include "platform/host/console/terminal.h"
#include "platform/pc.h"

int main(int argc, char** argv) {
  // A wire or console whose other end went away shows as a failed write, not a dead program.
  std::signal(SIGPIPE, SIG_IGN);
  // Started from inside the game of another KIVO: no machine of its own, whose wires would
  // take the other one's cable (a second connection to its peer), nor the terminal's mode.
  // The driver says why and ends.
  if (pc_other_copy_resident()) kivo_main(argc, argv);
  // A bad machine setting, or a wire that cannot be set up, is reported while the terminal is
  // still as the user left it.
  vpc::machine();
  vpc::vpc_boot();
  vpc::terminal_init();
  std::atexit(vpc::terminal_restore);
  kivo_main(argc, argv);
}

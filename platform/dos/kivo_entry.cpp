// KIVO.EXE's entry: the start-up code lands here with segments, stack and bss ready.
#include "control/kivo.h"
#include "platform/dos/dos.h"

extern "C" [[noreturn]] void dos_entry() {
  dos_init();
  kivo_main(dos_argc(), dos_argv());
}

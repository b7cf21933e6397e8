// KIVO.EXE's entry: the start-up code lands here with segments, stack and bss ready.
#include "control/kivo.h"
#include "platform/dos/dos.h"
#include "platform/pc.h"

// The first bytes of the resident part (dos.ld), where another copy of KIVO looks for them.
extern "C" [[gnu::section(
    ".text.resident.0signature")]] const char dos_resident_signature[DOS_SIGNATURE_SIZE] =
    "KIVO.EXE driver";

extern "C" [[noreturn]] void dos_entry() {
  // A KIVO started from inside another one's game leaves even the break vectors alone.
  dos_init(!pc_other_copy_resident());
  kivo_main(dos_argc(), dos_argv());
}

/* A real-mode MZ program laid out like a .COM: code, data, bss and the stacks share one
 * 64 KiB segment that begins at the PSP, so CS = DS = ES = SS = the PSP's segment and the PSP
 * sits at offset 0 (the image starts at 0x100). The header asks for no relocations: its CS and
 * SS are 0xFFF0 relative to the load segment, which DOS wraps to the PSP's segment.
 */
OUTPUT_FORMAT(binary)
ENTRY(_start)

SECTIONS
{
  .mzheader 0 : AT(0)
  {
    SHORT(0x5A4D)                                   /* "MZ" */
    SHORT(__file_size % 512)                        /* bytes in the last 512-byte page */
    SHORT((__file_size + 511) / 512)                /* pages in the file */
    SHORT(0)                                        /* relocations */
    SHORT(2)                                        /* header size in paragraphs */
    SHORT((__image_top - __load_end + 15) / 16)     /* bss and stacks, beyond the load image */
    SHORT(0xFFFF)                                   /* take all, shrunk before a child starts */
    SHORT(0xFFF0)                                   /* SS: the PSP's segment */
    SHORT(__stack_top)                              /* SP */
    SHORT(0)                                        /* checksum, unused */
    SHORT(_start)                                   /* IP */
    SHORT(0xFFF0)                                   /* CS: the PSP's segment */
    SHORT(0x1C)                                     /* relocation table (empty) */
    SHORT(0)                                        /* overlay */
    LONG(0)                                         /* pad to 32 bytes */
  }

  /* ---- The resident part: what stays while a child program (the game) runs ---------------
   * Code the UART handlers, NetISR and the return from a child reach, their data, the
   * interrupt stack and the stack the child is started from. Its zero-initialised data is
   * stored in the file as zeros, so that the part after it loads at its own address. */
  .rtext 0x100 : AT(32)
  {
    /* KIVO's signature first, where another copy looks for it (pc_dos.cpp) */
    *(.text.resident.0signature)
    *(.text.resident .text.resident.*)
    __rtext_end = ABSOLUTE(.);
  }

  ASSERT(DEFINED(dos_resident_signature) ? dos_resident_signature == 0x100 : 1,
         "KIVO's signature must begin the resident part, where another copy looks for it")

  /* Only the resident part's end is a paragraph's multiple: each padding is held. */
  .rdata :
  {
    *(.data.resident .data.resident.*)
    . = ALIGN(16);
  }

  /* Stacks are filled with a pattern at start-up (DOS_STACK_FILL), so the deepest use of each
   * can be read back (dos_stack_use). Sizes from measurement: the deepest use seen plus at
   * least the margin must fit (the DOSBox runs check it). KIVO, seen over cable and modem
   * games: interrupt stack 86 bytes (below), main 1,848, the stack the game is started from 26
   * to 54 (child.S: the status word, INT 21h frames, other programs' handlers on top). The interrupt
   * and exec stacks are resident, so their margins are what a careful reading of the worst case
   * adds: the interrupt stack's callers are fixed (the handlers never nest), the exec stack
   * also takes other programs' interrupt handlers. The exec stack's deepest own use is the
   * failure path after a child, which the tests end before a report: 38 bytes down to the
   * INT 21h in pc_setvect under the driver's handler, then either that interrupt's frame and
   * DOS's pushes (24) or an interrupt stub's pushes (46) if a UART interrupt comes just
   * before it. Sized for that worst and the 100 bytes of other programs' handlers seen on it
   * in earlier builds, 184, with 72 to spare: 256, a paragraph's multiple, held for the whole
   * game. The DOSBox runs see 26 to 54 and check that the margin, 192, still fits above that.
   * A program can set its own main stack with
   * --defsym=__main_stack_size=N (and __main_stack_margin). */
  /* The interrupt stack's deepest use is also counted over every framing path, both handlers
   * and the queue resets in an emulator (tools/dos/budget.py): 100 bytes, where the build
   * before the framing's string loops took 108, as DOSBox saw too. Its callers are fixed and
   * those runs take every path the framing has, so the margin is for what they cannot see
   * (a branch of the handler a real chip takes): 60, and the size a paragraph's multiple.
   * DOSBox sees 104 since ReadPacket keeps the packets of a full queue and the handlers tell
   * a spurious IRQ 7 or 15: 176. Without a frame pointer both see 86: 160. */
  __isr_stack_size = 160;
  __isr_stack_margin = 60;
  __exec_stack_size = 256;
  __exec_stack_margin = 192;
  PROVIDE(__main_stack_size = 4096);
  PROVIDE(__main_stack_margin = 1536);

  .rstacks ADDR(.rdata) + SIZEOF(.rdata) (NOLOAD) :
  {
    __stacks_start = ABSOLUTE(.);
    __isr_stack_bottom = ABSOLUTE(.);
    . += __isr_stack_size;
    __isr_stack_top = ABSOLUTE(.);
    __exec_stack_bottom = ABSOLUTE(.);
    . += __exec_stack_size;
    __exec_stack_top = ABSOLUTE(.);
  }
  __resident_end = ABSOLUTE(ADDR(.rstacks) + SIZEOF(.rstacks));

  /* ---- The transient part: given back while a child runs, read again from the file -------
   * First the save area, right after the resident part: the environment's copy (for good,
   * once the first child has started), then while a child runs the program's path, the
   * child's name and command tail, the packed PC_KEPT data and the live part of the main
   * stack (pc_dos.cpp), so that only those bytes are held beyond the resident part. Zeros in
   * the file; never read back. */
  __save_size = 3072;
  .save __resident_end (NOLOAD) :
  {
    . += __save_size;
  }
  __save_end = ABSOLUTE(__resident_end + __save_size);
  ASSERT(__save_size >= SIZEOF(.kept) + 1024, "the save area cannot hold the kept data and a stack")

  .text __save_end : AT(__save_end - 0x100 + 32)
  {
    __text_start = ABSOLUTE(.);
    *(.text.startup.dos)
    *(.text.startup .text.startup.*)
    *(.text .text.*)
    __text_end = ABSOLUTE(.);
  }

  .rodata : { *(.rodata .rodata.*) }

  .data :
  {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array .ctors))
    __init_array_end = .;
    *(.data .data.*)
  }
  __load_end = ABSOLUTE(.);
  __file_size = __load_end - 0x100 + 32;
  /* What child.S reads back after a child, where it lies in the file, and the block's size
   * with the whole image. */
  __transient_file_offset = ABSOLUTE(__text_start - 0x100 + 32);
  __transient_length = ABSOLUTE(__load_end - __text_start);

  /* .bss and the stacks take no room in the file, so every address from here on is set
   * from the end of the section before it: a NOLOAD section of a binary output does not move
   * the location counter by itself. Cleared at start-up and again after every child. */
  .kept ALIGN(__load_end, 16) (NOLOAD) :
  {
    __bss_start = ABSOLUTE(.);
    __kept_start = ABSOLUTE(.);
    *(.bss.kept .bss.kept.*)
    __kept_end = ABSOLUTE(.);
  }
  .bss ADDR(.kept) + SIZEOF(.kept) (NOLOAD) :
  {
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
  }
  __bss_end = ABSOLUTE(ADDR(.bss) + SIZEOF(.bss));

  .stacks __bss_end (NOLOAD) :
  {
    __stack_bottom = ABSOLUTE(.);
    . += __main_stack_size;
    __stack_top = ABSOLUTE(.);
  }
  __image_top = ABSOLUTE(ADDR(.stacks) + SIZEOF(.stacks));
  __image_paragraphs = ABSOLUTE((__image_top + 15) / 16);

  /* Every boundary, checked: nothing shares bytes with anything else by accident. */
  ASSERT(ADDR(.rtext) == 0x100, "the image must start right after the PSP")
  ASSERT(ADDR(.rdata) >= ADDR(.rtext) + SIZEOF(.rtext), "resident data overlap resident code")
  ASSERT(__stacks_start >= ADDR(.rdata) + SIZEOF(.rdata), "the resident stacks overlap resident data")
  ASSERT(__exec_stack_bottom >= __isr_stack_top, "the two resident stacks overlap")
  ASSERT(__resident_end >= __exec_stack_top && __resident_end % 16 == 0, "the resident part ends inside its stacks")
  ASSERT(ADDR(.save) == __resident_end && ADDR(.text) >= __save_end, "transient code overlaps the save area")
  ASSERT(LOADADDR(.text) - LOADADDR(.rtext) == ADDR(.text) - ADDR(.rtext), "the file does not load at the link addresses")
  ASSERT(ADDR(.rodata) >= ADDR(.text) + SIZEOF(.text), ".rodata overlaps .text")
  ASSERT(ADDR(.data) >= ADDR(.rodata) + SIZEOF(.rodata), ".data overlaps .rodata")
  ASSERT(__load_end == ADDR(.data) + SIZEOF(.data), "the load image ends after .data")
  ASSERT(__bss_start >= __load_end, ".bss overlaps the load image")
  ASSERT(ADDR(.bss) >= __kept_end, ".bss overlaps the kept data")
  ASSERT(__bss_end >= ADDR(.bss) + SIZEOF(.bss), ".bss is cut short")
  ASSERT(__stack_bottom >= __bss_end, "the main stack overlaps .bss")
  ASSERT(__stack_top == __stack_bottom + __main_stack_size, "the main stack is cut short")
  ASSERT(__image_top >= __stack_top, "the image ends before the main stack's top")
  ASSERT(__image_top <= 0xFFF0, "the program does not fit in one 64 KiB segment")
  ASSERT(__isr_stack_margin < __isr_stack_size && __exec_stack_margin < __exec_stack_size &&
         __main_stack_margin < __main_stack_size, "a stack margin as large as the stack")

  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.gnu*) *(.fini_array*) *(.dtors*) }
}

/* Resident code and data reach nothing outside the resident part: the linker refuses a
 * reference from .rtext or .rdata into the transient sections (boundaries used by the
 * resident part are absolute symbols, not references into a section). */
NOCROSSREFS_TO(.text .rtext .rdata)
NOCROSSREFS_TO(.rodata .rtext .rdata)
NOCROSSREFS_TO(.data .rtext .rdata)
NOCROSSREFS_TO(.bss .rtext .rdata)

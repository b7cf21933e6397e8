/* A real-mode MZ program laid out like a .COM: code, data, bss and both stacks share one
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

  .text 0x100 : AT(32)
  {
    *(.text.startup.dos)
    *(.text.startup .text.startup.*)
    *(.text .text.*)
    __text_end = .;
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
  __load_end = .;
  __file_size = __load_end - 0x100 + 32;

  .bss (NOLOAD) :
  {
    . = ALIGN(16);
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __bss_end = .;
  }

  /* Not cleared at start-up: the start-up code is already running on the main stack. */
  .stacks (NOLOAD) :
  {
    . = ALIGN(16);
    . += 2048;
    __isr_stack_top = .;
    . += 12288;
    __stack_top = .;
  }
  __image_top = .;
  ASSERT(__image_top <= 0xFFF0, "the program does not fit in one 64 KiB segment")

  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.gnu*) *(.fini_array*) *(.dtors*) }
}

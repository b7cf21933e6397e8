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

  /* .bss and the stacks take no room in the file, so every address from here on is set
   * from the end of the section before it: a NOLOAD section of a binary output does not move
   * the location counter by itself. */
  .bss ALIGN(__load_end, 16) (NOLOAD) :
  {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
  }
  __bss_end = ADDR(.bss) + SIZEOF(.bss);

  /* Not cleared at start-up: the start-up code fills them with a pattern instead, so the
   * deepest use of each can be read back (dos_stack_use). Sizes from measurement: the
   * deepest use seen plus at least the margin must fit (the DOSBox runs check it). KIVO: at
   * most 96 bytes seen on the interrupt stack, 1,864 on the main one. A program can set its
   * own main stack with --defsym=__main_stack_size=N (and __main_stack_margin). */
  __isr_stack_size = 512;
  __isr_stack_margin = 256;
  PROVIDE(__main_stack_size = 4096);
  PROVIDE(__main_stack_margin = 1536);
  .stacks __bss_end (NOLOAD) :
  {
    __isr_stack_bottom = .;
    . += __isr_stack_size;
    __isr_stack_top = .;
    __stack_bottom = .;
    . += __main_stack_size;
    __stack_top = .;
  }
  __image_top = ADDR(.stacks) + SIZEOF(.stacks);

  /* Every boundary, checked: nothing shares bytes with anything else by accident. */
  ASSERT(ADDR(.text) == 0x100, "the image must start right after the PSP")
  ASSERT(ADDR(.rodata) >= ADDR(.text) + SIZEOF(.text), ".rodata overlaps .text")
  ASSERT(ADDR(.data) >= ADDR(.rodata) + SIZEOF(.rodata), ".data overlaps .rodata")
  ASSERT(__load_end == ADDR(.data) + SIZEOF(.data), "the load image ends after .data")
  ASSERT(__bss_start >= __load_end, ".bss overlaps the load image")
  ASSERT(__bss_end >= __bss_start + SIZEOF(.bss), ".bss is cut short")
  ASSERT(__isr_stack_bottom >= __bss_end, "the stacks overlap .bss")
  ASSERT(__stack_bottom >= __isr_stack_top, "the main stack overlaps the interrupt stack")
  ASSERT(__stack_top == __stack_bottom + __main_stack_size, "the main stack is cut short")
  ASSERT(__image_top >= __stack_top, "the image ends before the main stack's top")
  ASSERT(__image_top <= 0xFFF0, "the program does not fit in one 64 KiB segment")
  ASSERT(__isr_stack_margin < __isr_stack_size && __main_stack_margin < __main_stack_size,
         "a stack margin as large as the stack")

  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.gnu*) *(.fini_array*) *(.dtors*) }
}

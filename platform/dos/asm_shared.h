// What the assembly files (crt0.S, child.S) and the C++ of the DOS platform both rely on,
// written once. The assembler reads it through the C preprocessor, so only #define lines and
// comments stand outside the C++ part; the C++ side checks its structures against these
// values with static_assert, so a change on one side that the other does not follow stops the
// build.
#ifndef KIVO_PLATFORM_DOS_ASM_SHARED_H
#define KIVO_PLATFORM_DOS_ASM_SHARED_H

// Interrupt entry stubs, one for each handler the driver ever hooks: the UART's (isr_8250 or
// isr_16550, whichever the port's type needs, both if it is changed) and NetISR. crt0.S makes
// this many stubs and table slots; pc_handler_address hands them out.
#define DOS_ISR_SLOTS 3

// The byte the stacks are filled with at start-up and after a child (crt0.S, child.S), so
// that the bytes never written since show how deep each has been used (dos_stack_use).
#define DOS_STACK_FILL 0x5A

// struct dos_regs as dos_intr (crt0.S) loads and stores it.
#define DOS_REGS_EAX 0
#define DOS_REGS_EBX 4
#define DOS_REGS_ECX 8
#define DOS_REGS_EDX 12
#define DOS_REGS_ESI 16
#define DOS_REGS_EDI 20
#define DOS_REGS_EBP 24
#define DOS_REGS_DS 28
#define DOS_REGS_ES 30
#define DOS_REGS_FLAGS 32

// struct dos_watched_vector: a vector as it was before a child ran, in the save area
// (pc_dos.cpp writes them, child.S compares and puts back, pc_dos.cpp reports).
#define DOS_WATCH_NUMBER 0
#define DOS_WATCH_PUT_BACK 1
#define DOS_WATCH_OFFSET 2
#define DOS_WATCH_SEGMENT 4
#define DOS_WATCH_SIZE 6

// The DOS error code the save-area-full paths report: the save area is memory KIVO lacks.
#define DOS_ERROR_NO_MEMORY 8

#endif

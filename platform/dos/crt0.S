// Real-mode start-up, the software-interrupt thunk and the interrupt entry stubs.
//
// Everything here is true 16-bit code (.code16). The C++ side is compiled with -m16, i.e. as
// 32-bit code behind operand and address prefixes: it calls with calll/retl, passes arguments
// as 32-bit stack slots and addresses the stack through ESP, so ESP's upper half must be zero
// whenever C++ code runs.

#include "platform/dos/asm_shared.h"

        .code16

// ---- Start-up ------------------------------------------------------------------------------
        .section .text.startup.dos, "ax"
        .globl  _start
_start:
        // DOS enters with DS = ES = PSP; the header made CS and SS the PSP as well.
        cli
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movl    $__stack_top, %esp
        sti
        cld
        movw    %ax, %cs:dos_data_seg
        // DOS does not clear the memory beyond the load image.
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        // The stacks get the fill pattern (DOS_STACK_FILL) so that their deepest use can be
        // read back later; nothing has been pushed yet. The resident part's zero-initialised
        // data came from the file as zeros.
        movw    $__stacks_start, %di
        movw    $__resident_end, %cx
        subw    %di, %cx
        movb    $DOS_STACK_FILL, %al
        rep stosb
        movw    $__stack_bottom, %di
        movw    $__stack_top, %cx
        subw    %di, %cx
        rep stosb
        // The sum of the transient part as it came from the file, before anything (dos_intr's
        // saved registers, initialised data) changes it: the image read back after a child
        // must give the same (child.S).
        calll   dos_transient_sum
        movl    %eax, dos_transient_sum_at_start
        xorl    %ebp, %ebp
        calll   dos_entry
        movw    $0x4CFF, %ax
        int     $0x21

// Transient: the resident part makes its few DOS calls itself (child.S, dos_set_vector).
        .section .text, "ax"
// ---- dos_intr(int number, dos_regs* r) ------------------------------------------------------
// Loads every general register, DS and ES from *r, executes INT number and stores them back
// with the flags. The stack pointer is kept in the code segment across the call because some
// DOS versions lose SS:SP in EXEC (which KIVO itself makes from child.S).
// The dos_regs layout is asm_shared.h's DOS_REGS_*.
        .globl  dos_intr
dos_intr:
        pushal
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        movl    44(%esp), %eax          // number (32 pushal + 8 segments + 4 return)
        movb    %al, %cs:.Lint_op + 1
        jmp     .Lflush                 // the patched byte must not already be prefetched
.Lflush:
        movl    48(%esp), %esi          // r
        movw    %si, %cs:.Lregs_ptr
        movw    %ss, %cs:.Lsaved_ss
        movl    %esp, %cs:.Lsaved_esp
        movl    DOS_REGS_EAX(%si), %eax
        movl    DOS_REGS_EBX(%si), %ebx
        movl    DOS_REGS_ECX(%si), %ecx
        movl    DOS_REGS_EDX(%si), %edx
        movl    DOS_REGS_EDI(%si), %edi
        movl    DOS_REGS_EBP(%si), %ebp
        movw    DOS_REGS_ES(%si), %es
        pushw   DOS_REGS_DS(%si)
        movl    DOS_REGS_ESI(%si), %esi
        popw    %ds
.Lint_op:
        int     $0x21
        cli
        movw    %cs:.Lsaved_ss, %ss
        movl    %cs:.Lsaved_esp, %esp
        sti
        pushfw
        pushw   %ds
        pushl   %esi
        movw    %cs:dos_data_seg, %si
        movw    %si, %ds
        movw    %cs:.Lregs_ptr, %si
        movl    %eax, DOS_REGS_EAX(%si)
        movl    %ebx, DOS_REGS_EBX(%si)
        movl    %ecx, DOS_REGS_ECX(%si)
        movl    %edx, DOS_REGS_EDX(%si)
        movl    %edi, DOS_REGS_EDI(%si)
        movl    %ebp, DOS_REGS_EBP(%si)
        movw    %es, DOS_REGS_ES(%si)
        popl    %eax
        movl    %eax, DOS_REGS_ESI(%si)
        popw    %ax
        movw    %ax, DOS_REGS_DS(%si)
        popw    %ax
        movw    %ax, DOS_REGS_FLAGS(%si)
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popal
        cld
        retl

        .balign 4
.Lsaved_esp:
        .long   0
.Lsaved_ss:
        .word   0
.Lregs_ptr:
        .word   0

// Everything below stays while a child program runs (see dos.ld): the game calls NetISR and
// the UART interrupts keep coming meanwhile.
        .section .text.resident, "ax"
// The data segment, kept where an interrupt stub can reach it before DS is loaded.
        .globl  dos_data_seg
        .balign 2
dos_data_seg:
        .word   0

// ---- Interrupt entry stubs -------------------------------------------------------------------
// One slot per handler: every register saved on the interrupted stack, DS and ES loaded from
// the copy above, then SS:ESP switched to a private stack inside the image (whoever was
// interrupted - the game, DOS, the BIOS - owns the stack in use), the slot's function called,
// all restored, IRET. The handlers run with interrupts off and never enable them, so they
// never nest; the depth count only guards against it. dos_isr_stubs lists the slots' entry
// offsets for pc_handler_address; it is transient, as only the main program reads it.
        .section .rodata
        .globl  dos_isr_stubs
        .balign 2
dos_isr_stubs:
        .section .text.resident, "ax"
        .set    .Lslot, 0
        .rept   DOS_ISR_SLOTS
1:      pushal
        movw    $(.Lslot * 4), %bx
        jmp     .Lisr_common
        .pushsection .rodata
        .word   1b
        .popsection
        .set    .Lslot, .Lslot + 1
        .endr

.Lisr_common:
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        movw    %cs:dos_data_seg, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ss, %dx
        movl    %esp, %ecx
        cmpb    $0, dos_isr_depth
        jne     1f
        movw    %ax, %ss
        movl    $__isr_stack_top, %esp
1:      incb    dos_isr_depth
        pushl   %edx
        pushl   %ecx
        cld
        movzwl  %bx, %ebx
        calll   *dos_isr_table(%bx)
        popl    %ecx
        popl    %edx
        decb    dos_isr_depth
        movw    %dx, %ss
        movl    %ecx, %esp
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popal
        iret

// ---- Ctrl-C, Ctrl-Break and critical errors --------------------------------------------------
// INT 23h returning with IRET tells DOS to carry on with the call; INT 1Bh returning at once
// keeps the BIOS from flagging a break; INT 24h answers "fail the call" (AL = 3), so the DOS
// call returns an error instead of asking Abort, Retry, Fail? and possibly ending the program.
        .globl  dos_ctrl_c_handler
dos_ctrl_c_handler:
        iret

        .globl  dos_ctrl_break_handler
dos_ctrl_break_handler:
        iret

        .globl  dos_critical_error_handler
dos_critical_error_handler:
        movb    $3, %al
        iret

// ---- uint32_t dos_transient_sum() --------------------------------------------------------------
// The sum of the transient part's load image (__text_start up to __load_end): taken at
// start-up and again after the image is read back (child.S). Position-weighted (a byte moved or
// two swapped changes it) and without division, which a 386 does slowly: a = 1 + the bytes,
// b = the sum of every a, the result b ^ (a << 16). Callable from C++.
        .globl  dos_transient_sum
dos_transient_sum:
        pushw   %si
        movl    $1, %eax
        xorl    %edx, %edx
        movw    $__text_start, %si
1:      cmpw    $__load_end, %si
        jae     2f
        movzbl  (%si), %ecx
        incw    %si
        addl    %ecx, %eax
        addl    %eax, %edx
        jmp     1b
2:      shll    $16, %eax
        xorl    %edx, %eax
        popw    %si
        retl

        .section .data.resident, "aw"
        .globl  dos_isr_table
        .balign 4
dos_isr_table:
        .skip   DOS_ISR_SLOTS * 4
        .globl  dos_isr_depth
dos_isr_depth:
        .skip   1

// Running a child program (the game) with only the resident part held: dos_run_child.
//
// Everything from the shrink until the transient part is back and checked runs in resident
// code on the resident exec stack, because the transient part (and the main stack in it) lies
// in memory given to the child; the steps before the shrink and after the check run from the
// transient part, so that the resident part holds only what must be there. True 16-bit code:
// this is held for the whole game, and the same steps compiled with -m16 took more than twice
// the bytes. Called from C++ (calll, 32-bit argument slots, retl).

#include "platform/dos/asm_shared.h"

        .code16

// ---- int dos_run_child(uint8_t* kept_end) ----------------------------------------------------
// pc_spawn has put the environment's copy, the path, name and tail and the packed PC_KEPT data
// at the start of the save area (dos.ld), up to kept_end. The live part of the main stack (from
// SP here to its top) goes after it; the block shrinks to end there; EXEC runs the child; the
// block grows back, the live part and the transient part's load image come back (the image
// from the program file, checked against the sum taken at start-up), and the child's exit
// status is returned: -1 if it could not start (its error code in dos_child_exec_error) or
// the save area has no room for the stack. If the memory or the file cannot be had back,
// nothing transient may run: .Llost ends the program.
        .globl  dos_run_child
// Up to the shrink the transient part is still ours: what can be done before it is done here.
        .section .text, "ax"
dos_run_child:
        pushl   %ebp                    // what C++ expects kept: the live part is all that
        pushl   %esi                    // is copied, so only these four are pushed
        pushl   %edi
        pushl   %ebx
        movw    %sp, %si
        movw    20(%si), %di            // kept_end (16 pushed + 4 return)
        movw    $__stack_top, %cx
        subw    %si, %cx                // the live part's length
        movw    $__save_end, %ax
        subw    %di, %ax
        cmpw    %cx, %ax
        jb      .Lno_room
        movw    %si, .Lmain_sp
        movw    %di, .Lkept_end
        movw    %cx, dos_child_kept_stack
        rep movsb                       // DI ends where the block may end
        leaw    15(%di), %bx
        shrw    $4, %bx
        movw    %ds, %ax                // where the memory the child gets begins
        addw    %bx, %ax
        movw    %ax, .Lblock_end
        // The EXEC block: the tail, our own blank FCBs from the PSP; the segments are ours.
        // Its first word, the environment, move_environment sets.
        movw    dos_child_tail, %ax
        movw    %ax, .Lexec_block + 2
        movw    %ds, %ax
        movw    %ax, .Lexec_block + 4
        movw    %ax, .Lexec_block + 8
        movw    %ax, .Lexec_block + 12
        movw    $.Lback, .Lback_at
        movl    $__exec_stack_top, %esp
        pushw   $-1                     // the status until the child has run
        jmp     .Lshrink
.Lno_room:
        movw    $DOS_ERROR_NO_MEMORY, dos_child_exec_error
        movl    $-1, %eax
        jmp     .Lreturn

        .section .text.resident.run_child, "ax"
.Lshrink:
        movb    $0x4A, %ah              // resize the block at ES (ours) to end at BX
        int     $0x21
        movw    %ax, dos_child_exec_error
        jc      .Lgrow
        movw    dos_child_name, %dx
        movw    $.Lexec_block, %bx
        movw    %sp, %cs:.Lexec_sp      // some DOS versions lose SS:SP (and every register)
        movw    $0x4B00, %ax
        int     $0x21
        cli
        movw    %cs:dos_data_seg, %ss
        movzwl  %cs:.Lexec_sp, %esp
        movw    %ss, %cx
        movw    %cx, %ds
        movw    %cx, %es
        pushfw                          // EXEC's carry
        call    .Lput_back_vectors
        popfw
        sti
        cld
        jc      1f
        xorw    %ax, %ax                // it started: no error, and the carry clear
1:      movw    %ax, dos_child_exec_error
        jc      .Lgrow
        movb    $0x4D, %ah              // the child's exit code in AL
        int     $0x21
        movb    $0, %ah
        popw    %cx
        pushw   %ax
.Lgrow:
        movw    $__image_paragraphs, %bx
        movb    $0x4A, %ah
        int     $0x21
        jc      .Llost_memory
        // The transient part's load image: the file's 32-byte header, then the image from
        // offset 0x100 on, so it lies at __transient_file_offset.
        movw    $0x3D00, %ax
        movw    dos_child_path, %dx
        int     $0x21
        jc      .Llost_file
        movw    %ax, %bx
        movw    $0x4200, %ax
        xorw    %cx, %cx
        movw    $__transient_file_offset, %dx
        int     $0x21
        movw    $1, %si                 // not read until the read says so
        jc      1f
        movb    $0x3F, %ah
        movw    $__transient_length, %cx
        movw    $__text_start, %dx
        int     $0x21
        jc      1f
        cmpw    %cx, %ax
        jne     1f
        xorw    %si, %si
1:      movb    $0x3E, %ah
        int     $0x21
        testw   %si, %si
        jnz     .Llost_file
        calll   dos_transient_sum
        cmpl    dos_transient_sum_at_start, %eax
        jne     .Llost_file
        jmp     *.Lback_at              // no reference into the transient part from here

// The transient part is back and is the one that was given away: the rest runs there.
        .section .text, "ax"
.Lback:
        movw    .Lkept_end, %si         // the live part back where it was
        movw    .Lmain_sp, %di
        movw    dos_child_kept_stack, %cx
        rep movsb
        movw    $__stack_bottom, %di    // what the child left below it would read as use
        movw    .Lmain_sp, %cx
        subw    %di, %cx
        movb    $DOS_STACK_FILL, %al
        rep stosb
        popw    %ax                     // the status, from the exec stack
        movzwl  .Lmain_sp, %esp
        movswl  %ax, %eax
.Lreturn:                               // ESP back at the registers pushed on entry
        popl    %ebx
        popl    %edi
        popl    %esi
        popl    %ebp
        retl
        .section .text.resident.run_child, "ax"

// A vector the child left pointing into the memory it had (from .Lblock_end up to the top of
// memory in our PSP) would point into the transient part once it is read back, or into
// whatever DOS gives out next: each of dos_child_vectors that does gets its value from before
// the child back and is marked for the report. First thing after EXEC, with interrupts off,
// and on the table itself rather than through INT 21h, which may be one of them. Keeps AX.
.Lput_back_vectors:
        pushw   %ax
        pushw   %es
        movw    .Lblock_end, %bx
        movw    2, %dx                  // PSP: the segment after the last one DOS has
        movw    dos_child_vectors, %si
        movw    dos_child_vector_count, %cx
        xorw    %ax, %ax
        movw    %ax, %es
        jcxz    3f
1:      movzbw  DOS_WATCH_NUMBER(%si), %di
        shlw    $2, %di
        movw    %es:(%di), %ax          // the paragraph it points into: segment + offset / 16,
        shrw    $4, %ax                 // exact beside the two ends, which are paragraphs
        addw    %es:2(%di), %ax
        jc      2f                      // beyond the first megabyte
        cmpw    %bx, %ax
        jb      2f
        cmpw    %dx, %ax
        jae     2f
        movl    DOS_WATCH_OFFSET(%si), %eax
        movl    %eax, %es:(%di)
        movb    $1, DOS_WATCH_PUT_BACK(%si)
2:      addw    $DOS_WATCH_SIZE, %si
        loop    1b
3:      popw    %es
        popw    %ax
        ret

// The transient part cannot come back: the driver's handler puts the port and its vectors
// back, the break vectors follow, the player is told why and the program ends with status 1.
.Llost_file:
        movb    $1, %cl
        jmp     1f
.Llost_memory:
        movb    $0, %cl
1:      pushw   %cx
        cmpl    $0, dos_restore_failure_handler
        je      2f
        calll   *dos_restore_failure_handler
2:      calll   dos_unhook_break_vectors
        movw    $.Lstops_text, %dx
        call    .Lwrite
        popw    %cx
        movw    $.Lmemory_text, %dx
        testb   %cl, %cl
        jz      3f
        movw    $.Lfile_text, %dx
        call    .Lwrite
        movw    dos_child_path, %dx
        call    .Lwrite
        movw    $.Lfile_why_text, %dx
3:      call    .Lwrite
        movw    $.Lrestored_text, %dx
        call    .Lwrite
        movw    $0x4C01, %ax
        int     $0x21
4:      jmp     4b

// Writes the zero-terminated text at DX to the screen (handle 1).
.Lwrite:
        movw    %dx, %di
        xorb    %al, %al
        movw    $-1, %cx
        repne scasb
        notw    %cx
        decw    %cx
        movw    $1, %bx
        movb    $0x40, %ah
        int     $0x21
        ret

        .section .data.resident.run_child, "aw"
        .balign 2
// Set by pc_spawn before each child (pc_dos.cpp), read here: the child's name and the program's
// own path, copies in the save area.
        .globl  dos_child_name, dos_child_path
dos_child_name: .word   0
dos_child_path: .word   0
// The vectors compared after the child (asm_shared.h's DOS_WATCH_* records, in the save area)
// and how many: set by pc_spawn before each child, marked here.
        .globl  dos_child_vectors, dos_child_vector_count
dos_child_vectors: .word 0
dos_child_vector_count: .word 0
// EXEC's error code for the last child that could not start, 0 when it started; the save
// area's lack of room counts as lack of memory: set here and by pc_spawn.
        .globl  dos_child_exec_error
dos_child_exec_error: .word 0
// The driver's PC_RESIDENT clean-up for .Llost (pc_set_restore_failure_handler), set once.
        .globl  dos_restore_failure_handler
dos_restore_failure_handler: .long 0
.Lmain_sp:      .word   0               // the main stack's SP while the child runs
.Lkept_end:     .word   0               // where the live part's copy starts
.Lexec_sp:      .word   0               // SP across EXEC
.Lblock_end:    .word   0               // the segment where the child's memory begins
.Lback_at:      .word   0               // .Lback, set by the transient part before the shrink
// environment, tail offset and segment, two FCBs (offset, segment); DOS reads it and the
// name while it sets the child up in the memory given back, so both are resident. The first
// word is the segment of our environment's copy, handed to every child, or 0 while DOS's block
// is still ours (DOS then copies that): set once by pc_dos.cpp's move_environment.
        .globl  dos_child_environment
.Lexec_block:
dos_child_environment: .word 0
                .word   0, 0, 0x5C, 0, 0x6C, 0
// Texts for a failure after the child, when nothing but the resident part is there; the first
// begins both messages.
.Lstops_text:   .asciz  "\r\nKIVO stops: "
.Lmemory_text:  .asciz  "DOS kept the memory lent to the game.\r\n"
.Lfile_text:    .asciz  "it could not read itself again from "
.Lfile_why_text: .asciz "\r\n(renamed, deleted or changed during the game?)\r\n"
.Lrestored_text: .asciz "Serial port and interrupt vectors restored.\r\n\r\n"

// The child's command tail in the save area, set by pc_spawn and read before the shrink only:
// transient.
        .section .data.run_child, "aw"
        .balign 2
        .globl  dos_child_tail
dos_child_tail: .word   0

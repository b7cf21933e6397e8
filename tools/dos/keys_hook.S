// The resident part of KEYS.EXE: an INT 16h hook that hands out the scripted keys one at a
// time, each only when a program blocks for a key (AH = 00h or 10h) and the BIOS buffer is
// empty. Polls (AH = 01h) never see a scripted key early, so a program that swallows keys
// while it polls loses none of them; only a key scripted for polls (wait word bit 15, "!" in
// the script) is handed out at a poll as well, for screens that only poll. At a poll its wait
// does not hold the program: the polls answer "no key" until the wait, counted from the first
// poll that asked for it, has passed, so the screen goes on with its work meanwhile.
        .code16
        .text
        .globl  keys_int16
keys_int16:
        cmpb    $0x00, %ah
        je      1f
        cmpb    $0x10, %ah
        je      1f
        cmpb    $0x01, %ah
        je      3f
        cmpb    $0x11, %ah
        je      3f
4:      ljmp    *%cs:keys_old16
3:      pushw   %si                     // a poll: only for a key scripted for polls
        pushw   %ds
        movw    %cs, %si
        movw    %si, %ds
        movw    keys_next, %si
        cmpw    keys_count, %si
        jae     5f
        shlw    $2, %si
        testw   $0x8000, keys_script+2(%si)
        jz      5f
        popw    %ds
        popw    %si
        jmp     6f
5:      popw    %ds
        popw    %si
        jmp     4b
6:      pushal                          // a poll with a key scripted for polls at the head
        pushw   %ds
        pushw   %es
        movw    %cs, %bx
        movw    %bx, %ds
        movw    $0x40, %bx
        movw    %bx, %es
        movw    %es:0x1A, %bx
        cmpw    %es:0x1C, %bx
        jne     .Ldone                  // a key is waiting already: that one first
        movw    keys_next, %si
        shlw    $2, %si
        movw    %es:0x6C, %dx
        cmpw    $0, keys_armed
        jne     8f
        movw    $1, keys_armed          // its wait starts at the first poll that asks
        movw    %dx, keys_since
8:      subw    keys_since, %dx
        movw    keys_script+2(%si), %cx
        andw    $0x7FFF, %cx
        cmpw    %cx, %dx
        jb      .Ldone                  // not yet: the poll finds no key
        jmp     7f
1:      pushal
        pushw   %ds
        pushw   %es
        movw    %cs, %bx
        movw    %bx, %ds
        movw    keys_next, %si
        cmpw    keys_count, %si
        jae     .Ldone                  // script used up: the keyboard as it is
        movw    $0x40, %bx
        movw    %bx, %es
        movw    %es:0x1A, %bx
        cmpw    %es:0x1C, %bx
        jne     .Ldone                  // a key is waiting already: that one first
        shlw    $2, %si
        movw    keys_script+2(%si), %cx // ticks to wait first
        andw    $0x7FFF, %cx
        sti
        movw    %es:0x6C, %dx
2:      movw    %es:0x6C, %ax
        subw    %dx, %ax
        cmpw    %cx, %ax
        jb      2b
7:      movw    keys_script(%si), %cx   // scan << 8 | character
        movb    $0x05, %ah
        pushfw
        lcall   *keys_old16
        incw    keys_next
        movw    $0, keys_armed
.Ldone:
        popw    %es
        popw    %ds
        popal
        ljmp    *%cs:keys_old16

        .data
        .balign 4
        .globl  keys_old16, keys_next, keys_count, keys_script
keys_old16:
        .long   0
keys_next:
        .word   0
keys_count:
        .word   0
keys_script:
        .skip   4 * 64
keys_armed:                             // 1 once a poll has started the head key's wait
        .word   0
keys_since:                             // the tick count at that poll
        .word   0

// Handlers the stand-in game points vectors at when told to leave them hooked (leave-hooked=):
// each passes the interrupt on to the handler the vector held before, as a game's own handler
// would, so the machine works on while the game runs. The game never puts the vectors back.
// zorl_hook_stubs lists their offsets, zorl_hook_chain holds what they pass on to.
        .code16
        .section .rodata
        .balign 2
        .globl  zorl_hook_stubs
zorl_hook_stubs:

        .text
        .set    .Lslot, 0
        .rept   4
1:      ljmp    *%cs:zorl_hook_chain + .Lslot * 4
        .pushsection .rodata
        .word   1b
        .popsection
        .set    .Lslot, .Lslot + 1
        .endr

        .data
        .balign 4
        .globl  zorl_hook_chain
zorl_hook_chain:                        // the previous handlers, offset word first
        .long   0, 0, 0, 0

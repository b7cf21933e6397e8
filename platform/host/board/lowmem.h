// The virtual PC's first megabyte: vector table, BIOS stubs, the BIOS configuration table and
// the page that holds the driver's globals shared with the game.
//
// It is one shared memory object so that a child program (the game) maps the same bytes.
#pragma once

#include <cstdint>

#include "platform/pc.h"

namespace vpc {

constexpr uint32_t LOWMEM_SIZE = 0x100000;
// The memory a child program (the game) has while it runs, in segments: from above the
// driver's shared globals to the top of conventional memory, as DOS gives a game what is left
// after KIVO's block. KIVO.EXE reads itself back over that memory after the game.
constexpr uint16_t GAME_MEMORY_FIRST = 0x2000;
constexpr uint16_t GAME_MEMORY_END = 0xA000;

struct machine_settings;

void lowmem_init();  // maps memory, fills the vector table from the machine settings
void lowmem_init_with(const machine_settings& settings);  // the same from explicit settings
uint8_t* lowmem();                                        // base of the first megabyte
int lowmem_fd();  // the memory object, inherited by children
uint32_t linear(far_ptr p);

// Interrupt entry points of driver handlers (a fake code segment in low memory).
far_ptr handler_address(pc_handler handler);
pc_handler handler_at(far_ptr p);  // nullptr when p is not one of ours

// The segment of the page holding the PC_SHARED_WITH_CHILD globals, and a global's offset in
// it (aborts with a message for any other pointer).
uint16_t shared_segment();
uint16_t shared_offset(const void* global);

}  // namespace vpc

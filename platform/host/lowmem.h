// The virtual PC's first megabyte: vector table, BIOS stubs, the BIOS configuration table and
// the page that holds the driver's globals shared with the game.
//
// It is one shared memory object so that a child program (the game) maps the same bytes.
#pragma once

#include <cstdint>

#include "platform/pc.h"

namespace vpc {

constexpr uint32_t LOWMEM_SIZE = 0x100000;

void lowmem_init();       // maps memory, fills the vector table from the machine settings
uint8_t* lowmem();        // base of the first megabyte
int lowmem_fd();          // the memory object, inherited by children
uint32_t linear(far_ptr p);

// Interrupt entry points of driver handlers (a fake code segment in low memory).
far_ptr handler_address(pc_handler handler);
pc_handler handler_at(far_ptr p);  // nullptr when p is not one of ours

}  // namespace vpc

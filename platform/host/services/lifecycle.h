// The driver's data after a game, as DOS leaves it (lifecycle.cpp).
#pragma once

#include <cstddef>

namespace vpc {

// Every driver global marked neither PC_RESIDENT_DATA nor PC_KEPT (nor shared with the child)
// gets its start value back: what KIVO.EXE's read-back after a game does to them.
void transient_data_lost();
// The bytes of those globals in this program (0 without the driver): for the tests.
size_t transient_data_size();

}  // namespace vpc

// What DOS does to the driver's data after each game, done to the Linux build too.
//
// KIVO.EXE reads its transient part back from the file after a game and clears its
// zero-initialised data: a driver global marked neither resident (PC_RESIDENT_DATA) nor kept
// (PC_KEPT) comes back with its start value. Here the build renames the driver archive's
// unmarked data sections (objcopy, see the top CMakeLists.txt) to kivo_transient_bss and
// kivo_transient_data; the marks place the marked globals elsewhere. After every game
// pc_spawn calls vpc::transient_data_lost: the first section is cleared, the second gets the
// bytes it had before any constructor ran. A program without the driver has neither section.
#include "platform/host/services/lifecycle.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
extern char __start_kivo_transient_bss[] __attribute__((weak));
extern char __stop_kivo_transient_bss[] __attribute__((weak));
extern char __start_kivo_transient_data[] __attribute__((weak));
extern char __stop_kivo_transient_data[] __attribute__((weak));
}

namespace {

char* data_as_loaded = nullptr;  // written once, before main

size_t span(const char* start, const char* stop) {
  return start != nullptr && stop > start ? static_cast<size_t>(stop - start) : 0;
}

// Byte loops that are not checked: the sections hold an address sanitizer's red zones
// between the globals, which belong to them as much as the globals do.
__attribute__((no_sanitize("address"))) void copy_bytes(volatile char* to, const char* from,
                                                        size_t size) {
  for (size_t i = 0; i < size; ++i) to[i] = from[i];
}

__attribute__((no_sanitize("address"))) void clear_bytes(volatile char* to, size_t size) {
  for (size_t i = 0; i < size; ++i) to[i] = 0;
}

// Before every constructor of ordinary priority: the start values as the file gave them.
__attribute__((constructor(101))) void take_data_as_loaded() {
  size_t size = span(__start_kivo_transient_data, __stop_kivo_transient_data);
  if (size == 0) return;
  data_as_loaded = static_cast<char*>(std::malloc(size));
  if (data_as_loaded == nullptr) {
    std::fputs("virtual PC: no memory for the driver's start values\n", stderr);
    std::exit(1);
  }
  copy_bytes(data_as_loaded, __start_kivo_transient_data, size);
}

}  // namespace

namespace vpc {

void transient_data_lost() {
  clear_bytes(__start_kivo_transient_bss,
              span(__start_kivo_transient_bss, __stop_kivo_transient_bss));
  size_t size = span(__start_kivo_transient_data, __stop_kivo_transient_data);
  if (size != 0) copy_bytes(__start_kivo_transient_data, data_as_loaded, size);
}

size_t transient_data_size() {
  return span(__start_kivo_transient_bss, __stop_kivo_transient_bss) +
         span(__start_kivo_transient_data, __stop_kivo_transient_data);
}

}  // namespace vpc

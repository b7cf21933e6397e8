// The Linux side of "start program": finding the game, its command line, and the channel over
// which the child's software interrupt reaches the driver.
#pragma once

#include <string>
#include <vector>

#include "platform/pc.h"

namespace vpc {

// DOS's command tail holds at most this many characters.
constexpr size_t COMMAND_TAIL_MAX = 126;

// Environment variables that hand the child its two inherited descriptors.
constexpr const char* LOWMEM_FD_VARIABLE = "KIVO_LOWMEM_FD";
constexpr const char* INT_FD_VARIABLE = "KIVO_INT_FD";
// And its port accesses (its IN and OUT instructions; see serve_port_access in program.cpp).
constexpr const char* PORT_FD_VARIABLE = "KIVO_PORT_FD";
// And the first segment of the memory it has in the first megabyte (GAME_MEMORY_FIRST).
constexpr const char* GAME_SEGMENT_VARIABLE = "KIVO_GAME_SEGMENT";

// Whether a vector points into the memory a game has while it runs (GAME_MEMORY_FIRST up to
// GAME_MEMORY_END): such a vector is put back after the game.
bool in_game_memory(far_ptr v);

// The current directory's file of that name, whatever its case on disk.
bool find_file_any_case(const char* name, std::string& found);
// The program to start for name: name, name.COM, name.EXE in that order, any case.
bool find_program(const char* name, std::string& path);
// The command tail built from args[1..]: a blank before each entry, up to the first empty
// entry or the closing null. False when it would be longer than COMMAND_TAIL_MAX.
bool build_command_tail(char* const* args, std::string& tail);
// The child's arguments: the words of the tail, split on blanks.
std::vector<std::string> split_words(const std::string& tail);

}  // namespace vpc

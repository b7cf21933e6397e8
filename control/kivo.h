// Program entry, the menus and the one orderly exit.
#pragma once

// The platform's start-up calls this; it never returns.
[[noreturn]] void kivo_main(int argc, char** argv);

extern const char* program_path;  // argv[0], handed to the game again

void usage();
// The one way out: hang-up, port release, vector restore, message, exit status 1 with a
// message and 0 without (fmt == nullptr).
[[noreturn]] void Error(const char* fmt, ...);
// The port and the game vector put back as they were (Error's last steps before the message).
void release_port_and_vectors();

void link_menu();
[[noreturn]] void main_menu();

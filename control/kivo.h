// Program entry, the menus and the one orderly exit.
#pragma once

#include "port/exit.h"  // Error, the one way out

// The platform's start-up calls this; it never returns.
[[noreturn]] void kivo_main(int argc, char** argv);

void usage();
// The port and the game vector put back as they were (Error's last steps before the message).
void release_port_and_vectors();
// The same way out when the keyboard can give no more keys (the platform says so, and has
// told the user): exit status 1, no further message.
[[noreturn]] void keyboard_ended();

void link_menu();
[[noreturn]] void main_menu();

// What each COM port's wire is doing, told to the person at the terminal without touching
// KIVO's 80x25 screen: one line on stderr at start-up, before the first screen, and from
// then on the terminal's window title (when stderr is a terminal), put back on every way out.
// stdout carries KIVO's screen alone.
#pragma once

#include <string>

namespace vpc {

// Sets the state text of COMn ("no cable", "pty /dev/pts/3", "connected to 127.0.0.1:5000",
// ...). Any thread; before wire_state_announce it is only recorded.
void wire_state_set(int com, const std::string& text);
std::string wire_state_text(int com);

// The start-up line and the first title. Call once, when every wire is built.
void wire_state_announce();
// The one line wire_state_announce writes to stderr (without its line feed).
std::string wire_state_startup_line();
// What the window title shows.
std::string wire_state_title();

// Puts the window title back and stops further changes. Async-signal-safe; called by
// terminal_restore, so every way out takes it.
void wire_state_restore_title();
// Forgets every state and lets the title be set again (a test booting machine after machine).
void wire_state_reset();

}  // namespace vpc

// The program's one way out (control/error.cpp). Declared at the foot of the stack because
// every layer may have to leave by it, the port's own setup included.
#pragma once

// Hang-up, port release, vector restore, message, exit status 1 with a message and 0 without
// (fmt == nullptr).
[[noreturn]] void Error(const char* fmt, ...);

// The one seam between the driver and the machine it runs on.
//
// Everything the driver takes from DOS, the BIOS and the hardware comes through this header:
// console, keyboard, formatting, files, clock, vectors, ports, the BIOS query and program
// start. Two implementations exist: platform/dos/ (real mode, the real thing) and
// platform/host/ (Linux, a small virtual PC). The driver folders include only this header and
// freestanding standard headers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define PC_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define PC_SCANF(fmt, args) __attribute__((format(scanf, fmt, args)))
#else
#define PC_PRINTF(fmt, args)
#define PC_SCANF(fmt, args)
#endif

// The resident part. While the game runs, the DOS build gives the memory of most of KIVO
// back to DOS and keeps only its resident part: the code the UART handlers, NetISR and the
// return from the game reach (PC_RESIDENT) and the data they use (PC_RESIDENT_DATA). The
// rest is read again from the program file after the game, with its zero-initialised data
// cleared, so state that must survive a game is either resident or PC_KEPT (zero-initialised,
// saved in packed form beside the resident part while the game runs). The linker refuses
// resident code that reaches anything outside the resident part.
//
// The Linux build lives the same lifecycle for the driver's data: its unmarked globals are
// given their start values back after every game (the host platform's lifecycle.cpp), and the
// marks put the marked ones into sections that it leaves alone, so a missing mark fails a
// Linux test as it would fail a game on DOS.
#if defined(KIVO_DOS)
#define PC_RESIDENT __attribute__((section(".text.resident")))
#define PC_RESIDENT_DATA __attribute__((section(".data.resident")))
#define PC_KEPT __attribute__((section(".bss.kept")))
#else
#define PC_RESIDENT
#define PC_RESIDENT_DATA __attribute__((section("kivo_resident")))
#define PC_KEPT __attribute__((section("kivo_kept")))
#endif

// Globals that a child program must reach in place (the game record): resident, as the child
// uses them while it runs. On Linux the platform maps their section into the virtual PC's low
// memory, which the child shares; under DOS every global already lives at a real-mode address.
#if defined(KIVO_DOS)
#define PC_SHARED_WITH_CHILD PC_RESIDENT_DATA
#else
#define PC_SHARED_WITH_CHILD __attribute__((section("kivo_shared"), aligned(16)))
#endif

// ---- Console -------------------------------------------------------------------------------
// Shown at once; a line feed prints as carriage return and line feed on a terminal.
// Conversions the driver uses: %d %i %c %s %x %lu %02d %9lu %9.1f (32-bit values are passed
// as unsigned long / long so the same format works in both builds).
void pc_printf(const char* fmt, ...) PC_PRINTF(1, 2);
void pc_vprintf(const char* fmt, va_list ap);
void pc_puts(const char* text);  // prints text and a line feed
void pc_putchar(int c);
void pc_clrscr();  // blank screen, cursor top left

// ---- Formatting and scanning into buffers ----------------------------------------------------
// Standard rules; the result is always zero-terminated within size. Conversions: %d %i %lu
// %s %c %x. Scanning: %d (int*), %lu (unsigned long*), 0x%x (unsigned*), %Ns (one word, at
// most N characters; always give the width).
int pc_snprintf(char* buf, size_t size, const char* fmt, ...) PC_PRINTF(3, 4);
int pc_sscanf(const char* text, const char* fmt, ...) PC_SCANF(2, 3);

// ---- Keyboard ------------------------------------------------------------------------------
int pc_kbhit();   // no wait; non-zero while a key waits; the key stays
int pc_getkey();  // waits and removes the key: scan code << 8 | character code (0 = none)
int pc_getch();   // waits, no echo: the character code of the key (0 for cursor/function keys)
constexpr int KEY_ESC = 27;  // the character code of Esc, from pc_getkey and pc_getch
int pc_tolower(int c);       // changes only A to Z
// Reads one line, echoed, with backspace; the line feed is not stored. At most size - 1
// characters are kept (the rest of a longer line is read and dropped). Returns buf, or
// nullptr at end of input (buf then holds an empty line).
char* pc_gets(char* buf, int size);

// ---- Text files ----------------------------------------------------------------------------
struct pc_file;
// Opens a file of the current directory for reading as text; the name is matched whatever
// its case on disk. nullptr on failure.
pc_file* pc_fopen(const char* name);
// Reads up to size - 1 characters, stopping after a line feed; carriage returns are dropped
// and Ctrl-Z ends the file. nullptr at end of file.
char* pc_fgets(char* buf, int size, pc_file* file);
void pc_fclose(pc_file* file);

// ---- Clock ---------------------------------------------------------------------------------
struct pc_time {
  uint8_t hour, minute, second, hundredths;
};
void pc_gettime(pc_time* t);           // time of day
int32_t pc_calendar_time();            // seconds since 1970
const char* pc_ctime(int32_t t);       // "Tue Dec 22 00:13:23 2026\n": local time, 25 chars
void pc_delay(unsigned milliseconds);  // at least that long; interrupts go on meanwhile

// ---- Chance ----------------------------------------------------------------------------------
// A number the other machine cannot share, for breaking a tie between two sides that do the
// same thing at the same moment. Two machines can read one clock (one host, or two kept in
// step), so this never comes from the time of day alone.
uint16_t pc_random();

// ---- Interrupt vectors ---------------------------------------------------------------------
// A real-mode far address, laid out as in the vector table: offset word first.
struct far_ptr {
  uint16_t offset;
  uint16_t segment;
};
inline bool far_ptr_is_null(far_ptr p) { return p.offset == 0 && p.segment == 0; }
inline bool operator==(far_ptr a, far_ptr b) {
  return a.offset == b.offset && a.segment == b.segment;
}

// An interrupt handler of the driver: a plain function. The platform gives it an entry stub
// that saves every register, loads the driver's data segment, switches to a private stack,
// calls it and returns with IRET; it runs with interrupts disabled.
using pc_handler = void (*)();
far_ptr pc_handler_address(pc_handler handler);  // the entry address for the vector table
far_ptr pc_getvect(int number);
void pc_setvect(int number, far_ptr address);
uint8_t pc_peekb(far_ptr address);  // one byte of real-mode memory

// ---- I/O ports and the interrupt flag --------------------------------------------------------
#if defined(KIVO_DOS)
// Single instructions, inline: the UART handlers make two port accesses for every byte
// received and one for every byte sent, and a call each would cost several times the access.
inline uint8_t pc_inp(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}
inline void pc_outp(uint16_t port, uint8_t value) {
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(port) : "memory");
}
#else
uint8_t pc_inp(uint16_t port);
void pc_outp(uint16_t port, uint8_t value);
#endif
void pc_disable();  // cli: nothing interrupts until pc_enable
void pc_enable();   // sti
// For sections that may be entered with interrupts already off (from a software interrupt):
// pc_irq_save disables and returns the previous state, pc_irq_restore puts it back.
#if defined(KIVO_DOS)
// Inline on DOS: a few instructions each, where a call would cost more bytes at every
// resident caller than the body.
inline unsigned pc_irq_save() {
  uint16_t flags;
  asm volatile("pushfw\n\tpopw %0\n\tcli" : "=r"(flags) : : "memory");
  return flags & 0x0200u;  // IF
}
inline void pc_irq_restore(unsigned state) {
  if (state & 0x0200u) asm volatile("sti" : : : "memory");
}
#else
unsigned pc_irq_save();
void pc_irq_restore(unsigned state);
#endif

// ---- Block moves ----------------------------------------------------------------------------
// The framing moves and finds bytes between packets and the queues with these. On DOS they are
// string-instruction loops on DS = ES (rep movsw, repne scasb, lodsb/stosb); elsewhere the
// compiler's own memcpy and memchr and plain loops.
constexpr int PC_UNESCAPED_ALL = 0;     // every byte taken, none pending
constexpr int PC_UNESCAPED_ESCAPE = 1;  // every byte taken, the last a lone escape byte
constexpr int PC_UNESCAPED_END = 2;     // stopped after an escape byte and another byte
#if defined(KIVO_DOS)
// Arguments in registers: every byte of these and of their calls is held while the game runs.
#define PC_BLOCK [[gnu::regparm(3)]]
PC_BLOCK void pc_copy_bytes(void* to, const void* from, size_t count);  // may not overlap
// The first byte equal to value among count bytes from `from`, or nullptr.
PC_BLOCK const uint8_t* pc_find_byte(const void* from, uint8_t value, size_t count);
// count (> 0) bytes from `from` to `to`, each equal to escape written twice; where `to` ends.
PC_BLOCK uint8_t* pc_escape_bytes(uint8_t* to, const uint8_t* from, size_t count, uint8_t escape);
// Takes count (> 0) bytes at *from, the escape byte doubled standing for one, to *to; moves
// both on past what it took and gave, and says how it stopped (PC_UNESCAPED_*). *to may be
// *from itself: what it gives never gets ahead of what it takes.
PC_BLOCK int pc_unescape_bytes(uint8_t** to, const uint8_t** from, size_t count, uint8_t escape);
#else
inline void pc_copy_bytes(void* to, const void* from, size_t count) {
  __builtin_memcpy(to, from, count);
}
inline const uint8_t* pc_find_byte(const void* from, uint8_t value, size_t count) {
  return static_cast<const uint8_t*>(__builtin_memchr(from, value, count));
}
inline uint8_t* pc_escape_bytes(uint8_t* to, const uint8_t* from, size_t count, uint8_t escape) {
  for (size_t i = 0; i < count; ++i) {
    *to++ = from[i];
    if (from[i] == escape) *to++ = escape;
  }
  return to;
}
inline int pc_unescape_bytes(uint8_t** to, const uint8_t** from, size_t count, uint8_t escape) {
  uint8_t* d = *to;
  const uint8_t* s = *from;
  const uint8_t* const end = s + count;
  int ended = PC_UNESCAPED_ALL;
  while (s < end) {
    uint8_t byte = *s++;
    if (byte == escape) {
      if (s == end) {
        ended = PC_UNESCAPED_ESCAPE;
        break;
      }
      if (*s++ != escape) {
        ended = PC_UNESCAPED_END;
        break;
      }
    }
    *d++ = byte;
  }
  *to = d;
  *from = s;
  return ended;
}
#endif

// ---- BIOS ----------------------------------------------------------------------------------
struct pc_wordregs {
  uint16_t ax, bx, cx, dx, si, di, cflag, flags;
};
struct pc_byteregs {
  uint8_t al, ah, bl, bh, cl, ch, dl, dh;
};
union pc_regs {
  pc_wordregs x;
  pc_byteregs h;
};
struct pc_sregs {
  uint16_t es, cs, ss, ds;
};
// Software interrupt into the BIOS (used for INT 15h AH=C0h): out->x.cflag non-zero when the
// carry flag came back set.
void pc_int86x(int number, const pc_regs* in, pc_regs* out, pc_sregs* segs);

// ---- Programs ------------------------------------------------------------------------------
// Starts "name" from the current directory (name, name.COM, name.EXE, case-insensitively),
// with args[0] the own path and the command line built from args[1..] (a blank before each,
// up to the first empty entry or the closing null, at most 126 characters). Waits until it
// ends; interrupts go on meanwhile. Returns its exit status (0..255), or one of the reasons
// below when it could not be started.
constexpr int PC_SPAWN_NOT_FOUND = -1;  // none of the three names in the current directory
constexpr int PC_SPAWN_NO_MEMORY = -2;
constexpr int PC_SPAWN_TOO_LONG = -3;  // the command line is over 126 characters
constexpr int PC_SPAWN_FAILED = -4;    // anything else: pc_spawn_error() has the system's code
int pc_spawn(const char* name, char* const* args);
int pc_spawn_error();  // the system's own code for the last start that failed (DOS error, errno)
[[noreturn]] void pc_exit(int status);  // output flushed
// The driver's orderly way out, for the platform to call (once) when the keyboard can give no
// more keys; it must not return. Until one is set, the platform exits with status 1 itself.
void pc_on_input_end(void (*leave)());
// A PC_RESIDENT function that puts the port and every vector the driver changed back. Where
// the platform gives its non-resident part away while a child runs (DOS), it calls it when
// that part cannot be brought back afterwards, says so and ends the program with status 1;
// elsewhere it is never called.
void pc_set_restore_failure_handler(pc_handler cleanup);

// Whether another copy of the driver is resident on this machine: this one was started from
// inside a game that the other runs (from the game's own shell, say). The platform has then
// touched no port, vector or memory of the machine's, and the driver must not either: it says
// so and ends. Asked first thing.
bool pc_other_copy_resident();

// The driver's data segment; 16 * segment + offset is the linear address of a global.
// pc_offset_of is valid for globals (on Linux: those marked PC_SHARED_WITH_CHILD).
uint16_t pc_data_segment();
uint16_t pc_offset_of(const void* global);

// What a freestanding real-mode program needs besides its own code: the start-up values
// (arguments, program path), the break and critical-error vectors, console output through
// DOS, and the functions the compiler calls on its own (memcpy and friends, C++ ABI odds).
#include <cstddef>
#include <cstdint>

#include "platform/dos/dos.h"
#include "platform/dos/format.h"

extern "C" {
void dos_ctrl_c_handler();
void dos_ctrl_break_handler();
void dos_critical_error_handler();
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();
extern char __isr_stack_bottom[], __isr_stack_top[], __stack_bottom[], __stack_top[];
extern char __exec_stack_bottom[], __exec_stack_top[], __text_start[], __load_end[];
extern char __isr_stack_size[], __isr_stack_margin[], __main_stack_size[], __main_stack_margin[];
extern char __exec_stack_size[], __exec_stack_margin[];

// The compiler emits calls to these for structure copies and large initialisations.
void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  while (n--) *d++ = *s++;
  return dst;
}
void* memmove(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    while (n--) d[n] = s[n];
  }
  return dst;
}
void* memset(void* dst, int c, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  while (n--) *d++ = static_cast<unsigned char>(c);
  return dst;
}
int memcmp(const void* a, const void* b, size_t n) {
  auto* x = static_cast<const unsigned char*>(a);
  auto* y = static_cast<const unsigned char*>(b);
  for (; n; --n, ++x, ++y) {
    if (*x != *y) return *x - *y;
  }
  return 0;
}
size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Static objects with destructors register them here; the program only ever ends through
// dos_exit, so they are never run.
void* __dso_handle = nullptr;
int __cxa_atexit(void (*)(void*), void*, void*) { return 0; }
void __cxa_pure_virtual() { dos_exit(255); }
}

namespace {

constexpr int kArgMax = 64;
char* arg_pointers[kArgMax + 1];      // written once by dos_init
char arg_text[128];                   // the command tail, cut into words in place
char program_path_text[128] PC_KEPT;  // from the environment block; argv[0] after a child too
int arg_count;
// Set by dos_init when the environment holds KIVOSTACKS: dos_exit then prints the stacks'
// deepest use, for the figures and the tests.
PC_RESIDENT_DATA bool stack_report_wanted;
// The main stack's deepest use before the last child, whose memory wiped the pattern.
PC_RESIDENT_DATA uint16_t main_stack_deepest;
}  // namespace
// The sum of the transient part as loaded, taken by the start-up code (crt0.S): the file read
// back after a child must give the same bytes, or it is not the program that gave them away.
PC_RESIDENT_DATA uint32_t dos_transient_sum_at_start;
// What the last child session kept beside the resident part (pc_dos.cpp): for the report.
PC_RESIDENT_DATA uint16_t dos_child_kept_stack, dos_child_kept_data, dos_child_kept_environment;
namespace {

struct saved_vector {
  uint8_t number;
  uint16_t offset, segment;
};
// Put back on every way out, the failure after a child included: resident.
PC_RESIDENT_DATA saved_vector saved_break_vectors[3] = {{0x23, 0, 0}, {0x1B, 0, 0}, {0x24, 0, 0}};
PC_RESIDENT_DATA bool break_vectors_hooked;  // main program only

void hook_break_vectors() {
  void (*handlers[3])() = {dos_ctrl_c_handler, dos_ctrl_break_handler, dos_critical_error_handler};
  for (int i = 0; i < 3; ++i) {
    dos_regs r = dos_regs_here();
    r.eax = 0x3500u | saved_break_vectors[i].number;
    dos_call(r);
    saved_break_vectors[i].offset = static_cast<uint16_t>(r.ebx);
    saved_break_vectors[i].segment = r.es;
    r = dos_regs_here();
    r.eax = 0x2500u | saved_break_vectors[i].number;
    r.edx = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(handlers[i]));
    dos_call(r);
  }
  break_vectors_hooked = true;
}

}  // namespace

extern "C" PC_RESIDENT void dos_unhook_break_vectors() {
  if (!break_vectors_hooked) return;
  for (auto& v : saved_break_vectors) dos_set_vector(v.number, v.offset, v.segment);
  break_vectors_hooked = false;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Whether the environment string at env:off starts with name (the "NAME=" part).
bool env_entry_is(uint16_t env, uint16_t off, const char* name) {
  for (uint16_t i = 0; name[i] != '\0'; ++i) {
    if (far_peekb(env, static_cast<uint16_t>(off + i)) != static_cast<uint8_t>(name[i]))
      return false;
  }
  return true;
}

unsigned symbol_value(const char* symbol) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(symbol));
}

unsigned bytes_used(const char* bottom, const char* top) {
  const char* p = bottom;
  while (p < top && static_cast<uint8_t>(*p) == DOS_STACK_FILL) ++p;
  return static_cast<unsigned>(top - p);
}

void parse_command_tail() {
  // The PSP is at offset 0 of our own segment: length at 0x80, text from 0x81, CR at the end.
  uint16_t ds = data_segment();
  auto psp = [ds](uint16_t offset) { return far_peekb(ds, offset); };
  int length = psp(0x80);
  if (length > 126) length = 126;
  int n = 0;
  for (int i = 0; i < length && psp(static_cast<uint16_t>(0x81 + i)) != '\r'; ++i) {
    arg_text[n++] = static_cast<char>(psp(static_cast<uint16_t>(0x81 + i)));
  }
  arg_text[n] = '\0';

  // The environment block ends with two zero bytes, then a word count and the program path.
  uint16_t env = static_cast<uint16_t>(psp(0x2C) | (psp(0x2D) << 8));
  int path_len = 0;
  if (env != 0) {
    uint16_t off = 0;
    while (off < 0x7FFF &&
           !(far_peekb(env, off) == 0 && far_peekb(env, static_cast<uint16_t>(off + 1)) == 0)) {
      if (off == 0 || far_peekb(env, static_cast<uint16_t>(off - 1)) == 0) {
        if (env_entry_is(env, off, "KIVOSTACKS=")) stack_report_wanted = true;
      }
      ++off;
    }
    off += 4;  // the two zeros and the count word
    while (path_len < static_cast<int>(sizeof program_path_text) - 1) {
      char c = static_cast<char>(far_peekb(env, off++));
      if (c == '\0') break;
      program_path_text[path_len++] = c;
    }
  }
  if (path_len == 0) {
    const char* fallback = "KIVO.EXE";
    while (fallback[path_len]) {
      program_path_text[path_len] = fallback[path_len];
      ++path_len;
    }
  }
  program_path_text[path_len] = '\0';

  arg_count = 0;
  arg_pointers[arg_count++] = program_path_text;
  char* p = arg_text;
  while (*p != '\0' && arg_count < kArgMax) {
    while (is_blank(*p)) *p++ = '\0';
    if (*p == '\0') break;
    arg_pointers[arg_count++] = p;
    while (*p != '\0' && !is_blank(*p)) ++p;
  }
  arg_pointers[arg_count] = nullptr;
}

}  // namespace

dos_regs dos_regs_here() {
  dos_regs r{};
  r.ds = r.es = data_segment();
  return r;
}

int dos_argc() { return arg_count; }
const char* dos_program_path() { return program_path_text; }
char** dos_argv() { return arg_pointers; }

void dos_init(bool hook_breaks) {
  parse_command_tail();
  if (hook_breaks) hook_break_vectors();
  for (auto* f = __init_array_start; f != __init_array_end; ++f) (*f)();
}

void dos_note_main_stack() {
  unsigned used = bytes_used(__stack_bottom, __stack_top);
  if (used > main_stack_deepest) main_stack_deepest = static_cast<uint16_t>(used);
}

dos_stack_figures dos_stack_use() {
  dos_stack_figures f;
  f.isr_used = bytes_used(__isr_stack_bottom, __isr_stack_top);
  f.isr_size = symbol_value(__isr_stack_size);
  f.isr_margin = symbol_value(__isr_stack_margin);
  f.exec_used = bytes_used(__exec_stack_bottom, __exec_stack_top);
  f.exec_size = symbol_value(__exec_stack_size);
  f.exec_margin = symbol_value(__exec_stack_margin);
  dos_note_main_stack();
  f.main_used = main_stack_deepest;
  f.main_size = symbol_value(__main_stack_size);
  f.main_margin = symbol_value(__main_stack_margin);
  return f;
}

void dos_exit(int status) {
  if (stack_report_wanted) {
    dos_stack_figures f = dos_stack_use();
    dos_printf(
        "%s: deepest stack use: interrupt %u of %u bytes (margin %u), exec %u of %u bytes "
        "(margin %u), main %u of %u bytes (margin %u)\n",
        program_path_text, f.isr_used, f.isr_size, f.isr_margin, f.exec_used, f.exec_size,
        f.exec_margin, f.main_used, f.main_size, f.main_margin);
    if (dos_child_kept_stack != 0) {
      dos_printf(
          "%s: kept beside the resident part while the last child ran: stack %u bytes, "
          "kept data %u bytes packed, with the path, name and command tail, environment "
          "%u bytes\n",
          program_path_text, dos_child_kept_stack, dos_child_kept_data, dos_child_kept_environment);
    }
  }
  dos_unhook_break_vectors();
  dos_regs r = dos_regs_here();
  r.eax = 0x4C00u | static_cast<uint8_t>(status);
  dos_call(r);
  for (;;) {
  }
}

void dos_write(const char* text, int length) {
  // Line feeds become CR LF; written in pieces so a redirected file gets the same bytes.
  char out[128];
  int n = 0;
  auto flush = [&]() {
    if (n == 0) return;
    dos_regs r = dos_regs_here();
    r.eax = 0x4000;
    r.ebx = 1;
    r.ecx = static_cast<uint32_t>(n);
    r.edx = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(out));
    dos_call(r);
    n = 0;
  };
  for (int i = 0; i < length; ++i) {
    if (n >= static_cast<int>(sizeof out) - 2) flush();
    if (text[i] == '\n') out[n++] = '\r';
    out[n++] = text[i];
  }
  flush();
}

namespace {
struct console_buffer {
  char text[128];
  int used;
};
void to_console(char c, void* context) {
  auto* b = static_cast<console_buffer*>(context);
  if (b->used == static_cast<int>(sizeof b->text)) {
    dos_write(b->text, b->used);
    b->used = 0;
  }
  b->text[b->used++] = c;
}
}  // namespace

void dos_vprintf(const char* fmt, va_list ap) {
  console_buffer b;
  b.used = 0;
  kvfmt::vformat(to_console, &b, fmt, ap);
  dos_write(b.text, b.used);
}

void dos_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dos_vprintf(fmt, ap);
  va_end(ap);
}

uint32_t dos_ticks() {
  // Two readings that agree: the timer interrupt may change the count between the words.
  for (;;) {
    uint16_t lo = far_peekw(0x40, 0x6C), hi = far_peekw(0x40, 0x6E);
    if (far_peekw(0x40, 0x6C) == lo) return (static_cast<uint32_t>(hi) << 16) | lo;
  }
}

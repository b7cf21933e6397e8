// The machine seam of pc.h on the real thing: DOS, the BIOS and the hardware.
#include <cstdint>

#include "platform/dos/calendar.h"
#include "platform/dos/dos.h"
#include "platform/dos/format.h"
#include "platform/dos/kept.h"
#include "platform/pc.h"

extern "C" {
void* memcpy(void* dst, const void* src, size_t n);  // runtime.cpp: resident
void* memset(void* dst, int c, size_t n);
size_t strlen(const char* s);
}

extern "C" {
extern void (*dos_isr_table[6])();

void dos_isr_stub0();
void dos_isr_stub1();
void dos_isr_stub2();
void dos_isr_stub3();
void dos_isr_stub4();
void dos_isr_stub5();
extern char __image_top[], __resident_end[], __load_end[], __bss_start[], __bss_end[];
extern char __save_end[], __text_start[];
int dos_run_child(uint8_t* kept_end);
extern char __kept_start[], __kept_end[], __stack_bottom[], __stack_top[];
}

namespace {
uint16_t near_offset(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }
}  // namespace

// ---- Console -------------------------------------------------------------------------------

void pc_vprintf(const char* fmt, va_list ap) { dos_vprintf(fmt, ap); }

void pc_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dos_vprintf(fmt, ap);
  va_end(ap);
}

void pc_puts(const char* text) {
  int n = 0;
  while (text[n] != '\0') ++n;
  dos_write(text, n);
  dos_write("\n", 1);
}

void pc_putchar(int c) {
  char ch = static_cast<char>(c);
  dos_write(&ch, 1);
}

void pc_clrscr() {
  dos_regs r = dos_regs_here();
  r.eax = 0x0F00;  // current mode: AH = columns, BH = page
  dos_intr(0x10, &r);
  uint8_t columns = static_cast<uint8_t>(r.eax >> 8);
  uint8_t page = static_cast<uint8_t>(r.ebx >> 8);
  uint8_t rows = far_peekb(0x40, 0x84);  // last row, where the BIOS keeps it; else 25 rows
  if (rows == 0 || rows > 60) rows = 24;
  dos_regs s = dos_regs_here();
  s.eax = 0x0600;  // scroll the whole window up: blank it
  s.ebx = 0x0700;  // light grey on black
  s.ecx = 0;
  s.edx = static_cast<uint32_t>(rows) << 8 | static_cast<uint8_t>(columns - 1);
  dos_intr(0x10, &s);
  dos_regs c = dos_regs_here();
  c.eax = 0x0200;
  c.ebx = static_cast<uint32_t>(page) << 8;
  c.edx = 0;
  dos_intr(0x10, &c);
}

// ---- Formatting and scanning -----------------------------------------------------------------

int pc_snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = kvfmt::vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

int pc_sscanf(const char* text, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = kvfmt::vsscanf(text, fmt, ap);
  va_end(ap);
  return n;
}

// ---- Keyboard ------------------------------------------------------------------------------

int pc_kbhit() {
  dos_regs r = dos_regs_here();
  r.eax = 0x0100;
  dos_intr(0x16, &r);
  return (r.flags & FLAG_ZERO) ? 0 : 1;
}

int pc_getkey() {
  dos_regs r = dos_regs_here();
  r.eax = 0x0000;
  dos_intr(0x16, &r);
  return static_cast<int>(r.eax & 0xFFFF);
}

int pc_getch() { return pc_getkey() & 0xFF; }

int pc_tolower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

char* pc_gets(char* buf, int size) {
  int n = 0;
  for (;;) {
    int c = pc_getch();
    if (c == '\r' || c == '\n') {
      pc_putchar('\n');
      break;
    }
    if (c == '\b') {
      if (n > 0) {
        --n;
        dos_write("\b \b", 3);
      }
      continue;
    }
    if (c < ' ' && c != '\t') continue;  // other control keys, cursor keys (code 0)
    if (n < size - 1) {
      buf[n++] = static_cast<char>(c);
      pc_putchar(c);
    }
  }
  if (size > 0) buf[n < size ? n : size - 1] = '\0';
  return buf;
}

// ---- Text files ----------------------------------------------------------------------------

struct pc_file {
  uint16_t handle;
  bool open;
  bool at_end;  // Ctrl-Z seen or the file ran out
  int used, pos;
  char buffer[128];
};

namespace {
pc_file file_pool[2];  // main program only; KIVO opens one file at a time

// The next character of the file, or -1 at its end (a Ctrl-Z ends it too).
int file_getc(pc_file* f) {
  if (f->at_end) return -1;
  if (f->pos == f->used) {
    dos_regs r = dos_regs_here();
    r.eax = 0x3F00;
    r.ebx = f->handle;
    r.ecx = sizeof f->buffer;
    r.edx = near_offset(f->buffer);
    dos_call(r);
    if ((r.flags & FLAG_CARRY) || (r.eax & 0xFFFF) == 0) {
      f->at_end = true;
      return -1;
    }
    f->used = static_cast<int>(r.eax & 0xFFFF);
    f->pos = 0;
  }
  char c = f->buffer[f->pos++];
  if (c == 0x1A) {
    f->at_end = true;
    return -1;
  }
  return static_cast<unsigned char>(c);
}
}  // namespace

pc_file* pc_fopen(const char* name) {
  pc_file* f = nullptr;
  for (auto& slot : file_pool) {
    if (!slot.open) {
      f = &slot;
      break;
    }
  }
  if (f == nullptr) return nullptr;
  dos_regs r = dos_regs_here();
  r.eax = 0x3D00;  // open for reading; DOS names are case-insensitive already
  r.edx = near_offset(name);
  dos_call(r);
  if (r.flags & FLAG_CARRY) return nullptr;
  f->handle = static_cast<uint16_t>(r.eax);
  f->open = true;
  f->at_end = false;
  f->used = f->pos = 0;
  return f;
}

char* pc_fgets(char* buf, int size, pc_file* file) {
  if (file == nullptr || size <= 0) return nullptr;
  int n = 0;
  bool got_any = false;
  while (n < size - 1) {
    int c = file_getc(file);
    if (c < 0) break;
    got_any = true;
    if (c == '\r') continue;
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return got_any ? buf : nullptr;
}

void pc_fclose(pc_file* file) {
  if (file == nullptr || !file->open) return;
  dos_regs r = dos_regs_here();
  r.eax = 0x3E00;
  r.ebx = file->handle;
  dos_call(r);
  file->open = false;
}

// ---- Clock ---------------------------------------------------------------------------------

void pc_gettime(pc_time* t) {
  dos_regs r = dos_regs_here();
  r.eax = 0x2C00;
  dos_call(r);
  t->hour = static_cast<uint8_t>(r.ecx >> 8);
  t->minute = static_cast<uint8_t>(r.ecx);
  t->second = static_cast<uint8_t>(r.edx >> 8);
  t->hundredths = static_cast<uint8_t>(r.edx);
}

int32_t pc_calendar_time() {
  // Date, time, date: a midnight between the two calls would pair the old date with 00:00.
  for (;;) {
    dos_regs d1 = dos_regs_here();
    d1.eax = 0x2A00;
    dos_call(d1);
    pc_time t;
    pc_gettime(&t);
    dos_regs d2 = dos_regs_here();
    d2.eax = 0x2A00;
    dos_call(d2);
    if ((d1.edx & 0xFFFF) != (d2.edx & 0xFFFF)) continue;
    int year = static_cast<int>(d1.ecx & 0xFFFF);
    int month = static_cast<int>((d1.edx >> 8) & 0xFF), day = static_cast<int>(d1.edx & 0xFF);
    return kvcal::seconds_from_civil(year, month, day, t.hour, t.minute, t.second);
  }
}

const char* pc_ctime(int32_t t) {
  static char text[26];
  kvcal::text_of(t, text);
  return text;
}

void pc_delay(unsigned milliseconds) {
  // The BIOS tick (about 54.9 ms) is the clock every PC has; the first tick may come at once,
  // so one more is waited for. The count wraps to 0 at midnight (0x1800B0 ticks a day).
  constexpr uint32_t kTicksPerDay = 0x1800B0;
  uint32_t needed = static_cast<uint32_t>((static_cast<unsigned long>(milliseconds) * 10u + 548u) / 549u) + 1u;
  uint32_t start = dos_ticks();
  for (;;) {
    uint32_t now = dos_ticks();
    uint32_t elapsed = now >= start ? now - start : now + kTicksPerDay - start;
    if (elapsed >= needed) break;
  }
}

// ---- Interrupt vectors ---------------------------------------------------------------------

far_ptr pc_handler_address(pc_handler handler) {
  static void (*const stubs[6])() = {dos_isr_stub0, dos_isr_stub1, dos_isr_stub2,
                                     dos_isr_stub3, dos_isr_stub4, dos_isr_stub5};
  unsigned state = pc_irq_save();  // a slot is filled while no interrupt can look at it
  int slot = -1;
  for (int i = 0; i < 6; ++i) {
    if (dos_isr_table[i] == handler) {
      slot = i;
      break;
    }
    if (dos_isr_table[i] == nullptr && slot < 0) slot = i;
  }
  if (slot >= 0) dos_isr_table[slot] = handler;
  pc_irq_restore(state);
  if (slot < 0) return far_ptr{0, 0};  // more handlers than slots: a build-time mistake
  return far_ptr{near_offset(reinterpret_cast<const void*>(stubs[slot])), data_segment()};
}

far_ptr pc_getvect(int number) {
  dos_regs r = dos_regs_here();
  r.eax = 0x3500u | static_cast<uint8_t>(number);
  dos_call(r);
  return far_ptr{static_cast<uint16_t>(r.ebx), r.es};
}

PC_RESIDENT void pc_setvect(int number, far_ptr address) {
  (void)dos_int21(0x2500u | static_cast<uint8_t>(number), 0, 0, address.offset, address.segment);
}

uint8_t pc_peekb(far_ptr address) { return far_peekb(address.segment, address.offset); }

// ---- I/O ports and the interrupt flag --------------------------------------------------------

// pc_inp and pc_outp are inline in pc.h.

void pc_disable() { asm volatile("cli" : : : "memory"); }
void pc_enable() { asm volatile("sti" : : : "memory"); }

PC_RESIDENT unsigned pc_irq_save() {
  uint16_t flags;
  asm volatile("pushfw\n\tpopw %0\n\tcli" : "=r"(flags) : : "memory");
  return flags & FLAG_INTERRUPT;
}

PC_RESIDENT void pc_irq_restore(unsigned state) {
  if (state & FLAG_INTERRUPT) asm volatile("sti" : : : "memory");
}

// ---- BIOS ----------------------------------------------------------------------------------

void pc_int86x(int number, const pc_regs* in, pc_regs* out, pc_sregs* segs) {
  dos_regs r = dos_regs_here();
  r.eax = in->x.ax;
  r.ebx = in->x.bx;
  r.ecx = in->x.cx;
  r.edx = in->x.dx;
  r.esi = in->x.si;
  r.edi = in->x.di;
  if (segs->es != 0) r.es = segs->es;
  if (segs->ds != 0) r.ds = segs->ds;
  dos_intr(number, &r);
  out->x.ax = static_cast<uint16_t>(r.eax);
  out->x.bx = static_cast<uint16_t>(r.ebx);
  out->x.cx = static_cast<uint16_t>(r.ecx);
  out->x.dx = static_cast<uint16_t>(r.edx);
  out->x.si = static_cast<uint16_t>(r.esi);
  out->x.di = static_cast<uint16_t>(r.edi);
  out->x.flags = r.flags;
  out->x.cflag = r.flags & FLAG_CARRY;
  segs->es = r.es;
  segs->ds = r.ds;
  segs->cs = data_segment();
  uint16_t ss;
  asm volatile("movw %%ss, %0" : "=r"(ss));
  segs->ss = ss;
}

// ---- Programs ------------------------------------------------------------------------------
//
// A child program gets all the memory KIVO can spare: before EXEC the program block shrinks to
// the resident part (dos.ld) plus what must outlive the child, and afterwards it grows again and
// the transient part is read back from the program's own file. Everything from the shrink to
// the return runs in resident code on the resident exec stack (dos_run_child in crt0.S).

namespace {
// The EXEC parameter block: environment (0 = a copy of ours), command tail, two FCBs. DOS
// reads these, and the name, while it sets the child up in the memory given back: resident.
struct __attribute__((packed)) exec_block {
  uint16_t environment;
  uint16_t tail_offset, tail_segment;
  uint16_t fcb1_offset, fcb1_segment;
  uint16_t fcb2_offset, fcb2_segment;
};
PC_RESIDENT_DATA exec_block exec_params;  // main program only
uint8_t exec_tail[128];  // length byte, up to 126 characters, CR
char exec_name[16];
// Copies of the tail, the name and the program's own path in the save area, where they are
// held only as long as they are, while the child runs; set by run_child.
PC_RESIDENT_DATA const uint8_t* child_tail;
PC_RESIDENT_DATA const char* child_name;
PC_RESIDENT_DATA const char* child_path;
// The segment of our environment's copy at the start of the save area, handed to every child;
// 0 while DOS's block is still ours (then DOS copies that). Set once by move_environment.
PC_RESIDENT_DATA uint16_t child_environment;
PC_RESIDENT_DATA pc_handler restore_failure_handler;  // set once by the driver
// Texts for a failure after the child, when nothing but the resident part is there.
PC_RESIDENT_DATA char lost_memory_text[] = "\r\nKIVO stops: DOS kept the memory lent to the game.\r\n";
PC_RESIDENT_DATA char lost_file_text[] = "\r\nKIVO stops: it could not read itself again from ";
PC_RESIDENT_DATA char lost_file_why_text[] = "\r\n(renamed, deleted or changed during the game?)\r\n";
PC_RESIDENT_DATA char restored_text[] = "Serial port and interrupt vectors restored.\r\n\r\n";

PC_RESIDENT uint16_t resident_offset(const void* p) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
}

// INT 21h on our own segment: AX back, or -1 when the carry came back set.
[[gnu::always_inline]] inline int32_t int21(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx) {
  return dos_int21(ax, bx, cx, dx, DOS_OWN_SEGMENT);
}

PC_RESIDENT void write_text(const char* text) {
  uint16_t n = 0;
  while (text[n] != '\0') ++n;
  (void)int21(0x4000, 1, n, resident_offset(text));
}

// The transient part cannot come back: nothing of it may run. The driver's handler puts the
// port and its vectors back, the break vectors follow, and the program ends with status 1.
[[noreturn]] PC_RESIDENT void lost_transient(bool file) {
  if (restore_failure_handler != nullptr) restore_failure_handler();
  dos_unhook_break_vectors();
  if (file) {
    write_text(lost_file_text);
    write_text(child_path);
    write_text(lost_file_why_text);
  } else {
    write_text(lost_memory_text);
  }
  write_text(restored_text);
  (void)int21(0x4C01, 0, 0, 0);
  for (;;) {
  }
}

// Reads the transient part's load image back from the program file: a 32-byte header, then
// the image from offset 0x100 on.
PC_RESIDENT bool reload_transient() {
  int32_t handle = int21(0x3D00, 0, 0, resident_offset(child_path));
  if (handle < 0) return false;
  uint16_t length = static_cast<uint16_t>(__load_end - __text_start);
  uint16_t h = static_cast<uint16_t>(handle);
  bool ok = int21(0x4200, h, 0, static_cast<uint16_t>(resident_offset(__text_start) - 0x100u + 32u)) >= 0 &&
            int21(0x3F00, h, length, resident_offset(__text_start)) == length;
  (void)int21(0x3E00, h, 0, 0);
  return ok && dos_transient_unchanged();
}

PC_RESIDENT int exec_child() {
  uint16_t ds = data_segment();
  // Our own FCBs from the PSP, blank as we got them; the environment our copy (0: DOS copies
  // the block we were given).
  exec_params = exec_block{child_environment, resident_offset(child_tail), ds, 0x5C, ds, 0x6C, ds};
  dos_regs r = dos_regs_here();
  r.eax = 0x4B00;
  r.edx = resident_offset(child_name);
  r.ebx = resident_offset(&exec_params);
  dos_call(r);
  if (r.flags & FLAG_CARRY) return -1;
  return static_cast<int>(int21(0x4D00, 0, 0, 0) & 0xFF);
}

}  // namespace

// Runs on the exec stack (dos_run_child). pc_spawn has packed the kept data at the start of
// the save area, up to kept_end; the live part of the main stack (from live_sp up) goes after
// it, and that is all that is held beyond the resident part while the child runs.
extern "C" PC_RESIDENT int dos_child_session(uint32_t live_sp, uint8_t* kept_end) {
  uint8_t* live = reinterpret_cast<uint8_t*>(live_sp);
  unsigned live_length = static_cast<unsigned>(reinterpret_cast<uint8_t*>(__stack_top) - live);
  if (live_length > static_cast<unsigned>(reinterpret_cast<uint8_t*>(__save_end) - kept_end)) return -1;
  memcpy(kept_end, live, live_length);
  dos_child_kept_stack = live_length;
  int status = -1;
  // AH=4Ah resizes the block at ES: ours, the PSP's segment.
  if (int21(0x4A00, static_cast<uint16_t>((resident_offset(kept_end) + live_length + 15u) / 16u), 0, 0) >= 0)
    status = exec_child();
  if (int21(0x4A00, static_cast<uint16_t>((resident_offset(__image_top) + 15u) / 16u), 0, 0) < 0)
    lost_transient(false);
  memcpy(live, kept_end, live_length);
  // What the child left below the live part would read as stack use.
  memset(__stack_bottom, DOS_STACK_FILL, static_cast<size_t>(reinterpret_cast<char*>(live) - __stack_bottom));
  if (!reload_transient()) lost_transient(true);
  return status;
}

void pc_set_restore_failure_handler(pc_handler cleanup) { restore_failure_handler = cleanup; }

namespace {
uint8_t* save_text(uint8_t* to, const void* text, size_t length) {
  memcpy(to, text, length);
  return to + length;
}

// Bytes of the save area the environment's copy takes (a whole number of paragraphs).
uint16_t environment_bytes PC_KEPT;
// The environment's strings (up to and with the two closing zeros) are all a child needs of
// it: at the first child they move to the start of the save area, which nothing else ever
// writes, and DOS's block goes back, so that KIVO holds one block while the game runs. An
// environment too big for the save area stays where it is.
constexpr uint16_t ENVIRONMENT_LIMIT = 1024;
void move_environment() {
  uint16_t ds = data_segment();
  uint16_t env = far_peekw(ds, 0x2C);
  if (child_environment != 0 || env == 0) return;
  uint16_t length = 0;
  while (length < ENVIRONMENT_LIMIT && !(far_peekb(env, length) == 0 && far_peekb(env, static_cast<uint16_t>(length + 1)) == 0))
    ++length;
  if (length >= ENVIRONMENT_LIMIT) return;
  length = static_cast<uint16_t>(length + 2);
  auto* copy = reinterpret_cast<uint8_t*>(__resident_end);  // paragraph-aligned (dos.ld)
  for (uint16_t i = 0; i < length; ++i) copy[i] = far_peekb(env, i);
  dos_regs r = dos_regs_here();
  r.eax = 0x4900;
  r.es = env;
  dos_call(r);
  if (r.flags & FLAG_CARRY) return;  // still ours: DOS goes on copying it
  far_pokew(ds, 0x2C, 0);            // nothing of ours names the block any more
  environment_bytes = static_cast<uint16_t>((length + 15u) & ~15u);
  child_environment = static_cast<uint16_t>(ds + resident_offset(copy) / 16u);
}

// What the child and the way back need goes into the save area, the child runs from resident
// code; afterwards .bss is cleared and the kept data unpacked, before anything here uses them.
int run_child() {
  dos_note_main_stack();
  move_environment();
  // The environment's copy, then the path, name and tail (all three shorter than 128 bytes),
  // then the kept data.
  uint8_t* save = reinterpret_cast<uint8_t*>(__resident_end) + environment_bytes;
  const char* path = dos_program_path();
  child_path = reinterpret_cast<const char*>(save);
  save = save_text(save, path, strlen(path) + 1);
  child_name = reinterpret_cast<const char*>(save);
  save = save_text(save, exec_name, strlen(exec_name) + 1);
  child_tail = save;
  save = save_text(save, exec_tail, exec_tail[0] + 2u);
  unsigned packed = kvkept::pack(reinterpret_cast<const uint8_t*>(__kept_start),
                                 reinterpret_cast<const uint8_t*>(__kept_end), save,
                                 reinterpret_cast<uint8_t*>(__save_end));
  if (packed == kvkept::NO_ROOM) return -1;  // never with KIVO's settings: the save area holds them all
  dos_child_kept_environment = environment_bytes;
  dos_child_kept_data = static_cast<unsigned>(save + packed - reinterpret_cast<uint8_t*>(__resident_end) - environment_bytes);
  int status = dos_run_child(save + packed);
  memset(__bss_start, 0, static_cast<size_t>(__bss_end - __bss_start));
  kvkept::unpack(save, packed, reinterpret_cast<uint8_t*>(__kept_start));
  return status;
}

// Whether a file of that name can be opened: EXEC is tried once, with the name that is there.
bool file_exists(const char* name) {
  dos_regs r = dos_regs_here();
  r.eax = 0x3D00;
  r.edx = near_offset(name);
  dos_call(r);
  if (r.flags & FLAG_CARRY) return false;
  dos_regs c = dos_regs_here();
  c.eax = 0x3E00;
  c.ebx = r.eax & 0xFFFF;
  dos_call(c);
  return true;
}
}  // namespace

int pc_spawn(const char* name, char* const* args) {
  int n = 0;
  for (int i = 1; args[i] != nullptr && args[i][0] != '\0'; ++i) {
    const char* a = args[i];
    int len = 0;
    while (a[len] != '\0') ++len;
    if (n + 1 + len > 126) return -1;
    exec_tail[1 + n++] = ' ';
    for (int j = 0; j < len; ++j) exec_tail[1 + n++] = static_cast<uint8_t>(a[j]);
  }
  exec_tail[0] = static_cast<uint8_t>(n);
  exec_tail[1 + n] = '\r';

  int base_len = 0;
  while (name[base_len] != '\0' && base_len < 8) ++base_len;
  static const char* const extensions[3] = {"", ".COM", ".EXE"};
  for (const char* ext : extensions) {
    int k = 0;
    for (int i = 0; i < base_len; ++i) {
      char c = name[i];
      exec_name[k++] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    for (int i = 0; ext[i] != '\0'; ++i) exec_name[k++] = ext[i];
    exec_name[k] = '\0';
    if (!file_exists(exec_name)) continue;
    return run_child();
  }
  return -1;
}

void pc_exit(int status) { dos_exit(status); }

uint16_t pc_data_segment() { return data_segment(); }
uint16_t pc_offset_of(const void* global) { return near_offset(global); }

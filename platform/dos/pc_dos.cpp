// The machine seam of pc.h on the real thing: DOS, the BIOS and the hardware.
#include <cstddef>
#include <cstdint>

#include "platform/dos/calendar.h"
#include "platform/dos/dos.h"
#include "platform/dos/format.h"
#include "platform/dos/kept.h"
#include "platform/pc.h"

extern "C" {
void* memcpy(void* dst, const void* src, size_t n);  // runtime.cpp
void* memset(void* dst, int c, size_t n);
size_t strlen(const char* s);
}

// The vectors compared after a child: one of them that the child left pointing into its own
// memory is put back as it was before (child.S).
struct dos_watched_vector {
  uint8_t number;
  uint8_t put_back;  // set by child.S
  far_ptr before;
};
static_assert(sizeof(dos_watched_vector) == DOS_WATCH_SIZE &&
                  offsetof(dos_watched_vector, number) == DOS_WATCH_NUMBER &&
                  offsetof(dos_watched_vector, put_back) == DOS_WATCH_PUT_BACK &&
                  offsetof(dos_watched_vector, before) + offsetof(far_ptr, offset) ==
                      DOS_WATCH_OFFSET &&
                  offsetof(dos_watched_vector, before) + offsetof(far_ptr, segment) ==
                      DOS_WATCH_SEGMENT,
              "child.S reads the records as asm_shared.h lays them out");

extern "C" {
// The slots' handlers (crt0.S: the stubs call through it) and the stubs' entry offsets.
extern void (*dos_isr_table[DOS_ISR_SLOTS])();
extern const uint16_t dos_isr_stubs[DOS_ISR_SLOTS];
extern char __resident_end[], __bss_start[], __bss_end[], __save_end[];
extern char __kept_start[], __kept_end[];
// child.S: runs the child from resident code (see there); the copies it reads, set below.
int dos_run_child(uint8_t* kept_end);
// Offsets in our segment: child.S reads them as words.
extern uint16_t dos_child_name, dos_child_tail, dos_child_path;
extern uint16_t dos_child_environment;
extern uint16_t dos_child_exec_error;  // EXEC's error code of the last child that failed
extern uint16_t dos_child_vectors;
extern uint16_t dos_child_vector_count;
extern pc_handler dos_restore_failure_handler;
// KIVO.EXE's signature (kivo_entry.cpp); other programs of the platform have none.
extern const char dos_resident_signature[] __attribute__((weak));
}

namespace {
uint16_t near_offset(const void* p) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
}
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
  uint32_t needed =
      static_cast<uint32_t>((static_cast<unsigned long>(milliseconds) * 10u + 548u) / 549u) + 1u;
  uint32_t start = dos_ticks();
  for (;;) {
    uint32_t now = dos_ticks();
    uint32_t elapsed = now >= start ? now - start : now + kTicksPerDay - start;
    if (elapsed >= needed) break;
  }
}

// ---- Interrupt vectors ---------------------------------------------------------------------

far_ptr pc_handler_address(pc_handler handler) {
  unsigned state = pc_irq_save();  // a slot is filled while no interrupt can look at it
  int slot = -1;
  for (int i = 0; i < DOS_ISR_SLOTS; ++i) {
    if (dos_isr_table[i] == handler) {
      slot = i;
      break;
    }
    if (dos_isr_table[i] == nullptr && slot < 0) slot = i;
  }
  if (slot >= 0) dos_isr_table[slot] = handler;
  pc_irq_restore(state);
  if (slot < 0) return far_ptr{0, 0};  // more handlers than slots: a build-time mistake
  return far_ptr{dos_isr_stubs[slot], data_segment()};
}

far_ptr pc_getvect(int number) {
  dos_regs r = dos_regs_here();
  r.eax = 0x3500u | static_cast<uint8_t>(number);
  dos_call(r);
  return far_ptr{static_cast<uint16_t>(r.ebx), r.es};
}

PC_RESIDENT void pc_setvect(int number, far_ptr address) {
  dos_set_vector(static_cast<uint8_t>(number), address.offset, address.segment);
}

uint8_t pc_peekb(far_ptr address) { return far_peekb(address.segment, address.offset); }

// ---- Chance ----------------------------------------------------------------------------------

// Two PCs can show the same time of day to the hundredth, but not the same count of the
// timer's channel 0: it counts down 1193182 times a second from a phase set when each machine
// was switched on, so the count read at the moment of a clash differs between two machines,
// and between two emulators on one host. The BIOS tick count and the calls before this one
// are mixed in, so that two reads close together still differ.
uint16_t pc_random() {
  static uint16_t stir;            // ours alone: each call leaves it changed
  unsigned state = pc_irq_save();  // latch and read the count in one go, as one reader
  pc_outp(0x43, 0x00);             // latch channel 0
  uint16_t count = pc_inp(0x40);
  count = static_cast<uint16_t>(count | pc_inp(0x40) << 8);
  pc_irq_restore(state);
  uint16_t ticks = far_peekw(0x40, 0x6C);
  stir = static_cast<uint16_t>(stir * 25173u + 13849u);
  uint16_t mixed = static_cast<uint16_t>(count ^ (ticks << 7) ^ stir);
  return static_cast<uint16_t>(mixed ^ (mixed >> 8) ^ (count << 5));
}

// ---- I/O ports and the interrupt flag --------------------------------------------------------

// pc_inp, pc_outp, pc_irq_save and pc_irq_restore are inline in pc.h.

void pc_disable() { asm volatile("cli" : : : "memory"); }
void pc_enable() { asm volatile("sti" : : : "memory"); }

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
// the return runs in resident code on the resident exec stack (dos_run_child in child.S).

namespace {
// DOS error codes that say why EXEC (or the shrink before it) failed.
constexpr uint16_t DOS_FILE_NOT_FOUND = 2, DOS_PATH_NOT_FOUND = 3;
uint8_t exec_tail[128];  // length byte, up to 126 characters, CR
char exec_name[16];
}  // namespace

void pc_set_restore_failure_handler(pc_handler cleanup) { dos_restore_failure_handler = cleanup; }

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
[[gnu::noinline]] void move_environment() {
  uint16_t ds = data_segment();
  uint16_t env = far_peekw(ds, 0x2C);
  if (dos_child_environment != 0 || env == 0) return;
  uint16_t length = 0;
  while (length < ENVIRONMENT_LIMIT &&
         !(far_peekb(env, length) == 0 && far_peekb(env, static_cast<uint16_t>(length + 1)) == 0))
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
  dos_child_environment = static_cast<uint16_t>(ds + near_offset(copy) / 16u);
}

// Vectors a game is known to take over (the timer, the keyboard, video, disk, the BIOS
// services, DOS, idle and multiplex calls, the mouse), to be compared after it; every vector
// that points into KIVO (the UART's, the game's, the break vectors) is added to them.
constexpr uint8_t WATCHED_VECTORS[] = {0x08, 0x09, 0x10, 0x13, 0x15, 0x16,
                                       0x1C, 0x21, 0x28, 0x2F, 0x33};
constexpr unsigned WATCH_MAX = sizeof WATCHED_VECTORS + 8;

bool watched(const dos_watched_vector* list, unsigned count, uint8_t number) {
  for (unsigned i = 0; i < count; ++i) {
    if (list[i].number == number) return true;
  }
  return false;
}

// Writes the records of the vectors to compare after the child at to: their count.
[[gnu::noinline]] unsigned note_vectors(dos_watched_vector* to) {
  unsigned count = 0;
  auto add = [&](uint8_t number) {
    if (count == WATCH_MAX || watched(to, count, number)) return;
    uint16_t at = static_cast<uint16_t>(number * 4u);
    to[count++] = {number, 0,
                   far_ptr{far_peekw(0, at), far_peekw(0, static_cast<uint16_t>(at + 2))}};
  };
  for (uint8_t number : WATCHED_VECTORS) add(number);
  uint16_t ds = data_segment();
  for (unsigned n = 0; n < 256; ++n) {
    if (far_peekw(0, static_cast<uint16_t>(n * 4 + 2)) == ds) add(static_cast<uint8_t>(n));
  }
  return count;
}

// The name a player knows the child by: "zorl" as "ZORL".
void shown_name(const char* name, char* out, int size) {
  int i = 0;
  for (; name[i] != '\0' && i < size - 1; ++i)
    out[i] = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
  out[i] = '\0';
}

// "ZORL left interrupt 08h hooked; put back." for each vector child.S put back. Out of line,
// with the name as shown: its buffer would otherwise sit in pc_spawn's frame, which is kept
// beside the resident part while the child runs.
[[gnu::noinline]] void report_vectors_put_back(const char* child) {
  char name[9];
  shown_name(child, name, sizeof name);
  static const char digits[] = "0123456789ABCDEF";
  const auto* vectors = reinterpret_cast<const dos_watched_vector*>(uintptr_t{dos_child_vectors});
  for (unsigned i = 0; i < dos_child_vector_count; ++i) {
    if (!vectors[i].put_back) continue;
    uint8_t n = vectors[i].number;
    dos_printf("%s left interrupt %c%ch hooked; put back.\n", name, digits[n >> 4], digits[n & 15]);
  }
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
  dos_child_path = near_offset(save);
  save = save_text(save, path, strlen(path) + 1);
  dos_child_name = near_offset(save);
  save = save_text(save, exec_name, strlen(exec_name) + 1);
  dos_child_tail = near_offset(save);
  save = save_text(save, exec_tail, exec_tail[0] + 2u);
  // The vectors' records, aligned for child.S's word and double-word moves.
  save = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(save) + 1u) & ~uintptr_t{1});
  auto* vectors = reinterpret_cast<dos_watched_vector*>(save);
  dos_child_vectors = near_offset(vectors);
  dos_child_vector_count = 0;
  unsigned packed = kvkept::NO_ROOM;
  if (reinterpret_cast<uint8_t*>(__save_end) - save >=
      static_cast<ptrdiff_t>(WATCH_MAX * sizeof(dos_watched_vector))) {
    dos_child_vector_count = static_cast<uint16_t>(note_vectors(vectors));
    save += dos_child_vector_count * sizeof(dos_watched_vector);
    packed = kvkept::pack(reinterpret_cast<const uint8_t*>(__kept_start),
                          reinterpret_cast<const uint8_t*>(__kept_end), save,
                          reinterpret_cast<uint8_t*>(__save_end));
  }
  if (packed == kvkept::NO_ROOM) {
    // Never with KIVO's settings, as the save area holds them all; said as what it is.
    dos_child_exec_error = DOS_ERROR_NO_MEMORY;
    return -1;
  }
  dos_child_kept_environment = environment_bytes;
  dos_child_kept_data = static_cast<uint16_t>(
      save + packed - reinterpret_cast<uint8_t*>(__resident_end) - environment_bytes);
  int status = dos_run_child(save + packed);
  memset(__bss_start, 0, static_cast<size_t>(__bss_end - __bss_start));
  kvkept::unpack(save, packed, reinterpret_cast<uint8_t*>(__kept_start));
  return status;
}

// Whether a file of that name can be opened: EXEC is tried once, with the name that is there.
[[gnu::noinline]] bool file_exists(const char* name) {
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

namespace {
// Why the child did not start, from what EXEC (or the shrink before it) said.
int start_failure() {
  uint16_t code = dos_child_exec_error;
  if (code == DOS_FILE_NOT_FOUND || code == DOS_PATH_NOT_FOUND) return PC_SPAWN_NOT_FOUND;
  if (code == DOS_ERROR_NO_MEMORY) return PC_SPAWN_NO_MEMORY;
  return PC_SPAWN_FAILED;
}
}  // namespace

int pc_spawn(const char* name, char* const* args) {
  int n = 0;
  for (int i = 1; args[i] != nullptr && args[i][0] != '\0'; ++i) {
    const char* a = args[i];
    int len = 0;
    while (a[len] != '\0') ++len;
    if (n + 1 + len > 126) return PC_SPAWN_TOO_LONG;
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
    int status = run_child();
    if (status < 0) return start_failure();
    report_vectors_put_back(name);
    return status;
  }
  return PC_SPAWN_NOT_FOUND;
}

// child.S keeps EXEC's code until the next child, and pc_spawn_error is asked right after a
// start that failed.
int pc_spawn_error() { return dos_child_exec_error; }

void pc_exit(int status) { dos_exit(status); }

// The BIOS keyboard never runs out of keys: there is no end of input to report.
void pc_on_input_end(void (*)()) {}

// ---- Another copy --------------------------------------------------------------------------
//
// A resident KIVO keeps vectors pointing into its own segment for as long as it runs (its
// break vectors from start-up, the UART's and the game's), and its segment begins, like ours,
// with the PSP and then KIVO.EXE's signature, the first thing of its resident part (dos.ld). So a
// vector whose segment holds the signature where ours is, in a segment not ours, is another
// KIVO's. Chosen over an INT 2Fh multiplex check, which would mean one more vector hooked for
// the whole run on the path every DOS extender and resident program of a game calls, chained
// through for every other request and unhooked on every way out; the vector table and the
// memory are only read here.
namespace {
bool signature_at(uint16_t segment) {
  uint16_t at = near_offset(dos_resident_signature);
  for (uint16_t i = 0; i < DOS_SIGNATURE_SIZE; ++i) {
    if (far_peekb(segment, static_cast<uint16_t>(at + i)) !=
        static_cast<uint8_t>(dos_resident_signature[i]))
      return false;
  }
  return true;
}

// -1 until the first look; the answer does not change while this copy runs.
int8_t other_copy = -1;
}  // namespace

bool pc_other_copy_resident() {
  if (other_copy >= 0) return other_copy != 0;
  if (dos_resident_signature == nullptr) return false;  // not KIVO.EXE: no signature to find
  uint16_t ours = data_segment();
  other_copy = 0;
  for (unsigned n = 0; n < 256 && other_copy == 0; ++n) {
    uint16_t segment = far_peekw(0, static_cast<uint16_t>(n * 4 + 2));
    // A vector's segment beyond 0xFFF0 would wrap past the first megabyte before the
    // signature's end: no program of ours is loaded there.
    if (segment != ours && segment != 0 && segment < 0xFFF0 && signature_at(segment))
      other_copy = 1;
  }
  return other_copy != 0;
}

uint16_t pc_data_segment() { return data_segment(); }
uint16_t pc_offset_of(const void* global) { return near_offset(global); }

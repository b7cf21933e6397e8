#include "tests/unit/fake_pc.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>

namespace fake {

std::string console;
int clear_screens;
bool input_closed;
std::function<void()> idle;
long idle_budget;
std::map<std::string, std::string> files;
int open_files;
int32_t calendar;
pc_time time_of_day;
std::function<void(pc_time*)> on_gettime;
uint16_t chance;
std::function<uint16_t()> on_random;
unsigned long delayed_ms;
std::vector<unsigned> delays;
std::vector<port_access> port_log;
bool interrupts_enabled;
int disable_calls;
far_ptr vectors[256];
std::function<void(int, const pc_regs*, pc_regs*, pc_sregs*)> bios;
std::vector<std::vector<std::string>> spawned;
std::function<int(const char*, char* const*)> on_spawn;
int spawn_error;
bool other_copy_resident;
void (*input_end_exit)();
uint16_t data_segment = 0x1234;  // as reset() leaves it: tables built before any test use it
std::map<uint16_t, const void*> data_offsets;  // what pc_offset_of handed out

// Reverses linear_of. With segment 0x1234 the base is 0x12340, so linear 0x12350 looks up offset
// 0x10. The test against base comes first because the unsigned subtraction would wrap for lower
// addresses.
const void* data_at(uint32_t linear) {
  uint32_t base = uint32_t(data_segment) * 16;
  if (linear < base || linear - base > 0xFFFF) return nullptr;
  auto it = data_offsets.find(uint16_t(linear - base));
  return it == data_offsets.end() ? nullptr : it->second;
}

// Asking for the offset also records it, so data_at finds the global at the address returned here.
uint32_t linear_of(const void* global) {
  return uint32_t(data_segment) * 16 + pc_offset_of(global);
}

namespace {

std::deque<int> keys;
std::map<uint16_t, std::function<uint8_t()>> readers;
std::map<uint16_t, std::function<void(uint8_t)>> writers;
// Keyed by linear address, so different segment:offset pairs naming the same byte reach the same
// entry.
std::map<uint32_t, uint8_t> memory;
std::vector<pc_handler> handlers;

constexpr uint16_t HANDLER_SEGMENT = 0xC800;

uint32_t linear(far_ptr p) { return uint32_t(p.segment) * 16 + p.offset; }

// The budget is spent even when no hook is set, which is what ends a wait nobody feeds. It counts
// over all waits since reset(), not per wait.
void run_idle(const char* where) {
  if (--idle_budget < 0) throw stuck{where};
  if (idle) idle();
}

// Waits for a key the way a blocking read would, without hanging a test.
int next_key(const char* where) {
  while (keys.empty()) run_idle(where);
  int k = keys.front();
  keys.pop_front();
  return k;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void reset() {
  console.clear();
  clear_screens = 0;
  keys.clear();
  input_closed = false;
  idle = nullptr;
  idle_budget = 200000;
  files.clear();
  open_files = 0;
  calendar = 1000000000;
  time_of_day = pc_time{12, 0, 0, 0};
  on_gettime = nullptr;
  chance = 0;
  on_random = nullptr;
  delayed_ms = 0;
  delays.clear();
  port_log.clear();
  readers.clear();
  writers.clear();
  interrupts_enabled = true;
  disable_calls = 0;
  for (auto& v : vectors) v = far_ptr{0, 0};
  memory.clear();
  bios = nullptr;
  spawned.clear();
  on_spawn = nullptr;
  spawn_error = 0;
  other_copy_resident = false;
  input_end_exit = nullptr;
  data_segment = 0x1234;
  data_offsets.clear();
}

// The unsigned loop variable keeps bytes above 0x7F positive; 0xFF is queued as 255, not -1.
void push_keys(const std::string& chars) {
  for (unsigned char c : chars) keys.push_back(c);
}
void push_key(int code) { keys.push_back(code); }
void push_line(const std::string& line) {
  push_keys(line);
  keys.push_back(13);
}
size_t keys_left() { return keys.size(); }

void on_read(uint16_t port, std::function<uint8_t()> handler) {
  readers[port] = std::move(handler);
}
void on_write(uint16_t port, std::function<void(uint8_t)> handler) {
  writers[port] = std::move(handler);
}
std::vector<uint8_t> written_to(uint16_t port) {
  std::vector<uint8_t> out;
  for (const auto& a : port_log)
    if (a.write && a.port == port) out.push_back(a.value);
  return out;
}

void poke(far_ptr address, uint8_t value) { memory[linear(address)] = value; }

// A known handler gets its earlier address again, so vectors can be compared. A new one is
// appended and the repeated call finds it: the first gets offset 0x10, the second 0x18.
far_ptr address_of(pc_handler handler) {
  for (size_t i = 0; i < handlers.size(); ++i)
    if (handlers[i] == handler) return far_ptr{uint16_t(0x10 + 8 * i), HANDLER_SEGMENT};
  handlers.push_back(handler);
  return address_of(handler);
}

// Any offset within a handler's 8 bytes finds it: 0x1B gives 11 / 8 = 1, the second handler.
// Offsets below 0x10 are refused first, since 0x0F would give -1 / 8 = 0 and pass for the first.
pc_handler handler_at(far_ptr address) {
  if (address.segment != HANDLER_SEGMENT || address.offset < 0x10) return nullptr;
  size_t i = (address.offset - 0x10) / 8;
  return i < handlers.size() ? handlers[i] : nullptr;
}

void bios_config_table(bool micro_channel) {
  const far_ptr table{0xE6F5, 0xF000};
  poke(far_ptr{uint16_t(table.offset + 5), table.segment}, micro_channel ? 0x02 : 0x00);
  // The table address is captured by value because the hook runs after this function has returned.
  // It gives the same answer whatever interrupt or function is asked for.
  bios = [table](int, const pc_regs* in, pc_regs* out, pc_sregs* s) {
    *out = *in;
    out->x.cflag = 0;
    out->x.bx = table.offset;
    s->es = table.segment;
  };
}

}  // namespace fake

// ---- The platform operations, faked ------------------------------------------------------------

struct pc_file {
  // A copy of the scripted bytes, so changing fake::files does not affect a file already open.
  std::string data;
  size_t pos = 0;
};

void pc_vprintf(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  // This pass only measures. It uses a copy because formatting consumes a va_list and the real
  // pass still needs ap.
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string s(size_t(n) + 1, '\0');
  std::vsnprintf(s.data(), s.size(), fmt, ap);
  s.resize(size_t(n));
  fake::console += s;
}

void pc_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  pc_vprintf(fmt, ap);
  va_end(ap);
}

void pc_puts(const char* text) {
  fake::console += text;
  fake::console += '\n';
}

void pc_putchar(int c) { fake::console += char(c); }

void pc_clrscr() {
  fake::console += "<CLS>";
  ++fake::clear_screens;
}

int pc_snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

int pc_sscanf(const char* text, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsscanf(text, fmt, ap);
  va_end(ap);
  return n;
}

// Looks at the queue again after the hook, so a key pushed by the hook is reported by this same
// call.
int pc_kbhit() {
  if (fake::keys.empty()) fake::run_idle("pc_kbhit");
  return fake::keys.empty() ? 0 : 1;
}

int pc_getkey() { return fake::next_key("pc_getkey"); }

// Keeps only the character part: a cursor key such as 0x4800 reads as 0.
int pc_getch() { return fake::next_key("pc_getch") & 0xFF; }

int pc_tolower(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Returns nullptr only if input has ended before the first key; an end in mid-line returns what
// was gathered. The echo is written once the line is complete, so erased characters don't show on
// the console.
char* pc_gets(char* buf, int size) {
  int n = 0;
  buf[0] = '\0';
  if (fake::keys.empty() && fake::input_closed) return nullptr;
  for (;;) {
    if (fake::keys.empty() && fake::input_closed) break;
    int c = fake::next_key("pc_gets") & 0xFF;
    if (c == 13 || c == 10) break;
    if (c == 8) {
      if (n > 0) --n;
      continue;
    }
    // Characters that don't fit are still consumed up to ENTER, so they don't spill into the next
    // read. With size 4, "abcdef" gives "abc".
    if (n < size - 1) buf[n++] = char(c);
  }
  buf[n] = '\0';
  fake::console += buf;
  fake::console += '\n';
  return buf;
}

// Scans all names because the match ignores case. The caller owns the result and gives it back
// through pc_fclose, which also lowers the open count.
pc_file* pc_fopen(const char* name) {
  std::string want = fake::lower(name);
  for (const auto& [file, data] : fake::files) {
    if (fake::lower(file) == want) {
      ++fake::open_files;
      return new pc_file{data, 0};
    }
  }
  return nullptr;
}

// Reads as DOS text: carriage returns are dropped and 0x1A ends the file for good by moving pos to
// the end. Text before the 0x1A is returned first, and the next call gives nullptr.
char* pc_fgets(char* buf, int size, pc_file* file) {
  int n = 0;
  while (n < size - 1 && file->pos < file->data.size()) {
    char c = file->data[file->pos];
    if (c == 0x1A) {
      file->pos = file->data.size();
      break;
    }
    ++file->pos;
    if (c == '\r') continue;
    buf[n++] = c;
    if (c == '\n') break;
  }
  if (n == 0) return nullptr;
  buf[n] = '\0';
  return buf;
}

void pc_fclose(pc_file* file) {
  --fake::open_files;
  delete file;
}

uint16_t pc_random() { return fake::on_random ? fake::on_random() : fake::chance; }

void pc_gettime(pc_time* t) {
  if (fake::on_gettime) fake::on_gettime(t);
  else *t = fake::time_of_day;
}

int32_t pc_calendar_time() { return fake::calendar; }

const char* pc_ctime(int32_t t) {
  static char text[32];
  time_t tt = t;
  struct tm tm;
  // UTC keeps the text the same whatever time zone the tests run in.
  gmtime_r(&tt, &tm);
  std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y\n", &tm);
  return text;
}

// No time passes. The hook is called directly, so a delay uses none of the idle budget.
void pc_delay(unsigned milliseconds) {
  fake::delayed_ms += milliseconds;
  fake::delays.push_back(milliseconds);
  if (fake::idle) fake::idle();
}

far_ptr pc_handler_address(pc_handler handler) { return fake::address_of(handler); }
far_ptr pc_getvect(int number) { return fake::vectors[number & 0xFF]; }
void pc_setvect(int number, far_ptr address) { fake::vectors[number & 0xFF] = address; }

uint8_t pc_peekb(far_ptr address) {
  auto it = fake::memory.find(fake::linear(address));
  return it == fake::memory.end() ? 0 : it->second;
}

uint8_t pc_inp(uint16_t port) {
  auto it = fake::readers.find(port);
  uint8_t v = it == fake::readers.end() ? 0xFF : it->second();
  // Logged after the handler has run, since the entry needs its value. pc_outp logs first, so a
  // write handler already finds its own write in the log.
  fake::port_log.push_back({false, port, v});
  return v;
}

void pc_outp(uint16_t port, uint8_t value) {
  fake::port_log.push_back({true, port, value});
  auto it = fake::writers.find(port);
  if (it != fake::writers.end()) it->second(value);
}

void pc_disable() {
  fake::interrupts_enabled = false;
  ++fake::disable_calls;
}
void pc_enable() { fake::interrupts_enabled = true; }

// Saves nest: an inner save returns 0 and its restore leaves interrupts off, until the outer
// restore gets its 1. Each save also counts in disable_calls.
unsigned pc_irq_save() {
  unsigned was = fake::interrupts_enabled ? 1 : 0;
  pc_disable();
  return was;
}
void pc_irq_restore(unsigned state) { fake::interrupts_enabled = state != 0; }

void pc_int86x(int number, const pc_regs* in, pc_regs* out, pc_sregs* segs) {
  if (fake::bios) {
    fake::bios(number, in, out, segs);
    return;
  }
  *out = *in;
  out->x.cflag = 1;
}

int pc_spawn(const char* name, char* const* args) {
  std::vector<std::string> call{name};
  for (int i = 0; args[i]; ++i) call.emplace_back(args[i]);
  // Recorded before the hook runs, so on_spawn can already see its own call in the list.
  fake::spawned.push_back(call);
  return fake::on_spawn ? fake::on_spawn(name, args) : 0;
}

int pc_spawn_error() { return fake::spawn_error; }

void pc_on_input_end(void (*leave)()) { fake::input_end_exit = leave; }

// Throwing keeps driver code after the call from running, as a real exit would, while the test
// process lives on.
void pc_exit(int status) { throw fake::exit_called{status}; }
void pc_set_restore_failure_handler(pc_handler) {}

bool pc_other_copy_resident() { return fake::other_copy_resident; }
uint16_t pc_data_segment() { return fake::data_segment; }
uint16_t pc_offset_of(const void* global) {
  uint16_t offset = uint16_t(reinterpret_cast<uintptr_t>(global) & 0xFFFF);
  fake::data_offsets[offset] = global;
  return offset;
}

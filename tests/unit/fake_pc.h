// A scripted stand-in for the machine, for driver unit tests.
//
// Console output is captured, keys and files are scripted, ports go to per-port handlers
// with a log, vectors and memory are plain arrays, pc_exit throws. reset() gives each test a
// clean machine. Waits that would block forever (no key left) call the idle hook and, when a
// test has scripted nothing more, throw fake::stuck instead of hanging.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/pc.h"

namespace fake {

struct exit_called {
  int status;
};
struct stuck {
  std::string where;
};

void reset();

// ---- Console --------------------------------------------------------------------------------
extern std::string console;  // everything printed; pc_clrscr appends "<CLS>"
extern int clear_screens;

// ---- Keyboard -------------------------------------------------------------------------------
void push_keys(const std::string& chars);  // character codes (scan code 0)
void push_key(int code);                   // a full key code: scan << 8 | char
void push_line(const std::string& line);   // the characters, then ENTER (13)
size_t keys_left();
extern bool input_closed;  // pc_gets returns nullptr when no key is left
// Called whenever a poll or a wait finds no key (and by pc_delay): tests feed the line here.
extern std::function<void()> idle;
extern long idle_budget;  // idle calls allowed before fake::stuck is thrown (reset: 200000)

// ---- Files ----------------------------------------------------------------------------------
extern std::map<std::string, std::string> files;  // name (matched case-insensitively) -> bytes
extern int open_files;                            // opened and not yet closed

// ---- Clock ----------------------------------------------------------------------------------
extern int32_t calendar;                          // pc_calendar_time
extern pc_time time_of_day;                       // pc_gettime
extern std::function<void(pc_time*)> on_gettime;  // if set, called instead
extern unsigned long delayed_ms;                  // sum of pc_delay arguments
extern std::vector<unsigned> delays;              // each pc_delay argument
extern uint16_t chance;                           // pc_random (reset: 0)
extern std::function<uint16_t()> on_random;       // if set, called instead

// ---- Ports and the interrupt flag ------------------------------------------------------------
struct port_access {
  bool write;
  uint16_t port;
  uint8_t value;
};
extern std::vector<port_access> port_log;                       // every access, in order
void on_read(uint16_t port, std::function<uint8_t()> handler);  // default: 0xFF
void on_write(uint16_t port, std::function<void(uint8_t)> handler);
std::vector<uint8_t> written_to(uint16_t port);
extern bool interrupts_enabled;  // pc_disable / pc_enable / pc_irq_save / pc_irq_restore
extern int disable_calls;

// ---- Vectors and memory -----------------------------------------------------------------------
extern far_ptr vectors[256];
void poke(far_ptr address, uint8_t value);  // pc_peekb reads these (default 0)
pc_handler handler_at(far_ptr address);     // a handler given out by pc_handler_address
far_ptr address_of(pc_handler handler);     // the address pc_handler_address gives

// ---- BIOS -----------------------------------------------------------------------------------
// INT 15h AH=C0h: by default carry set (not offered).
extern std::function<void(int, const pc_regs*, pc_regs*, pc_sregs*)> bios;
void bios_config_table(bool micro_channel);  // offers the query, table at F000:E6F5

// ---- Programs -------------------------------------------------------------------------------
extern std::vector<std::vector<std::string>> spawned;           // name then args, per pc_spawn call
extern std::function<int(const char*, char* const*)> on_spawn;  // default: returns 0
extern int spawn_error;           // what pc_spawn_error gives (reset: 0)
extern void (*input_end_exit)();  // what the driver gave pc_on_input_end
extern uint16_t data_segment;     // pc_data_segment (reset: 0x1234)
extern bool other_copy_resident;  // pc_other_copy_resident (reset: false)
// The driver's global a program finds at a linear address, as a game given the address reads
// it: in the data segment, at an offset pc_offset_of has handed out. nullptr elsewhere.
const void* data_at(uint32_t linear);
// Where the machine has a global of the driver's: the linear address that finds it.
uint32_t linear_of(const void* global);

}  // namespace fake

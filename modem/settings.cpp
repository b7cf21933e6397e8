// The settings, their defaults, and reading them from MODEM.CFG.
//
// A MODEM.CFG line is known by its first character and, for a few keys, by one more character
// at a fixed place; the rest of the key and the equals sign are never looked at, and the value
// always starts at a fixed position right after them. Everything here runs before the UART
// handlers are installed, and afterwards only the main program reads the settings (the
// transmit path and the handlers read uart, which no longer changes): nothing needs guarding.
#include "modem/settings.h"

#include "modem/text.h"
#include "platform/pc.h"
#include "port/exit.h"
#include "port/uart.h"

// The settings outlive the games: the numbers stay resident (the port's own four, in
// port/line_settings.cpp, too), the texts are kept in packed form while a game runs.
int16_t vector PC_RESIDENT_DATA = -1;
int16_t loadgame PC_RESIDENT_DATA = -1;
int16_t episode PC_RESIDENT_DATA = -1;
int16_t map PC_RESIDENT_DATA = -1;
int16_t skill PC_RESIDENT_DATA = -1;
int16_t deathmatch PC_RESIDENT_DATA = 0;
int16_t nomonsters PC_RESIDENT_DATA = 0;
int16_t respawn PC_RESIDENT_DATA = 0;
int16_t player PC_RESIDENT_DATA = 0;
int16_t pulsedial PC_RESIDENT_DATA = 0;
char init1[SETTING_TEXT] PC_KEPT;
char init2[SETTING_TEXT] PC_KEPT;
char hangup[SETTING_TEXT] PC_KEPT;
char config[SETTING_TEXT] PC_KEPT;
char devparm[SETTING_TEXT] PC_KEPT;
char dial[SETTING_TEXT] PC_KEPT;

namespace {

constexpr int16_t FIRST_GAME_VECTOR = 0x60;
constexpr int16_t LAST_GAME_VECTOR = 0x66;
constexpr uint8_t IRET_OPCODE = 0xCF;

char line[CONFIG_LINE];
int line_length;

// The PORT and IRQ values as written, for a refusal that names what the user wrote rather
// than what was read from it; and whether what was read is something to refuse. The last line
// of a key wins, as for every setting.
constexpr int WRITTEN = 24;
char port_written[WRITTEN];
char irq_written[WRITTEN];
bool port_refused;
bool irq_refused;

// The lowest base a serial port can have: below it are the PC's own chips (DMA, interrupt and
// timer controllers, keyboard). A UART's eight registers start on a multiple of 8.
constexpr unsigned LOWEST_PORT = 0x100;
constexpr unsigned PORT_ALIGN = 8;

// The character at a fixed position, or 0 past the end of the line: a short line must not be
// judged by what a longer line before it left in the buffer.
char at(int position) { return position < line_length ? line[position] : '\0'; }

// The value's text, or nullptr when the line ends before the value's position (a line holding
// only its key): such a line sets nothing. The final line feed is not part of the line here, so
// "DIAL\n" and a last line "DIAL" without one both keep the number, while "DIAL=\n" empties it.
const char* value_at(int position) {
  int content = line_length;
  if (content > 0 && line[content - 1] == '\n') --content;
  return position <= content ? line + position : nullptr;
}

void read_text(int position, char* setting) {
  const char* value = value_at(position);
  if (!value) return;
  text_copy(setting, value, SETTING_TEXT);
  int n = text_length(setting);
  if (n > 0 && setting[n - 1] == '\n') setting[n - 1] = '\0';
}

// A signed decimal at the position; false (and the setting left alone) when none is there.
bool read_number(int position, long& number) {
  const char* value = value_at(position);
  int n = 0;
  if (!value || pc_sscanf(value, "%d", &n) != 1) return false;
  number = n;
  return true;
}

void read_signed(int position, int16_t& setting) {
  long n;
  if (read_number(position, n)) setting = clamp16(n);
}

// A number that must lie in [low, high]; anything else becomes the replacement.
void read_ranged(int position, int16_t& setting, long low, long high, int16_t replacement) {
  long n;
  if (read_number(position, n)) setting = (n < low || n > high) ? replacement : int16_t(n);
}

// "0x" exactly at the position, then hexadecimal digits. A value that no port or vector
// number can have (above limit) is taken as unreadable rather than cut to one that looks
// valid.
void read_hex(int position, int16_t& setting, unsigned limit) {
  const char* value = value_at(position);
  unsigned n = 0;
  if (!value || pc_sscanf(value, "0x%x", &n) != 1 || n > limit) return;
  setting = int16_t(uint16_t(n));
}

bool is_letter_or_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The value as written: from its position up to a blank or the end of the line, cut to fit.
void note_written(const char* value, char* written) {
  int n = 0;
  while (n < WRITTEN - 1 && value[n] != '\0' && value[n] != ' ' && value[n] != '\t' &&
         value[n] != '\n')
    ++n;
  for (int i = 0; i < n; ++i) written[i] = value[i];
  written[n] = '\0';
}

// Whether the number the formatted read took from the value ends where the written number
// does: a letter or digit right after it (IRQ=0x0a read as 0, PORT=0x3f8h) means it was
// written in a form the read does not take, and the value read is not the one meant.
bool read_as_written(const char* value, bool hex) {
  const char* p = value;
  if (hex) {
    p += 2;  // "0x", already matched
    while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F')) ++p;
  } else {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '-' || *p == '+') ++p;
    while (*p >= '0' && *p <= '9') ++p;
  }
  return !is_letter_or_digit(*p);
}

void read_irq() {
  long n;
  if (!read_number(4, n)) return;
  irq = clamp16(n);
  const char* value = value_at(4);
  note_written(value, irq_written);
  irq_refused = !read_as_written(value, false);
}

// PORT: "0x" and hexadecimal digits, as read_hex; a base no PC's UART can have is refused
// once the file is read, naming what was written.
void read_port() {
  const char* value = value_at(5);
  unsigned n = 0;
  if (!value || pc_sscanf(value, "0x%x", &n) != 1) return;
  note_written(value, port_written);
  port_refused =
      !read_as_written(value, true) || n > 0xFFFFu || n < LOWEST_PORT || n % PORT_ALIGN != 0;
  if (!port_refused) uart = int16_t(uint16_t(n));
}

void refuse_what_cannot_be() {
  if (port_refused)
    Error(
        "PORT=%s cannot be used: a serial port's base is a multiple of 8 from 0x100 up, "
        "written as 0x and hexadecimal digits (PORT= in MODEM.CFG).",
        port_written);
  if (irq_refused)
    Error(
        "IRQ=%s cannot be used: the serial port's IRQ must be 2 to 15, written in decimal "
        "(IRQ= in MODEM.CFG).",
        irq_written);
}

void read_baud() {
  const char* value = value_at(5);
  unsigned long n = 0;
  if (!value || pc_sscanf(value, "%lu", &n) != 1) return;
  switch (n) {
    case 9600:
    case 14400:
    case 19200:
    case 38400:
    case 57600:
    case 115200: baud = uint32_t(n); break;
    default: baud = 9600;
  }
}

void parse_line() {
  switch (at(0)) {
    case 'B': read_baud(); break;
    case 'C':
      if (at(2) == 'N') read_text(7, config);
      else read_ranged(4, comport, 1, 4, 1);
      break;
    case 'D':
      if (at(3) == 'P') read_text(8, devparm);
      else if (at(3) == 'L') read_text(5, dial);
      else read_signed(11, deathmatch);
      break;
    case 'E': read_ranged(8, episode, 1, 3, -1); break;
    case 'H': read_text(7, hangup); break;
    case 'I':
      if (at(1) != 'N') read_irq();
      else if (at(4) == '1') read_text(6, init1);
      else read_text(6, init2);
      break;
    case 'L': read_ranged(9, loadgame, 0, 5, -1); break;
    case 'M': read_ranged(4, map, 1, 9, -1); break;
    case 'N':
      // The other N lines are the phone book, which Dial reads.
      if (at(1) == 'O') read_signed(11, nomonsters);
      break;
    case 'P':
      if (at(1) == 'O') read_port();
      else if (at(1) == 'L') read_ranged(7, player, 0, 1, 0);
      else read_signed(10, pulsedial);
      break;
    case 'R': read_signed(8, respawn); break;
    case 'S': read_ranged(6, skill, 1, 5, -1); break;
    case 'V': read_hex(7, vector, 0xFF); break;
    default: break;
  }
}

// Free: nothing installed (null), or a handler that only returns (an IRET byte).
bool vector_is_free(int16_t number) {
  far_ptr handler = pc_getvect(number);
  return far_ptr_is_null(handler) || pc_peekb(handler) == IRET_OPCODE;
}

void find_game_vector() {
  for (int16_t v = FIRST_GAME_VECTOR; v <= LAST_GAME_VECTOR; ++v) {
    if (vector_is_free(v)) {
      vector = v;
      return;
    }
  }
  pc_printf(
      "Warning: no NULL or iret interrupt vectors were found in the 0x60 to 0x66\n"
      "range.  You can specify a vector with the VECTOR=0x<num> line in modem.cfg.\n"
      "Press a key to continue...\n");
  (void)pc_getch();
  vector = LAST_GAME_VECTOR;
}

}  // namespace

void get_config_settings() {
  pc_file* file = pc_fopen("modem.cfg");
  if (!file) Error("Couldn't read MODEM.CFG file.");
  pc_printf("\n\n\n\nReading MODEM.CFG file...\n\n");
  port_refused = irq_refused = false;
  while (pc_fgets(line, CONFIG_LINE, file)) {
    line_length = text_length(line);
    parse_line();
  }
  pc_fclose(file);
  refuse_what_cannot_be();

  if (irq == -1 || uart == -1) GetUart();
  if (vector == -1) find_game_vector();
}

void print_config_settings() {
  pc_clrscr();
  pc_printf("\nUsing the following settings:\n");
  pc_printf("  INIT1=%s\n", init1);
  pc_printf("  INIT2=%s\n", init2);
  pc_printf("  HANGUP=%s\n", hangup);
  pc_printf("  CONFIG=%s\n", config);
  pc_printf("  DEVPARM=%s\n", devparm);
  pc_printf("  BAUD=%lu\n", (unsigned long)baud);
  pc_printf("  DIAL=%s\n", dial);
  pc_printf("  COM=%d\n", int(comport));
  pc_printf("  IRQ=%d\n", int(irq));
  pc_printf("  PORT=0x%x\n", unsigned(uint16_t(uart)));
  pc_printf("  VECTOR=0x%x\n", unsigned(uint16_t(vector)));
  pc_printf("  LOADGAME=%c\n", loadgame == -1 ? ' ' : '0' + loadgame);
  pc_printf("  EPISODE=%d\n", episode == -1 ? 1 : int(episode));
  pc_printf("  MAP=%d\n", map == -1 ? 1 : int(map));
  pc_printf("  SKILL=%d\n", skill == -1 ? 3 : int(skill));
  pc_printf("  PLAYER=%d\n", int(player));
  pc_printf("  PULSEDIAL=%d\n", int(pulsedial));
  pc_printf("  DEATHMATCH=%d\n", int(deathmatch));
  pc_printf("  NOMONSTERS=%d\n", int(nomonsters));
  pc_printf("  RESPAWN=%d\n", int(respawn));
}

// The Hayes modem dialogue over the same serial line that later carries the game.
//
// Bytes to the modem go out through write_buffer and its replies come in through read_byte,
// so the UART must be running first. Every wait ends only with the expected reply or with
// ESC: a modem that never answers is the user's to give up on, not ours.
#include "modem/modem.h"

#include "link/framing.h"
#include "modem/settings.h"
#include "modem/text.h"
#include "platform/pc.h"
#include "port/exit.h"
#include "port/queue.h"
#include "port/uart.h"

int16_t usemodem PC_KEPT = 0;  // main program only; the hang-up at Quit needs it

namespace {

constexpr uint8_t CR = 0x0D;
constexpr int RESPONSE_LINE = 80;  // 79 characters and the terminating zero
constexpr int TYPED_LINE = 256;    // 255 characters and the terminating zero
constexpr int DIAL_COMMAND = 80;   // "ATDT" and up to 75 digits
constexpr unsigned COMMAND_PACING_MS = 20;
constexpr unsigned HANGUP_PAUSE_MS = 1250;
constexpr int NAME_AT = 5;    // NAME=...
constexpr int NUMBER_AT = 7;  // NUMBER=...

char response[RESPONSE_LINE];
char typed[TYPED_LINE];
char word[TYPED_LINE];
char book_line[CONFIG_LINE];
char dial_command[DIAL_COMMAND];

// True when ESC was pressed; any other waiting key is swallowed.
bool escape_pressed() {
  while (pc_kbhit())
    if ((pc_getkey() & 0xFF) == KEY_ESC) return true;
  return false;
}

// One line from the modem into response, control bytes dropped; false on ESC.
bool read_response_line() {
  int n = 0;
  for (;;) {
    if (escape_pressed()) return false;
    int c = read_byte();
    if (c == -1) continue;
    // A full line ends here and the byte that found it full is lost.
    if (c == '\n' || n == RESPONSE_LINE - 1) break;
    if (c >= ' ') response[n++] = char(c);
  }
  response[n] = '\0';
  return true;
}

void drain_receive_queue() {
  while (read_byte() != -1) {
  }
}

// The text at a fixed position of a phone-book line; empty when the line is shorter.
const char* book_text(int position) {
  int n = text_length(book_line);
  return position <= n ? book_line + position : book_line + n;
}

// Replaces dial with the number below the first name line that begins with the typed word;
// dial keeps the word when there is no such entry.
void look_up_phone_book() {
  pc_file* file = pc_fopen("modem.cfg");
  if (!file) Error("Couldn't read MODEM.CFG file.");
  bool name_found = false;
  while (pc_fgets(book_line, CONFIG_LINE, file)) {
    if (book_line[0] != 'N') continue;
    if (book_line[1] == 'A') {
      if (text_begins_with(book_text(NAME_AT), dial)) name_found = true;
    } else if (book_line[1] == 'U' && name_found) {
      if (pc_sscanf(book_text(NUMBER_AT), "%255s", word) == 1) text_copy(dial, word, SETTING_TEXT);
      break;
    }
  }
  pc_fclose(file);
}

// Asks for a number or a phone-book name; false when nothing was typed.
bool ask_number() {
  pc_printf("\nEnter number to dial or phonebook name: ");
  // End of input reads as an empty line: nothing to dial.
  if (!pc_gets(typed, TYPED_LINE)) typed[0] = '\0';
  if (pc_sscanf(typed, "%255s", word) != 1) return false;
  text_copy(dial, word, SETTING_TEXT);
  look_up_phone_book();
  return true;
}

}  // namespace

void ModemCommand(const char* command) {
  pc_printf("Modem command : %s\n", command);
  for (const char* c = command; *c != '\0'; ++c) {
    write_buffer(c, 1);
    pc_delay(COMMAND_PACING_MS);
  }
  uint8_t cr = CR;
  write_buffer(&cr, 1);
}

int16_t ModemResponse(const char* expected) {
  for (;;) {
    pc_printf("Modem response: ");
    if (!read_response_line()) {
      pc_printf("\nModem response aborted.\n");
      hangup_modem();
      return 0;
    }
    pc_printf("%s\n", response);
    // The modem's echo of our command, and failure reports, are shown and passed over.
    if (text_begins_with(response, expected)) return 1;
  }
}

void InitModem() {
  if (init1[0] != '\0') {
    ModemCommand(init1);
    if (!ModemResponse("OK")) return;
  }
  if (init2[0] != '\0') {
    ModemCommand(init2);
    (void)ModemResponse("OK");
  }
}

int16_t Dial() {
  usemodem = 1;
  InitModem();
  bool use_stored = false;
  if (dial[0] != '\0') {
    pc_printf("\nDial %s? (y/n): ", dial);
    int key = pc_getch();
    use_stored = key == 'y' || key == 'Y';
  }
  // A stored number is dialled exactly as it stands; only a typed entry goes to the book.
  if (!use_stored && !ask_number()) return 0;

  pc_printf("\nDialing %s\n\n", dial);
  // A number too long for the command is cut to what fits.
  pc_snprintf(dial_command, DIAL_COMMAND, pulsedial ? "ATDP%s" : "ATDT%s", dial);
  ModemCommand(dial_command);
  return ModemResponse("CONNECT");
}

int16_t Answer() {
  usemodem = 1;
  InitModem();
  pc_printf("\nWaiting for ring...\n\n");
  if (!ModemResponse("RING")) return 0;
  ModemCommand("ATA");
  return ModemResponse("CONNECT");
}

void hangup_modem() {
  pc_printf("\n");
  pc_printf("\nDropping DTR\n");
  set_dtr(false);
  pc_delay(HANGUP_PAUSE_MS);
  set_dtr(true);
  ModemCommand("+++");
  pc_delay(HANGUP_PAUSE_MS);
  if (hangup[0] != '\0') {
    ModemCommand(hangup);
  } else {
    pc_printf("Warning: No HANGUP= string in MODEM.CFG file. Using default.\n");
    ModemCommand("ATH0");
  }
  pc_delay(HANGUP_PAUSE_MS);
  // The modem's replies to the hang-up are not for the user.
  drain_receive_queue();
}

// Starting the game: the game vector pointed at NetISR, the argument list built from the game
// options and the record's address, a last chance to abort, then the game runs until it ends.
#include "zorlnet/launch.h"

#include <cstdint>

#include "modem/settings.h"
#include "modem/text.h"
#include "platform/pc.h"
#include "port/uart.h"
#include "zorlnet/zorlcom.h"

// The game gets a path as its first argument even when the platform supplied none. Handed to
// every game, so it stays resident, with the text it starts out pointing at.
namespace {
char default_program_path[] PC_RESIDENT_DATA = "KIVO.EXE";
}  // namespace
const char* program_path PC_RESIDENT_DATA = default_program_path;

namespace {

// "-net" and the address, and the closing null, always find room after the devparm words.
constexpr int16_t LAST_DEVPARM_ENTRY = GAME_ARGS_MAX - 4;
// What reaches the game of its command line: DOS keeps 126 characters of the command tail.
constexpr int COMMAND_TAIL_MAX = 126;

// Built afresh by every launch; the start operation reads them while it starts the game.
char* game_args[GAME_ARGS_MAX];
int16_t game_argc;
char episode_text[2];
char map_text[2];
char skill_text[2];
char loadgame_text[2];
char address_text[10];
char words[SETTING_TEXT + 1];
bool words_dropped;  // devparm had more words than the list holds
int16_t net_entry;   // index of "-net" in game_args

// The list is handed to a C-style start operation, which does not write through it.
void add(const char* entry) {
  if (game_argc < GAME_ARGS_MAX - 1) game_args[game_argc++] = const_cast<char*>(entry);
}

void format_digit(char* text, int16_t value) { pc_snprintf(text, 2, "%d", int(value)); }

void add_devparm_word(const char* word) {
  if (game_argc <= LAST_DEVPARM_ENTRY) add(word);
  else words_dropped = true;
}

// Each blank ends exactly one word, so adjacent blanks give an empty word between them. Words
// beyond what the list can hold are left out, and the launch is then refused.
void add_devparm_words() {
  text_copy(words, devparm, sizeof words);
  char* start = words;
  for (char* c = words; *c != '\0'; ++c) {
    if (*c != ' ') continue;
    *c = '\0';
    add_devparm_word(start);
    start = c + 1;
  }
  add_devparm_word(start);
}

void build_game_args() {
  game_argc = 0;
  words_dropped = false;
  add(program_path);
  if (deathmatch) add("-deathmatch");
  if (nomonsters) add("-nomonsters");
  if (respawn) add("-respawn");
  if (map != -1) {
    if (devparm[0] == '\0') add("-devparm");
    add("-warp");
    format_digit(episode_text, episode == -1 ? 1 : episode);
    add(episode_text);
    format_digit(map_text, map);
    add(map_text);
  } else if (episode != -1) {
    add("-episode");
    format_digit(episode_text, episode);
    add(episode_text);
  }
  if (skill != -1) {
    add("-skill");
    format_digit(skill_text, skill);
    add(skill_text);
  }
  if (loadgame != -1) {
    add("-loadgame");
    format_digit(loadgame_text, loadgame);
    add(loadgame_text);
  }
  if (config[0] != '\0') {
    add("-config");
    add(config);
  }
  if (devparm[0] != '\0') {
    add("-devparm");
    add_devparm_words();
  }
  unsigned long address =
      (unsigned long)pc_data_segment() * 16 + (unsigned long)pc_offset_of(&zorlcom);
  pc_snprintf(address_text, sizeof address_text, "%lu", address);
  net_entry = game_argc;
  add("-net");
  add(address_text);
  game_args[game_argc] = nullptr;
}

// The game would not see its whole argument list: the start operation stops the command line at
// the first empty entry and refuses one over 126 characters without a word. A game started
// without "-net" or with half its options would run alone or fail silently, so the user is told
// what to shorten instead. Returns true when the game can be started.
bool command_line_fits() {
  int length = 0;
  for (int16_t i = 1; i < game_argc; ++i) {
    if (game_args[i][0] == '\0') {
      if (i < net_entry) {
        pc_printf(
            "\nZORL not started: DEVPARM begins or ends with a blank, or has two blanks in a "
            "row.\nThe empty word (arg %d) would end the game's command line before -net.\n"
            "Remove the extra blanks (with the CONFIGURE option or in MODEM.CFG) and try "
            "again.\n\n",
            int(i));
        return false;
      }
      break;
    }
    length += 1 + text_length(game_args[i]);
  }
  if (words_dropped) {
    pc_printf(
        "\nZORL not started: DEVPARM has more words than the game's argument list can hold.\n"
        "Shorten DEVPARM (with the CONFIGURE option or in MODEM.CFG) and try again.\n\n");
    return false;
  }
  if (length > COMMAND_TAIL_MAX) {
    pc_printf(
        "\nZORL not started: its command line would be %d characters long, and only %d reach "
        "the game.\nShorten DEVPARM (with the CONFIGURE option or in MODEM.CFG) or CONFIG (in "
        "MODEM.CFG) and try again.\n\n",
        length, COMMAND_TAIL_MAX);
    return false;
  }
  return true;
}

// Said before "Returned from ZORL" when the game never ran, so that a missing game or too
// little memory is not taken for a game that ended at once.
void report_failed_start(int reason) {
  if (reason == PC_SPAWN_NOT_FOUND)
    pc_printf("\nZORL not started: no ZORL, ZORL.COM or ZORL.EXE in the current directory.\n");
  else if (reason == PC_SPAWN_NO_MEMORY) pc_printf("\nZORL not started: not enough memory.\n");
  else if (reason == PC_SPAWN_TOO_LONG)
    pc_printf("\nZORL not started: its command line is too long.\n");
  else pc_printf("\nZORL not started: error %d.\n", pc_spawn_error());
}

}  // namespace

int16_t LaunchZORL() {
  hook_zorl_vector();
  build_game_args();

  pc_printf("About to launch zorl.exe -- Passing these arguments:\n");
  for (int16_t i = 0; i < game_argc; ++i) pc_printf("  arg %d = %s\n", int(i), game_args[i]);
  pc_printf("  player = %d\n", int(zorlcom.player));
  pc_printf("  extratics = %d\n", int(zorlcom.extratics));
  if (!command_line_fits()) return 0;

  pc_printf("\nPress ESC to abort, or any other key to continue...");
  if (pc_getch() == KEY_ESC) {
    pc_printf("\n\n");
    return 1;
  }
  // The game's exit status is its own business; only a start that failed is reported.
  int status = pc_spawn("zorl", game_args);
  if (status < 0) report_failed_start(status);
  else check_port_after_game();
  pc_printf("\nReturned from ZORL\n\n");
  return status < 0 ? 0 : 1;
}

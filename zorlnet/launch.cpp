// Starting the game: the game vector pointed at NetISR, the argument list built from the game
// options and the record's address, a last chance to abort, then the game runs until it ends.
#include "zorlnet/launch.h"

#include <cstdint>

#include "control/kivo.h"
#include "modem/settings.h"
#include "modem/text.h"
#include "platform/pc.h"
#include "zorlnet/zorlcom.h"

namespace {

constexpr int KEY_ESC = 27;
// "-net" and the address, and the closing null, always find room after the devparm words.
constexpr int16_t LAST_DEVPARM_ENTRY = GAME_ARGS_MAX - 4;

// Built afresh by every launch; the start operation reads them while it starts the game.
char* game_args[GAME_ARGS_MAX];
int16_t game_argc;
char episode_text[2];
char map_text[2];
char skill_text[2];
char loadgame_text[2];
char address_text[10];
char words[SETTING_TEXT + 1];

// The list is handed to a C-style start operation, which does not write through it.
void add(const char* entry) {
  if (game_argc < GAME_ARGS_MAX - 1) game_args[game_argc++] = const_cast<char*>(entry);
}

void format_digit(char* text, int16_t value) { pc_snprintf(text, 2, "%d", int(value)); }

// Each blank ends exactly one word, so adjacent blanks give an empty word between them. Words
// beyond what the list can hold are left out.
void add_devparm_words() {
  text_copy(words, devparm, sizeof words);
  char* start = words;
  for (char* c = words; *c != '\0'; ++c) {
    if (*c != ' ') continue;
    *c = '\0';
    if (game_argc <= LAST_DEVPARM_ENTRY) add(start);
    start = c + 1;
  }
  if (game_argc <= LAST_DEVPARM_ENTRY) add(start);
}

void build_game_args() {
  game_argc = 0;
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
  add("-net");
  add(address_text);
  game_args[game_argc] = nullptr;
}

}  // namespace

void LaunchZORL() {
  hook_zorl_vector();
  build_game_args();

  pc_printf("About to launch zorl.exe -- Passing these arguments:\n");
  for (int16_t i = 0; i < game_argc; ++i) pc_printf("  arg %d = %s\n", int(i), game_args[i]);
  pc_printf("  player = %d\n", int(zorlcom.player));
  pc_printf("  extratics = %d\n", int(zorlcom.extratics));

  pc_printf("\nPress ESC to abort, or any other key to continue...");
  if (pc_getch() == KEY_ESC) {
    pc_printf("\n\n");
    return;
  }
  // Whether the game started, and how it ended, is nobody's business here.
  (void)pc_spawn("zorl", game_args);
  pc_printf("\nReturned from ZORL\n\n");
}

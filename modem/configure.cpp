// The game-settings editor: each game option in turn, the current value in brackets, ENTER
// alone keeps it. Changes stay in memory; MODEM.CFG is never written.
#include "modem/configure.h"

#include <cstdint>

#include "modem/settings.h"
#include "modem/text.h"
#include "platform/pc.h"

namespace {

constexpr int ANSWER_LINE = 256;  // 255 characters and the terminating zero

char answer[ANSWER_LINE];

void read_answer() {
  // End of input counts as ENTER alone.
  if (!pc_gets(answer, ANSWER_LINE)) answer[0] = '\0';
}

// Prints the prompt with the shown value, reads a line and a number from it; setting keeps
// its value when the line holds no number.
void ask(const char* prompt, int shown, int16_t& setting) {
  pc_printf(prompt, shown);
  read_answer();
  int n = 0;
  if (pc_sscanf(answer, "%d", &n) == 1) setting = clamp16(n);
}

// The value that stands for "not passed" on the screen, and everything outside the offered
// range, is stored as -1.
void keep_in(int16_t& setting, int16_t low, int16_t high) {
  if (setting < low || setting > high) setting = -1;
}

void ask_devparm() {
  pc_printf("  devparm (args or -1) [");
  if (devparm[0] == '\0') pc_putchar(' ');
  for (const char* c = devparm; *c != '\0'; ++c) pc_putchar(*c);
  pc_printf("]\n    new devparm string: ");
  read_answer();
  if (text_equal(answer, "-1")) devparm[0] = '\0';
  else if (answer[0] != '\0') text_copy(devparm, answer, SETTING_TEXT);
}

}  // namespace

void configure() {
  pc_clrscr();
  pc_printf("Configure...  Press ENTER to keep current value shown in [].\n\n");
  ask("  deathmatch (0/1)     [%d]: ", deathmatch, deathmatch);
  ask("  nomonsters (0/1)     [%d]: ", nomonsters, nomonsters);
  ask("  respawn (0/1)        [%d]: ", respawn, respawn);
  ask("  episode (1-3)        [%d]: ", episode == -1 ? 1 : episode, episode);
  keep_in(episode, 2, 3);
  ask("  map (1-9)            [%d]: ", map == -1 ? 1 : map, map);
  keep_in(map, 2, 9);
  ask("  skill (1-5)          [%d]: ", skill == -1 ? 3 : skill, skill);
  if (skill == 3) skill = -1;
  keep_in(skill, 1, 5);
  ask("  loadgame (0-5 or -1) [%c]: ", loadgame == -1 ? ' ' : '0' + loadgame, loadgame);
  keep_in(loadgame, 0, 5);
  ask_devparm();
  pc_printf("\n");
}

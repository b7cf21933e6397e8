// KIVO's entry and its two menus. Start-up reads the settings and takes the port; the link
// menu brings the connection up once; the main menu then runs until Quit or a fatal error,
// both of which leave through Error.
#include "control/kivo.h"

#include "control/connect.h"
#include "link/counters.h"
#include "link/stats.h"
#include "modem/configure.h"
#include "modem/modem.h"
#include "modem/settings.h"
#include "modem/talk.h"
#include "platform/pc.h"
#include "port/queue.h"
#include "port/uart.h"
#include "zorlnet/launch.h"
#include "zorlnet/zorlcom.h"

namespace {

void set_record_defaults() {
  zorlcom.signature = 0x12345678;
  zorlcom.preset_a = 2;
  zorlcom.preset_b = 1;
  zorlcom.extratics = 1;
  zorlcom.preset_c = 2;
  zorlcom.preset_d = 0;
  zorlcom.player = 0;
}

int menu_key() {
  int key = pc_tolower(pc_getch());
  pc_printf("\n");
  return key;
}

void play() {
  if (!Connect()) return;  // aborted: counters and play clock stay as they were
  reset_counters();
  int32_t last_start = starttime, last_end = endtime;
  starttime = pc_calendar_time();
  if (!LaunchZORL()) {
    // No game ran: the clock keeps the last one that did.
    starttime = last_start;
    endtime = last_end;
    return;
  }
  endtime = pc_calendar_time();
}

}  // namespace

void usage() {
  pc_clrscr();
  pc_printf(
      "\n\n\n\n\nKIVO.EXE is run without arguments.  Just type \"kivo.exe\"\n\n"
      "To change computer-related settings, edit the MODEM.CFG file,\n"
      "and to change game settings, use the CONFIGURE option while running.\n\n"
      "Yes, this means setup.exe won't work, but don't sweat the small stuff. :-)\n\n"
      "Press a key to continue...\n");
  (void)pc_getch();
}

void link_menu() {
  for (;;) {
    pc_printf("\nSelect an option: 'D'ial, 'A'nswer, 'C'onnected already, 'Q'uit: ");
    int key = menu_key();
    if (key == 'd') {
      if (Dial()) break;
    } else if (key == 'a') {
      if (Answer()) break;
    } else if (key == 'q') {
      Error(nullptr);
    } else {
      break;  // a cable, or modems already connected: nothing to test
    }
  }
  pc_printf("\n");
}

void main_menu() {
  for (;;) {
    pc_printf("Select an option: 'Z'orl, 'S'tats, 'C'onfigure, 'T'alk, 'Quit': ");
    switch (menu_key()) {
      case 'z': play(); break;
      case 's': stats(); break;
      case 'c': configure(); break;
      case 't': talk(); break;
      case 'q': Error(nullptr);
      default: break;
    }
  }
}

void kivo_main(int argc, char** argv) {
  // Two drivers on one port would take each other's bytes and interrupts, and the second's
  // exit would shut the port under the first: the second one goes before it touches anything.
  if (pc_other_copy_resident())
    Error("KIVO is already running: this copy was started from inside its game, and ends here.");
  if (argc >= 1 && argv && argv[0]) program_path = argv[0];
  pc_set_restore_failure_handler(release_port_and_vectors);
  pc_on_input_end(keyboard_ended);
  if (argc > 1) usage();
  pc_clrscr();
  pc_printf(
      "                         -----------------------------\n"
      "                                   KIVO.EXE           \n"
      "                           ZORL SERIAL DEVICE DRIVER  \n"
      "                         -----------------------------\n");
  set_record_defaults();
  get_config_settings();
  take_game_vector();
  InitPort();
  pc_printf("Press any key to continue...");
  (void)pc_getch();
  print_config_settings();
  while (read_byte() >= 0) {
  }
  link_menu();
  main_menu();
}

// Talk mode: every key typed goes to the other side as one raw byte, every byte that arrives
// is shown. Nothing here goes through the packet framing.
#include "modem/talk.h"

#include <cstdint>

#include "link/framing.h"
#include "platform/pc.h"
#include "port/queue.h"

namespace {

constexpr uint8_t KEY_ENTER = 13;

}  // namespace

void talk() {
  pc_clrscr();
  pc_printf("Talk mode...  Press ESC to return\n\n");
  for (;;) {
    // At most one key and one received byte a pass, so both directions keep moving.
    if (pc_kbhit()) {
      uint8_t c = uint8_t(pc_getkey() & 0xFF);
      if (c == KEY_ESC) break;
      // ENTER goes out as a line feed, which starts a new line on both screens.
      if (c == KEY_ENTER) c = '\n';
      write_buffer(&c, 1);
      pc_printf("%c", c);
    }
    int received = read_byte();
    if (received != -1) pc_printf("%c", received);
  }
  // What the other side sent meanwhile and keys typed ahead are not carried into the menu.
  while (read_byte() != -1) {
  }
  while (pc_kbhit()) (void)pc_getkey();
  pc_printf("\n\n");
}

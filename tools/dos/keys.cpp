// KEYS.EXE: a test tool that stays resident and types scripted keys into the programs run
// after it, headless (no keyboard reaches DOSBox without a window).
//
//   KEYS token...   each token is one key, delivered at the next blocking key read:
//                   a single character, or ENTER, ESC, SPACE, BS; "N:" in front waits N timer
//                   ticks (about 55 ms each) before the key is handed over, e.g. 18:z; "!" in
//                   front hands the key out at a poll as well (screens that only poll, like
//                   talk), e.g. !ESC or !18:x; the program keeps polling, and working, while
//                   such a key's ticks run.
#include <cstdint>

#include "platform/dos/dos.h"

extern "C" {
void keys_int16();
extern uint32_t keys_old16;
extern uint16_t keys_next, keys_count;
extern uint16_t keys_script[64 * 2];
extern char __image_top[];
}

namespace {
bool same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

uint16_t key_code(const char* t) {
  if (same(t, "ENTER")) return 0x1C0D;
  if (same(t, "ESC")) return 0x011B;
  if (same(t, "SPACE")) return 0x3920;
  if (same(t, "BS")) return 0x0E08;
  return static_cast<uint8_t>(t[0]);
}
}  // namespace

extern "C" [[noreturn]] void dos_entry() {
  dos_init();
  int n = 0;
  for (int i = 1; i < dos_argc() && n < 64; ++i) {
    const char* t = dos_argv()[i];
    uint16_t wait = 0;
    if (*t == '!' && t[1] != '\0') {
      wait = 0x8000;
      ++t;
    }
    const char* colon = t;
    while (*colon && *colon != ':') ++colon;
    if (*colon == ':' && colon[1] != '\0' && t[0] >= '0' && t[0] <= '9') {
      uint16_t ticks = 0;
      while (*t >= '0' && *t <= '9') ticks = static_cast<uint16_t>(ticks * 10 + (*t++ - '0'));
      wait = static_cast<uint16_t>(wait | (ticks & 0x7FFF));
      ++t;
    }
    keys_script[2 * n] = key_code(t);
    keys_script[2 * n + 1] = wait;
    ++n;
  }
  keys_count = static_cast<uint16_t>(n);
  dos_regs r = dos_regs_here();
  r.eax = 0x3516;
  dos_call(r);
  keys_old16 = static_cast<uint32_t>(r.es) << 16 | (r.ebx & 0xFFFF);
  r = dos_regs_here();
  r.eax = 0x2516;
  r.edx = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(keys_int16));
  dos_call(r);
  dos_printf("keys: %d scripted\n", n);
  dos_unhook_break_vectors();
  r = dos_regs_here();
  r.eax = 0x3100;  // stay resident with the whole image
  r.edx = (static_cast<uint16_t>(reinterpret_cast<uintptr_t>(__image_top)) + 15u) / 16u;
  dos_call(r);
  dos_exit(1);
}

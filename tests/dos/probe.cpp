// A KIVO-less probe of the DOS platform, run in DOSBox by the tests: it prints what the
// platform gives (arguments, data segment, clock, keys waiting, a BIOS query, formatting) in
// lines a script can check, then ends with status 3.
#include "platform/dos/dos.h"
#include "platform/pc.h"

namespace {
bool same(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

bool has_word(const char* word) {
  for (int i = 1; i < dos_argc(); ++i) {
    if (same(dos_argv()[i], word)) return true;
  }
  return false;
}

// Kept data that fill most of the save area once they are not zeros: with a deep stack beside
// them, a child finds no room (dos.ld asks for 1024 bytes beside the kept data).
uint8_t bulky_kept[1800] PC_KEPT;

// pc_spawn from under a frame bigger than the room the bulky kept data leave.
[[gnu::noinline]] int spawn_from_deep_stack(char* const* args) {
  volatile uint8_t deep[1400];
  deep[0] = 1;
  deep[sizeof deep - 1] = 1;
  int status = pc_spawn("zorl", args);
  return status + deep[0] + deep[sizeof deep - 1] - 2;  // the frame lives until here
}

far_ptr raw_vector(int n) {
  dos_regs r = dos_regs_here();
  r.eax = 0x3500u | static_cast<uint8_t>(n);
  dos_call(r);
  return far_ptr{static_cast<uint16_t>(r.ebx), r.es};
}
}  // namespace

extern "C" char __image_top[];

extern "C" [[noreturn]] void dos_entry() {
  // As found, before start-up hooks them: a second run shows whether the first put them back.
  far_ptr before[3] = {raw_vector(0x1B), raw_vector(0x23), raw_vector(0x24)};
  dos_init();
  pc_printf("probe: hello\n");
  pc_printf("vectors at start: %x:%x %x:%x %x:%x\n", before[0].segment, before[0].offset,
            before[1].segment, before[1].offset, before[2].segment, before[2].offset);
  if (dos_argc() == 2 && dos_argv()[1][0] == 'v') {  // "vectors": and the port KIVO uses
    far_ptr irq4 = raw_vector(0x0C), game = raw_vector(0x60);
    pc_printf("machine: int0c %x:%x int60 %x:%x ier %x mcr %x pic %x\n", irq4.segment, irq4.offset,
              game.segment, game.offset, pc_inp(0x3F9), pc_inp(0x3FC), pc_inp(0x21));
    // The rest of what KIVO must give back as found: the line format, the divisor (read with
    // the latch open for a moment) and the second controller's mask.
    uint8_t lcr = pc_inp(0x3FB);
    pc_outp(0x3FB, uint8_t(lcr | 0x80));
    unsigned divisor = pc_inp(0x3F8) | unsigned(pc_inp(0x3F9)) << 8;
    pc_outp(0x3FB, lcr);
    pc_printf("port: lcr %x divisor %x pic2 %x\n", lcr, divisor, pc_inp(0xA1));
    pc_printf("system:");
    static const uint8_t system_vectors[] = {0x08, 0x09, 0x1C, 0x21, 0x2F};  // KEYS.EXE has 16h
    for (uint8_t n : system_vectors) {
      far_ptr v = raw_vector(n);
      pc_printf(" int%x %x:%x", n, v.segment, v.offset);
    }
    pc_printf("\n");
    pc_exit(0);
  }
  // "screen": the colour text screen as the last program left it, one line per row, so that a
  // script sees what a player saw (the screen outlives the program that wrote it).
  if (dos_argc() == 2 && dos_argv()[1][0] == 's') {
    for (uint16_t row = 0; row < 25; ++row) {
      pc_printf("screen %02d: ", row);
      for (uint16_t col = 0; col < 80; ++col) {
        uint8_t ch = pc_peekb(far_ptr{uint16_t((row * 80 + col) * 2), 0xB800});
        pc_printf("%c", (ch >= 0x20 && ch < 0x7F) ? ch : ' ');
      }
      pc_printf("\n");
    }
    pc_exit(0);
  }
  // Started by KIVO in place of the game, to take away what KIVO needs after the game: its
  // file, the file as it was, or the memory after its block.
  if (has_word("remove-kivo")) {
    dos_regs r = dos_regs_here();
    r.eax = 0x4100;
    r.edx = static_cast<uint16_t>(reinterpret_cast<uintptr_t>("KIVO.EXE"));
    dos_call(r);
    pc_printf("probe: KIVO.EXE removed: %d\n", (r.flags & FLAG_CARRY) ? 0 : 1);
    pc_exit(0);
  }
  // The same length and one byte changed: a file that is there but no longer the program
  // that gave its memory away. Its last byte belongs to the part KIVO reads back.
  if (has_word("rewrite-kivo")) {
    dos_regs r = dos_regs_here();
    r.eax = 0x3D02;
    r.edx = static_cast<uint16_t>(reinterpret_cast<uintptr_t>("KIVO.EXE"));
    dos_call(r);
    int changed = 0;
    if (!(r.flags & FLAG_CARRY)) {
      uint16_t handle = static_cast<uint16_t>(r.eax);
      uint8_t byte = 0;
      auto seek_last = [&] {
        dos_regs k = dos_regs_here();
        k.eax = 0x4202;
        k.ebx = handle;
        k.ecx = 0xFFFF;  // -1 from the end
        k.edx = 0xFFFF;
        dos_call(k);
      };
      auto transfer = [&](uint32_t function) {
        dos_regs t = dos_regs_here();
        t.eax = function;
        t.ebx = handle;
        t.ecx = 1;
        t.edx = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(&byte));
        dos_call(t);
        return !(t.flags & FLAG_CARRY) && (t.eax & 0xFFFF) == 1;
      };
      seek_last();
      if (transfer(0x3F00)) {
        byte = static_cast<uint8_t>(byte ^ 0xFF);
        seek_last();
        changed = transfer(0x4000) ? 1 : 0;
      }
      dos_regs c = dos_regs_here();
      c.eax = 0x3E00;
      c.ebx = handle;
      dos_call(c);
    }
    pc_printf("probe: KIVO.EXE rewritten: %d\n", changed);
    pc_exit(0);
  }
  // Started by KIVO in place of the game: from inside it another KIVO is started, which must
  // refuse and leave everything alone; then the real game (GAME.EXE) runs with our words.
  if (has_word("nested-kivo")) {
    // The arguments outlive the first child only as kept data (the rest is cleared after it):
    // in the bulky kept array, which only the spawn tests below use otherwise.
    char* words = reinterpret_cast<char*>(bulky_kept);
    char** game_args = reinterpret_cast<char**>(bulky_kept + 128);
    int used = 0, n = 0;
    for (int i = 0; i < dos_argc() && n < 31; ++i) {
      game_args[n++] = words + used;
      for (const char* a = dos_argv()[i]; *a != '\0' && used < 126; ++a) words[used++] = *a;
      words[used++] = '\0';
    }
    game_args[n] = nullptr;
    char* alone[] = {game_args[0], nullptr};
    pc_printf("probe: the KIVO started from the game ended with status %d\n",
              pc_spawn("kivo", alone));
    int status = pc_spawn("game", game_args);
    pc_printf("probe: the game ended with status %d\n", status);
    pc_exit(status < 0 ? 2 : status);
  }
  if (has_word("stay-resident")) {
    pc_printf("probe: staying resident\n");
    dos_unhook_break_vectors();
    dos_regs r = dos_regs_here();
    r.eax = 0x3100;
    r.edx = (static_cast<uint16_t>(reinterpret_cast<uintptr_t>(__image_top)) + 15u) / 16u;
    dos_call(r);
    pc_exit(1);
  }
  if (dos_argc() >= 2 && dos_argv()[1][0] == 'c') {  // "child": started by the probe below
    pc_printf("child: argc=%d", dos_argc());
    for (int i = 1; i < dos_argc(); ++i) pc_printf(" [%s]", dos_argv()[i]);
    pc_printf("\n");
    pc_exit(7);
  }
  // Ctrl-Break (INT 1Bh) and Ctrl-C (INT 23h) come back instead of ending the program; a
  // critical error (INT 24h) answers "fail".
  dos_regs brk = dos_regs_here();
  dos_intr(0x1B, &brk);
  dos_regs ctrl_c = dos_regs_here();
  dos_intr(0x23, &ctrl_c);
  dos_regs critical = dos_regs_here();
  critical.eax = 0x0000;
  dos_intr(0x24, &critical);
  pc_printf("breaks survived, critical error answer %d\n", static_cast<int>(critical.eax & 0xFF));
  pc_printf("argc=%d\n", dos_argc());
  for (int i = 0; i < dos_argc(); ++i) pc_printf("argv[%d]=%s\n", i, dos_argv()[i]);
  pc_printf("ds=0x%x\n", pc_data_segment());
  pc_printf("fmt: [%d] [%i] [%c] [%s] [%x] [%lu] [%02d] [%9lu] [%9.1f] [%9.1f]\n", -32768, 42, 'k',
            "word", 0x3f8u, 4294967295ul, 7, 123456ul, 1234.55, -0.05);
  volatile double kb = 11520.0, sec = 3.0;
  volatile int whole = 7;
  pc_printf("soft: [%9.1f] [%9.1f] [%d]\n", kb / sec, whole * 1.5, static_cast<int>(kb / 7.0));
  int n = 0;
  unsigned long lu = 0;
  unsigned x = 0;
  char word[9];
  int got = pc_sscanf("  -17 4000000000 0x2e8 modem.cfg", "%d %lu 0x%x %8s", &n, &lu, &x, word);
  pc_printf("scan: %d %d %lu %x %s\n", got, n, lu, x, word);
  pc_regs in{}, out{};
  pc_sregs segs{};
  in.h.ah = 0xC0;
  pc_int86x(0x15, &in, &out, &segs);
  if (out.x.cflag) {
    pc_printf("bios: no configuration table\n");
  } else {
    pc_printf("bios: feature byte 0x%x\n",
              pc_peekb(far_ptr{static_cast<uint16_t>(out.x.bx + 5), segs.es}));
  }
  int32_t t0 = pc_calendar_time();
  uint32_t k0 = dos_ticks();
  pc_delay(500);
  uint32_t k1 = dos_ticks();
  pc_printf("delay 500 ms: %lu ticks\n", static_cast<unsigned long>(k1 - k0));
  pc_printf("time: %s", pc_ctime(t0));
  far_ptr v = pc_getvect(0x23);
  pc_printf("int23 hooked: %d\n", v.segment == pc_data_segment() ? 1 : 0);
  pc_file* f = pc_fopen("probe.txt");
  if (f != nullptr) {
    char line[40];
    while (pc_fgets(line, sizeof line, f) != nullptr) pc_printf("file: [%s]", line);
    pc_fclose(f);
    pc_printf("\n");
  }
  pc_printf("kbhit before reading: %d\n", pc_kbhit());
  int key1 = pc_getkey();
  int key2 = pc_getch();
  char line[8];
  pc_printf("line: ");
  pc_gets(line, sizeof line);
  pc_printf("keys: 0x%x %d [%s]\n", key1, key2, line);
  // Program start: the name is tried as ZORL, ZORL.COM, ZORL.EXE (only ZORL.COM is there);
  // the tail ends at the first empty entry; a tail over 126 characters starts nothing.
  char child[] = "child", ab[] = "a b", empty[] = "", never[] = "never";
  char* args[] = {dos_argv()[0], child, ab, empty, never, nullptr};
  pc_printf("spawn: %d\n", pc_spawn("zorl", args));
  static char long_arg[130];
  for (int i = 0; i < 126; ++i) long_arg[i] = 'x';
  char* too_long[] = {dos_argv()[0], child, long_arg, nullptr};
  pc_printf("spawn too long: %d\n", pc_spawn("zorl", too_long));
  long_arg[119] = '\0';  // " child" and " " and 119 characters: exactly 126
  pc_printf("spawn 126: %d\n", pc_spawn("zorl", too_long));
  char* missing[] = {dos_argv()[0], child, nullptr};
  pc_printf("spawn missing: %d\n", pc_spawn("nogame", missing));
  // The save area full, right after a child that started (EXEC's code 0): the reason is the
  // lack of room, not that code.
  for (uint8_t& b : bulky_kept) b = 0xA5;
  int no_room = spawn_from_deep_stack(missing);
  pc_printf("spawn without room: %d, error %d\n", no_room, pc_spawn_error());
  for (uint8_t& b : bulky_kept) b = 0;
  pc_printf("probe: bye\n");
  pc_exit(3);
}

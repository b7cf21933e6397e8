// MODEM.CFG reader on any file: after get_config_settings every setting lies in the range the
// rest of the program relies on, texts are terminated, the file is closed, a game vector is
// chosen.
//
// Input: byte 0 chooses the machine (power-on vectors 0x60..0x66 taken or free, which bus the
// BIOS reports); the rest is MODEM.CFG as it is on disk.
#include <cstring>

#include "tests/fuzz/fuzz_common.h"

namespace {

constexpr far_ptr TAKEN{0x1000, 0x2000};  // a handler of some other program (not an IRET)

bool one_of_the_rates(uint32_t b) {
  for (uint32_t r : {9600u, 14400u, 19200u, 38400u, 57600u, 115200u})
    if (b == r) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  uint8_t machine = in.byte();
  fuzz::reset_all();
  uart = -1;
  // Bit 7: every game vector taken, so the search warns and waits for a key.
  if (machine & 0x80)
    for (int v = 0x60; v <= 0x66; ++v) fake::vectors[v] = TAKEN;
  if (machine & 0x40) fake::bios_config_table((machine & 0x20) != 0);
  fake::push_key(' ');
  fake::files["MODEM.CFG"] = in.take(in.left());

  try {
    get_config_settings();
  } catch (const fake::exit_called& e) {
    FUZZ_CHECK(false, "the reader gave up on a file that exists (status %d)", e.status);
  } catch (const fake::stuck& s) {
    FUZZ_CHECK(false, "stuck in %s", s.where.c_str());
  }

  FUZZ_CHECK(fake::open_files == 0, "MODEM.CFG left open");
  FUZZ_CHECK(one_of_the_rates(baud), "baud %lu", (unsigned long)baud);
  FUZZ_CHECK(comport >= 1 && comport <= 4, "comport %d", comport);
  FUZZ_CHECK(episode == -1 || (episode >= 1 && episode <= 3), "episode %d", episode);
  FUZZ_CHECK(map == -1 || (map >= 1 && map <= 9), "map %d", map);
  FUZZ_CHECK(skill == -1 || (skill >= 1 && skill <= 5), "skill %d", skill);
  FUZZ_CHECK(loadgame == -1 || (loadgame >= 0 && loadgame <= 5), "loadgame %d", loadgame);
  FUZZ_CHECK(player == 0 || player == 1, "player %d", player);
  FUZZ_CHECK(vector != -1, "no game vector chosen");
  FUZZ_CHECK(zorlcom.interrupt_number == vector, "record names vector %d, setting %d",
             zorlcom.interrupt_number, vector);
  FUZZ_CHECK(vector >= 0 && vector <= 0xFF, "vector 0x%x is no interrupt number", vector);
  FUZZ_CHECK(uart != -1 && irq != -1, "port 0x%x irq %d left unset", uart, irq);
  for (const char* t : {init1, init2, hangup, config, devparm, dial}) {
    FUZZ_CHECK(fuzz::text_ok(t), "a text setting runs past its 257 bytes");
    // A value ends where its line ends.
    FUZZ_CHECK(std::strchr(t, '\n') == nullptr, "a text setting holds a line feed: \"%s\"", t);
  }
  return 0;
}

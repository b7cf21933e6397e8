// MODEM.CFG reader on any file: after get_config_settings every setting lies in the range the
// rest of the program relies on, texts are terminated, the file is closed, a game vector is
// chosen, and every setting is the one a model of the file format gives (the key told by its
// first character and at most two more at fixed places, the value at a fixed position, the
// last line winning, a line over 255 characters taken in pieces).
//
// Input: byte 0 chooses the machine (power-on vectors 0x60..0x66 taken or free, which bus the
// BIOS reports); the rest is MODEM.CFG as it is on disk.
#include <cstdio>
#include <cstring>
#include <vector>

#include "modem/text.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

constexpr far_ptr TAKEN{0x1000, 0x2000};  // a handler of some other program (not an IRET)

bool one_of_the_rates(uint32_t b) {
  for (uint32_t r : {9600u, 14400u, 19200u, 38400u, 57600u, 115200u})
    if (b == r) return true;
  return false;
}

struct model {
  uint32_t baud = 9600;
  int16_t comport = 1, irq = -1, uart = -1, vector = -1, loadgame = -1, episode = -1, map = -1,
          skill = -1, deathmatch = 0, nomonsters = 0, respawn = 0, player = 0, pulsedial = 0;
  std::string init1, init2, hangup, config, devparm, dial;
};

struct parsed_line {
  std::string text;  // up to a zero byte, as the driver's string functions see it
  char at(size_t i) const { return i < text.size() ? text[i] : '\0'; }
  // The value from its fixed position; none when the line (without its line feed) ends first.
  bool value(size_t pos, std::string& v) const {
    size_t content = text.size();
    if (content > 0 && text[content - 1] == '\n') --content;
    if (pos > content) return false;
    v = text.substr(pos);
    return true;
  }
  void read_text(size_t pos, std::string& setting) const {
    std::string v;
    if (!value(pos, v)) return;
    if (!v.empty() && v.back() == '\n') v.pop_back();
    setting = v;
  }
  bool number(size_t pos, int& n) const {
    std::string v;
    return value(pos, v) && std::sscanf(v.c_str(), "%d", &n) == 1;
  }
  void read_signed(size_t pos, int16_t& setting) const {
    int n;
    if (number(pos, n)) setting = clamp16(n);
  }
  void read_ranged(size_t pos, int16_t& setting, int low, int high, int16_t other) const {
    int n;
    if (number(pos, n)) setting = (n < low || n > high) ? other : int16_t(n);
  }
  void read_hex(size_t pos, int16_t& setting, unsigned limit) const {
    std::string v;
    unsigned n;
    if (value(pos, v) && std::sscanf(v.c_str(), "0x%x", &n) == 1 && n <= limit)
      setting = int16_t(uint16_t(n));
  }
};

model expected(const std::string& file, uint8_t machine) {
  model m;
  for (const std::string& piece : fuzz::file_lines(file)) {
    parsed_line l{std::string(piece.c_str())};
    switch (l.at(0)) {
      case 'B': {
        std::string v;
        unsigned long n;
        if (l.value(5, v) && std::sscanf(v.c_str(), "%lu", &n) == 1)
          m.baud =
              (n == 9600 || n == 14400 || n == 19200 || n == 38400 || n == 57600 || n == 115200)
                  ? uint32_t(n)
                  : 9600;
        break;
      }
      case 'C':
        if (l.at(2) == 'N') l.read_text(7, m.config);
        else l.read_ranged(4, m.comport, 1, 4, 1);
        break;
      case 'D':
        if (l.at(3) == 'P') l.read_text(8, m.devparm);
        else if (l.at(3) == 'L') l.read_text(5, m.dial);
        else l.read_signed(11, m.deathmatch);
        break;
      case 'E': l.read_ranged(8, m.episode, 1, 3, -1); break;
      case 'H': l.read_text(7, m.hangup); break;
      case 'I':
        if (l.at(1) != 'N') l.read_signed(4, m.irq);
        else if (l.at(4) == '1') l.read_text(6, m.init1);
        else l.read_text(6, m.init2);
        break;
      case 'L': l.read_ranged(9, m.loadgame, 0, 5, -1); break;
      case 'M': l.read_ranged(4, m.map, 1, 9, -1); break;
      case 'N':
        if (l.at(1) == 'O') l.read_signed(11, m.nomonsters);
        break;
      case 'P':
        // A port or vector number no such thing can have is taken as unreadable.
        if (l.at(1) == 'O') l.read_hex(5, m.uart, 0xFFFF);
        else if (l.at(1) == 'L') l.read_ranged(7, m.player, 0, 1, 0);
        else l.read_signed(10, m.pulsedial);
        break;
      case 'R': l.read_signed(8, m.respawn); break;
      case 'S': l.read_ranged(6, m.skill, 1, 5, -1); break;
      case 'V': l.read_hex(7, m.vector, 0xFF); break;
      default: break;
    }
  }
  // The port's defaults by COM number, for the bus the BIOS reports.
  bool mca = (machine & 0x40) && (machine & 0x20);
  static const uint16_t isa_ports[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
  static const uint16_t mca_ports[4] = {0x3F8, 0x2F8, 0x3220, 0x3228};
  static const int16_t isa_irqs[4] = {4, 3, 4, 3};
  static const int16_t mca_irqs[4] = {4, 3, 3, 3};
  int i = m.comport - 1;
  if (m.irq == -1 || m.uart == -1) {
    if (m.irq == -1) m.irq = mca ? mca_irqs[i] : isa_irqs[i];
    if (m.uart == -1) m.uart = int16_t(mca ? mca_ports[i] : isa_ports[i]);
  }
  if (m.vector == -1) m.vector = (machine & 0x80) ? 0x66 : 0x60;
  return m;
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
  std::string file = in.take(in.left());
  fake::files["MODEM.CFG"] = file;

  try {
    get_config_settings();
    take_game_vector();  // as start-up follows the reading
  } catch (const fake::exit_called& e) {
    // A PORT or IRQ that cannot be used ends start-up with one line naming it; nothing else
    // may end the reading of a file that exists.
    bool refused = e.status == 1 && fake::console.find(" cannot be used: ") != std::string::npos &&
                   fake::port_log.empty();
    FUZZ_CHECK(refused, "the reader gave up on a file that exists (status %d)", e.status);
    FUZZ_CHECK(fake::open_files == 0, "MODEM.CFG left open");
    return 0;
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

  model m = expected(file, machine);
  int16_t got[] = {comport, irq,        uart,       vector,  loadgame, episode,  map,
                   skill,   deathmatch, nomonsters, respawn, player,   pulsedial};
  int16_t want[] = {m.comport, m.irq,        m.uart,       m.vector,  m.loadgame, m.episode,  m.map,
                    m.skill,   m.deathmatch, m.nomonsters, m.respawn, m.player,   m.pulsedial};
  const char* names[] = {"comport", "irq",    "uart",     "vector",     "loadgame",
                         "episode", "map",    "skill",    "deathmatch", "nomonsters",
                         "respawn", "player", "pulsedial"};
  for (size_t k = 0; k < sizeof got / sizeof got[0]; ++k)
    FUZZ_CHECK(got[k] == want[k], "%s is %d, the file gives %d", names[k], got[k], want[k]);
  FUZZ_CHECK(baud == m.baud, "baud %lu, the file gives %lu", (unsigned long)baud,
             (unsigned long)m.baud);
  const char* texts[] = {init1, init2, hangup, config, devparm, dial};
  const std::string* want_texts[] = {&m.init1, &m.init2, &m.hangup, &m.config, &m.devparm, &m.dial};
  for (size_t k = 0; k < 6; ++k)
    FUZZ_CHECK(*want_texts[k] == texts[k], "text setting %zu is \"%s\", the file gives \"%s\"", k,
               texts[k], want_texts[k]->c_str());
  return 0;
}

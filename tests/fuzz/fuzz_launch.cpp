// The game-settings editor and the launch, on any typed answers and any DEVPARM and CONFIG:
// the editor stores each number as its rules say (out of range and "not passed" as -1), and
// the launch starts the game with exactly the argument list the settings give, or refuses
// when the game would not see it whole (an empty word before -net, more words than the list
// holds, a command line over 126 characters). game_args never overflows, whatever the words.
//
// Input: a flag byte (bit 0 ESC at the launch prompt), then lines ended by a line feed: the
// seven number answers (deathmatch, nomonsters, respawn, episode, map, skill, loadgame),
// the devparm answer, the initial DEVPARM, and CONFIG.
#include <cstdio>
#include <vector>

#include "control/kivo.h"
#include "modem/configure.h"
#include "modem/text.h"
#include "tests/fuzz/fuzz_common.h"
#include "zorlnet/launch.h"

namespace {

constexpr int LAST_DEVPARM_ENTRY = GAME_ARGS_MAX - 4;
constexpr size_t COMMAND_TAIL_MAX = 126;

std::string typed_line(fuzz::input& in) {
  std::string out;
  for (char c : in.until('\n'))
    if (c != 8 && c != 13) out += c;
  return out.substr(0, 255);  // what the line reader keeps
}

void answer(const std::string& line, int16_t& setting) {
  int n = 0;
  if (std::sscanf(line.c_str(), "%d", &n) == 1) setting = clamp16(n);
}

void keep_in(int16_t& setting, int low, int high) {
  if (setting < low || setting > high) setting = -1;
}

std::string digit(int v) { return std::to_string(v).substr(0, 1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  uint8_t flags = in.byte();
  std::vector<std::string> answers;
  for (int i = 0; i < 8; ++i) answers.push_back(typed_line(in));
  std::string initial_devparm = std::string(typed_line(in).c_str());
  std::string cfg = std::string(in.until('\n').c_str()).substr(0, 256);

  fuzz::reset_all();
  text_copy(devparm, initial_devparm.c_str(), SETTING_TEXT);
  text_copy(config, cfg.c_str(), SETTING_TEXT);
  zorlcom.interrupt_number = 0x60;
  for (const auto& a : answers) fake::push_line(a);
  bool escape = flags & 1;
  fake::push_key(escape ? 27 : ' ');

  // What the editor must leave.
  int16_t want[7] = {deathmatch, nomonsters, respawn, episode, map, skill, loadgame};
  for (int i = 0; i < 7; ++i) answer(answers[size_t(i)], want[i]);
  keep_in(want[3], 2, 3);
  keep_in(want[4], 2, 9);
  if (want[5] == 3) want[5] = -1;
  keep_in(want[5], 1, 5);
  keep_in(want[6], 0, 5);
  std::string want_devparm = initial_devparm;
  const std::string d = answers[7].c_str();  // a typed zero ends the line as the driver sees it
  if (d == "-1") want_devparm.clear();
  else if (!d.empty()) want_devparm = d;

  bool spawned_once = false;
  int16_t launched = -1;
  size_t keys_before_launch = 0;
  try {
    configure();
    FUZZ_CHECK(fake::keys_left() == 1, "the editor left %zu keys, not the launch key alone",
               fake::keys_left());
    int16_t got[7] = {deathmatch, nomonsters, respawn, episode, map, skill, loadgame};
    for (int i = 0; i < 7; ++i)
      FUZZ_CHECK(got[i] == want[i], "setting %d is %d, expected %d", i, got[i], want[i]);
    FUZZ_CHECK(fuzz::text_ok(devparm), "devparm runs past its 257 bytes");
    FUZZ_CHECK(want_devparm == devparm, "devparm \"%s\", expected \"%s\"", devparm,
               want_devparm.c_str());
    keys_before_launch = fake::keys_left();
    fake::console.clear();
    launched = LaunchZORL();
    spawned_once = !fake::spawned.empty();
  } catch (const fake::exit_called& e) {
    FUZZ_CHECK(false, "the program ended (status %d)", e.status);
  } catch (const fake::stuck& s) {
    FUZZ_CHECK(false, "stuck in %s", s.where.c_str());
  }

  // The argument list the settings give.
  std::vector<std::string> args{program_path};
  if (deathmatch) args.push_back("-deathmatch");
  if (nomonsters) args.push_back("-nomonsters");
  if (respawn) args.push_back("-respawn");
  if (map != -1) {
    if (devparm[0] == '\0') args.push_back("-devparm");
    args.push_back("-warp");
    args.push_back(digit(episode == -1 ? 1 : episode));
    args.push_back(digit(map));
  } else if (episode != -1) {
    args.push_back("-episode");
    args.push_back(digit(episode));
  }
  if (skill != -1) {
    args.push_back("-skill");
    args.push_back(digit(skill));
  }
  if (loadgame != -1) {
    args.push_back("-loadgame");
    args.push_back(digit(loadgame));
  }
  if (config[0] != '\0') {
    args.push_back("-config");
    args.push_back(config);
  }
  bool dropped = false, empty_word = false;
  if (devparm[0] != '\0') {
    args.push_back("-devparm");
    std::string words = devparm, w;
    words += ' ';
    for (char c : words) {
      if (c != ' ') {
        w += c;
        continue;
      }
      if (int(args.size()) <= LAST_DEVPARM_ENTRY) {
        args.push_back(w);
        if (w.empty()) empty_word = true;
      } else {
        dropped = true;
      }
      w.clear();
    }
  }
  size_t length = 0;
  for (size_t i = 1; i < args.size(); ++i) length += 1 + args[i].size();
  length += 1 + 4;  // " -net"
  unsigned long address =
      (unsigned long)pc_data_segment() * 16 + (unsigned long)pc_offset_of(&zorlcom);
  bool too_long = length + 1 + std::to_string(address).size() > COMMAND_TAIL_MAX;
  bool refused = dropped || empty_word || too_long;
  // What the launch said after its listing (the listing itself shows CONFIG, any text).
  size_t listed = fake::console.rfind("\n  extratics = ");
  const std::string shown =
      listed == std::string::npos ? fake::console : fake::console.substr(listed + 1);

  if (refused) {
    // Refused before the prompt, with the reason, the launch key left for the menu, and no
    // game recorded.
    FUZZ_CHECK(!spawned_once, "started although the list is not whole or too long");
    FUZZ_CHECK(launched == 0, "a refused launch gave %d", launched);
    const char* why = empty_word ? "DEVPARM begins or ends with a blank"
                      : dropped  ? "DEVPARM has more words than the game's argument list"
                                 : "its command line would be";
    FUZZ_CHECK(shown.find(std::string("\nZORL not started: ") + why) != std::string::npos,
               "refused without saying \"%s\"", why);
    FUZZ_CHECK(shown.find("Press ESC to abort") == std::string::npos, "the prompt came anyway");
    FUZZ_CHECK(shown.find("Returned from ZORL") == std::string::npos, "reported as played");
    FUZZ_CHECK(fake::keys_left() == keys_before_launch, "the refused launch took a key");
  } else if (escape) {
    FUZZ_CHECK(!spawned_once, "the game started after ESC");
    FUZZ_CHECK(launched == 1, "ESC at the prompt gave %d", launched);
    const std::string tail = "continue...\n\n";
    FUZZ_CHECK(shown.size() >= tail.size() &&
                   shown.compare(shown.size() - tail.size(), tail.size(), tail) == 0,
               "ESC at the prompt did not end the launch");
  } else {
    FUZZ_CHECK(spawned_once, "a whole list that fits was not started");
    FUZZ_CHECK(launched == 1, "a started game gave %d", launched);
    const auto& call = fake::spawned[0];
    FUZZ_CHECK(call.size() >= 3 && call[call.size() - 2] == "-net", "no -net before the end");
    FUZZ_CHECK(call.size() - 1 <= size_t(GAME_ARGS_MAX - 1), "%zu entries", call.size() - 1);
    std::vector<std::string> got(call.begin() + 1, call.end() - 2);
    FUZZ_CHECK(got == args, "argument list differs (%zu entries, expected %zu)", got.size(),
               args.size());
    FUZZ_CHECK(call.back() == std::to_string(address), "the address is not the record's");
    FUZZ_CHECK(shown.find("\nReturned from ZORL\n\n") != std::string::npos, "no return line");
  }
  return 0;
}

// Starting the game: finding it, its command line, and the interrupt channel back to the
// driver, with small script children standing in for the game.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/board/cpu.h"
#include "platform/host/board/lowmem.h"
#include "platform/host/board/machine.h"
#include "platform/host/services/program.h"
#include "platform/pc.h"
#include "temp_dir.h"

namespace {

// The pointers lead into the strings of words, so that vector must outlive the result and stay
// unchanged while it is used. The closing null marks the end, as in argv.
std::vector<char*> args_of(std::vector<std::string>& words) {
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  return args;
}

// When fits is false, tail is not compared, so those rows leave it empty.
struct tail_case {
  const char* name;
  std::vector<std::string> words;  // args[0] first
  bool fits;
  std::string tail;
};

class CommandTail : public ::testing::TestWithParam<tail_case> {};

TEST_P(CommandTail, IsBuiltFromTheEntriesAfterTheFirst) {
  tail_case c = GetParam();
  auto args = args_of(c.words);
  // Starting from old text shows that the result replaces the string instead of being appended:
  // the rows expecting "" would fail otherwise.
  std::string tail = "stale";
  EXPECT_EQ(vpc::build_command_tail(args.data(), tail), c.fits);
  if (c.fits) {
    EXPECT_EQ(tail, c.tail);
  }
}

// Must stand before tail_cases, which copies it while being initialised; within one source file
// that happens in order of definition. With it the limit is hit exactly: blank + 120 + blank + 4 =
// 126 characters fit, and one digit more makes 127, which does not.
const std::string s120(120, 'x');
const tail_case tail_cases[] = {
    {"OwnPathOnly", {"kivo"}, true, ""},
    {"Plain", {"kivo", "-net", "123"}, true, " -net 123"},
    {"EntryWithBlanksStaysWhole",
     {"kivo", "-config", "my cfg", "-net", "9"},
     true,
     " -config my cfg -net 9"},
    {"EmptyEntryEndsIt", {"kivo", "-devparm", "a", "", "b", "-net", "1"}, true, " -devparm a"},
    {"EmptyFirstEntry", {"kivo", "", "-net", "1"}, true, ""},
    {"Exactly126", {"kivo", s120, "1234"}, true, " " + s120 + " 1234"},
    {"Over126", {"kivo", s120, "12345"}, false, ""},
    {"LongPartAfterEmptyEntryDoesNotCount", {"kivo", "a", "", s120 + s120}, true, " a"},
    {"OneHugeEntry", {"kivo", std::string(1000, 'y')}, false, ""},
};

INSTANTIATE_TEST_SUITE_P(Programs, CommandTail, ::testing::ValuesIn(tail_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A null argument array counts as an empty command line: it succeeds and clears the tail.
TEST(CommandTail, NoArgumentsAtAll) {
  std::string tail = "stale";
  EXPECT_TRUE(vpc::build_command_tail(nullptr, tail));
  EXPECT_EQ(tail, "");
}

// Tabs separate like spaces, and a run of blanks yields no empty words. An entry such as "my cfg"
// therefore comes back as two words, since the tail keeps no entry boundaries.
TEST(CommandTail, WordsSplitOnBlanks) {
  using v = std::vector<std::string>;
  EXPECT_EQ(vpc::split_words(" -config my cfg -net 9"), (v{"-config", "my", "cfg", "-net", "9"}));
  EXPECT_EQ(vpc::split_words(""), v{});
  EXPECT_EQ(vpc::split_words("   "), v{});
  EXPECT_EQ(vpc::split_words(" a\tb  c "), (v{"a", "b", "c"}));
}

void make_executable(temp_dir& dir, const std::string& name, const std::string& text) {
  dir.write(name, text);
  chmod((dir.path() / name).c_str(), 0755);
}

TEST(FindProgram, NameThenComThenExeInAnyCase) {
  struct find_case {
    std::vector<std::string> files;
    const char* expected;  // nullptr: not found
  };
  // The bare name beats .com and .com beats .exe, whatever the letter case: with zorl.exe and
  // ZORL.COM present, ZORL.COM wins. The name reported is spelled as on disk, not as asked for.
  const find_case cases[] = {
      {{"zorl", "zorl.com", "zorl.exe"}, "zorl"},
      {{"zorl.exe", "ZORL.COM"}, "ZORL.COM"},
      {{"ZORL.EXE"}, "ZORL.EXE"},
      {{"Zorl"}, "Zorl"},
      {{"zorl.bat", "zorlx", "xzorl"}, nullptr},
      {{}, nullptr},
  };
  for (const find_case& c : cases) {
    // A new directory for each case, so that files of an earlier one cannot be found.
    temp_dir dir;
    for (const std::string& f : c.files) make_executable(dir, f, "#!/bin/true\n");
    std::string found;
    bool ok = vpc::find_program("zorl", found);
    EXPECT_EQ(ok, c.expected != nullptr) << (c.files.empty() ? "" : c.files[0]);
    if (ok && c.expected) {
      EXPECT_EQ(found, c.expected);
    }
  }
}

TEST(FindProgram, DirectoryIsNoProgram) {
  temp_dir dir;
  // The directory has the name that would win, so the search has to pass over it and go on to the
  // .exe.
  std::filesystem::create_directory(dir.path() / "zorl");
  make_executable(dir, "ZORL.EXE", "#!/bin/true\n");
  std::string found;
  ASSERT_TRUE(vpc::find_program("zorl", found));
  EXPECT_EQ(found, "ZORL.EXE");
}

// A file that cannot be opened reads as an empty string, so a child that wrote nothing shows up as
// a plain mismatch.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes its arguments, one a line, and ends with status 7.
const char* const arguments_script =
    "#!/usr/bin/python3\n"
    "import sys\n"
    "open('args.out', 'w').write(''.join(a + '\\n' for a in sys.argv))\n"
    "sys.exit(7)\n";

TEST(Spawn, ChildGetsTheWordsOfTheTailWithoutAShell) {
  temp_dir dir;
  make_executable(dir, "ZORL", arguments_script);
  std::vector<std::string> words = {"/path/kivo", "-config", "my cfg", "$HOME",
                                    "*",          "-net",    "4711"};
  auto args = args_of(words);
  EXPECT_EQ(pc_spawn("zorl", args.data()), 7);
  // "$HOME" and "*" arrive unexpanded, while "my cfg" is split in two. The first line is the path
  // the child was started by, with the name as found on disk, not "/path/kivo".
  EXPECT_EQ(read_file(dir.path() / "args.out"), "./ZORL\n-config\nmy\ncfg\n$HOME\n*\n-net\n4711\n");
}

TEST(Spawn, EmptyEntryCutsTheCommandLine) {
  temp_dir dir;
  make_executable(dir, "zorl", arguments_script);
  std::vector<std::string> words = {"kivo", "-devparm", "a", "", "b", "-net", "1"};
  auto args = args_of(words);
  EXPECT_EQ(pc_spawn("zorl", args.data()), 7);
  EXPECT_EQ(read_file(dir.path() / "args.out"), "./zorl\n-devparm\na\n");
}

TEST(Spawn, TooLongNotStarted) {
  temp_dir dir;
  make_executable(dir, "zorl", arguments_script);
  // The blank before the entry counts too: 1 + 127 = 128 characters, above the 126 that fit.
  std::vector<std::string> words = {"kivo", std::string(127, 'q')};
  auto args = args_of(words);
  EXPECT_EQ(pc_spawn("zorl", args.data()), PC_SPAWN_TOO_LONG);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "args.out"));
}

// Each way a start fails gives its own reason, and the system's code for the ones it has no
// name for.
TEST(Spawn, NothingToStartSaysWhy) {
  temp_dir dir;
  std::vector<std::string> words = {"kivo"};
  auto args = args_of(words);
  EXPECT_EQ(pc_spawn("zorl", args.data()), PC_SPAWN_NOT_FOUND);
  dir.write("zorl", "not a program");  // no execute permission
  EXPECT_EQ(pc_spawn("zorl", args.data()), PC_SPAWN_FAILED);
  EXPECT_EQ(pc_spawn_error(), EACCES);
  // The bare name would be found before ZORL.EXE, and the start would fail with EACCES again.
  std::filesystem::remove(dir.path() / "zorl");
  make_executable(dir, "ZORL.EXE", "\x01\x02 no format the system knows");
  EXPECT_EQ(pc_spawn("zorl", args.data()), PC_SPAWN_FAILED);
  EXPECT_EQ(pc_spawn_error(), ENOEXEC);
}

TEST(Spawn, ChildKilledBySignal) {
  temp_dir dir;
  make_executable(dir, "zorl",
                  "#!/usr/bin/python3\nimport os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n");
  std::vector<std::string> words = {"kivo"};
  auto args = args_of(words);
  // A child ended by a signal has no exit status; the result is 128 plus the signal number, here
  // 128 + 9 = 137.
  EXPECT_EQ(pc_spawn("zorl", args.data()), 128 + SIGKILL);
}

// A game that leaves a process of its own behind, holding the interrupt and port channels
// open: the wait ends with the game, not with its offspring (which would sleep for minutes).
TEST(Spawn, EndsWithTheGameThoughItsOffspringHoldsTheChannels) {
  temp_dir dir;
  make_executable(dir, "zorl",
                  "#!/usr/bin/python3\n"
                  "import os, sys, time\n"
                  "pid = os.fork()\n"
                  "if pid == 0:\n"
                  "    time.sleep(600)\n"
                  "    os._exit(0)\n"
                  "open('offspring.pid', 'w').write(str(pid))\n"
                  "sys.exit(5)\n");
  std::vector<std::string> words = {"kivo"};
  auto args = args_of(words);
  EXPECT_EQ(pc_spawn("zorl", args.data()), 5);
  std::string offspring = read_file(dir.path() / "offspring.pid");
  ASSERT_FALSE(offspring.empty());
  pid_t pid = pid_t(std::stol(offspring));
  EXPECT_EQ(kill(pid, 0), 0) << "the offspring was gone before the wait ended";
  kill(pid, SIGKILL);
}

// ---- The interrupt channel -------------------------------------------------------------------

PC_SHARED_WITH_CHILD volatile uint32_t shared_word;  // written by the child and the handler
int handler_calls = 0;
// Starts as true, so the later check for false can pass only if the handler has run and stored
// what it saw.
bool enabled_inside = true;

void test_handler() {
  ++handler_calls;
  enabled_inside = vpc::cpu_interrupts_enabled();
  shared_word = shared_word + 1;
}

class GameChannel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite set-up runs again when the tests are repeated in one process; the static flag
    // keeps the machine from being booted twice.
    static bool booted = false;
    if (!booted) {
      vpc::machine_settings settings;
      std::string error;
      ASSERT_TRUE(
          vpc::parse_machine(settings, error, [](const char*) -> const char* { return nullptr; }));
      vpc::lowmem_init_with(settings);
      vpc::cpu_init();
      booted = true;
    }
  }
};

// The child reaches the shared word in low memory at the address given after -net, changes
// it, calls interrupt 0x60 and checks what the handler made of it; 0x61 has no handler.
const char* const channel_script =
    "#!/usr/bin/python3\n"
    "import os, sys, mmap, struct\n"
    "lin = int(sys.argv[sys.argv.index('-net') + 1])\n"
    "fd = int(os.environ['KIVO_INT_FD'])\n"
    "m = mmap.mmap(int(os.environ['KIVO_LOWMEM_FD']), 0x100000, mmap.MAP_SHARED,\n"
    "              mmap.PROT_READ | mmap.PROT_WRITE)\n"
    "def call(n):\n"
    "    os.write(fd, bytes([n]))\n"
    "    r = os.read(fd, 1)\n"
    "    return r[0] if r else None\n"
    "for v in (5, 1000, 0xfffffffe):\n"
    "    m[lin:lin + 4] = struct.pack('<I', v)\n"
    "    if call(0x60) != 1: sys.exit(10)\n"
    "    if struct.unpack('<I', m[lin:lin + 4])[0] != v + 1: sys.exit(11)\n"
    "if call(0x61) != 0: sys.exit(12)\n"
    "sys.exit(0)\n";

TEST_F(GameChannel, SoftwareInterruptReachesTheHookedHandler) {
  temp_dir dir;
  make_executable(dir, "zorl.exe", channel_script);
  far_ptr saved60 = pc_getvect(0x60), saved61 = pc_getvect(0x61);
  pc_setvect(0x60, pc_handler_address(test_handler));
  pc_setvect(0x61, far_ptr{0, 0});
  // Real-mode arithmetic: segment 0x1000 with offset 0x20 gives 0x10020. The child uses the result
  // as an index into its own mapping of low memory, so both sides touch the same word.
  uint32_t linear = 16UL * pc_data_segment() + pc_offset_of(const_cast<uint32_t*>(&shared_word));
  std::vector<std::string> words = {"kivo", "-net", std::to_string(linear)};
  auto args = args_of(words);
  handler_calls = 0;
  shared_word = 0;
  // The script's exit status names the check that failed: 10 for the reply to 0x60, 11 for the
  // word's value, 12 for the reply to 0x61.
  EXPECT_EQ(pc_spawn("ZORL", args.data()), 0);
  // One call for each of the script's three values; 0x61, whose vector is null, adds none.
  EXPECT_EQ(handler_calls, 3);
  EXPECT_FALSE(enabled_inside);  // as INT does: the flag is clear in the handler
  // The script's last value, 0xfffffffe, plus the handler's one.
  EXPECT_EQ(shared_word, 0xffffffffu);
  pc_setvect(0x60, saved60);
  pc_setvect(0x61, saved61);
}

}  // namespace

// The bound of the memory a game has, at each end: a vector into it is put back after the game,
// one just outside is not (KIVO's own memory below, the video memory above).
struct bound_case {
  const char* name;
  far_ptr vector;
  bool in_game;
};

class GameMemoryBound : public ::testing::TestWithParam<bound_case> {};

TEST_P(GameMemoryBound, PutsBackExactlyTheGamesMemory) {
  EXPECT_EQ(vpc::in_game_memory(GetParam().vector), GetParam().in_game);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GameMemoryBound,
    ::testing::Values(bound_case{"FirstByte2000_0000", {0x0000, 0x2000}, true},
                      bound_case{"LastByte9FFF_000F", {0x000F, 0x9FFF}, true},
                      bound_case{"ByteBelow1FFF_000F", {0x000F, 0x1FFF}, false},
                      bound_case{"ByteAboveA000_0000", {0x0000, 0xA000}, false},
                      bound_case{"BelowOtherForm1000_FFF0", {0xFFF0, 0x1000}, false},
                      bound_case{"FirstByteOtherForm1FFF_0010", {0x0010, 0x1FFF}, true},
                      bound_case{"LastByteOtherForm9000_FFFF", {0xFFFF, 0x9000}, true}),
    [](const auto& info) { return std::string(info.param.name); });

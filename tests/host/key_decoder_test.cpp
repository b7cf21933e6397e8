// The terminal key decoder: byte sequences of common terminals to PC key codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/host/console/terminal.h"

namespace {

using vpc::decode_key;
using vpc::decode_status;
using vpc::key_decoder;

// Feeds byte strings to decode_key and checks the status, the key and the number of bytes used. A
// key holds the scan code in its high byte and the character in its low byte, so 'a' is 0x1E61.
// The caller keeps one key_decoder for a stream, decodes at the front and advances by the bytes
// used; the final flag says nothing more is coming, so an unfinished sequence must be settled. A
// table fixes single steps, decode_all runs whole streams, and the last two tests check that
// decoding cannot stall.
constexpr int key(int scan_code, int character) { return scan_code << 8 | character; }
// A key without a character: cursor up is ext(0x48), or 0x4800.
constexpr int ext(int scan_code) { return scan_code << 8; }

struct decode_case {
  const char* name;
  std::string bytes;
  // True once no further bytes are expected, which turns an incomplete front into a key.
  bool final;
  decode_status status;
  int key;
  // How far the caller moves on. Incomplete and empty use nothing, so the same bytes are offered
  // again.
  size_t used;
};

class KeyDecoderTable : public ::testing::TestWithParam<decode_case> {};

TEST_P(KeyDecoderTable, DecodesTheFrontKey) {
  const decode_case& c = GetParam();
  // A new state for each case, so no earlier carriage return can influence the result.
  key_decoder state;
  auto d =
      decode_key(state, reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), c.final);
  EXPECT_EQ(d.status, c.status);
  if (c.status == decode_status::key) {
    EXPECT_EQ(d.key, c.key) << std::hex << d.key;
  }
  EXPECT_EQ(d.used, c.used);
}

using S = decode_status;
// ESC is both a key and the start of sequences, hence the pairs that differ only in final. When a
// partial sequence is settled, just the ESC is used and the rest is left as ordinary keys. A
// complete but unknown sequence is skipped whole, so its tail is not typed as text. A malformed
// one ends before the bad byte: ESC [ 1 uses 3 and leaves 0x01 for the next call. The huge number
// uses 14 bytes: ESC, [, eleven digits and ~.
const decode_case decode_cases[] = {
    {"Letter", "a", false, S::key, key(0x1E, 'a'), 1},
    {"Capital", "Q", false, S::key, key(0x10, 'Q'), 1},
    {"Digit", "7", false, S::key, key(0x08, '7'), 1},
    {"Space", " ", false, S::key, key(0x39, ' '), 1},
    {"Return", "\r", false, S::key, key(0x1C, 13), 1},
    {"LineFeedIsEnter", "\n", false, S::key, key(0x1C, 13), 1},
    {"DeleteIsBackspace", "\x7f", false, S::key, key(0x0E, 8), 1},
    {"CtrlH", "\b", false, S::key, key(0x0E, 8), 1},
    {"Tab", "\t", false, S::key, key(0x0F, 9), 1},
    {"CtrlCIsAKey", "\x03", false, S::key, key(0x2E, 3), 1},
    {"HighByte", "\xe9", false, S::key, key(0, 0xE9), 1},
    {"OnlyFirstKeyTaken", "ab", false, S::key, key(0x1E, 'a'), 1},
    {"Up", "\x1b[A", false, S::key, ext(0x48), 3},
    {"Down", "\x1b[B", false, S::key, ext(0x50), 3},
    {"Right", "\x1b[C", false, S::key, ext(0x4D), 3},
    {"Left", "\x1b[D", false, S::key, ext(0x4B), 3},
    {"HomeCsi", "\x1b[H", false, S::key, ext(0x47), 3},
    {"EndCsi", "\x1b[F", false, S::key, ext(0x4F), 3},
    {"UpApplicationMode", "\x1bOA", false, S::key, ext(0x48), 3},
    {"F1", "\x1bOP", false, S::key, ext(0x3B), 3},
    {"F4", "\x1bOS", false, S::key, ext(0x3E), 3},
    {"F1LinuxConsole", "\x1b[[A", false, S::key, ext(0x3B), 4},
    {"F5LinuxConsole", "\x1b[[E", false, S::key, ext(0x3F), 4},
    {"HomeTilde", "\x1b[1~", false, S::key, ext(0x47), 4},
    {"Insert", "\x1b[2~", false, S::key, ext(0x52), 4},
    {"Delete", "\x1b[3~", false, S::key, ext(0x53), 4},
    {"EndTilde", "\x1b[4~", false, S::key, ext(0x4F), 4},
    {"PageUp", "\x1b[5~", false, S::key, ext(0x49), 4},
    {"PageDown", "\x1b[6~", false, S::key, ext(0x51), 4},
    {"F5", "\x1b[15~", false, S::key, ext(0x3F), 5},
    {"F6", "\x1b[17~", false, S::key, ext(0x40), 5},
    {"F10", "\x1b[21~", false, S::key, ext(0x44), 5},
    {"F11", "\x1b[23~", false, S::key, ext(0x85), 5},
    {"F12", "\x1b[24~", false, S::key, ext(0x86), 5},
    {"CtrlUpModifierIgnored", "\x1b[1;5A", false, S::key, ext(0x48), 6},
    {"ShiftF1", "\x1b[1;2P", false, S::key, ext(0x3B), 6},
    {"ShiftDeleteTilde", "\x1b[3;2~", false, S::key, ext(0x53), 6},
    {"ShiftTab", "\x1b[Z", false, S::key, ext(0x0F), 3},
    {"SequenceThenMore", "\x1b[Ax", false, S::key, ext(0x48), 3},
    {"LoneEscWaits", "\x1b", false, S::incomplete, 0, 0},
    {"LoneEscAfterTimeout", "\x1b", true, S::key, key(0x01, 27), 1},
    {"PartialCsiWaits", "\x1b[1", false, S::incomplete, 0, 0},
    {"PartialCsiAfterTimeoutIsEsc", "\x1b[1", true, S::key, key(0x01, 27), 1},
    {"PartialSs3Waits", "\x1bO", false, S::incomplete, 0, 0},
    {"EscThenLetterIsEsc", "\x1bq", false, S::key, key(0x01, 27), 1},
    {"EscEsc", "\x1b\x1b", false, S::key, key(0x01, 27), 1},
    {"UnknownTildeSkipped", "\x1b[99~", false, S::skipped, 0, 5},
    {"UnknownFinalSkipped", "\x1b[5n", false, S::skipped, 0, 4},
    {"UnknownSs3Skipped", "\x1bOx", false, S::skipped, 0, 3},
    {"UnknownLinuxConsoleSkipped", "\x1b[[Z", false, S::skipped, 0, 4},
    {"MalformedStopsBeforeBadByte", "\x1b[1\x01", false, S::skipped, 0, 3},
    {"OverlongSkipped", "\x1b[1111111111111111111111A", false, S::skipped, 0,
     vpc::MAX_KEY_SEQUENCE},
    {"HugeNumberNoOverflow", "\x1b[99999999999~", false, S::skipped, 0, 14},
    {"Empty", "", false, S::empty, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Keys, KeyDecoderTable, ::testing::ValuesIn(decode_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Decodes a whole input the way the keyboard does, with final set at the end.
std::vector<int> decode_all(const std::string& input) {
  key_decoder state;
  std::vector<int> keys;
  size_t at = 0;
  while (at < input.size()) {
    auto d = decode_key(state, reinterpret_cast<const uint8_t*>(input.data()) + at,
                        input.size() - at, true);
    // Takes the character if there is one, else the whole code: 0x1E61 is recorded as 'a', while
    // 0x4800 stays as it is.
    if (d.status == decode_status::key) keys.push_back(d.key & 0xFF ? d.key & 0xFF : d.key);
    EXPECT_GT(d.used, 0u);
    // The expectation above does not end the function, so without this break a step of zero would
    // loop forever.
    if (d.used == 0) break;
    at += d.used;
  }
  return keys;
}

TEST(KeyDecoder, CarriageReturnLineFeedIsOneEnter) {
  // A line feed right after a carriage return adds no second Enter, but repeats of the same byte
  // each count. The shared state in decode_all lets the decoder recognise the pair.
  EXPECT_EQ(decode_all("a\r\nb"), (std::vector<int>{'a', 13, 'b'}));
  EXPECT_EQ(decode_all("\r\r"), (std::vector<int>{13, 13}));
  EXPECT_EQ(decode_all("\n\n"), (std::vector<int>{13, 13}));
}

TEST(KeyDecoder, TruncatedSequenceAtTheEndFallsBackToItsBytes) {
  // ESC is settled first and uses one byte; the next two calls then see [ and 1 as plain
  // characters.
  EXPECT_EQ(decode_all("\x1b[1"), (std::vector<int>{27, '[', '1'}));
}

TEST(KeyDecoder, MixedStream) {
  EXPECT_EQ(decode_all("x\x1b[Ay\x1bOP\x1b"),
            (std::vector<int>{'x', ext(0x48), 'y', ext(0x3B), 27}));
}

TEST(KeyDecoder, NeverStallsOnAnyTwoOrThreeBytes) {
  // Every input of up to three bytes either yields progress or waits only without final.
  for (int a = 0; a < 256; ++a) {
    // These are bytes that start, continue or end a sequence, with a few that do neither. The
    // int{} forms give the list one element type, which the loop needs to deduce it.
    for (int b :
         {0, 0x1B, int{'['}, int{'O'}, int{'1'}, int{';'}, int{'~'}, int{'A'}, 0x7F, 0xFF}) {
      // -1 stands for no third byte, so inputs of two bytes are covered as well.
      for (int c : {-1, 0x1B, int{'['}, int{'~'}, int{'A'}, int{'5'}, 0x01}) {
        std::string s{static_cast<char>(a), static_cast<char>(b)};
        if (c >= 0) s.push_back(static_cast<char>(c));
        key_decoder state;
        auto d = decode_key(state, reinterpret_cast<const uint8_t*>(s.data()), s.size(), true);
        ASSERT_NE(d.status, decode_status::incomplete) << a << " " << b << " " << c;
        ASSERT_GE(d.used, 1u);
        ASSERT_LE(d.used, s.size());
      }
    }
  }
}

TEST(KeyDecoder, RandomStreamsAlwaysMakeProgress) {
  // Random bytes rich in sequence starters, decoded as the keyboard does: wait while the front
  // is incomplete and more may come, then call it final.
  uint32_t state = 12345;
  // The fixed seed and the wraparound of 32-bit arithmetic give the same bytes on each run, so a
  // failure can be repeated. The upper half is returned because the low bits of such a generator
  // repeat after short periods.
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  const uint8_t alphabet[] = {0x1B, '[', 'O', '~',  ';',  '1',  '5', 'A',
                              'P',  'Z', 'x', '\r', '\n', 0x7F, 0,   0xC3};
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 39, and an empty input skips the loop below.
    std::vector<uint8_t> input(next() % 40);
    // About two bytes in three come from the alphabet and the rest may have any value, so
    // sequences often begin and are often broken.
    for (uint8_t& b : input) b = next() % 3 ? alphabet[next() % sizeof alphabet] : uint8_t(next());
    key_decoder decoder;
    size_t at = 0;
    int steps = 0;
    while (at < input.size()) {
      // An input has at most 39 bytes and each step must use one, so a thousand steps would mean a
      // stall.
      ASSERT_LT(++steps, 1000);
      auto d = decode_key(decoder, input.data() + at, input.size() - at, false);
      if (d.status == decode_status::incomplete) {
        // The position has not moved: the same bytes are offered again, now as final.
        d = decode_key(decoder, input.data() + at, input.size() - at, true);
        ASSERT_EQ(d.status, decode_status::key);  // the lone ESC
      }
      ASSERT_NE(d.status, decode_status::empty);
      ASSERT_GE(d.used, 1u);
      // Using more than is left would carry the position past the end of the input.
      ASSERT_LE(d.used, std::min(input.size() - at, vpc::MAX_KEY_SEQUENCE));
      if (d.status == decode_status::key) {
        // The alphabet contains a zero byte, and even that must not be reported as key code 0.
        ASSERT_NE(d.key, 0);
      }
      at += d.used;
    }
  }
}

}  // namespace

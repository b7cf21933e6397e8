// The packed form the DOS build keeps the settings texts in while the game runs: whatever
// the kept data hold, unpacking gives them back byte for byte, and packing never writes past
// the room it is given.
#include "platform/dos/kept.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> settings_like() {
  // Six 257-byte texts; one was shortened by the editor, so an old tail follows its zero.
  std::vector<uint8_t> kept(6 * 257, 0);
  const char* texts[] = {
      "ATZ", "ATE0", "ATH0", "", "count=40 size=504 data=escapes", "127.0.0.1:23500"};
  for (int i = 0; i < 6; ++i) std::memcpy(&kept[size_t(i) * 257], texts[i], std::strlen(texts[i]));
  std::memcpy(&kept[4 * 257 + 31], "old tail", 8);
  kept.push_back(1);  // a flag right after the texts
  return kept;
}

std::vector<uint8_t> pattern(size_t n, uint8_t (*byte)(size_t)) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = byte(i);
  return v;
}

TEST(KeptData, EveryShapeComesBackWhole) {
  struct shape {
    const char* name;
    std::vector<uint8_t> data;
  };
  const shape shapes[] = {
      {"empty", {}},
      {"all zeros", std::vector<uint8_t>(1544, 0)},
      {"no zeros", std::vector<uint8_t>(1544, 0x70)},
      {"settings", settings_like()},
      {"alternating", pattern(1544, [](size_t i) { return uint8_t(i % 2 ? 0 : 0xA5); })},
      {"ends in a byte", pattern(300, [](size_t i) { return uint8_t(i == 299 ? 7 : 0); })},
      {"starts with a byte", pattern(300, [](size_t i) { return uint8_t(i == 0 ? 7 : 0); })},
  };
  for (const shape& s : shapes) {
    std::vector<uint8_t> packed(8 * s.data.size() + 16, 0xEE);
    const uint8_t* begin = s.data.data();
    unsigned n =
        kvkept::pack(begin, begin + s.data.size(), packed.data(), packed.data() + packed.size());
    ASSERT_NE(n, kvkept::NO_ROOM) << s.name;
    std::vector<uint8_t> back(s.data.size(), 0);
    kvkept::unpack(packed.data(), n, back.data());
    EXPECT_EQ(back, s.data) << s.name;
  }
  // The case it is built for: little more than the texts themselves.
  std::vector<uint8_t> kept = settings_like();
  std::vector<uint8_t> packed(4096);
  unsigned n = kvkept::pack(kept.data(), kept.data() + kept.size(), packed.data(),
                            packed.data() + packed.size());
  EXPECT_LT(n, 120u);
}

TEST(KeptData, NeverWritesPastItsRoom) {
  std::vector<uint8_t> kept = settings_like();
  std::vector<uint8_t> room(4096);
  unsigned need =
      kvkept::pack(kept.data(), kept.data() + kept.size(), room.data(), room.data() + room.size());
  ASSERT_NE(need, kvkept::NO_ROOM);
  for (unsigned given : {need, need - 1, 3u, 0u}) {
    std::vector<uint8_t> out(need + 8, 0xEE);
    unsigned n =
        kvkept::pack(kept.data(), kept.data() + kept.size(), out.data(), out.data() + given);
    if (given == need) {
      EXPECT_EQ(n, need);
    } else {
      EXPECT_EQ(n, kvkept::NO_ROOM) << given;
    }
    for (size_t i = given; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << given << " " << i;
  }
}

}  // namespace

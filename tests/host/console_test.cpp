// The console and the formatting services to a file or pipe: the conversions the driver uses,
// line feeds left alone, no screen to clear.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "console_capture.h"
#include "platform/pc.h"

namespace {

TEST(Console, ConversionsTheDriverUses) {
  console_capture capture;
  pc_printf("%d|%i|%c|%s|%x|%lu|%02d|%9lu|%9.1f\n", -12, 34, 'Z', "text", 0x3f8u, 4294967295UL, 7,
            123456UL, 510200.0);
  pc_puts("line");
  pc_putchar('!');
  pc_putchar('\n');
  pc_clrscr();
  pc_printf("%s", "");
  EXPECT_EQ(capture.text(), "-12|34|Z|text|3f8|4294967295|07|   123456| 510200.0\nline\n!\n");
}

TEST(Console, LongOutputWhole) {
  std::string big(5000, 'k');
  console_capture capture;
  pc_printf("<%s>\n", big.c_str());
  EXPECT_EQ(capture.text(), "<" + big + ">\n");
}

TEST(Format, AlwaysTerminatedWithinSize) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(pc_snprintf(buf, 5, "PLAY%i_%i", 1, 3), 7);  // the length it wanted
  EXPECT_STREQ(buf, "PLAY");
  EXPECT_EQ(buf[5], '#');
  EXPECT_EQ(pc_snprintf(buf, sizeof buf, "%d", 5), 1);
  EXPECT_STREQ(buf, "5");
  EXPECT_EQ(pc_snprintf(nullptr, 0, "%lu", 1234567UL), 7);
}

TEST(Format, ScanningConversions) {
  int d = 0;
  unsigned long lu = 0;
  unsigned x = 0;
  char word[6] = {};
  EXPECT_EQ(pc_sscanf("  -42", "%d", &d), 1);
  EXPECT_EQ(d, -42);
  EXPECT_EQ(pc_sscanf("115200", "%lu", &lu), 1);
  EXPECT_EQ(lu, 115200UL);
  EXPECT_EQ(pc_sscanf("0x2f8", "0x%x", &x), 1);
  EXPECT_EQ(x, 0x2f8u);
  EXPECT_EQ(pc_sscanf("ATDT555 rest", "%5s", word), 1);
  EXPECT_STREQ(word, "ATDT5");  // one word, at most the width
  EXPECT_EQ(pc_sscanf("", "%d", &d), EOF);
  EXPECT_EQ(pc_sscanf("x", "%d", &d), 0);
}

}  // namespace

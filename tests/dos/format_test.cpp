// The real-mode formatter, scanner and soft-float helpers, compiled for the host and held
// against the host's printf, scanf and floating point, value by value.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "platform/dos/format.h"
#include "platform/dos/softfloat.h"

namespace {

// Both formatters get the same format and arguments, and must agree on the text and on the
// returned length. The tests feed it tables of values, so the host's printf supplies the expected
// results and none are written by hand.
template <typename... Args>
void expect_same_print(const char* fmt, Args... args) {
  // The longest text these tests produce is DBL_MAX under "%f": 309 digits, the point and six
  // decimals make 316 characters, so nothing is cut here. A longer format or value must still fit.
  char ours[512], theirs[512];
  // With the buffer prefilled, a terminator that is not written cannot be hidden by a zero that
  // happened to lie there.
  std::memset(ours, '#', sizeof ours);
  int n_ours = kvfmt::snprintf(ours, sizeof ours, fmt, args...);
  int n_theirs = std::snprintf(theirs, sizeof theirs, fmt, args...);
  EXPECT_STREQ(ours, theirs) << "format \"" << fmt << "\"";
  EXPECT_EQ(n_ours, n_theirs) << "format \"" << fmt << "\"";
}

TEST(DosFormat, IntegerConversionsTheDriverUses) {
  // The digit count changes between 9 and 10 and between 99 and 100. INT32_MIN has no positive
  // counterpart in int, so plain negation cannot produce its digits.
  const int ints[] = {0,   1,    -1,    7,      9,     10,        -10,       99,        100,
                      512, -512, 32767, -32768, 65535, INT32_MAX, INT32_MIN, 123456789, -987654321};
  // Precision sets a minimum of digits and width pads around them: 7 gives "007" under "%.3d" and
  // five blanks before that under "%8.3d". In "%-08d|" the minus overrides the zero, so the
  // padding is blanks on the right.
  const char* const formats[] = {"%d",  "%i",   "%02d", "[%5d]", "[%-5d]", "%+d",
                                 "% d", "%05d", "%.3d", "%8.3d", "%-08d|"};
  for (const char* f : formats) {
    for (int v : ints) expect_same_print(f, v);
  }
}

TEST(DosFormat, UnsignedLongAndHex) {
  // The values stay within 32 bits, so the results do not depend on how wide the host's long is.
  // 1000000000 has ten digits and must overflow a width of nine without losing any.
  const unsigned long longs[] = {0ul,          1ul,          9ul,         10ul,
                                 999999999ul,  1000000000ul, 65535ul,     65536ul,
                                 2147483647ul, 2147483648ul, 4294967295ul};
  for (unsigned long v : longs) {
    expect_same_print("%lu", v);
    expect_same_print("[%9lu]", v);
    expect_same_print("[%-9lu]", v);
    expect_same_print("[%09lu]", v);
    expect_same_print("%lx", v);
  }
  const unsigned hexes[] = {0u,     1u,      0xFu,    0x10u,       0x3F8u,
                            0x2E8u, 0x3220u, 0xFFFFu, 0xDEADBEEFu, 0xFFFFFFFFu};
  for (unsigned v : hexes) {
    expect_same_print("%x", v);
    expect_same_print("0x%x", v);
    expect_same_print("%X", v);
    // The prefix is left off for zero: 0 prints as "0", while 0x3F8 prints as "0x3f8".
    expect_same_print("%#x", v);
    expect_same_print("[%6x]", v);
    expect_same_print("[%06x]", v);
    expect_same_print("%u", v);
    expect_same_print("%o", v);
    expect_same_print("%#o", v);
  }
}

TEST(DosFormat, CharactersAndStrings) {
  // The int is converted to unsigned char, so 255 must come out as one byte. A zero in this list
  // would end the string comparison early.
  for (int c : {int{'a'}, int{'Z'}, int{'0'}, int{' '}, int{'\n'}, 27, 255}) {
    expect_same_print("%c", c);
    expect_same_print("[%3c]", c);
    expect_same_print("[%-3c]", c);
  }
  for (const char* s : {"", "x", "PLAY0_1", "modem.cfg", "a rather longer text with blanks"}) {
    expect_same_print("%s", s);
    expect_same_print("[%10s]", s);
    expect_same_print("[%-10s]", s);
    // Precision caps a string instead of padding it: "PLAY0_1" gives "[PLA]". A width, as in the
    // two formats before, leaves longer texts whole.
    expect_same_print("[%.3s]", s);
    expect_same_print("read: '%s'\n", s);
  }
  expect_same_print("100%% %s %d%%", "done", 5);
  expect_same_print("  arg %d = %s\n", 2, "-net");
}

TEST(DosFormat, FixedPointTheWayStatsPrintsIt) {
  // Many of these sit on or beside a rounding boundary. With "%.1f", 0.25 is an exact tie and goes
  // to the even 0.2, while 0.15 is stored slightly below its decimal value and gives 0.1. Negative
  // values that round to zero keep their sign, so -1e-9 prints as "-0.0".
  const double values[] = {
      0.0,          -0.0,      0.05,          0.15,           0.25,   0.35,    0.45,
      -0.05,        -0.25,     1.0,           -1.0,           9.95,   99.95,   1234.55,
      0.04999,      0.0500001, 11520.0 / 3.0, 115200.0 / 7.0, 1e-9,   -1e-9,   123456789.25,
      4294967295.0, 1e15,      1e22,          -1e300,         5e-324, DBL_MAX, DBL_MIN,
      2.5,          3.5,       -2.5,          999999.95,      0.5,    1.5};
  const char* const formats[] = {"%9.1f", "%.1f",   "%f",    "%.0f",  "%.3f",  "%-9.1f|",
                                 "%+.2f", "%09.1f", "%#.0f", "% .1f", "%12.6f"};
  for (const char* f : formats) {
    for (double v : values) expect_same_print(f, v);
  }
  // Infinities and NaN print as words, which the width still pads but the precision does not
  // touch.
  for (double v : {HUGE_VAL, -HUGE_VAL, std::nan("")}) {
    expect_same_print("%9.1f", v);
    expect_same_print("%f", v);
  }
}

TEST(DosFormat, RandomFixedPointAgainstTheHost) {
  // The fixed seed repeats the same values on each run of a build, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> small(-2000.0, 2000.0);
  for (int i = 0; i < 20000; ++i) {
    // Odd rounds stay within 2000 of zero. Even rounds scale by a power of two from -40 to 39,
    // reaching from tiny fractions to about 1.1e15.
    double v = (i % 2) ? small(rng) : std::ldexp(small(rng), static_cast<int>(rng() % 80) - 40);
    expect_same_print("%9.1f", v);
    expect_same_print("%.4f", v);
  }
}

TEST(DosFormat, TruncatesToTheBufferAndReportsTheFullLength) {
  // Six bytes hold five characters and the terminator, so "PLAY-1234" is cut after the dash while
  // the result still counts all nine.
  char buf[6];
  int n = kvfmt::snprintf(buf, sizeof buf, "%s-%d", "PLAY", 1234);
  EXPECT_STREQ(buf, "PLAY-");
  EXPECT_EQ(n, 9);
  // Room for one byte leaves space for the terminator alone; the 'x' shows that it really was
  // written.
  char one[1] = {'x'};
  EXPECT_EQ(kvfmt::snprintf(one, sizeof one, "%d", 42), 2);
  EXPECT_EQ(one[0], '\0');
}

// ---- Scanning --------------------------------------------------------------------------------

TEST(DosScan, DecimalIntegers) {
  const char* const texts[] = {"0",      "42",         "-42",         "+7",    "  13",
                               "\t-1\n", "2147483647", "-2147483648", "12abc", "abc",
                               "",       "   ",        "-",           "0x10",  "007"};
  for (const char* t : texts) {
    // The shared starting value shows whether a failed conversion leaves its target alone. Return
    // values matter too: "abc" gives 0, but an empty text gives EOF.
    int ours = -99, theirs = -99;
    int r_ours = kvfmt::sscanf(t, "%d", &ours);
    int r_theirs = std::sscanf(t, "%d", &theirs);
    EXPECT_EQ(r_ours, r_theirs) << "text \"" << t << "\"";
    EXPECT_EQ(ours, theirs) << "text \"" << t << "\"";
    ours = theirs = -99;
    // Here the prefix chooses the base: "0x10" reads as 16, where %d stops at the x and stores 0.
    r_ours = kvfmt::sscanf(t, "%i", &ours);
    r_theirs = std::sscanf(t, "%i", &theirs);
    EXPECT_EQ(r_ours, r_theirs) << "%i text \"" << t << "\"";
    EXPECT_EQ(ours, theirs) << "%i text \"" << t << "\"";
  }
}

TEST(DosScan, UnsignedLongAndHexWithPrefix) {
  const char* const texts[] = {"0", "9600", "115200", "4294967295", "  57600 rest", "x"};
  for (const char* t : texts) {
    unsigned long ours = 77, theirs = 77;
    EXPECT_EQ(kvfmt::sscanf(t, "%lu", &ours), std::sscanf(t, "%lu", &theirs)) << t;
    EXPECT_EQ(ours, theirs) << t;
  }
  const char* const hex_texts[] = {"0x3f8", "0x3F8", "0x2e8", "0x0",        "0xffff",
                                   "3f8",   " 0x10", "0xg",   "0x3220 tail"};
  for (const char* t : hex_texts) {
    unsigned ours = 77, theirs = 77;
    // The literal 0x must match first and does not skip blanks, so "3f8" and " 0x10" both fail
    // before the conversion.
    EXPECT_EQ(kvfmt::sscanf(t, "0x%x", &ours), std::sscanf(t, "0x%x", &theirs)) << t;
    EXPECT_EQ(ours, theirs) << t;
    ours = theirs = 77;
    // Plain %x skips leading blanks and accepts the prefix itself, so " 0x10" now gives 16.
    EXPECT_EQ(kvfmt::sscanf(t, "%x", &ours), std::sscanf(t, "%x", &theirs)) << t;
    EXPECT_EQ(ours, theirs) << t;
  }
}

TEST(DosScan, WordsWithAWidth) {
  const char* const texts[] = {"word", "  two words", "exactlyeight",    "a",
                               "",     "\t\ttab",     "modem.cfg extra", "ATDT5551234"};
  for (const char* t : texts) {
    char ours[16], theirs[16];
    std::memset(ours, 'Q', sizeof ours);
    std::memset(theirs, 'Q', sizeof theirs);
    EXPECT_EQ(kvfmt::sscanf(t, "%8s", ours), std::sscanf(t, "%8s", theirs)) << t;
    // Comparing all 16 bytes, fill included, also catches writes beyond the terminator.
    // "exactlyeight" must leave eight letters, a zero at index 8 and seven untouched fill bytes.
    EXPECT_EQ(std::memcmp(ours, theirs, sizeof ours), 0) << t;
  }
}

TEST(DosScan, SeveralConversionsAndLiterals) {
  const char* t = "PORT 3 0x3f8 115200 name";
  int a = 0, a2 = 0;
  unsigned h = 0, h2 = 0;
  unsigned long l = 0, l2 = 0;
  char w[10], w2[10];
  EXPECT_EQ(kvfmt::sscanf(t, "PORT %d 0x%x %lu %9s", &a, &h, &l, w),
            std::sscanf(t, "PORT %d 0x%x %lu %9s", &a2, &h2, &l2, w2));
  EXPECT_EQ(a, a2);
  EXPECT_EQ(h, h2);
  EXPECT_EQ(l, l2);
  EXPECT_STREQ(w, w2);
  int x = 0, x2 = 0;
  // The mismatch at the fourth letter ends the scan with 0 before any number is read. The next two
  // cases are input that ends at once (EOF) and input that ends after one conversion (1).
  EXPECT_EQ(kvfmt::sscanf("PORX 3", "PORT %d", &x), std::sscanf("PORX 3", "PORT %d", &x2));
  EXPECT_EQ(kvfmt::sscanf("", "PORT %d", &x), std::sscanf("", "PORT %d", &x2));
  EXPECT_EQ(kvfmt::sscanf("5", "%d %d", &x, &a), std::sscanf("5", "%d %d", &x2, &a2));
  EXPECT_EQ(x, x2);
}

// ---- Soft float ------------------------------------------------------------------------------

uint64_t bits_of(double d) {
  uint64_t b;
  // Copying the bytes keeps the exact pattern, including the sign of zero, and avoids reading a
  // double through a pointer of another type.
  std::memcpy(&b, &d, sizeof b);
  return b;
}
double double_of(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

// Bit-for-bit, except that any NaN matches any NaN.
void expect_same_double(uint64_t ours, double theirs, const char* what, double a, double b) {
  // The host's result decides which check applies, because the sign and payload of a NaN result
  // may differ between correct implementations.
  if (std::isnan(theirs)) {
    EXPECT_TRUE(std::isnan(double_of(ours))) << what << " " << a << " " << b;
  } else {
    // Comparing bits tells -0.0 from 0.0, which == on doubles would treat as equal.
    EXPECT_EQ(ours, bits_of(theirs))
        << what << " " << a << " " << b << ": got " << double_of(ours) << " want " << theirs;
  }
}

// Zeros of both signs, subnormals, range limits, infinities, NaN and integer boundaries. Paired
// with each other they reach overflow (DBL_MAX + DBL_MAX), underflow (5e-324 * 0.5) and invalid
// operations (infinity minus infinity).
std::vector<double> edge_doubles() {
  return {0.0,
          -0.0,
          1.0,
          -1.0,
          0.5,
          3.0,
          0.1,
          1e-310,
          -1e-310,
          5e-324,
          DBL_MIN,
          DBL_MAX,
          -DBL_MAX,
          HUGE_VAL,
          -HUGE_VAL,
          std::nan(""),
          1e300,
          1e-300,
          2.0,
          7.0,
          115200.0,
          11520.0,
          1.0 / 3.0,
          4294967295.0,
          -2147483648.0,
          2147483647.5,
          9007199254740993.0,
          1.0000000000000002};
}

TEST(DosSoftFloat, ArithmeticMatchesTheHostBitForBit) {
  std::vector<double> values = edge_doubles();
  std::mt19937_64 rng(11);
  // Random bit patterns spread evenly over the exponents, so in most pairs one operand is too
  // small to affect a sum. The moderate values added next have close exponents, which exercises
  // alignment, cancellation and rounding.
  for (int i = 0; i < 300; ++i) values.push_back(double_of(rng()));
  std::uniform_real_distribution<double> moderate(-1e6, 1e6);
  for (int i = 0; i < 300; ++i) values.push_back(moderate(rng));
  for (double a : values) {
    for (double b : values) {
      // Exact equality assumes that the host evaluates in 64-bit double, rounding to nearest;
      // wider intermediate results could round twice.
      expect_same_double(kvsf::add(bits_of(a), bits_of(b)), a + b, "add", a, b);
      expect_same_double(kvsf::sub(bits_of(a), bits_of(b)), a - b, "sub", a, b);
      expect_same_double(kvsf::mul(bits_of(a), bits_of(b)), a * b, "mul", a, b);
      expect_same_double(kvsf::div(bits_of(a), bits_of(b)), a / b, "div", a, b);
      // The third argument of compare is what it returns for unordered operands; 9 cannot be
      // mistaken for -1, 0 or 1.
      int want = std::isunordered(a, b) ? 9 : (a < b ? -1 : (a > b ? 1 : 0));
      EXPECT_EQ(kvsf::compare(bits_of(a), bits_of(b), 9), want) << a << " " << b;
    }
  }
}

TEST(DosSoftFloat, ConversionsMatchTheHost) {
  // A double holds any 32-bit integer exactly. 16777217 is 2^24 + 1, which would lose its last bit
  // if it passed through single precision.
  for (int32_t v : {0, 1, -1, 7, INT32_MAX, INT32_MIN, 16777217, -16777217, 123456789}) {
    expect_same_double(kvsf::from_int32(v), static_cast<double>(v), "from_int32", v, 0);
  }
  for (uint32_t v : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 4000000000u}) {
    expect_same_double(kvsf::from_uint32(v), static_cast<double>(v), "from_uint32", v, 0);
  }
  // Beyond 2^53 rounding is needed: 9007199254740993 is a tie and goes down to ...992, while
  // -9007199254740995 goes to ...996, each time to the even significand.
  for (int64_t v : {int64_t{0}, int64_t{-1}, INT64_MAX, INT64_MIN, int64_t{9007199254740993},
                    int64_t{-9007199254740995}}) {
    expect_same_double(kvsf::from_int64(v), static_cast<double>(v), "from_int64", 0, 0);
  }
  // Conversion cuts toward zero, so -0.9 gives 0 and -1.5 gives -1. The values must stay within
  // int32_t, since the host's own cast is undefined outside it.
  for (double d : {0.0, -0.0, 0.9, -0.9, 1.5, -1.5, 2147483647.0, -2147483648.0, 3840.0, 123456.789,
                   -98765.4321, 1e-300}) {
    EXPECT_EQ(kvsf::to_int32(bits_of(d)), static_cast<int32_t>(d)) << d;
    EXPECT_EQ(kvsf::to_int64(bits_of(d)), static_cast<int64_t>(d)) << d;
    if (d >= 0) {
      EXPECT_EQ(kvsf::to_uint32(bits_of(d)), static_cast<uint32_t>(d)) << d;
    }
  }
  EXPECT_EQ(kvsf::to_uint32(bits_of(4294967295.0)), 4294967295u);
  // The expected limits are written out because an out-of-range cast on the host gives no defined
  // value to compare with.
  EXPECT_EQ(kvsf::to_int32(bits_of(1e20)), INT32_MAX);  // saturates instead of wrapping
  EXPECT_EQ(kvsf::to_int32(bits_of(-1e20)), INT32_MIN);
}

TEST(DosSoftFloat, SixtyFourBitDivision) {
  std::mt19937_64 rng(3);
  std::vector<uint64_t> values = {1,
                                  2,
                                  3,
                                  7,
                                  10,
                                  1000000000,
                                  0xFFFFFFFFu,
                                  0x100000000ull,
                                  0xFFFFFFFFFFFFFFFFull,
                                  0x8000000000000000ull};
  // The random shift varies the bit length from 64 down, so small and large operands meet and
  // quotients of many sizes occur.
  for (int i = 0; i < 200; ++i) values.push_back(rng() >> (rng() % 64));
  for (uint64_t n : values) {
    for (uint64_t d : values) {
      // A shifted value can be zero. It stays in use as a numerator, but the host's division by it
      // would be undefined.
      if (d == 0) continue;
      uint64_t r = 0;
      EXPECT_EQ(kvsf::udivmod(n, d, &r), n / d) << n << " / " << d;
      // The call above stores the remainder through the pointer, so this check must follow it. For
      // 7 / 10 the quotient is 0 and the remainder is the whole 7.
      EXPECT_EQ(r, n % d) << n << " % " << d;
    }
  }
}

}  // namespace

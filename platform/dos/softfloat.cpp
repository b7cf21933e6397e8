#include "platform/dos/softfloat.h"

namespace kvsf {
namespace {

constexpr uint64_t kSign = uint64_t{1} << 63;
constexpr uint64_t kImplicit = uint64_t{1} << 52;
constexpr uint64_t kFraction = kImplicit - 1;
constexpr uint64_t kQuietNaN = 0x7FF8000000000000ull;
constexpr uint64_t kInf = 0x7FF0000000000000ull;

int exponent_of(uint64_t a) { return static_cast<int>((a >> 52) & 0x7FF); }
bool is_nan(uint64_t a) { return exponent_of(a) == 0x7FF && (a & kFraction) != 0; }
bool is_inf(uint64_t a) { return (a & ~kSign) == kInf; }
bool is_zero(uint64_t a) { return (a & ~kSign) == 0; }

// The significand with its implicit bit, and the exponent; subnormals count as exponent 1
// without the implicit bit, so value = m * 2^(e - 1075) throughout.
void unpack(uint64_t a, uint64_t& m, int& e) {
  e = exponent_of(a);
  m = a & kFraction;
  if (e == 0) {
    e = 1;
  } else {
    m |= kImplicit;
  }
}

// For multiply and divide: moves a subnormal's leading bit up to the implicit position.
void normalize(uint64_t& m, int& e) {
  while ((m & kImplicit) == 0) {
    m <<= 1;
    --e;
  }
}

uint64_t shift_right_sticky(uint64_t m, int n) {
  if (n <= 0) return m;
  if (n >= 64) return m != 0 ? 1 : 0;
  uint64_t lost = m & ((uint64_t{1} << n) - 1);
  return (m >> n) | (lost != 0 ? 1 : 0);
}

// m carries three bits below the last place (guard, round, sticky) and is normal when bit 55
// is its leading one: value = m * 2^(e - 1078). Rounds to nearest, ties to even.
uint64_t round_pack(uint64_t sign, int e, uint64_t m) {
  if (m == 0) return sign;
  while (m >= (uint64_t{1} << 56)) {
    m = shift_right_sticky(m, 1);
    ++e;
  }
  while (m < (uint64_t{1} << 55) && e > 1) {
    m <<= 1;
    --e;
  }
  if (e < 1) {
    m = shift_right_sticky(m, 1 - e);
    e = 1;
  }
  unsigned low = static_cast<unsigned>(m & 7);
  m >>= 3;
  if (low > 4 || (low == 4 && (m & 1))) ++m;
  if (m >= (uint64_t{1} << 53)) {
    m >>= 1;
    ++e;
  }
  if (e >= 0x7FF) return sign | kInf;
  // A normal m holds the implicit bit, which adds the 1 back to the exponent field; a
  // subnormal that rounded up to 2^52 becomes the smallest normal the same way.
  return sign | ((static_cast<uint64_t>(e - 1) << 52) + m);
}

// 64 x 64 -> 128 bits, in 32-bit pieces so that no helper is needed.
void mul_wide(uint64_t a, uint64_t b, uint64_t& hi, uint64_t& lo) {
  uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  lo = (middle << 32) | (p00 & 0xFFFFFFFFu);
  hi = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
}

uint64_t from_magnitude(uint64_t sign, uint64_t v) {
  if (v == 0) return sign;
  // v * 2^0 = m * 2^(e - 1078) with m = v: e = 1078, normalised by round_pack (with sticky).
  int e = 1078;
  while (v >= (uint64_t{1} << 56)) {
    v = shift_right_sticky(v, 1);
    ++e;
  }
  return round_pack(sign, e, v);
}

// The integer part of |a| if it is below 2^64 (else saturated), and whether it was.
uint64_t truncate_magnitude(uint64_t a, bool& overflow) {
  overflow = false;
  uint64_t m;
  int e;
  unpack(a, m, e);
  int shift = e - 1075;  // value = m * 2^shift
  if (shift >= 12) {     // m < 2^53: 2^(53 + 11) overflows 64 bits
    overflow = true;
    return ~uint64_t{0};
  }
  if (shift >= 0) return m << shift;
  if (shift <= -64) return 0;
  return m >> -shift;
}

}  // namespace

uint64_t add(uint64_t a, uint64_t b) {
  if (is_nan(a)) return a | kQuietNaN;
  if (is_nan(b)) return b | kQuietNaN;
  if (is_inf(a)) return (is_inf(b) && ((a ^ b) & kSign)) ? kQuietNaN : a;
  if (is_inf(b)) return b;
  if (is_zero(a) && is_zero(b)) return a & b & kSign;  // -0 only for -0 + -0
  if (is_zero(a)) return b;
  if (is_zero(b)) return a;
  if ((a & ~kSign) < (b & ~kSign)) {
    uint64_t t = a;
    a = b;
    b = t;
  }
  uint64_t ma, mb;
  int ea, eb;
  unpack(a, ma, ea);
  unpack(b, mb, eb);
  ma <<= 3;
  mb = shift_right_sticky(mb << 3, ea - eb);
  uint64_t sign = a & kSign;
  if ((a ^ b) & kSign) {
    uint64_t m = ma - mb;
    if (m == 0) return 0;
    return round_pack(sign, ea, m);
  }
  return round_pack(sign, ea, ma + mb);
}

uint64_t sub(uint64_t a, uint64_t b) {
  if (is_nan(b)) return b | kQuietNaN;
  return add(a, b ^ kSign);
}

uint64_t mul(uint64_t a, uint64_t b) {
  uint64_t sign = (a ^ b) & kSign;
  if (is_nan(a)) return a | kQuietNaN;
  if (is_nan(b)) return b | kQuietNaN;
  if (is_inf(a) || is_inf(b)) return (is_zero(a) || is_zero(b)) ? kQuietNaN : (sign | kInf);
  if (is_zero(a) || is_zero(b)) return sign;
  uint64_t ma, mb;
  int ea, eb;
  unpack(a, ma, ea);
  unpack(b, mb, eb);
  normalize(ma, ea);
  normalize(mb, eb);
  uint64_t hi, lo;
  mul_wide(ma, mb, hi, lo);           // in [2^104, 2^106)
  int s = (hi >> 41) != 0 ? 50 : 49;  // bit 105 set?
  // Keep 56 bits with the leading one at bit 55, the rest as sticky.
  uint64_t m = (hi << (64 - s)) | (lo >> s);
  uint64_t lost = lo & ((uint64_t{1} << s) - 1);
  if (lost != 0) m |= 1;
  int e = ea + eb - 1072 + s;
  return round_pack(sign, e, m);
}

uint64_t div(uint64_t a, uint64_t b) {
  uint64_t sign = (a ^ b) & kSign;
  if (is_nan(a)) return a | kQuietNaN;
  if (is_nan(b)) return b | kQuietNaN;
  if (is_inf(a)) return is_inf(b) ? kQuietNaN : (sign | kInf);
  if (is_inf(b)) return sign;
  if (is_zero(b)) return is_zero(a) ? kQuietNaN : (sign | kInf);
  if (is_zero(a)) return sign;
  uint64_t ma, mb;
  int ea, eb;
  unpack(a, ma, ea);
  unpack(b, mb, eb);
  normalize(ma, ea);
  normalize(mb, eb);
  if (ma < mb) {
    ma <<= 1;
    --ea;
  }
  uint64_t q = 0, r = ma;
  for (int i = 0; i < 56; ++i) {
    q <<= 1;
    if (r >= mb) {
      r -= mb;
      q |= 1;
    }
    r <<= 1;
  }
  if (r != 0) q |= 1;
  return round_pack(sign, ea - eb + 1023, q);
}

int compare(uint64_t a, uint64_t b, int unordered) {
  if (is_nan(a) || is_nan(b)) return unordered;
  if (is_zero(a) && is_zero(b)) return 0;
  bool na = (a & kSign) != 0, nb = (b & kSign) != 0;
  if (na != nb) return na ? -1 : 1;
  if (a == b) return 0;
  bool less = (a & ~kSign) < (b & ~kSign);
  if (na) less = !less;
  return less ? -1 : 1;
}

uint64_t from_int32(int32_t v) {
  uint64_t sign = v < 0 ? kSign : 0;
  uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(v))
                       : static_cast<uint64_t>(v);
  return from_magnitude(sign, mag);
}
uint64_t from_uint32(uint32_t v) { return from_magnitude(0, v); }
uint64_t from_int64(int64_t v) {
  uint64_t sign = v < 0 ? kSign : 0;
  uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return from_magnitude(sign, mag);
}
uint64_t from_uint64(uint64_t v) { return from_magnitude(0, v); }

int32_t to_int32(uint64_t a) {
  if (is_nan(a)) return 0;
  bool overflow;
  uint64_t mag = truncate_magnitude(a, overflow);
  if (a & kSign)
    return (overflow || mag > 0x80000000u)
               ? INT32_MIN
               : static_cast<int32_t>(uint32_t{0} - static_cast<uint32_t>(mag));
  return (overflow || mag > 0x7FFFFFFF) ? INT32_MAX : static_cast<int32_t>(mag);
}

uint32_t to_uint32(uint64_t a) {
  if (is_nan(a) || (a & kSign)) return 0;
  bool overflow;
  uint64_t mag = truncate_magnitude(a, overflow);
  return (overflow || mag > 0xFFFFFFFFu) ? 0xFFFFFFFFu : static_cast<uint32_t>(mag);
}

int64_t to_int64(uint64_t a) {
  if (is_nan(a)) return 0;
  bool overflow;
  uint64_t mag = truncate_magnitude(a, overflow);
  if (a & kSign)
    return (overflow || mag > kSign) ? INT64_MIN : static_cast<int64_t>(uint64_t{0} - mag);
  return (overflow || mag >= kSign) ? INT64_MAX : static_cast<int64_t>(mag);
}

uint64_t udivmod(uint64_t n, uint64_t d, uint64_t* remainder) {
  if (d == 0) {  // as the hardware would trap; give something defined instead
    if (remainder) *remainder = n;
    return ~uint64_t{0};
  }
  uint64_t q = 0, r = 0;
  if ((n >> 32) == 0 && (d >> 32) == 0) {
    // The common case: one 32-bit division instruction does it.
    uint32_t n32 = static_cast<uint32_t>(n), d32 = static_cast<uint32_t>(d);
    if (remainder) *remainder = n32 % d32;
    return n32 / d32;
  }
  for (int i = 63; i >= 0; --i) {
    r = (r << 1) | ((n >> i) & 1);
    if (r >= d) {
      r -= d;
      q |= uint64_t{1} << i;
    }
  }
  if (remainder) *remainder = r;
  return q;
}

}  // namespace kvsf

#if defined(KIVO_DOS)
// The names and calling convention g++ -m16 -msoft-float expects. Each works on the bits only:
// any arithmetic on double here would call itself.
namespace {
uint64_t bits(double d) {
  uint64_t b;
  __builtin_memcpy(&b, &d, sizeof b);
  return b;
}
double real(uint64_t b) {
  double d;
  __builtin_memcpy(&d, &b, sizeof d);
  return d;
}
}  // namespace

extern "C" {
double __adddf3(double a, double b) { return real(kvsf::add(bits(a), bits(b))); }
double __subdf3(double a, double b) { return real(kvsf::sub(bits(a), bits(b))); }
double __muldf3(double a, double b) { return real(kvsf::mul(bits(a), bits(b))); }
double __divdf3(double a, double b) { return real(kvsf::div(bits(a), bits(b))); }
double __negdf2(double a) { return real(bits(a) ^ (uint64_t{1} << 63)); }
int __eqdf2(double a, double b) { return kvsf::compare(bits(a), bits(b), 1); }
int __nedf2(double a, double b) { return kvsf::compare(bits(a), bits(b), 1); }
int __ltdf2(double a, double b) { return kvsf::compare(bits(a), bits(b), 1); }
int __ledf2(double a, double b) { return kvsf::compare(bits(a), bits(b), 1); }
int __gtdf2(double a, double b) { return kvsf::compare(bits(a), bits(b), -1); }
int __gedf2(double a, double b) { return kvsf::compare(bits(a), bits(b), -1); }
int __unorddf2(double a, double b) { return kvsf::compare(bits(a), bits(b), 2) == 2; }
double __floatsidf(int a) { return real(kvsf::from_int32(a)); }
double __floatunsidf(unsigned a) { return real(kvsf::from_uint32(a)); }
double __floatdidf(long long a) { return real(kvsf::from_int64(a)); }
double __floatundidf(unsigned long long a) { return real(kvsf::from_uint64(a)); }
int __fixdfsi(double a) { return kvsf::to_int32(bits(a)); }
unsigned __fixunsdfsi(double a) { return kvsf::to_uint32(bits(a)); }
long long __fixdfdi(double a) { return kvsf::to_int64(bits(a)); }

unsigned long long __udivmoddi4(unsigned long long n, unsigned long long d, unsigned long long* r) {
  return kvsf::udivmod(n, d, r);
}
unsigned long long __udivdi3(unsigned long long n, unsigned long long d) {
  return kvsf::udivmod(n, d, nullptr);
}
unsigned long long __umoddi3(unsigned long long n, unsigned long long d) {
  unsigned long long r;
  kvsf::udivmod(n, d, &r);
  return r;
}
long long __divdi3(long long n, long long d) {
  bool negative = (n < 0) != (d < 0);
  unsigned long long q =
      kvsf::udivmod(n < 0 ? 0ull - static_cast<unsigned long long>(n) : n,
                    d < 0 ? 0ull - static_cast<unsigned long long>(d) : d, nullptr);
  return negative ? static_cast<long long>(0ull - q) : static_cast<long long>(q);
}
long long __moddi3(long long n, long long d) {
  unsigned long long r;
  kvsf::udivmod(n < 0 ? 0ull - static_cast<unsigned long long>(n) : n,
                d < 0 ? 0ull - static_cast<unsigned long long>(d) : d, &r);
  return n < 0 ? static_cast<long long>(0ull - r) : static_cast<long long>(r);
}
}
#endif

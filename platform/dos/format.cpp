/*
 * Formats text from printf-style format strings and reads values out of text with scanf-style
 * ones. For printing, vformat parses each conversion into a spec, the emit functions turn the
 * value into digits, and emit_field pads them and passes them through a writer to the caller's
 * sink, one character at a time. The buffer versions are that same path with a sink that stops
 * storing when the buffer is full but goes on counting. Scanning is separate: it moves one pointer
 * through the text while it walks the format, and shares only the length-modifier parser with
 * printing.
 */
#include "platform/dos/format.h"

#include <cstdint>

namespace kvfmt {
namespace {

// The emitters that change these flags take their spec by value, so an adjustment for one
// conversion stays inside it.
struct spec {
  bool left = false, plus = false, blank = false, alt = false, zero = false;
  int width = 0;
  int precision = -1;  // -1: not given
};

// count goes up for each character handed to the sink, whether or not the sink kept it; vformat
// returns it.
struct writer {
  sink out;
  void* context;
  int count = 0;
  void put(char c) {
    out(c, context);
    ++count;
  }
  void repeat(char c, int n) {
    for (int i = 0; i < n; ++i) put(c);
  }
};

// The length modifier of a conversion, shared by printing and scanning; fmt moves past it.
// -2 hh, -1 h, 0 none, 1 l, 2 ll, 3 z.
int length_modifier(const char*& fmt) {
  // The first ++ steps over the letter and the second runs only when it is doubled: "hhd" gives -2
  // and "hd" gives -1, both leaving fmt at the d.
  if (*fmt == 'h') return *++fmt == 'h' ? (++fmt, -2) : -1;
  if (*fmt == 'l') return *++fmt == 'l' ? (++fmt, 2) : 1;
  if (*fmt == 'z') return ++fmt, 3;
  return 0;
}

// Adds one to a run of decimal digits; false when it carried out of the first one (all
// nines, now all zeros).
bool increment_digits(char* digits, int len) {
  // "199" becomes "200" and returns true; "99" becomes "00" and returns false. An empty run also
  // returns false, which lets emit_float carry from a fraction with no digits straight into the
  // integer part.
  for (int i = len - 1; i >= 0; --i) {
    if (digits[i] != '9') {
      ++digits[i];
      return true;
    }
    digits[i] = '0';
  }
  return false;
}

// Lays out [prefix][zeros][body] within the field width, as printf does for numbers.
void emit_field(writer& w, const spec& s, const char* prefix, int prefix_len, int zeros,
                const char* body, int body_len) {
  // Blanks go before the prefix but padding zeros after it, so -5 in a width of 4 comes out as "
  // -5" or, with the zero flag, "-005". A field wider than its width is never cut.
  int len = prefix_len + zeros + body_len;
  int pad = s.width > len ? s.width - len : 0;
  if (!s.left && !s.zero) w.repeat(' ', pad);
  for (int i = 0; i < prefix_len; ++i) w.put(prefix[i]);
  if (!s.left && s.zero) w.repeat('0', pad);
  w.repeat('0', zeros);
  for (int i = 0; i < body_len; ++i) w.put(body[i]);
  if (s.left) w.repeat(' ', pad);
}

// value is the magnitude; the sign comes separately in negative. The value 0 produces no digits in
// the loops below, so n == 0 stands for zero in the rest of the function.
void emit_integer(writer& w, spec s, unsigned long long value, bool negative, unsigned base,
                  bool upper) {
  // The longest case is a 64-bit value in octal, 22 digits.
  char digits[24];
  int n = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Dividing 64-bit values would call a runtime helper on every digit; the common case fits.
  if (value <= 0xFFFFFFFFu) {
    uint32_t v = static_cast<uint32_t>(value);
    while (v != 0) {
      digits[n++] = set[v % base];
      v /= base;
    }
  } else {
    while (value != 0) {
      digits[n++] = set[value % base];
      value /= base;
    }
  }
  char body[24];
  // The divisions yield the lowest digit first, so the digits are turned round here.
  for (int i = 0; i < n; ++i) body[i] = digits[n - 1 - i];
  int zeros = 0;
  if (s.precision >= 0) {
    // A precision overrides the zero flag: 7 with %05.3d prints as two blanks and "007". With
    // precision 0 the value 0 prints no digits at all.
    s.zero = false;
    if (s.precision > n) zeros = s.precision - n;
  } else if (n == 0) {
    zeros = 1;  // the value 0 with no precision given prints one digit
  }
  char prefix[3];
  int prefix_len = 0;
  if (negative) {
    prefix[prefix_len++] = '-';
  } else if (s.plus) {
    prefix[prefix_len++] = '+';
  } else if (s.blank) {
    prefix[prefix_len++] = ' ';
  }
  // A zero gets no 0x, so a null pointer printed with %p shows as "0".
  if (s.alt && base == 16 && n > 0) {
    prefix[prefix_len++] = '0';
    prefix[prefix_len++] = upper ? 'X' : 'x';
  }
  // The octal # form needs one leading zero, so 8 prints as "010"; when the precision has already
  // supplied zeros, none is added.
  if (s.alt && base == 8 && zeros == 0 && (n == 0 || body[0] != '0')) zeros = 1;
  if (s.left) s.zero = false;
  emit_field(w, s, prefix, prefix_len, zeros, body, n);
}

// Decimal digits of a large integer held as 32-bit limbs, least significant first; the limbs
// are consumed. Returns the digit count, most significant first in out.
int big_to_decimal(uint32_t* limbs, int count, char* out) {
  // Each pass divides the whole number by 10^9 and turns the remainder into the next nine digits,
  // lowest first. 1234567890 leaves 234567890 with quotient 1, then 1 with quotient 0. A count of
  // 0 returns no digits, and the caller must supply the "0".
  char rev[330];
  int n = 0;
  while (count > 0) {
    uint32_t rem = 0;
    for (int i = count - 1; i >= 0; --i) {
      uint64_t cur = (static_cast<uint64_t>(rem) << 32) | limbs[i];
      // Divide by 10^9 with 32-bit steps only: cur < 10^9 * 2^32.
      uint32_t hi = static_cast<uint32_t>(cur >> 32), lo = static_cast<uint32_t>(cur);
      uint32_t q = 0;
      uint64_t r = 0;
      // Long division, one bit at a time. r is below 10^9 before each shift and so below 2 * 10^9
      // after it, which is why one subtraction is enough. The upper 32 bits are the previous
      // remainder, itself below 10^9, so they give no quotient bits and q fits in 32.
      for (int b = 63; b >= 0; --b) {
        r = (r << 1) | ((b >= 32 ? (hi >> (b - 32)) : (lo >> b)) & 1u);
        if (r >= 1000000000u) {
          r -= 1000000000u;
          if (b < 32) q |= 1u << b;
        }
      }
      limbs[i] = q;
      rem = static_cast<uint32_t>(r);
    }
    while (count > 0 && limbs[count - 1] == 0) --count;
    for (int d = 0; d < 9; ++d) {
      rev[n++] = static_cast<char>('0' + rem % 10);
      rem /= 10;
      if (count == 0 && rem == 0) break;
    }
  }
  int len = 0;
  while (n > 1 && rev[n - 1] == '0') --n;
  for (int i = n - 1; i >= 0; --i) out[len++] = rev[i];
  return len;
}

// Takes the double apart and works with integers alone. 2.5 is 5 * 2^50 * 2^-51: the whole part is
// 2 and the 51-bit fraction is 2^50, which times ten is 5 * 2^51, giving the digit 5 and nothing
// left over.
void emit_float(writer& w, spec s, double value, bool upper) {
  uint64_t bits;
  __builtin_memcpy(&bits, &value, sizeof bits);
  // The sign is read from its bit, not by comparing with 0, so negative zero keeps its minus.
  bool negative = (bits >> 63) != 0;
  int exp_field = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
  char prefix[1];
  int prefix_len = 0;
  if (negative) {
    prefix[prefix_len++] = '-';
  } else if (s.plus) {
    prefix[prefix_len++] = '+';
  } else if (s.blank) {
    prefix[prefix_len++] = ' ';
  }
  if (exp_field == 0x7FF) {
    // Infinities and NaNs are padded with blanks even when the zero flag is set.
    s.zero = false;
    const char* text = mant != 0 ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    emit_field(w, s, prefix, prefix_len, 0, text, 3);
    return;
  }
  int precision = s.precision < 0 ? 6 : s.precision;
  int e;
  if (exp_field == 0) {
    // Zero and subnormal numbers have no implied leading bit and share the exponent of the
    // smallest normal ones, 1 - 1075.
    e = -1074;
  } else {
    mant |= uint64_t{1} << 52;
    e = exp_field - 1075;
  }
  // value = mant * 2^e exactly. Integer part in decimal, fraction as a binary fraction of k
  // bits that yields one exact digit per multiplication by ten.
  char int_digits[330];
  int int_len = 0;
  uint64_t frac = 0;
  int k = 0;
  bool sticky = false;  // bits dropped below a fraction too long to hold
  if (e >= 0) {
    // The largest e is 2046 - 1075 = 971, so word is at most 30 and the three limbs written below
    // end at index 32.
    uint32_t limbs[34] = {};
    int word = e / 32, shift = e % 32;
    uint64_t lo = mant << shift;
    // A 53-bit mantissa shifted by up to 31 can need 84 bits, hence a third limb. A shift of 0 is
    // kept apart because shifting a 64-bit value by 64 is undefined.
    uint32_t spill = shift == 0 ? 0 : static_cast<uint32_t>(mant >> (64 - shift));
    limbs[word] = static_cast<uint32_t>(lo);
    limbs[word + 1] = static_cast<uint32_t>(lo >> 32);
    limbs[word + 2] = spill;
    int count = word + 3;
    while (count > 0 && limbs[count - 1] == 0) --count;
    int_len = big_to_decimal(limbs, count, int_digits);
  } else {
    k = -e;
    uint64_t whole = k >= 64 ? 0 : mant >> k;
    // Sixty bits is the limit because the digit loop multiplies frac by ten in 64 bits, and 10 *
    // 2^60 still fits.
    if (k > 60) {
      // Only values below 2^-7 get here; keep 60 bits and remember whether anything fell off.
      int drop = k - 60;
      uint64_t kept = drop >= 64 ? 0 : mant >> drop;
      sticky = drop >= 64 ? mant != 0 : (mant & ((uint64_t{1} << drop) - 1)) != 0;
      frac = kept;
      k = 60;
    } else {
      frac = mant & ((uint64_t{1} << k) - 1);
    }
    uint32_t limbs[2] = {static_cast<uint32_t>(whole), static_cast<uint32_t>(whole >> 32)};
    int count = limbs[1] ? 2 : (limbs[0] ? 1 : 0);
    int_len = big_to_decimal(limbs, count, int_digits);
  }
  // big_to_decimal returns nothing for 0, but a number below 1 still prints a digit before the
  // point, and the rounding below needs one to look at.
  if (int_len == 0) int_digits[int_len++] = '0';

  char frac_digits[128];
  int frac_len = precision < static_cast<int>(sizeof frac_digits)
                     ? precision
                     : static_cast<int>(sizeof frac_digits);
  uint64_t mask = k == 0 ? 0 : (uint64_t{1} << k) - 1;
  // After each multiplication the bits above the k fraction bits are the next digit; the mask
  // removes them, so what remains at the end decides the rounding.
  for (int i = 0; i < frac_len; ++i) {
    frac *= 10;
    frac_digits[i] = static_cast<char>('0' + (k == 0 ? 0 : static_cast<int>(frac >> k)));
    frac &= mask;
  }
  // Round on what is left: above half up, exactly half to an even last digit.
  bool round_up = false;
  if (k > 0) {
    uint64_t half = uint64_t{1} << (k - 1);
    if (frac > half || (frac == half && sticky)) {
      round_up = true;
    } else if (frac == half) {
      // With no fraction digits the tie looks at the integer part, so with precision 0 the value
      // 2.5 prints as "2" and 3.5 as "4".
      char last = frac_len > 0 ? frac_digits[frac_len - 1] : int_digits[int_len - 1];
      round_up = ((last - '0') & 1) != 0;
    }
  }
  if (round_up) {
    // The carry runs through the fraction first and reaches the integer digits only if every
    // fraction digit was 9. If those are all nines too, the number grows by a digit: 9.5 with
    // precision 0 turns "9" into "0" and then "10".
    if (!increment_digits(frac_digits, frac_len) && !increment_digits(int_digits, int_len)) {
      for (int m = int_len; m > 0; --m) int_digits[m] = int_digits[m - 1];
      int_digits[0] = '1';
      ++int_len;
    }
  }
  char body[330 + 1 + 128];
  int n = 0;
  for (int i = 0; i < int_len; ++i) body[n++] = int_digits[i];
  // The # flag keeps the point even when no digits follow it.
  if (precision > 0 || s.alt) body[n++] = '.';
  for (int i = 0; i < frac_len; ++i) body[n++] = frac_digits[i];
  if (s.left) s.zero = false;
  emit_field(w, s, prefix, prefix_len, precision - frac_len, body, n);
}

}  // namespace

// Returns the number of characters sent to the sink. The arguments are fetched strictly in format
// order, a * width or precision before the value itself, so they must match the format in type and
// order.
int vformat(sink out, void* context, const char* fmt, va_list ap) {
  writer w{out, context};
  while (*fmt != '\0') {
    if (*fmt != '%') {
      w.put(*fmt++);
      continue;
    }
    ++fmt;
    spec s;
    // Flags may come in any order and may repeat. A 0 is a flag only here, before the width has
    // started.
    for (;; ++fmt) {
      if (*fmt == '-') {
        s.left = true;
      } else if (*fmt == '+') {
        s.plus = true;
      } else if (*fmt == ' ') {
        s.blank = true;
      } else if (*fmt == '#') {
        s.alt = true;
      } else if (*fmt == '0') {
        s.zero = true;
      } else {
        break;
      }
    }
    if (*fmt == '*') {
      s.width = va_arg(ap, int);
      if (s.width < 0) {
        // A negative width argument means left alignment in its absolute value.
        s.left = true;
        s.width = -s.width;
      }
      ++fmt;
    } else {
      while (*fmt >= '0' && *fmt <= '9') s.width = s.width * 10 + (*fmt++ - '0');
    }
    if (*fmt == '.') {
      ++fmt;
      s.precision = 0;
      if (*fmt == '*') {
        s.precision = va_arg(ap, int);
        // A negative precision argument counts as none given, while a lone "." means 0.
        if (s.precision < 0) s.precision = -1;
        ++fmt;
      } else {
        while (*fmt >= '0' && *fmt <= '9') s.precision = s.precision * 10 + (*fmt++ - '0');
      }
    }
    int length = length_modifier(fmt);
    char conv = *fmt;
    // A format that ends inside a conversion stops here, and the unfinished conversion prints
    // nothing.
    if (conv == '\0') break;
    ++fmt;
    switch (conv) {
      case 'd':
      case 'i': {
        long long v;
        if (length == 2) {
          v = va_arg(ap, long long);
        } else if (length == 1) {
          v = va_arg(ap, long);
        } else if (length == 3) {
          v = static_cast<long long>(va_arg(ap, size_t));
        } else {
          v = va_arg(ap, int);
          // Short and char arguments arrive widened to int; the casts narrow them again, so 200
          // with %hhd prints as -56.
          if (length == -1) v = static_cast<short>(v);
          if (length == -2) v = static_cast<signed char>(v);
        }
        // The negation is done unsigned because the most negative long long has no positive
        // counterpart.
        unsigned long long mag =
            v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        emit_integer(w, s, mag, v < 0, 10, false);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        unsigned long long v;
        if (length == 2) {
          v = va_arg(ap, unsigned long long);
        } else if (length == 1) {
          v = va_arg(ap, unsigned long);
        } else if (length == 3) {
          v = va_arg(ap, size_t);
        } else {
          v = va_arg(ap, unsigned);
          if (length == -1) v = static_cast<unsigned short>(v);
          if (length == -2) v = static_cast<unsigned char>(v);
        }
        // Sign flags apply to signed conversions only.
        s.plus = s.blank = false;
        unsigned base = conv == 'u' ? 10 : (conv == 'o' ? 8 : 16);
        emit_integer(w, s, v, false, base, conv == 'X');
        break;
      }
      case 'p': {
        auto v = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
        s.alt = true;
        emit_integer(w, s, v, false, 16, false);
        break;
      }
      case 'c': {
        char c = static_cast<char>(va_arg(ap, int));
        s.zero = false;
        emit_field(w, s, nullptr, 0, 0, &c, 1);
        break;
      }
      case 's': {
        const char* text = va_arg(ap, const char*);
        if (text == nullptr) text = "(null)";
        // The precision caps the characters taken: "modem" with %.3s gives "mod".
        int n = 0;
        while (text[n] != '\0' && (s.precision < 0 || n < s.precision)) ++n;
        s.zero = false;
        emit_field(w, s, nullptr, 0, 0, text, n);
        break;
      }
      case 'f':
      case 'F': emit_float(w, s, va_arg(ap, double), conv == 'F'); break;
      case '%': w.put('%'); break;
      default:  // unknown: shown as written, so a mistake is visible
        w.put('%');
        w.put(conv);
        break;
    }
  }
  return w.count;
}

namespace {

// used counts every character offered, including those that did not fit, so it can pass size.
struct buffer_sink {
  char* buf;
  size_t size;
  size_t used;
};

void to_buffer(char c, void* context) {
  auto* b = static_cast<buffer_sink*>(context);
  // Leaves the last place for the terminating zero. Written as used + 1 < size, it also stores
  // nothing when size is 0, where size - 1 would wrap.
  if (b->used + 1 < b->size) b->buf[b->used] = c;
  ++b->used;
}

}  // namespace

// Returns the full length the text needed, so a result of size or more means it was cut. "12345"
// into 4 bytes leaves "123" and returns 5. With size 0 buf is not touched.
int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
  buffer_sink b{buf, size, 0};
  int n = vformat(to_buffer, &b, fmt, ap);
  if (size > 0) buf[b.used < size ? b.used : size - 1] = '\0';
  return n;
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// 99 is above every base, so any other character, the terminating zero included, ends a run of
// digits.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Reads an integer as strtoul would, within width characters; base 0 detects 0x and 0.
// Returns false when no digit was read.
bool scan_integer(const char*& p, int width, unsigned base, unsigned long long& value,
                  bool& negative) {
  // A width of 0 means none was given; the large number then stands for no limit. Sign and 0x
  // prefix both use up width.
  int left = width > 0 ? width : 1 << 30;
  negative = false;
  if (left > 0 && (*p == '-' || *p == '+')) {
    negative = *p == '-';
    ++p;
    --left;
  }
  bool any = false;
  if ((base == 0 || base == 16) && left > 0 && *p == '0') {
    ++p;
    --left;
    any = true;  // a lone 0 is a number
    // The x is taken only if a hex digit follows. Otherwise "0x" reads as 0 and the x stays in the
    // text for the rest of the format.
    if (left > 0 && (*p == 'x' || *p == 'X') && digit_value(p[1]) < 16) {
      ++p;
      --left;
      base = 16;
    } else if (base == 0) {
      base = 8;
    }
  }
  if (base == 0) base = 10;
  unsigned long long v = 0;
  // There is no overflow check: a longer run of digits wraps modulo 2^64 and still counts as read.
  while (left > 0 && digit_value(*p) < static_cast<int>(base)) {
    v = v * base + static_cast<unsigned>(digit_value(*p));
    ++p;
    --left;
    any = true;
  }
  value = v;
  return any;
}

}  // namespace

// Returns the number of values stored, or -1 when the text ends before any conversion was tried:
// for "%d", an empty line gives -1 and "abc" gives 0. Callers should compare with the count they
// expect, since a mismatch leaves the remaining targets unwritten.
int vsscanf(const char* text, const char* fmt, va_list ap) {
  const char* p = text;
  int stored = 0;
  bool converted = false;  // a conversion was attempted on some input
  while (*fmt != '\0') {
    // White space in the format matches any run of it in the text, even an empty one.
    if (is_space(*fmt)) {
      while (is_space(*fmt)) ++fmt;
      while (is_space(*p)) ++p;
      continue;
    }
    if (*fmt != '%' || fmt[1] == '%') {
      if (*fmt == '%') {
        ++fmt;
        while (is_space(*p)) ++p;
      }
      if (*p == '\0') return converted || stored ? stored : -1;
      if (*p != *fmt) return stored;
      ++p;
      ++fmt;
      continue;
    }
    ++fmt;
    bool suppress = false;
    if (*fmt == '*') {
      suppress = true;
      ++fmt;
    }
    int width = 0;
    while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
    int length = length_modifier(fmt);
    char conv = *fmt++;
    // %n reports how far the text has been read. It uses no input and is not counted in the
    // result.
    if (conv == 'n') {
      if (!suppress) *va_arg(ap, int*) = static_cast<int>(p - text);
      continue;
    }
    // %c takes blanks as they are; the conversions below it skip them first.
    if (conv != 'c') {
      while (is_space(*p)) ++p;
    }
    if (*p == '\0') return converted || stored ? stored : -1;
    converted = true;
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        unsigned base = conv == 'd' || conv == 'u' ? 10 : conv == 'i' ? 0 : conv == 'o' ? 8 : 16;
        unsigned long long v;
        bool negative;
        if (!scan_integer(p, width, base, v, negative)) return stored;
        // Wrapping negation gives the two's complement bits, so the unsigned stores below serve
        // signed targets too.
        if (negative) v = 0ull - v;
        // A suppressed conversion uses up text but neither takes an argument nor counts.
        if (suppress) break;
        if (length == 2) {
          *va_arg(ap, unsigned long long*) = v;
        } else if (length == 1) {
          *va_arg(ap, unsigned long*) = static_cast<unsigned long>(v);
        } else if (length == 3) {
          *va_arg(ap, size_t*) = static_cast<size_t>(v);
        } else if (length == -1) {
          *va_arg(ap, unsigned short*) = static_cast<unsigned short>(v);
        } else if (length == -2) {
          *va_arg(ap, unsigned char*) = static_cast<unsigned char>(v);
        } else {
          *va_arg(ap, unsigned*) = static_cast<unsigned>(v);
        }
        ++stored;
        break;
      }
      case 's': {
        char* out = suppress ? nullptr : va_arg(ap, char*);
        // The width does not include the terminating zero, so %255s needs a target of 256 bytes.
        // With no width nothing bounds the copy.
        int left = width > 0 ? width : 1 << 30;
        while (*p != '\0' && !is_space(*p) && left > 0) {
          if (out) *out++ = *p;
          ++p;
          --left;
        }
        if (out) {
          *out = '\0';
          ++stored;
        }
        break;
      }
      case 'c': {
        char* out = suppress ? nullptr : va_arg(ap, char*);
        int left = width > 0 ? width : 1;
        while (left > 0) {
          // If the text runs out before the width is filled, the conversion is not counted, though
          // the characters so far are already in the target. No terminating zero is added in
          // either case.
          if (*p == '\0') return stored;
          if (out) *out++ = *p;
          ++p;
          --left;
        }
        if (out) ++stored;
        break;
      }
      default: return stored;
    }
  }
  return stored;
}

int sscanf(const char* text, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsscanf(text, fmt, ap);
  va_end(ap);
  return n;
}

}  // namespace kvfmt

// The printf and scanf engines of CString, with the Windows C runtime's wide semantics. The
// rules (and what happens on misuse) are documented in CString.h at kv::FormatArg and kv::ScanV.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "Win/CString.h"
#include "Win/Utf.h"

namespace kv {

namespace {

// Widths and precisions beyond this are clamped, so that a stray "%999999999d" cannot ask for
// gigabytes.
constexpr int kMaxWidth = 1 << 20;

// ---------------------------------------------------------------------------------------------
// printf

struct Spec {
  // `left` wins over `zero` wherever both are set, and `plus` wins over `space`; the emitting
  // functions test them in that order.
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int prec = -1;      // -1: not given
  // The default also serves %ld, because long has 32 bits on Windows.
  int bits = 32;      // integer width read by d i u x X o c
  int text = 0;       // for c s: 0 default, 1 wide (l, w), -1 narrow (h)
  char16_t conv = 0;
};

// Reads the digits at f and leaves f on the first character after them. Without digits the result
// is 0, so "%.f" means precision 0, not "not given".
int ReadNumber(const char16_t*& f) {
  long long v = 0;
  while (*f >= u'0' && *f <= u'9') {
    // Once v has reached the limit, further digits are skipped but still consumed, so v cannot
    // overflow and no leftover digit is taken for the conversion. "999999999" stops growing at
    // 9999999 and comes back as 1048576.
    if (v < kMaxWidth) v = v * 10 + (*f - u'0');
    ++f;
  }
  return v > kMaxWidth ? kMaxWidth : int(v);
}

// The bits an integer conversion sees of an argument, or false when the argument is no integer.
bool RawBits(const FormatArg* a, std::uint64_t& raw) {
  // A null argument means the list ran out; the callers then print nothing for the conversion, or
  // leave the width or precision unset.
  if (!a) return false;
  switch (a->kind) {
    case FormatArg::Kind::Int: raw = std::uint64_t(a->i); return true;
    case FormatArg::Kind::UInt: raw = a->u; return true;
    case FormatArg::Kind::WStr:
    case FormatArg::Kind::Str:
    // A string or pointer given to an integer conversion yields its address, not its content.
    case FormatArg::Kind::Ptr: raw = std::uint64_t(reinterpret_cast<std::uintptr_t>(a->p)); return true;
    case FormatArg::Kind::Double: return false;
  }
  return false;
}

// Keeps the low `bits` bits. 64 is handled apart because shifting a 64-bit value by 64 is
// undefined.
std::uint64_t Mask(std::uint64_t v, int bits) {
  return bits >= 64 ? v : (v & ((std::uint64_t(1) << bits) - 1));
}

std::int64_t SignExtend(std::uint64_t v, int bits) {
  if (bits >= 64) return std::int64_t(v);
  // m is the sign bit. With 8 bits, 0xFF ^ 0x80 is 0x7F, and minus 0x80 gives -1; 0x7F becomes
  // 0xFF, and minus 0x80 gives 127 again.
  const std::uint64_t m = std::uint64_t(1) << (bits - 1);
  return std::int64_t((Mask(v, bits) ^ m) - m);
}

// Lays out [prefix][zeros][body] in a field of the conversion's width.
void EmitField(std::u16string& out, const Spec& s, std::u16string_view prefix, std::size_t zeros,
               std::u16string_view body, bool zeroPadAllowed) {
  // The width covers prefix, zeros and body together. s.width is never negative here, since a
  // negative '*' width was turned into the left flag, so the cast keeps its value.
  const std::size_t len = prefix.size() + zeros + body.size();
  const std::size_t pad = std::size_t(s.width) > len ? std::size_t(s.width) - len : 0;
  if (s.left) {
    out.append(prefix).append(zeros, u'0').append(body).append(pad, u' ');
  } else if (s.zero && zeroPadAllowed) {
    // Padding zeros go between prefix and body so that the sign stays in front: "%05d" of -42 has
    // length 3 and pad 2, and gives "-0042".
    out.append(prefix).append(pad + zeros, u'0').append(body);
  } else {
    out.append(pad, u' ').append(prefix).append(zeros, u'0').append(body);
  }
}

// Reduces the raw bits to the width of the conversion, writes the digits backwards into a small
// buffer, then works out precision zeros and prefix and leaves the padding to EmitField.
void FormatInteger(std::u16string& out, const Spec& s, std::uint64_t raw) {
  const char16_t c = s.conv;
  const bool isSigned = c == u'd' || c == u'i';
  const bool isPtr = c == u'p';
  // %p shows all 64 bits whatever length modifier was written.
  const int bits = isPtr ? 64 : s.bits;
  bool neg = false;
  std::uint64_t mag;
  if (isSigned) {
    const std::int64_t v = SignExtend(raw, bits);
    neg = v < 0;
    // Negating as unsigned is defined for the most negative value too, whose magnitude does not
    // fit the signed type.
    mag = neg ? 0 - std::uint64_t(v) : std::uint64_t(v);
  } else {
    mag = Mask(raw, bits);
  }
  const unsigned base = (c == u'x' || c == u'X' || isPtr) ? 16 : c == u'o' ? 8 : 10;
  const char* digitSet = (c == u'x') ? "0123456789abcdef" : "0123456789ABCDEF";

  // The longest digit string is 22 characters, a 64-bit value in octal. Zeros asked for by a
  // precision are only counted, not written here, so a large precision cannot overrun the buffer.
  char16_t buf[24];
  char16_t* end = buf + 24;
  char16_t* p = end;
  // Constant divisors, so that the compiler turns the divisions into multiplications.
  if (base == 10) {
    for (std::uint64_t v = mag; v != 0; v /= 10) *--p = char16_t(u'0' + v % 10);
  } else if (base == 16) {
    for (std::uint64_t v = mag; v != 0; v >>= 4) *--p = char16_t(digitSet[v & 15]);
  } else {
    for (std::uint64_t v = mag; v != 0; v >>= 3) *--p = char16_t(u'0' + (v & 7));
  }
  // Zero has produced no digit up to this point; whether it shows one depends on the precision
  // below.
  std::size_t ndig = std::size_t(end - p);

  int prec = s.prec;
  if (isPtr && prec < 16) prec = 16;  // Windows x64: always 16 digits
  std::size_t zeros = 0;
  if (prec < 0) {
    // Only without a precision does zero get its digit here. "%.0d" of 0 prints no digits, and
    // "%.3d" of 0 gets its three characters from `zeros`.
    if (mag == 0) *--p = u'0', ndig = 1;
  } else if (std::size_t(prec) > ndig) {
    zeros = std::size_t(prec) - ndig;
  }
  // The '#' flag promises a leading 0 in octal and adds one only if there is none: 8 gives "010",
  // 0 stays "0", and "%#.0o" of 0, which has no digits, gives "0".
  if (c == u'o' && s.alt && zeros == 0 && (ndig == 0 || *p != u'0')) zeros = 1;

  char16_t pre[2];
  std::size_t npre = 0;
  if (isSigned) {
    if (neg) pre[npre++] = u'-';
    else if (s.plus) pre[npre++] = u'+';
    else if (s.space) pre[npre++] = u' ';
  } else if (s.alt && mag != 0 && (c == u'x' || c == u'X' || isPtr)) {
    // Zero gets no prefix, as in C. %p is written in upper case throughout, so its prefix is "0X".
    pre[npre++] = u'0';
    pre[npre++] = c == u'x' ? u'x' : u'X';
  }
  // The '0' flag is ignored when a precision is given (C and Windows alike).
  EmitField(out, s, std::u16string_view(pre, npre), zeros, std::u16string_view(p, ndig),
            s.prec < 0 && !isPtr);
}

// Rebuilds the conversion as a narrow format and lets snprintf do the rounding. Width and
// precision travel as '*' arguments, so the format has at most 11 characters with its terminator,
// and f cannot overflow.
void FormatDouble(std::u16string& out, const Spec& s, double v) {
  char f[16];
  char* q = f;
  *q++ = '%';
  if (s.left) *q++ = '-';
  if (s.plus) *q++ = '+';
  if (s.space) *q++ = ' ';
  if (s.alt) *q++ = '#';
  if (s.zero) *q++ = '0';
  *q++ = '*';
  *q++ = '.';
  *q++ = '*';
  *q++ = char(s.conv);
  *q = 0;
  // The rebuilt format always has a precision, so C's default of 6 must be passed explicitly; %a
  // gets 6 as well.
  const int prec = s.prec < 0 ? 6 : s.prec;
  char stackBuf[256];
  // snprintf returns the full length even when the text was cut, which tells the second call how
  // much to allocate. 255 characters still fit beside the terminator.
  int n = std::snprintf(stackBuf, sizeof stackBuf, f, s.width, prec, v);
  if (n < 0) return;
  const char* text = stackBuf;
  std::unique_ptr<char[]> big;
  if (std::size_t(n) >= sizeof stackBuf) {  // %f of 1e300, or a huge width or precision
    big.reset(new char[std::size_t(n) + 1]);
    n = std::snprintf(big.get(), std::size_t(n) + 1, f, s.width, prec, v);
    if (n < 0) return;
    text = big.get();
  }
  const std::size_t at = out.size();
  out.resize(at + std::size_t(n));
  for (int k = 0; k < n; ++k) out[at + std::size_t(k)] = char16_t(static_cast<unsigned char>(text[k]));
}

void FormatWide(std::u16string& out, const Spec& s, const char16_t* p, std::size_t len) {
  if (!p) {
    // The replacement obeys precision and width like any other text: "%.3s" of a null pointer
    // gives "(nu".
    p = u"(null)";
    len = 6;
  }
  std::size_t n = 0;
  if (len == FormatArg::kZeroTerminated) {
    // With a precision the text need not be terminated within it.
    while ((s.prec < 0 || n < std::size_t(s.prec)) && p[n]) ++n;
  } else {
    // A known length is trusted over terminators, so zero characters inside the text are copied;
    // the precision can only shorten it.
    n = (s.prec >= 0 && std::size_t(s.prec) < len) ? std::size_t(s.prec) : len;
  }
  // The '0' flag pads text with zeros as well: "%05s" of "ab" gives "000ab".
  EmitField(out, s, {}, 0, std::u16string_view(p, n), true);
}

// Formats UTF-8 text with width and precision counted in UTF-16 units, the same as for wide text.
void FormatNarrow(std::u16string& out, const Spec& s, const char* p, std::size_t len) {
  if (!p) {
    FormatWide(out, s, nullptr, 0);
    return;
  }
  // The 3 extra bytes make sure that a sequence cut at the end of the read lies beyond the
  // precision and so does not show in the output.
  if (len == FormatArg::kZeroTerminated) {
    // Each UTF-16 unit comes from at most 3 bytes, so a precision bounds what must be read.
    len = s.prec < 0 ? std::strlen(p) : strnlen(p, 3 * std::size_t(s.prec) + 3);
  }
  // In pure ASCII one byte is one UTF-16 unit, so the text can be widened in place without a
  // temporary string. One byte of 0x80 or more sends the whole text through the converter.
  bool ascii = true;
  for (std::size_t k = 0; k < len && ascii; ++k) ascii = static_cast<unsigned char>(p[k]) < 0x80;
  if (ascii) {
    std::size_t n = (s.prec >= 0 && std::size_t(s.prec) < len) ? std::size_t(s.prec) : len;
    const std::size_t pad = std::size_t(s.width) > n ? std::size_t(s.width) - n : 0;
    // Has to give the same result as EmitField, or padding would depend on whether the text is
    // ASCII.
    const char16_t fill = (s.zero && !s.left) ? u'0' : u' ';
    if (!s.left) out.append(pad, fill);
    const std::size_t at = out.size();
    out.resize(at + n);
    for (std::size_t k = 0; k < n; ++k) out[at + k] = char16_t(p[k]);
    if (s.left) out.append(pad, u' ');
    return;
  }
  const std::u16string w = Utf8ToUtf16(std::string_view(p, len));
  FormatWide(out, s, w.data(), w.size());
}

}  // namespace

// Appends to `out` and leaves what it already holds. Arguments are used strictly in order, a '*'
// taking its own before the value. A conversion whose argument has the wrong kind still uses it up
// but prints nothing, so later conversions stay aligned.
void AppendFormatted(std::u16string& out, const char16_t* fmt, std::span<const FormatArg> args) {
  if (!fmt) return;
  std::size_t next = 0;
  auto take = [&]() -> const FormatArg* { return next < args.size() ? &args[next++] : nullptr; };

  const char16_t* f = fmt;
  while (*f) {
    const char16_t* lit = f;
    while (*f && *f != u'%') ++f;
    if (f != lit) out.append(lit, std::size_t(f - lit));
    if (!*f) break;
    // Remembered so that an unknown or cut-off conversion can be copied from its '%' on.
    const char16_t* start = f++;  // at '%'
    // Only an immediate "%%" is the escape. "%5%" runs through the parser and is copied as written
    // by the default case.
    if (*f == u'%') {
      out.push_back(u'%');
      ++f;
      continue;
    }

    Spec s;
    // Flags may come in any order and repeat. A leading 0 is taken here, before the width is read,
    // so "%010d" is the zero flag and width 10.
    for (;; ++f) {
      if (*f == u'-') s.left = true;
      else if (*f == u'+') s.plus = true;
      else if (*f == u' ') s.space = true;
      else if (*f == u'#') s.alt = true;
      else if (*f == u'0') s.zero = true;
      else break;
    }
    if (*f == u'*') {
      ++f;
      std::uint64_t raw;
      if (RawBits(take(), raw)) {
        // Read as a 32-bit int and held in 64 bits, so even the most negative width can be
        // negated. -8 means left-aligned in 8 columns.
        long long w = SignExtend(raw, 32);
        if (w < 0) {
          s.left = true;
          w = -w;
        }
        s.width = w > kMaxWidth ? kMaxWidth : int(w);
      }
    } else {
      s.width = ReadNumber(f);
    }
    if (*f == u'.') {
      ++f;
      if (*f == u'*') {
        ++f;
        std::uint64_t raw;
        if (RawBits(take(), raw)) {
          const long long pr = SignExtend(raw, 32);
          s.prec = pr < 0 ? -1 : (pr > kMaxWidth ? kMaxWidth : int(pr));  // negative: not given
        }
      } else {
        s.prec = ReadNumber(f);
      }
    }
    // Length modifiers, Windows spellings included.
    switch (*f) {
      case u'h':
        ++f;
        // Only %c and %C look at `text`; %s goes by the kind of its argument.
        s.text = -1;
        s.bits = 16;
        if (*f == u'h') ++f, s.bits = 8;
        break;
      case u'l':
        ++f;
        s.text = 1;
        s.bits = 32;
        if (*f == u'l') ++f, s.bits = 64;
        break;
      case u'w': ++f, s.text = 1; break;
      case u'L': case u'q': case u'j': case u'z': case u't': ++f, s.bits = 64; break;
      case u'I':
        ++f;
        // The comparison stops at the first mismatch, so a format that ends right after 'I' is not
        // read past its terminator.
        if (f[0] == u'6' && f[1] == u'4') f += 2, s.bits = 64;
        else if (f[0] == u'3' && f[1] == u'2') f += 2, s.bits = 32;
        else s.bits = 64;  // pointer-sized
        break;
      default: break;
    }
    s.conv = *f;
    if (!s.conv) {  // a conversion cut off by the end of the format: copied as written
      out.append(start, std::size_t(f - start));
      break;
    }
    ++f;

    switch (s.conv) {
      case u'd': case u'i': case u'u': case u'x': case u'X': case u'o': case u'p': {
        std::uint64_t raw;
        if (RawBits(take(), raw)) FormatInteger(out, s, raw);
        break;
      }
      case u'c': case u'C': {
        const FormatArg* a = take();
        if (!a || (a->kind != FormatArg::Kind::Int && a->kind != FormatArg::Kind::UInt)) break;
        // In the wide functions of Windows %C is the narrow character, hence the low byte unless l
        // or w is given. 0x141 prints as 'A' (0x41) with %hc.
        const bool narrow = s.text < 0 || (s.conv == u'C' && s.text == 0);
        const char16_t ch = char16_t(narrow ? (a->u & 0xFF) : (a->u & 0xFFFF));
        Spec cs = s;
        cs.prec = -1;
        // The view has an explicit length of 1, so character code 0 is appended too instead of
        // ending the text.
        EmitField(out, cs, {}, 0, std::u16string_view(&ch, 1), true);
        break;
      }
      case u's': case u'S': {
        const FormatArg* a = take();
        if (!a) break;
        // The argument's kind decides, not the h, l or S spelling, so a mismatched modifier cannot
        // make narrow text be read as wide. A number given to %s prints nothing.
        if (a->kind == FormatArg::Kind::WStr)
          FormatWide(out, s, static_cast<const char16_t*>(a->p), a->len);
        else if (a->kind == FormatArg::Kind::Str)
          FormatNarrow(out, s, static_cast<const char*>(a->p), a->len);
        break;
      }
      case u'e': case u'E': case u'f': case u'F': case u'g': case u'G': case u'a': case u'A': {
        const FormatArg* a = take();
        if (a && a->kind == FormatArg::Kind::Double) FormatDouble(out, s, a->d);
        break;
      }
      case u'n':
        // The argument is used up to keep the later ones aligned, but nothing is written through
        // it.
        take();
        break;
      default:
        // An unknown letter takes no argument of its own; only a '*' before it has used one.
        out.append(start, std::size_t(f - start));
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// scanf

namespace {

struct Scanner {
  std::u16string_view in;
  std::size_t pos = 0;

  bool AtEnd() const { return pos >= in.size(); }
  void SkipSpace() {
    while (pos < in.size() && IsSpaceChar(in[pos])) ++pos;
  }
};

int DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  // Larger than every base in use, so any other character ends the number. The letters after f
  // give 16 or more and do the same.
  return 99;
}

// Reads an integer of the conversion's syntax from in[pos, limit); false when no digit came.
bool ParseInteger(std::u16string_view in, std::size_t& pos, std::size_t limit, char16_t conv,
                  std::uint64_t& value) {
  // Works on a copy, so that `pos` moves only when a number was read.
  std::size_t p = pos;
  bool neg = false;
  if (p < limit && (in[p] == u'+' || in[p] == u'-')) neg = in[p++] == u'-';
  unsigned base = conv == u'o' ? 8 : (conv == u'x' || conv == u'X') ? 16 : 10;
  // "0x" counts as a prefix only when a hex digit follows it within the field.
  const bool hexPrefix = p + 2 < limit && in[p] == u'0' && (in[p + 1] == u'x' || in[p + 1] == u'X') &&
                         DigitValue(in[p + 2]) < 16;
  if (conv == u'i') {
    // For %i the prefix picks the base: "0x1F" is 31 and "017" is 15. The octal 0 is not skipped,
    // so that a plain "0" still counts as a digit.
    if (hexPrefix) base = 16, p += 2;
    else if (p < limit && in[p] == u'0') base = 8;
  } else if (base == 16 && hexPrefix) {
    p += 2;
  }
  std::uint64_t v = 0;  // modulo 2^64
  const std::size_t first = p;
  while (p < limit && unsigned(DigitValue(in[p])) < base) v = v * base + unsigned(DigitValue(in[p++]));
  if (p == first) return false;
  // The negative wraps: "-1" becomes all ones, and StoreInt's truncation makes that -1 in a signed
  // target of each size.
  value = neg ? 0 - v : v;
  pos = p;
  return true;
}

// `w` must be in lower case, as only the input is folded. The limit counts as the end of the
// input, so "%2f" does not recognise "inf".
bool MatchWord(std::u16string_view in, std::size_t p, std::size_t limit, const char* w) {
  for (; *w; ++w, ++p)
    if (p >= limit || ToLowerChar(in[p]) != char16_t(*w)) return false;
  return true;
}

// Reads a decimal floating-point number (or inf, infinity, nan) from in[pos, limit).
bool ParseFloat(std::u16string_view in, std::size_t& pos, std::size_t limit, double& value) {
  std::size_t p = pos;
  // Collects the accepted characters as narrow text for from_chars, which does not depend on the
  // locale. A '+' sign in front is left out because from_chars rejects it.
  std::string text;
  if (p < limit && (in[p] == u'+' || in[p] == u'-')) {
    if (in[p] == u'-') text.push_back('-');
    ++p;
  }
  const std::size_t numStart = p;
  if (MatchWord(in, p, limit, "inf")) {
    // The longer word is tried first; "infin" matches only the short one and leaves "in" in the
    // input.
    p += MatchWord(in, p, limit, "infinity") ? 8 : 3;
    text += "inf";
  } else if (MatchWord(in, p, limit, "nan")) {
    p += 3;
    text += "nan";
  } else {
    // Counts the digits on both sides of the point, so "5." and ".5" are numbers but "." is not.
    std::size_t digits = 0;
    while (p < limit && in[p] >= u'0' && in[p] <= u'9') text.push_back(char(in[p++])), ++digits;
    if (p < limit && in[p] == u'.') {
      text.push_back('.');
      ++p;
      while (p < limit && in[p] >= u'0' && in[p] <= u'9') text.push_back(char(in[p++])), ++digits;
    }
    if (digits == 0) return false;
    if (p < limit && (in[p] == u'e' || in[p] == u'E')) {
      // The exponent is read ahead with q, and p follows only if it has digits; for "1e+" the
      // input position stays on the 'e'.
      std::size_t q = p + 1;
      std::string exp = "e";
      if (q < limit && (in[q] == u'+' || in[q] == u'-')) exp.push_back(char(in[q++]));
      const std::size_t expDigits = q;
      while (q < limit && in[q] >= u'0' && in[q] <= u'9') exp.push_back(char(in[q++]));
      if (q > expDigits) {  // an exponent only with digits; else "1e" reads as 1
        text += exp;
        p = q;
      }
    }
  }
  if (p == numStart) return false;
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large: infinity; too small: zero (with the sign).
    const bool negative = !text.empty() && text[0] == '-';
    const std::size_t e = text.find('e');
    const bool big = e != std::string::npos && text[e + 1] != '-';
    v = big ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) v = -v;
  } else if (r.ec != std::errc()) {
    return false;
  }
  value = v;
  pos = p;
  return true;
}

// Keeps the low bytes that fit the target, so a value that is too large is truncated without an
// error. A size not listed stores nothing.
void StoreInt(const ScanTarget& t, std::uint64_t v) {
  switch (t.size) {
    case 1: { const std::uint8_t x = std::uint8_t(v); std::memcpy(t.p, &x, 1); break; }
    case 2: { const std::uint16_t x = std::uint16_t(v); std::memcpy(t.p, &x, 2); break; }
    case 4: { const std::uint32_t x = std::uint32_t(v); std::memcpy(t.p, &x, 4); break; }
    case 8: std::memcpy(t.p, &v, 8); break;
    default: break;
  }
}

bool StoreFloat(const ScanTarget& t, double v) {
  if (t.size == sizeof(float)) *static_cast<float*>(t.p) = static_cast<float>(v);
  else if (t.size == sizeof(double)) *static_cast<double*>(t.p) = v;
  else if (t.size == sizeof(long double)) *static_cast<long double*>(t.p) = v;
  else return false;
  return true;
}

// Stores a text field; `terminate` for %s and %[ (not for %c). False when the target cannot take it.
bool StoreText(const ScanTarget& t, std::u16string_view field, bool terminate) {
  switch (t.kind) {
    case ScanTarget::Kind::CStr:
      *static_cast<CString*>(t.p) = CString(field);
      return true;
    case ScanTarget::Kind::U16Str:
      static_cast<std::u16string*>(t.p)->assign(field);
      return true;
    case ScanTarget::Kind::Utf8Str:
      *static_cast<std::string*>(t.p) = Utf16ToUtf8(field);
      return true;
    case ScanTarget::Kind::WBuf: {
      char16_t* buf = static_cast<char16_t*>(t.p);
      if (!buf) return false;
      // %s needs room for its terminator and %c does not: three characters fit a buffer of 3 with
      // "%3c" but fail with "%3s".
      const std::size_t need = field.size() + (terminate ? 1 : 0);
      if (t.cap != ScanTarget::kUnknownSize && need > t.cap) {
        // On overflow the buffer is left as an empty string rather than with part of the field,
        // and the caller ends the scan.
        if (t.cap > 0) buf[0] = 0;
        return false;
      }
      field.copy(buf, field.size());
      if (terminate) buf[field.size()] = 0;
      return true;
    }
    case ScanTarget::Kind::Int:
      // %c into an integer: the character's code, one character only.
      if (field.size() != 1) return false;
      // Stores the UTF-16 unit's code, cut to the size of the target.
      StoreInt(t, field[0]);
      return true;
    default:
      return false;
  }
}

// A parsed %[...] set.
struct CharSet {
  // A view into the format string, not a copy, so it holds only as long as the format does.
  std::u16string_view body;  // between '[' (and '^') and the closing ']'
  bool negate = false;

  bool Contains(char16_t c) const {
    bool found = false;
    for (std::size_t k = 0; k < body.size() && !found; ++k) {
      // a-z is a range unless '-' is first or last.
      if (k + 2 < body.size() && body[k + 1] == u'-') {
        char16_t lo = body[k], hi = body[k + 2];
        if (lo > hi) std::swap(lo, hi);
        found = c >= lo && c <= hi;
        // Skips the whole range, so its end cannot start another: "a-c-e" is the range a to c,
        // then '-' and 'e' as themselves.
        k += 2;
      } else {
        found = body[k] == c;
      }
    }
    return found != negate;
  }
};

}  // namespace

// Walks the format and the input together and stops at the first thing that does not match.
// Returns the number of stored fields, or -1 when the input ended before a conversion completed.
// Targets filled before the stop keep their values.
int ScanV(std::u16string_view input, const char16_t* fmt, std::span<const ScanTarget> targets) {
  if (!fmt) return 0;
  Scanner sc{input};
  // Counts stored fields only, which is why `converted` is kept beside it: "%*d %d" on "5" returns
  // 0, not -1.
  int assigned = 0;
  bool converted = false;  // a conversion (suppressed or not) completed
  std::size_t next = 0;
  // Input failure (the input ended): EOF before the first conversion, else the count.
  auto inputFailure = [&]() { return converted ? assigned : -1; };

  const char16_t* f = fmt;
  while (*f) {
    if (IsSpaceChar(*f)) {
      while (IsSpaceChar(*f)) ++f;
      // Space in the format matches any amount of space, none included, so it cannot fail at the
      // end of the input.
      sc.SkipSpace();
      continue;
    }
    if (*f != u'%') {
      if (sc.AtEnd()) return inputFailure();
      if (input[sc.pos] != *f) return assigned;
      ++sc.pos;
      ++f;
      continue;
    }
    ++f;  // past '%'
    if (*f == u'%') {
      ++f;
      sc.SkipSpace();
      if (sc.AtEnd()) return inputFailure();
      if (input[sc.pos] != u'%') return assigned;
      ++sc.pos;
      continue;
    }
    bool suppress = false;
    // Here '*' means "read but do not store", not a width argument as in printf.
    if (*f == u'*') suppress = true, ++f;
    std::size_t width = 0;
    while (*f >= u'0' && *f <= u'9') {
      // Growth stops near 2^40, so neither this product nor sc.pos + width can overflow. 0 stands
      // for "no width".
      if (width < (std::size_t(1) << 40)) width = width * 10 + std::size_t(*f - u'0');
      ++f;
    }
    // Length modifiers: accepted; the target's type decides what is stored.
    for (;;) {
      if (*f == u'h' || *f == u'l' || *f == u'L' || *f == u'j' || *f == u'z' || *f == u't' ||
          *f == u'w' || *f == u'q') {
        ++f;
      } else if (*f == u'I') {
        ++f;
        if ((f[0] == u'6' && f[1] == u'4') || (f[0] == u'3' && f[1] == u'2')) f += 2;
      } else {
        break;
      }
    }
    const char16_t conv = *f;
    if (!conv) return assigned;  // a cut-off conversion
    ++f;

    CharSet set;
    if (conv == u'[') {
      if (*f == u'^') set.negate = true, ++f;
      const char16_t* b = f;
      // This way "[]abc]" is a set of four characters rather than an empty set followed by text.
      if (*f == u']') ++f;  // a ']' first is part of the set
      while (*f && *f != u']') ++f;
      if (!*f) return assigned;  // unterminated set
      set.body = std::u16string_view(b, std::size_t(f - b));
      ++f;
    }

    // The target, checked before any input is used.
    const ScanTarget* target = nullptr;
    if (!suppress || conv == u'n') {
      if (conv == u'n' && suppress) {
        continue;  // %*n: nothing to do
      }
      // Without a target left the scan ends before the conversion reads any input.
      if (next >= targets.size()) return assigned;
      target = &targets[next++];
    }

    switch (conv) {
      case u'n':
        if (target->kind != ScanTarget::Kind::Int) return assigned;
        // The position in UTF-16 units from the start of the input. %n reads nothing and counts as
        // neither assigned nor converted, so it works at the end of the input too.
        StoreInt(*target, std::uint64_t(sc.pos));
        break;

      case u'd': case u'i': case u'u': case u'x': case u'X': case u'o': {
        if (target && target->kind != ScanTarget::Kind::Int) return assigned;
        sc.SkipSpace();
        if (sc.AtEnd()) return inputFailure();
        // The width starts after the skipped space and includes sign and prefix: "%3d" on "
        // 12345" reads 123 and leaves "45".
        const std::size_t limit = width ? std::min(input.size(), sc.pos + width) : input.size();
        std::uint64_t v = 0;
        if (!ParseInteger(input, sc.pos, limit, conv, v)) return assigned;
        converted = true;
        if (target) StoreInt(*target, v), ++assigned;
        break;
      }

      case u'e': case u'E': case u'f': case u'F': case u'g': case u'G': case u'a': case u'A': {
        if (target && target->kind != ScanTarget::Kind::Float) return assigned;
        sc.SkipSpace();
        if (sc.AtEnd()) return inputFailure();
        const std::size_t limit = width ? std::min(input.size(), sc.pos + width) : input.size();
        double v = 0;
        if (!ParseFloat(input, sc.pos, limit, v)) return assigned;
        converted = true;
        if (target) {
          if (!StoreFloat(*target, v)) return assigned;
          ++assigned;
        }
        break;
      }

      case u'c': case u'C': {
        // %c does not skip space, so a blank is read as a character like any other.
        if (sc.AtEnd()) return inputFailure();
        // If less input is left than the width asks for, the rest is taken and counts as success:
        // "%5c" on "ab" reads two characters.
        const std::size_t n = std::min(width ? width : 1, input.size() - sc.pos);
        const std::u16string_view field = input.substr(sc.pos, n);
        if (target && !StoreText(*target, field, false)) return assigned;
        sc.pos += n;
        converted = true;
        if (target) ++assigned;
        break;
      }

      case u's': case u'S': case u'[': {
        // Integer targets are refused here because StoreText would accept a one-character field as
        // a character code, which is meant for %c only.
        if (target && target->kind == ScanTarget::Kind::Int) return assigned;
        // %[ takes the input as it stands; leading space matches only if the set contains it.
        if (conv != u'[') sc.SkipSpace();
        if (sc.AtEnd()) return inputFailure();
        const std::size_t limit = width ? std::min(input.size(), sc.pos + width) : input.size();
        std::size_t p = sc.pos;
        if (conv == u'[') {
          while (p < limit && set.Contains(input[p])) ++p;
        } else {
          while (p < limit && !IsSpaceChar(input[p])) ++p;
        }
        // An empty field is a mismatch, so "%[0-9]" on "abc" ends the scan and leaves its target
        // untouched.
        if (p == sc.pos) return assigned;
        const std::u16string_view field = input.substr(sc.pos, p - sc.pos);
        if (target && !StoreText(*target, field, true)) return assigned;
        sc.pos = p;
        converted = true;
        if (target) ++assigned;
        break;
      }

      default:  // unknown conversion
        // The letter's target has been taken from the list but not written.
        return assigned;
    }
  }
  // The format is used up; input left over is not an error.
  return assigned;
}

}  // namespace kv

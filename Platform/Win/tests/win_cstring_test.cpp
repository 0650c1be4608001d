// CString: the members, the printf engine and the scanf engine, the last two as tables of cases
// whose expected texts are what the Windows C runtime (swprintf/swscanf, x64) gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <sstream>
#include <thread>
#include <string>
#include <variant>
#include <vector>

#include "Win/CString.h"
#include "Win/Utf.h"

namespace {

// Table comparisons convert both sides through this, so a mismatch shows up in the test log as
// readable UTF-8 text instead of a list of code unit numbers.
std::string U8(std::u16string_view s) { return kv::Utf16ToUtf8(s); }

// ---------------------------------------------------------------------------------------------
// Format table

template <class... A>
std::vector<kv::FormatArg> Args(const A&... a) {
  // The pack expands in order, and each argument is captured with its own type: short(-1), -1 and
  // 0xFFFFFFFFu become different arguments, which the rows on widths and signs rely on. An empty
  // pack gives an empty list, for the rows about missing arguments.
  return {kv::MakeFormatArg(a)...};
}

struct FormatCase {
  // Must not be null, because U8 builds a string view from it. A null format is checked
  // separately, in VariadicCapturesRealTypes.
  const char16_t* fmt;
  // A conversion uses up its argument even when the type does not fit: "%s|%d" with 42 and 7 gives
  // "|7". %n uses one up as well, while an unknown conversion such as %y leaves it for the next:
  // "%y|%d" with 3 gives "%y|3".
  std::vector<kv::FormatArg> args;
  // A conversion without an argument gives no padding either: "%5d|" with none gives just "|".
  const char16_t* expected;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as FormatCase; otherwise a failing row is printed as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << '"' << U8(c.fmt) << "\" with " << c.args.size() << " argument(s) -> \"" << U8(c.expected)
      << '"';
}

// Strings the table refers to (the captured arguments point at them).
const CString kHello(u"hello");
// A named constant, because a temporary std::u16string in a row would be gone before the test
// runs. These constants must also stay above kFormatCases: within one file, globals are
// initialized from top to bottom, and the table captures them while it is being built.
const std::u16string kWorld = u"world";
// Four characters in six bytes. The row "%.3S|" expects three characters, gr and the u umlaut, so
// the precision counts converted characters; three bytes would end in the middle of the umlaut.
const std::string kUtf8 = "gr\xC3\xBC\xC3\x9F";  // "grüß"
// The pointer type matters: a typed null reaches the string conversions as text and prints
// "(null)", cut by a precision to "(n" for %.2s, whereas a plain nullptr is what the %p row uses.
const char16_t* const kNullWide = nullptr;
const char* const kNullNarrow = nullptr;
// One value for two renderings: %p pads to 16 digits without a 0x prefix, and %X prints the same
// address without leading zeros.
void* const kPtr = reinterpret_cast<void*>(std::uintptr_t(0x12345678));
enum Colour { kRed = 3 };

// Some results worked out: %hd of 70000 keeps 16 bits, 70000 - 65536 = 4464. %I64u of -1
// sign-extends the int first, giving 2^64 - 1, while %I64d of 0xFFFFFFFFu stays 4294967295. In
// "%08.3d" the precision switches off zero padding, so 42 becomes 042 behind five spaces. In
// "%#08x" the 0x counts in the width: two characters plus six digits. A width of -5 passed for *
// means left-justified in 5, and a precision of -1 counts as none given.
const std::vector<FormatCase> kFormatCases = {
    // The examples the system's code uses.
    {u"%8.8X", Args(0x1234), u"00001234"},
    {u"%8.8X", Args(0xDEADBEEFu), u"DEADBEEF"},
    {u"%2.2d", Args(5), u"05"},
    {u"%2.2d", Args(123), u"123"},
    {u"%.4X", Args(0x1), u"0001"},
    {u"%.4X", Args(0x12345), u"12345"},
    {u"%08X", Args(0xABC), u"00000ABC"},
    {u"%-10s|", Args(u"abc"), u"abc       |"},
    {u"%5.2f", Args(3.14159), u" 3.14"},
    {u"%p", Args(kPtr), u"0000000012345678"},
    {u"%p", Args(nullptr), u"0000000000000000"},
    {u"%I64u", Args(std::numeric_limits<std::uint64_t>::max()), u"18446744073709551615"},
    {u"%I64d", Args(std::numeric_limits<std::int64_t>::min()), u"-9223372036854775808"},
    {u"%I64X", Args(std::uint64_t(0x0123456789ABCDEFull)), u"123456789ABCDEF"},
    {u"%I64x", Args(std::int64_t(-1)), u"ffffffffffffffff"},
    {u"%llX", Args(0xFEDCBA9876543210ull), u"FEDCBA9876543210"},
    {u"%lld", Args(-5ll), u"-5"},
    {u"%llu", Args(10000000000ull), u"10000000000"},
    {u"%lu", Args(4000000000u), u"4000000000"},
    {u"%ld", Args(-7), u"-7"},
    {u"%I32d", Args(-8), u"-8"},
    {u"%zu", Args(std::size_t(12345)), u"12345"},
    {u"%Iu", Args(std::size_t(77)), u"77"},
    {u"%X-%X", Args(0x1Au, 0x2Bu), u"1A-2B"},
    // Negative numbers with unsigned conversions; widths of the value versus the modifier.
    {u"%u", Args(-1), u"4294967295"},
    {u"%x", Args(-1), u"ffffffff"},
    {u"%X", Args(-2), u"FFFFFFFE"},
    {u"%o", Args(-1), u"37777777777"},
    {u"%d", Args(std::int64_t(0x100000005ll)), u"5"},      // %d reads 32 bits
    {u"%u", Args(std::uint64_t(0x1FFFFFFFFull)), u"4294967295"},
    {u"%x", Args(std::uint64_t(0xABCDEF0012345678ull)), u"12345678"},
    {u"%I64u", Args(0xFFFFFFFFu), u"4294967295"},          // narrower value: its own type
    {u"%I64d", Args(-1), u"-1"},
    {u"%I64u", Args(-1), u"18446744073709551615"},
    {u"%I64d", Args(0xFFFFFFFFu), u"4294967295"},
    {u"%hd", Args(70000), u"4464"},
    {u"%hu", Args(-1), u"65535"},
    {u"%hx", Args(short(-1)), u"ffff"},
    {u"%x", Args(short(-1)), u"ffffffff"},                 // promoted to int, as in C
    {u"%hhu", Args(257), u"1"},
    {u"%d", Args(INT_MIN), u"-2147483648"},
    {u"%d", Args(kRed), u"3"},
    {u"%d", Args(true), u"1"},
    {u"%d", Args('A'), u"65"},
    {u"%u", Args(u'A'), u"65"},
    // Flags, widths, precisions.
    {u"%i", Args(-7), u"-7"},
    {u"%+d", Args(5), u"+5"},
    {u"%+d", Args(-5), u"-5"},
    {u"% d", Args(5), u" 5"},
    {u"%+ d", Args(5), u"+5"},
    {u"%5d|", Args(42), u"   42|"},
    {u"%-5d|", Args(42), u"42   |"},
    {u"%05d", Args(-42), u"-0042"},
    {u"%+05d", Args(42), u"+0042"},
    {u"% 05d", Args(42), u" 0042"},
    {u"%-05d|", Args(42), u"42   |"},
    {u"%08.3d", Args(42), u"     042"},
    {u"%.0d|", Args(0), u"|"},
    {u"%5.0d|", Args(0), u"     |"},
    {u"%.3d", Args(-7), u"-007"},
    {u"%#x", Args(255), u"0xff"},
    {u"%#X", Args(255), u"0XFF"},
    {u"%#x", Args(0), u"0"},
    {u"%#08x", Args(255), u"0x0000ff"},
    {u"%#o", Args(8), u"010"},
    {u"%#o", Args(0), u"0"},
    {u"%o", Args(8), u"10"},
    {u"%*d", Args(5, 42), u"   42"},
    {u"%-*d|", Args(5, 42), u"42   |"},
    {u"%*d|", Args(-5, 42), u"42   |"},
    {u"%.*d", Args(3, 7), u"007"},
    {u"%.*d", Args(-1, 7), u"7"},
    {u"%*.*X", Args(6, 4, 0xAB), u"  00AB"},
    // Strings: %s wide, %S narrow (UTF-8); CString and std::u16string arguments.
    {u"%s", Args(kHello), u"hello"},
    {u"%s, %s!", Args(kHello, kWorld), u"hello, world!"},
    {u"%S", Args("narrow"), u"narrow"},
    {u"%S", Args(kUtf8), u"gr\u00FC\u00DF"},
    {u"%hs", Args("h-narrow"), u"h-narrow"},
    {u"%ls|%ws", Args(u"l", u"w"), u"l|w"},
    {u"%s", Args(kUtf8), u"gr\u00FC\u00DF"},               // narrow text for %s: still text
    {u"%S", Args(kHello), u"hello"},                       // and wide text for %S
    {u"%.3s", Args(u"abcdef"), u"abc"},
    {u"%10.3s|", Args(u"abcdef"), u"       abc|"},
    {u"%-6.2s|", Args(kHello), u"he    |"},
    {u"%5s|", Args(u"abc"), u"  abc|"},
    {u"%05s", Args(u"ab"), u"000ab"},                      // Windows pads strings with '0' too
    {u"%.2S", Args(kUtf8), u"gr"},
    {u"%.3S|", Args(kUtf8), u"gr\u00FC|"},
    {u"%s", Args(kNullWide), u"(null)"},
    {u"%S", Args(kNullNarrow), u"(null)"},
    {u"%.2s", Args(kNullWide), u"(n"},
    {u"%s", Args(u""), u""},
    {u"[%s]", Args(u"\U0001F600"), u"[\U0001F600]"},
    // Characters.
    {u"%c", Args(u'A'), u"A"},
    {u"%3c|", Args(u'A'), u"  A|"},
    {u"%-3c|", Args(u'A'), u"A  |"},
    {u"%c", Args(0x263A), u"\u263A"},
    {u"%c%c", Args('o', 'k'), u"ok"},
    {u"%C", Args('z'), u"z"},
    {u"%hc", Args(0x141), u"A"},
    // Percent and literal text.
    {u"%%", Args(), u"%"},
    {u"100%%", Args(), u"100%"},
    {u"no conversions", Args(), u"no conversions"},
    {u"", Args(1), u""},
    // Floating point.
    {u"%f", Args(1.5), u"1.500000"},
    {u"%e", Args(12345.678), u"1.234568e+04"},
    {u"%E", Args(0.000123), u"1.230000E-04"},
    {u"%e", Args(0.0), u"0.000000e+00"},
    {u"%.2e", Args(1234.5), u"1.23e+03"},
    {u"%g", Args(0.0001), u"0.0001"},
    {u"%g", Args(0.00001), u"1e-05"},
    {u"%g", Args(123456789.0), u"1.23457e+08"},
    {u"%G", Args(1e-10), u"1E-10"},
    {u"%g", Args(100.0), u"100"},
    {u"%#g", Args(100.0), u"100.000"},
    {u"%10.4f|", Args(-3.14159), u"   -3.1416|"},
    {u"%-8.2f|", Args(2.0), u"2.00    |"},
    {u"%+.1f", Args(0.26), u"+0.3"},
    {u"%08.2f", Args(-1.5), u"-0001.50"},
    {u"%.0f", Args(3.7), u"4"},
    {u"%f", Args(1.5f), u"1.500000"},
    {u"%.3f", Args(1e20), u"100000000000000000000.000"},
    // Mismatches and missing arguments: defined, documented renderings.
    {u"%d %d|", Args(1), u"1 |"},                          // missing argument: nothing
    {u"%5d|", Args(), u"|"},
    {u"%s|", Args(), u"|"},
    {u"%s|%d", Args(42, 7), u"|7"},                        // a number for %s: nothing
    {u"%f|%d", Args(42, 7), u"|7"},                        // an integer for %f: nothing
    {u"%d|%d", Args(2.5, 7), u"|7"},                       // a double for %d: nothing
    {u"%c|", Args(u"str"), u"|"},
    {u"%X", Args(kPtr), u"12345678"},                      // a pointer for %X: its address bits
    {u"%y|%d", Args(3), u"%y|3"},                          // unknown conversion: as written
    {u"%n%d", Args(0, 9), u"9"},                           // %n writes nothing
    {u"abc%", Args(), u"abc%"},
    {u"%-", Args(1), u"%-"},
};

// Carries no state of its own; it only gives every row its own test, so one failing row does not
// hide the others.
class FormatTable : public ::testing::TestWithParam<FormatCase> {};

// Runs a row through both entry points that take captured arguments, once replacing the content of
// an empty string and once adding to existing text.
TEST_P(FormatTable, MatchesWindowsRuntime) {
  const FormatCase& c = GetParam();
  CString s;
  s.FormatV(c.fmt, c.args);
  EXPECT_EQ(U8(s.View()), U8(c.expected)) << "format \"" << U8(c.fmt) << '"';
  // AppendFormat adds the same text after what is there.
  CString t(u"#");
  // The string starts as "#" and not empty, so an append that overwrote the old text, or lost it
  // while growing, would be noticed.
  t.AppendFormatV(c.fmt, c.args);
  EXPECT_EQ(U8(t.View()), "#" + U8(c.expected));
}

// Tests are numbered by position in the table, so a row inserted in the middle shifts the numbers
// of the later ones.
INSTANTIATE_TEST_SUITE_P(Cases, FormatTable, ::testing::ValuesIn(kFormatCases));

// The variadic templates build the same arguments; these check the type capture itself.
TEST(CStringFormat, VariadicCapturesRealTypes) {
  // The same object is reused for several calls, which also shows that Format replaces the
  // previous text.
  CString s;
  // Temporaries are fine as arguments here, unlike in the table, since they live until the end of
  // the full statement. 1 << 40 is 1099511627776, which needs the 64-bit conversion.
  s.Format(u"%s=%I64u (%d%%) %S %p", CString(u"size"), std::uint64_t(1) << 40, 50,
           std::string("utf8"), static_cast<const void*>(nullptr));
  EXPECT_EQ(s, u"size=1099511627776 (50%) utf8 0000000000000000");

  // The view ends in the middle of its literal, with '!' and not a terminator after it, so the
  // capture has to respect the length of the view.
  s.Format(u"%s", std::u16string_view(u"view!").substr(0, 4));
  EXPECT_EQ(s, u"view");

  s.Format(u"%d");  // too few arguments: nothing for the conversion
  EXPECT_EQ(s, u"");

  // The 2 goes to %s, which prints nothing for a number, and the literal space stays; hence "1 "
  // with its trailing blank.
  s.Format(u"%d %s", 1, 2, 3);  // too many: the rest is ignored
  EXPECT_EQ(s, u"1 ");

  s = u"ab";
  s.AppendFormat(u"%c%02d", u'c', 7);
  EXPECT_EQ(s, u"abc07");

  // 3054 is 11 * 256 + 14 * 16 + 14, so the digits are B, E, E.
  EXPECT_EQ(kv::Format(u"0x%X", 3054u), u"0xBEE");
  // A null format gives an empty string even when arguments are passed.
  EXPECT_EQ(kv::Format(nullptr, 1), u"");
}

// The arguments may refer to the text of the very string being written. The output therefore has
// to be complete before the target changes, or the second %s would read text that is already
// overwritten.
TEST(CStringFormat, ArgumentMayBeTheStringItself) {
  CString s(u"abc");
  s.Format(u"[%s|%s]", s, s);
  EXPECT_EQ(s, u"[abc|abc]");
  // The same holds when the target grows: the argument still stands for the nine characters from
  // before the append.
  s.AppendFormat(u"%s", s);
  EXPECT_EQ(s, u"[abc|abc][abc|abc]");
  // Here the string is format and argument at once. The inserted copy of "%d-%s" is plain text and
  // is not expanded a second time.
  CString f(u"%d-%s");
  f.Format(f, 5, f);
  EXPECT_EQ(f, u"5-%d-%s");
}

// Each thread formats through its own scratch buffer.
TEST(CStringFormat, ConcurrentFormatting) {
  std::vector<std::thread> threads;
  // One counter per thread: each thread increments only its own element, so no lock is needed, and
  // the main thread reads the counters only after the joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it, while failures is captured by
    // reference and must outlive the threads.
    threads.emplace_back([t, &failures] {
      CString s;
      for (int k = 0; k < 2000; ++k) {
        // The text length runs from 0 to 49 and the number passes 32 bits from k = 1 on (1 << 33
        // is 8589934592), so the threads keep producing outputs of different lengths at the same
        // time.
        s.Format(u"%d:%s:%I64u", t, CString(u'x', k % 50), std::uint64_t(k) << 33);
        // The expected text comes from a second call with a std::u16string in place of the
        // CString. Output mixed in from another thread would make the two differ.
        if (s != kv::Format(u"%d:%s:%I64u", t, std::u16string(std::size_t(k % 50), u'x'),
                            std::uint64_t(k) << 33))
          ++failures[std::size_t(t)];
      }
    });
  }
  // Joining comes before the check, so that the counters are final, and before the vector is
  // destroyed, since destroying a std::thread that is still joinable ends the program.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

TEST(CStringFormat, LongOutputs) {
  CString s;
  // A width of 300 gives 299 spaces and the digit, and the bar makes 301 characters.
  s.Format(u"%300d|", 1);
  EXPECT_EQ(s.GetLength(), 301);
  EXPECT_EQ(s.Right(2), u"1|");
  s.Format(u"%f", 1e300);
  // 1e300 has 301 digits before the point; the point and six decimals add 7.
  EXPECT_EQ(s.GetLength(), 301 + 7);
  std::u16string big(5000, u'x');
  s.Format(u"<%s>", big);
  EXPECT_EQ(s.GetLength(), 5002);
}

// ---------------------------------------------------------------------------------------------
// Scan table

// One target of a scan case: its type is that of the initial value, which also shows whether the
// target was left alone.
using Slot = std::variant<int, unsigned, std::int64_t, std::uint64_t, short, unsigned short,
                          signed char, unsigned char, double, float, CString, std::string>;

// One scan: the input, the format, the expected return value, and the targets before and after.
// Rows without targets leave both lists empty.
struct ScanCase {
  // May be null, which has to behave like an empty input and return -1.
  const char16_t* input;
  const char16_t* fmt;
  // Counts the targets assigned; suppressed fields and %n do not count. It is -1 when the input
  // runs out before the first field completes, and 0 when there is input but it does not match: ""
  // with "%d" gives -1, "abc" gives 0.
  int ret;
  std::vector<Slot> init;
  // Needs the same number of entries as init and the same type in each place, so 0u has to be
  // answered by 26u and not by 26.
  std::vector<Slot> expected;
};

// Text for failure messages only; the comparison itself works on the values.
std::string SlotText(const Slot& s) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The branches are chosen at compile time because they do not all compile for every type:
        // ToUtf8 exists on CString but not on int. The two char types are turned into int, since a
        // stream would print 44 as a comma.
        if constexpr (std::is_same_v<T, CString>) return "u\"" + v.ToUtf8() + '"';
        else if constexpr (std::is_same_v<T, std::string>) return "\"" + v + '"';
        else if constexpr (std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>)
          return std::to_string(int(v));
        else {
          std::ostringstream os;
          os << v;
          return os.str();
        }
      },
      s);
}

// A null input is shown as "(null)", because no string view may be built from a null pointer.
void PrintTo(const ScanCase& c, std::ostream* os) {
  *os << "input \"" << U8(c.input ? c.input : u"(null)") << "\" format \"" << U8(c.fmt)
      << "\" -> " << c.ret;
}

// No row expects -99 as a scanned result, so finding it afterwards means that the target was not
// written. In the row "0xg" it works the other way round: the target must change from -99 to 0.
const Slot kNoInt = -99;
// The same marker for text targets. Both markers must stay above kScanCases, which copies them
// while it is being initialized.
const CString kUnset(u"unset");

// Some results worked out: 5 * 2^64 is 92233720368547758080, and taking it from
// 99999999999999999999 leaves 7766279631452241919. 300 read as %hhu keeps 8 bits, 300 - 256 = 44.
// With "%4x" the prefix counts in the width, so "0x1234" is read as 0x12. For "  ab cd", %n stores
// 4: two blanks and two letters, since it counts all input consumed, skipped white space included.
const std::vector<ScanCase> kScanCases = {
    // Leading white space, trailing garbage, partial matches, EOF.
    {u"42", u"%d", 1, {0}, {42}},
    {u"  \t\n42", u"%d", 1, {0}, {42}},
    {u"42abc", u"%d", 1, {0}, {42}},
    {u"-17 tail", u"%d", 1, {0}, {-17}},
    {u"+17", u"%d", 1, {0}, {17}},
    {u"", u"%d", -1, {kNoInt}, {kNoInt}},
    {u"   ", u"%d", -1, {kNoInt}, {kNoInt}},
    {nullptr, u"%d", -1, {kNoInt}, {kNoInt}},
    {u"abc", u"%d", 0, {kNoInt}, {kNoInt}},
    {u"-", u"%d", 0, {kNoInt}, {kNoInt}},
    {u"12 abc", u"%d %d", 1, {0, kNoInt}, {12, kNoInt}},
    {u"12 34", u"%d %d", 2, {0, 0}, {12, 34}},
    {u"12 34", u"%d%d", 2, {0, 0}, {12, 34}},
    {u"5", u"%d %d", 1, {0, kNoInt}, {5, kNoInt}},     // input ends after the first field
    {u"12,34", u"%d,%d", 2, {0, 0}, {12, 34}},
    {u"12;34", u"%d,%d", 1, {0, kNoInt}, {12, kNoInt}},
    {u"abc", u"x%d", 0, {kNoInt}, {kNoInt}},
    {u"", u"x%d", -1, {kNoInt}, {kNoInt}},
    {u"   42", u" %d", 1, {0}, {42}},
    {u"42", u"   %d   ", 1, {0}, {42}},
    {u"a   b", u"a b", 0, {}, {}},
    {u"ab", u"a b", 0, {}, {}},                         // white space matches none too
    {u"id=7", u"id = %d", 1, {0}, {7}},
    // Hex, octal, %i.
    {u"0x1A", u"%x", 1, {0u}, {26u}},
    {u"0X1a", u"%X", 1, {0u}, {26u}},
    {u"ff", u"%x", 1, {0u}, {255u}},
    {u"DEADBEEF", u"%X", 1, {0u}, {0xDEADBEEFu}},
    {u"0x", u"%x%s", 2, {kNoInt, kUnset}, {0, CString(u"x")}},  // "0x" without digits reads 0
    {u"0xg", u"%x", 1, {kNoInt}, {0}},
    {u"-0x10", u"%x", 1, {0}, {-16}},
    {u"777", u"%o", 1, {0}, {511}},
    {u"010", u"%i", 1, {0}, {8}},
    {u"0x10", u"%i", 1, {0}, {16}},
    {u"-0x10", u"%i", 1, {0}, {-16}},
    {u"10", u"%i", 1, {0}, {10}},
    {u"09", u"%i%d", 2, {0, 0}, {0, 9}},               // octal stops at the 9
    // 64-bit values and overflow (wraps modulo the target's width).
    {u"18446744073709551615", u"%I64u", 1, {std::uint64_t(0)},
     {std::numeric_limits<std::uint64_t>::max()}},
    {u"-9223372036854775808", u"%I64d", 1, {std::int64_t(0)},
     {std::numeric_limits<std::int64_t>::min()}},
    {u"123456789012", u"%llu", 1, {std::uint64_t(0)}, {std::uint64_t(123456789012ull)}},
    {u"-1", u"%I64u", 1, {std::uint64_t(0)}, {std::numeric_limits<std::uint64_t>::max()}},
    {u"99999999999999999999", u"%I64u", 1, {std::uint64_t(0)},
     {std::uint64_t(7766279631452241919ull)}},        // 10^20 - 1 modulo 2^64
    {u"FFFFFFFFFFFFFFFF", u"%I64X", 1, {std::uint64_t(0)},
     {std::numeric_limits<std::uint64_t>::max()}},
    {u"-1", u"%u", 1, {0u}, {4294967295u}},
    {u"4294967297", u"%d", 1, {0}, {1}},
    {u"70000", u"%hd", 1, {short(0)}, {short(4464)}},
    {u"65535", u"%hu", 1, {(unsigned short)0}, {(unsigned short)65535}},
    {u"300", u"%hhu", 1, {(unsigned char)0}, {(unsigned char)44}},
    {u"-5", u"%hhd", 1, {(signed char)0}, {(signed char)-5}},
    {u"42", u"%I64d", 1, {0}, {42}},                   // the target's type decides the width
    // Widths.
    {u"12345", u"%3d%d", 2, {0, 0}, {123, 45}},
    {u"12abc", u"%2d%s", 2, {0, kUnset}, {12, CString(u"abc")}},
    {u"-123", u"%2d", 1, {0}, {-1}},                   // the sign counts in the width
    {u"hello", u"%3s", 1, {kUnset}, {CString(u"hel")}},
    {u"0x1234", u"%4x", 1, {0}, {0x12}},
    // Strings, characters and sets.
    {u"hello world", u"%s", 1, {kUnset}, {CString(u"hello")}},
    {u"  hello world", u"%s %s", 2, {kUnset, kUnset}, {CString(u"hello"), CString(u"world")}},
    {u"\u00E9t\u00E9 \U0001F600", u"%s %s", 2, {kUnset, kUnset},
     {CString(u"\u00E9t\u00E9"), CString(u"\U0001F600")}},
    {u"utf8 \u00FC", u"%*s %s", 1, {std::string("-")}, {std::string("\xC3\xBC")}},
    {u"abc", u"%c", 1, {kUnset}, {CString(u"a")}},
    {u" x", u"%c", 1, {kUnset}, {CString(u" ")}},      // %c does not skip white space
    {u" x", u" %c", 1, {kUnset}, {CString(u"x")}},
    {u"abcdef", u"%3c", 1, {kUnset}, {CString(u"abc")}},
    {u"Z", u"%c", 1, {0}, {int(u'Z')}},
    {u"abc123", u"%[a-z]%d", 2, {kUnset, 0}, {CString(u"abc"), 123}},
    {u"key=value;rest", u"%[^=]=%[^;]", 2, {kUnset, kUnset}, {CString(u"key"), CString(u"value")}},
    {u"abc", u"%[^a]", 0, {kUnset}, {kUnset}},
    {u"]x", u"%[]]", 1, {kUnset}, {CString(u"]")}},
    {u"  x", u"%[ ]", 1, {kUnset}, {CString(u"  ")}},
    {u"a-b", u"%[-a]", 1, {kUnset}, {CString(u"a-")}},
    {u"abcdef", u"%2[a-z]", 1, {kUnset}, {CString(u"ab")}},
    {u"", u"%s", -1, {kUnset}, {kUnset}},
    {u"", u"%[a]", -1, {kUnset}, {kUnset}},
    // Suppression, %n, %%.
    {u"12 34", u"%*d %d", 1, {0}, {34}},
    {u"x", u"%*d", 0, {}, {}},
    {u"5", u"%*d %d", 0, {kNoInt}, {kNoInt}},           // the suppressed field completed: not EOF
    {u"12345", u"%d%n", 1, {0, 0}, {12345, 5}},
    {u"  ab cd", u"%*s%n", 0, {0}, {4}},
    {u"100%", u"%d%%", 1, {0}, {100}},
    {u"100 %", u"%d%%", 1, {0}, {100}},
    {u"100x", u"%d%%%d", 1, {0, kNoInt}, {100, kNoInt}},
    // Floating point.
    {u"3.25", u"%lf", 1, {0.0}, {3.25}},
    {u"1e3", u"%lf", 1, {0.0}, {1000.0}},
    {u"-2.5e-1x", u"%lf", 1, {0.0}, {-0.25}},
    {u".5", u"%f", 1, {0.0f}, {0.5f}},
    {u"1e", u"%lf%s", 2, {0.0, kUnset}, {1.0, CString(u"e")}},
    {u"1e999", u"%lf", 1, {0.0}, {std::numeric_limits<double>::infinity()}},
    {u"x", u"%lf", 0, {0.0}, {0.0}},
    // Misuse: defined, stops the scan.
    {u"12 34", u"%d %d", 1, {0}, {12}},                 // too few targets
    {u"12", u"%d", 0, {kUnset}, {kUnset}},              // a CString for %d
    {u"ab", u"%s", 0, {0}, {0}},                        // an int for %s
    {u"1.5", u"%d", 0, {0.0}, {0.0}},                   // a double for %d
    {u"12", u"%y", 0, {0}, {0}},                        // unknown conversion
};

// The target gets the address of the value inside the variant, so its type is that of the active
// alternative. The slot must stay where it is and keep that alternative until the scan is over.
kv::ScanTarget TargetOf(Slot& s) {
  return std::visit([](auto& v) { return kv::MakeScanTarget(&v); }, s);
}

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, MatchesWindowsRuntime) {
  const ScanCase& c = GetParam();
  // A copy, because the scan writes into the slots while the row itself is constant.
  std::vector<Slot> slots = c.init;
  std::vector<kv::ScanTarget> targets;
  // Iterates by reference: with a copy the target would point at a loop variable that is gone
  // after the iteration. The vector has its final size by now, so no reallocation can move the
  // slots.
  for (Slot& s : slots) targets.push_back(TargetOf(s));
  // Null becomes an empty view explicitly, since constructing a view from a null pointer is
  // undefined.
  const std::u16string_view input = c.input ? std::u16string_view(c.input) : std::u16string_view();
  EXPECT_EQ(kv::ScanV(input, c.fmt, targets), c.ret);
  // ASSERT and not EXPECT: it leaves the test here, so that the loop below cannot index past the
  // end of the expected list.
  ASSERT_EQ(slots.size(), c.expected.size());
  for (std::size_t k = 0; k < slots.size(); ++k) {
    // A scan cannot change the alternative, so a difference here points to a row whose init and
    // expected types do not agree, such as 0 against 0u.
    EXPECT_EQ(slots[k].index(), c.expected[k].index()) << "target " << k;
    // The comparison is exact for floating point too; the finite values in the rows, such as 3.25
    // and -0.25, have exact binary forms.
    EXPECT_TRUE(slots[k] == c.expected[k])
        << "target " << k << ": got " << SlotText(slots[k]) << ", expected "
        << SlotText(c.expected[k]);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanTable, ::testing::ValuesIn(kScanCases));

// Passes addresses of variables of different types directly, without building a target list by
// hand.
TEST(CStringScan, VariadicTargets) {
  int a = 0;
  std::uint64_t b = 0;
  CString name;
  EXPECT_EQ(kv::Scan(u"7 18446744073709551615 disk0", u"%d %I64u %s", &a, &b, &name), 3);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(name, u"disk0");

  // %x skips the blanks, accepts the 0x prefix and stops at the colon, which is no hex digit. The
  // literal colon in the format then consumes it, leaving "rest" for %s, here into a
  // std::u16string.
  CString text(u"  0x2A:rest");
  unsigned v = 0;
  std::u16string rest;
  EXPECT_EQ(text.Scan(u"%x:%s", &v, &rest), 2);
  EXPECT_EQ(v, 42u);
  EXPECT_EQ(rest, u"rest");

  // The string scanned may be its own target.
  CString self(u"first second");
  // The target's own text is the input, so it may only be replaced once the field has been read.
  // The result is 1 because the suppressed first word does not count.
  EXPECT_EQ(self.Scan(u"%*s %s", &self), 1);
  EXPECT_EQ(self, u"second");
}

TEST(CStringScan, CharacterBuffers) {
  // The first element is '?' and the others are zero.
  char16_t buf[8] = {u'?'};
  EXPECT_EQ(kv::Scan(u"abcdefghijkl", u"%5s", buf), 1);  // raw buffer: the width limits it
  EXPECT_EQ(std::u16string(buf), u"abcde");

  // The buffer still holds "abcde" from the scan above, so getting "abc" back proves that a
  // terminator was written over the d.
  EXPECT_EQ(kv::Scan(u"abc", u"%s", kv::ScanBuffer{buf, 8}), 1);
  EXPECT_EQ(std::u16string(buf), u"abc");

  // Too long for the buffer: the conversion fails and leaves it empty (as swscanf_s).
  EXPECT_EQ(kv::Scan(u"abcdefgh 5", u"%s", kv::ScanBuffer{buf, 8}), 0);
  // Eight characters and a terminator need nine elements. The emptied first element keeps the old
  // content from being taken for a result.
  EXPECT_EQ(buf[0], u'\0');
  EXPECT_EQ(kv::Scan(u"abcdefg", u"%s", kv::ScanBuffer{buf, 8}), 1);  // 7 + terminator fits

  // Exactly as large as the field, with no room for a terminator, and filled with x so that both
  // writes can be seen.
  char16_t two[2] = {u'x', u'x'};
  EXPECT_EQ(kv::Scan(u"hi!", u"%2c", kv::ScanBuffer{two, 2}), 1);  // %c: no terminator
  EXPECT_EQ(two[0], u'h');
  EXPECT_EQ(two[1], u'i');
}

TEST(CStringScan, RoundTripOf64BitValues) {
  // Chosen around the edges: one and two digits, both sides of 2^32, the top bit alone, and the
  // largest value.
  const std::uint64_t values[] = {0, 1, 9, 10, 4294967295ull, 4294967296ull, 1ull << 63,
                                  12345678901234567890ull,
                                  std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t v : values) {
    const CString text = kv::Format(u"%I64u", v);
    // Starts at a value other than v, so a scan that writes nothing cannot pass. For the largest
    // value the unsigned addition wraps to 0, which is different as well.
    std::uint64_t back = v + 1;
    EXPECT_EQ(text.Scan(u"%I64u", &back), 1) << text.ToUtf8();
    EXPECT_EQ(back, v);
    // Written with upper-case digits and without a prefix, then read with the lower-case
    // conversion, which must accept both cases.
    const CString hex = kv::Format(u"%I64X", v);
    back = v + 1;
    EXPECT_EQ(kv::Scan(hex, u"%I64x", &back), 1);
    EXPECT_EQ(back, v);
    // Reinterpreting the bits brings in negative numbers: 1 << 63 becomes the smallest signed
    // value and the largest unsigned one becomes -1.
    const std::int64_t s = std::int64_t(v);
    std::int64_t sback = 0;
    EXPECT_EQ(kv::Format(u"%I64d", s).Scan(u"%I64d", &sback), 1);
    EXPECT_EQ(sback, s);
  }
}

// ---------------------------------------------------------------------------------------------
// Members

TEST(CString, ConstructionAndAccess) {
  // The cast selects the constructor for UTF-16 pointers; the same check for char pointers follows
  // below.
  EXPECT_TRUE(CString(static_cast<const char16_t*>(nullptr)).IsEmpty());
  EXPECT_EQ(CString(u"abcdef", 3), u"abc");
  EXPECT_EQ(CString(u'x', 3), u"xxx");
  EXPECT_EQ(CString(u'x', -1), u"");
  EXPECT_EQ(CString(std::u16string_view(u"view")), u"view");
  // Narrow text is decoded as UTF-8: the bytes C3 A9 become the single unit U+00E9.
  EXPECT_EQ(CString("caf\xC3\xA9"), u"caf\u00E9");
  EXPECT_EQ(CString(std::string_view("ab")), u"ab");
  EXPECT_TRUE(CString(static_cast<const char*>(nullptr)).IsEmpty());

  CString s(u"abc");
  const char16_t* p = s;
  EXPECT_EQ(p[3], u'\0');
  EXPECT_EQ(s.GetLength(), 3);
  EXPECT_EQ(s.GetAt(1), u'b');
  EXPECT_EQ(s[2], u'c');
  // Reading at the length gives the terminator, and indexes outside the text, negative ones
  // included, give 0 as well.
  EXPECT_EQ(s.GetAt(3), u'\0');
  EXPECT_EQ(s.GetAt(-1), u'\0');
  EXPECT_EQ(s.GetAt(99), u'\0');
  s.SetAt(0, u'X');
  s.SetAt(7, u'Y');  // ignored
  EXPECT_EQ(s, u"Xbc");
  s.Empty();
  EXPECT_TRUE(s.IsEmpty());
  s = u'q';
  EXPECT_EQ(s, u"q");
  s = static_cast<const char16_t*>(nullptr);
  EXPECT_TRUE(s.IsEmpty());
}

TEST(CString, BufferAccess) {
  CString s(u"abc");
  // The argument is the room needed, not a new length: the existing text stays in the buffer.
  char16_t* b = s.GetBuffer(10);
  EXPECT_EQ(b[0], u'a');
  // This overwrites the old terminator, so a new one has to follow it. ReleaseBuffer without an
  // argument takes the length from the first zero it finds.
  b[3] = u'd';
  b[4] = u'\0';
  s.ReleaseBuffer();
  EXPECT_EQ(s, u"abcd");

  b = s.GetBuffer(2);  // smaller than the text: the text stays
  EXPECT_EQ(std::u16string(b), u"abcd");
  // With an explicit length no terminator is looked for; the text is cut to two characters.
  s.ReleaseBuffer(2);
  EXPECT_EQ(s, u"ab");

  // Sets the length at once, which is why the comparison below succeeds before the buffer is
  // released.
  b = s.GetBufferSetLength(5);
  for (int k = 0; k < 5; ++k) b[k] = char16_t(u'0' + k);
  EXPECT_EQ(s, u"01234");
  // A zero in the middle together with -1 makes the length be measured again, which leaves two
  // characters.
  b[2] = 0;
  s.ReleaseBuffer(-1);
  EXPECT_EQ(s, u"01");
  // The text is only "01" here, so after the clamped release just the length is checked and not
  // the two characters behind it.
  s.GetBuffer(4);
  s.ReleaseBuffer(100);  // clamped to the buffer
  EXPECT_EQ(s.GetLength(), 4);
  s.ReleaseBufferSetLength(1);
  EXPECT_EQ(s, u"0");
}

TEST(CString, AppendAndConcatenate) {
  CString s(u"a");
  s += u"b";
  s += CString(u"c");
  s += u'd';
  // Only the first character of the three is taken.
  s.Append(u"efg", 1);
  s.AppendChar(u'f');
  s.Append(static_cast<const char16_t*>(nullptr));
  EXPECT_EQ(s, u"abcdef");
  EXPECT_EQ(s + u"!", u"abcdef!");
  EXPECT_EQ(u"<" + s + u'>', u"<abcdef>");
  EXPECT_EQ(u'[' + CString(u"x") + CString(u"]"), u"[x]");
  // Source and target are the same object, so the old text must stay readable while the string
  // grows.
  s += s;
  EXPECT_EQ(s, u"abcdefabcdef");
}

TEST(CString, Comparison) {
  const CString a(u"apple"), b(u"banana");
  EXPECT_TRUE(a == u"apple");
  EXPECT_TRUE(u"apple" == a);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(a != u"Apple");
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b > a);
  EXPECT_TRUE(a <= u"apple");
  EXPECT_TRUE(u"zebra" > a);
  EXPECT_LT(a.Compare(b), 0);
  EXPECT_GT(b.Compare(u"apple"), 0);
  EXPECT_EQ(a.Compare(u"apple"), 0);
  // A null pointer compares like an empty string, so any text that is not empty is greater.
  EXPECT_GT(a.Compare(static_cast<const char16_t*>(nullptr)), 0);
  // As signed 16-bit numbers, FFFD would be -3 and sort before 00FF.
  EXPECT_LT(CString(u"\u00FF").Compare(u"\uFFFD"), 0);  // code units compare unsigned
}

TEST(CString, CompareNoCase) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    // Only the sign is compared; nothing here depends on how large the result is.
    int sign;
  };
  // The order follows the upper-cased code units: the sharp s (DF) has no single upper-case form
  // here, stays as it is and sorts after 'S' (53), and dotless i (0131) sorts after 'I' (49) in
  // the same way. A prefix sorts before the longer text.
  const Case cases[] = {
      {u"Hello", u"hELLO", 0},
      {u"a", u"B", -1},
      {u"B", u"a", 1},
      {u"_", u"a", 1},                                   // upper-cased: '_' (5F) > 'A' (41)
      {u"abc", u"ABCD", -1},
      {u"\u00C4rger \u00FF", u"\u00E4RGER \u0178", 0},   // Latin-1, y diaeresis
      {u"\u0141\u00F3d\u017A", u"\u0142\u00D3D\u0179", 0},  // Latin Extended-A
      {u"\u01CD\u0201", u"\u01CE\u0200", 0},             // Latin Extended-B
      {u"\u0391\u0392\u0393\u03A3", u"\u03B1\u03B2\u03B3\u03C3", 0},  // Greek
      {u"\u03A3", u"\u03C2", 0},                         // final sigma
      {u"\u041F\u0440\u0438\u0432\u0435\u0442 \u0401", u"\u043F\u0420\u0418\u0412\u0415\u0422 \u0451", 0},
      {u"\u00DF", u"SS", 1},                             // no multi-character folding
      {u"\u0131", u"I", 1},                              // dotless i stays itself (Windows)
      {u"\U0001F600", u"\U0001F600", 0},                 // surrogates as they are
      {u"\xD83D", u"\xD83E", -1},
  };
  for (const Case& c : cases) {
    const int r = CString(c.a).CompareNoCase(c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << U8(c.a) << " vs " << U8(c.b);
  }
}

TEST(CString, CaseMapping) {
  // Mixes letters that change with ones that must not: the sharp s, dotless i and the surrogate
  // pair come through both directions unchanged, so the length stays the same.
  CString s(u"Stra\u00DFe \u00E9t\u00E9 \u03B1\u03B2 \u0436 \u0131 \U0001F600");
  CString up = s;
  up.MakeUpper();
  EXPECT_EQ(up, u"STRA\u00DFE \u00C9T\u00C9 \u0391\u0392 \u0416 \u0131 \U0001F600");
  up.MakeLower();
  EXPECT_EQ(up, u"stra\u00DFe \u00E9t\u00E9 \u03B1\u03B2 \u0436 \u0131 \U0001F600");
  CString r(u"abc");
  EXPECT_EQ(r.MakeReverse(), u"cba");
}

// The built-in table (used where the C library has no Unicode tables) agrees with the C
// library's on the blocks it covers.
TEST(CString, BuiltinCaseTableAgreesWithLocale) {
  // Without the locale, ToUpperChar and ToLowerChar have no C library tables behind them, so there
  // would be nothing independent to compare with.
  if (!kv::detail::CaseTablesFromLocale()) GTEST_SKIP() << "no C.UTF-8 locale here";
  int checked = 0;
  // The counter is 32 bits wide; a char16_t would wrap from FFFF to 0 and the loop would not end.
  for (std::uint32_t c = 0; c < 0x10000; ++c) {
    const char16_t ch = char16_t(c);
    // Inside these blocks each character is compared, so a mapping absent from the built-in table
    // is found too. Elsewhere only characters which that table changes are compared, so it may
    // cover less than the locale but must not contradict it.
    const bool fullBlock = c < 0x180 || (c >= 0x386 && c <= 0x3CE) || (c >= 0x3D8 && c <= 0x3EF) || (c >= 0x400 && c <= 0x45F);
    if (fullBlock || kv::detail::BuiltinToUpper(ch) != ch) {
      EXPECT_EQ(int(kv::detail::BuiltinToUpper(ch)), int(kv::ToUpperChar(ch))) << std::hex << c;
      ++checked;
    }
    if (fullBlock || kv::detail::BuiltinToLower(ch) != ch) {
      EXPECT_EQ(int(kv::detail::BuiltinToLower(ch)), int(kv::ToLowerChar(ch))) << std::hex << c;
    }
  }
  // Guards against a loop that compares almost nothing. The full blocks account for 384 + 73 + 24
  // + 96 = 577 characters, so at least 224 more have to come from mappings outside them.
  EXPECT_GT(checked, 800);
}

TEST(CString, ExtractionIsClamped) {
  const CString s(u"abcdef");
  EXPECT_EQ(s.Left(2), u"ab");
  EXPECT_EQ(s.Left(0), u"");
  EXPECT_EQ(s.Left(-3), u"");
  EXPECT_EQ(s.Left(99), u"abcdef");
  EXPECT_EQ(s.Right(2), u"ef");
  EXPECT_EQ(s.Right(-1), u"");
  EXPECT_EQ(s.Right(99), u"abcdef");
  EXPECT_EQ(s.Mid(2), u"cdef");
  EXPECT_EQ(s.Mid(-5), u"abcdef");
  EXPECT_EQ(s.Mid(6), u"");
  EXPECT_EQ(s.Mid(99), u"");
  EXPECT_EQ(s.Mid(1, 3), u"bcd");
  EXPECT_EQ(s.Mid(4, 99), u"ef");
  // A negative start moves to 0 and the count stays 3; it is not shortened by the two positions
  // before the text.
  EXPECT_EQ(s.Mid(-2, 3), u"abc");
  EXPECT_EQ(s.Mid(2, -1), u"");
  EXPECT_EQ(s.Mid(99, 2), u"");
  // Start plus count would overflow an int here and in the next line, so the count has to be
  // limited without forming that sum.
  EXPECT_EQ(s.Mid(INT_MAX, INT_MAX), u"");
  EXPECT_EQ(s.Mid(1, INT_MAX), u"bcdef");
  // The argument is a set of characters, not a sequence: this takes the leading run of members,
  // and SpanExcluding stops at the first member, here d.
  EXPECT_EQ(s.SpanIncluding(u"abc"), u"abc");
  EXPECT_EQ(s.SpanIncluding(u"xyz"), u"");
  EXPECT_EQ(s.SpanExcluding(u"dx"), u"abc");
  EXPECT_EQ(s.SpanExcluding(u"xyz"), u"abcdef");
}

TEST(CString, Tokenize) {
  const CString s(u"%%first% second%%third%");
  std::vector<std::u16string> tokens;
  int pos = 0;
  // pos becomes -1 only on the call that finds no further token, so the test sits between the call
  // and the push; otherwise an empty token would be added at the end.
  for (CString t = s.Tokenize(u"% ", pos); pos != -1; t = s.Tokenize(u"% ", pos))
    tokens.push_back(t.Str());
  EXPECT_EQ(tokens, (std::vector<std::u16string>{u"first", u"second", u"third"}));

  pos = 0;
  EXPECT_EQ(CString(u"a,b").Tokenize(u",", pos), u"a");
  // The comma is at index 1 and pos moves behind it. A new CString in each call works because pos
  // alone carries the progress.
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(CString(u"a,b").Tokenize(u",", pos), u"b");
  // The last token ends at the end of the text, and pos still steps over one imaginary separator:
  // length 3 plus 1.
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(CString(u"a,b").Tokenize(u",", pos), u"");
  EXPECT_EQ(pos, -1);

  pos = 0;
  EXPECT_EQ(CString(u",,,").Tokenize(u",", pos), u"");
  EXPECT_EQ(pos, -1);
  pos = 0;
  EXPECT_EQ(CString(u"").Tokenize(u",", pos), u"");
  EXPECT_EQ(pos, -1);
  // With no separators the rest of the text from pos is one token, and pos stops at the length, 3,
  // without the extra step. The next call then reports the end.
  pos = 1;
  EXPECT_EQ(CString(u"abc").Tokenize(u"", pos), u"bc");
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(CString(u"abc").Tokenize(u"", pos), u"");
  EXPECT_EQ(pos, -1);
  // A negative start counts as already finished, so a loop that keeps calling after -1 gets empty
  // tokens and no restart.
  pos = -4;
  EXPECT_EQ(CString(u"abc").Tokenize(u",", pos), u"");
  EXPECT_EQ(pos, -1);
}

TEST(CString, Trim) {
  // No-break space (00A0) and ideographic space (3000) are trimmed as white space too.
  CString s(u" \t\r\n hello \u00A0\u3000\n");
  // Trimming changes the object itself, so these checks work on copies and s keeps its blanks for
  // the Trim below.
  EXPECT_EQ(CString(s).TrimLeft(), u"hello \u00A0\u3000\n");
  EXPECT_EQ(CString(s).TrimRight(), u" \t\r\n hello");
  EXPECT_EQ(s.Trim(), u"hello");
  EXPECT_EQ(CString(u"xxhixx").Trim(u'x'), u"hi");
  EXPECT_EQ(CString(u"xxhixx").TrimLeft(u'x'), u"hixx");
  EXPECT_EQ(CString(u"xxhixx").TrimRight(u'x'), u"xxhi");
  EXPECT_EQ(CString(u"-=+hi+=-").Trim(u"+=-"), u"hi");
  // The set lacks '+', so trimming stops there although more characters of the set come later.
  EXPECT_EQ(CString(u"-=+hi+=-").TrimLeft(u"=-"), u"+hi+=-");
  EXPECT_EQ(CString(u"-=+hi+=-").TrimRight(u"-="), u"-=+hi+");
  EXPECT_EQ(CString(u"   ").Trim(), u"");
  CString self(u"abcXabc");
  self.TrimRight(self.Left(3));  // the set may be part of the string
  EXPECT_EQ(self, u"abcX");
}

TEST(CString, FindFamily) {
  const CString s(u"abcabc");
  EXPECT_EQ(s.Find(u'b'), 1);
  EXPECT_EQ(s.Find(u'b', 2), 4);
  EXPECT_EQ(s.Find(u'z'), -1);
  // A start equal to the length is allowed but finds no character; the empty text, in contrast, is
  // found there at 6. A negative start finds nothing and is not moved to 0.
  EXPECT_EQ(s.Find(u'a', 6), -1);
  EXPECT_EQ(s.Find(u'a', -1), -1);
  EXPECT_EQ(s.Find(u"ca"), 2);
  EXPECT_EQ(s.Find(u"bc", 2), 4);
  EXPECT_EQ(s.Find(u"x"), -1);
  EXPECT_EQ(s.Find(u""), 0);
  EXPECT_EQ(s.Find(u"", 6), 6);
  EXPECT_EQ(s.Find(u"a", 7), -1);
  // Null is not treated as the empty text, which would be found at 0.
  EXPECT_EQ(s.Find(static_cast<const char16_t*>(nullptr)), -1);
  EXPECT_EQ(s.ReverseFind(u'a'), 3);
  EXPECT_EQ(s.ReverseFind(u'z'), -1);
  EXPECT_EQ(s.FindOneOf(u"xc"), 2);
  EXPECT_EQ(s.FindOneOf(u"xyz"), -1);
  EXPECT_EQ(s.FindOneOf(u""), -1);
}

TEST(CString, ReplaceRemoveInsertDelete) {
  CString s(u"a.b.c");
  EXPECT_EQ(s.Replace(u'.', u'/'), 2);
  EXPECT_EQ(s, u"a/b/c");
  EXPECT_EQ(s.Replace(u'/', u'/'), 0);
  EXPECT_EQ(s.Replace(u"/", u"::"), 2);
  EXPECT_EQ(s, u"a::b::c");
  // A null replacement means empty, so the matches are removed.
  EXPECT_EQ(s.Replace(u"::", nullptr), 2);
  EXPECT_EQ(s, u"abc");
  // An empty search text matches nothing; otherwise it would match at every position.
  EXPECT_EQ(s.Replace(u"", u"x"), 0);
  EXPECT_EQ(s.Replace(u"zz", u"x"), 0);
  CString o(u"aaaa");
  EXPECT_EQ(o.Replace(u"aa", u"b"), 2);  // non-overlapping, left to right
  EXPECT_EQ(o, u"bb");
  CString self(u"xyx");
  // Both x are replaced by the original "xyx" with the y kept between them: 3 + 1 + 3 characters.
  // Inserted text is not searched again.
  EXPECT_EQ(self.Replace(self.Left(1), self), 2);  // texts from the string itself
  EXPECT_EQ(self, u"xyxyxyx");

  CString r(u"banana");
  EXPECT_EQ(r.Remove(u'a'), 3);
  EXPECT_EQ(r, u"bnn");

  CString i(u"ac");
  EXPECT_EQ(i.Insert(1, u'b'), 3);
  // Insert returns the new length. Positions before the start or past the end are moved to the
  // nearest end.
  EXPECT_EQ(i.Insert(-5, u"<"), 4);
  EXPECT_EQ(i.Insert(99, u">"), 5);
  EXPECT_EQ(i, u"<abc>");
  // The inserted text is the string as it was before the call: "<", then "<abc>", then "abc>", 10
  // characters.
  EXPECT_EQ(i.Insert(1, i), 10);
  EXPECT_EQ(i, u"<<abc>abc>");

  CString d(u"abcdef");
  EXPECT_EQ(d.Delete(1, 2), 4);
  EXPECT_EQ(d, u"adef");
  EXPECT_EQ(d.Delete(2, 99), 2);
  EXPECT_EQ(d, u"ad");
  // A negative index counts as 0 and the default count is 1, so the a goes. Delete returns the
  // length that is left, also when nothing was removed, as in the last two checks.
  EXPECT_EQ(d.Delete(-1), 1);
  EXPECT_EQ(d, u"d");
  EXPECT_EQ(d.Delete(5, 1), 1);
  EXPECT_EQ(d.Delete(0, -2), 1);
}

TEST(CString, Utf8RoundTrip) {
  const CString s(u"Gr\u00FC\u00DFe \u4E16\u754C \U0001F600!");
  const std::string utf8 = s.ToUtf8();
  // The literal is split after 9F because a following e would be read as another hex digit of the
  // escape.
  EXPECT_EQ(utf8, "Gr\xC3\xBC\xC3\x9F" "e \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80!");
  EXPECT_EQ(CString::FromUtf8(utf8), s);
  EXPECT_EQ(s.GetLength(), 12);  // the emoji is a surrogate pair

  // An invalid byte becomes U+FFFD and the rest survives.
  const CString bad = CString::FromUtf8("a\xFF" "b\xC3");
  // The lead byte C3 at the end has no continuation byte and becomes one replacement character as
  // well.
  EXPECT_EQ(bad, u"a\uFFFDb\uFFFD");
  EXPECT_EQ(bad.ToUtf8(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");

  // A lone surrogate has no UTF-8 form.
  EXPECT_EQ(CString(u"x\xD800y").ToUtf8(), "x\xEF\xBF\xBDy");

  // Streaming to a narrow stream writes the same UTF-8 as ToUtf8.
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), utf8);
}

TEST(CString, HashAndOrdering) {
  std::hash<CString> h;
  // Equal text must hash alike however the string was built, or lookups in unordered containers
  // would miss.
  EXPECT_EQ(h(CString(u"k")), h(CString(std::u16string(u"k"))));
  std::vector<CString> v = {CString(u"b"), CString(u"a"), CString(u"c")};
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v[0], u"a");
  EXPECT_EQ(v[2], u"c");
}

TEST(CString, CopiesAreIndependent) {
  CString a(u"shared");
  CString b = a;
  // Changes only the copy; if the two shared their text, the S would show up in a as well.
  b.SetAt(0, u'S');
  EXPECT_EQ(a, u"shared");
  EXPECT_EQ(b, u"Shared");
  CString c = std::move(b);
  EXPECT_EQ(c, u"Shared");
}

}  // namespace

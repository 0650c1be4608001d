// Message texts, their inserts and the packed form of a line's arguments. Expected bytes are
// written out by hand from the packed-argument table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "LibService/TraceLogger.h"
#include "Win/Registry.h"

using svc::CTraceLine;
using svc::CTracePackedItem;
using Bytes = std::vector<BYTE>;

namespace {

template <class... A>
Bytes Pack(const char16_t* text, const A&... values) {
  const auto args = CTraceLine::CArgs::Parse(1, CString(text));
  const std::array<kv::FormatArg, sizeof...(A)> v{{kv::MakeFormatArg(values)...}};
  Bytes out(args->Measure(v) + 1, 0xA5);
  const std::size_t n = args->Pack(v, out.data());
  EXPECT_EQ(n, out.size() - 1) << "Pack and Measure disagree";
  EXPECT_EQ(out.back(), 0xA5) << "Pack wrote past its measure";
  out.pop_back();
  return out;
}

template <class... A>
std::u16string Render(const char16_t* text, const A&... values) {
  const auto args = CTraceLine::CArgs::Parse(1, CString(text));
  const Bytes packed = Pack(text, values...);
  return args->Render(packed.data(), packed.size()).Str();
}

std::vector<CTracePackedItem> Items(const Bytes& packed) {
  std::vector<CTracePackedItem> items;
  for (std::size_t pos = 0; pos < packed.size();) {
    CTracePackedItem item;
    if (!svc::ReadPackedItem(packed.data() + pos, packed.size() - pos, item)) {
      ADD_FAILURE() << "unreadable item at " << pos;
      break;
    }
    items.push_back(item);
    pos += item.size;
  }
  return items;
}

class TableSource : public svc::CTraceMessageSource {
 public:
  std::map<DWORD, CString> texts;
  bool GetMessageText(DWORD id, CString& text) const override {
    auto it = texts.find(id);
    if (it == texts.end()) return false;
    text = it->second;
    return true;
  }
};

}  // namespace

TEST(TraceArgs, ParseBuildsTemplateAndDescriptors) {
  auto args = CTraceLine::CArgs::Parse(7, CString(u"%s1 of %I64u2 bytes"));
  EXPECT_EQ(args->GetMessageId(), 7);
  EXPECT_EQ(args->GetTemplate().Str(), u"^1 of ^2 bytes");
  ASSERT_EQ(args->GetPackedCount(), 2);
  EXPECT_EQ(args->GetArg(1)->m_conversion, u's');
  EXPECT_EQ(args->GetArg(1)->m_size, 0);
  EXPECT_EQ(args->GetArg(2)->m_conversion, u'u');
  EXPECT_EQ(args->GetArg(2)->m_size, u'I');

  // Flag, width, precision and size; an insert that gets no descriptor (%c) still becomes a
  // "^n"; "%%" is a percent sign; a caret of the text survives; an unknown sequence stays text.
  args = CTraceLine::CArgs::Parse(7, CString(u"%-08.3hd1|%%|^|%c2|%q|%d1"));
  EXPECT_EQ(args->GetTemplate().Str(), u"^1|%|^^|^2|%q|^1");
  const auto* a = args->GetArg(1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->m_flag, u'-');
  EXPECT_EQ(a->m_width, 8);
  EXPECT_EQ(a->m_precision, 3);
  EXPECT_EQ(a->m_size, u'h');
  EXPECT_EQ(a->Directive().Str(), u"%-8.3d");  // 'h' is not written back
  EXPECT_EQ(args->GetArg(2), nullptr);
  EXPECT_EQ(args->GetPackedCount(), 1);
}

TEST(TraceArgs, ValuesPackInTheirFewestBytes) {
  struct Case {
    const char* what;
    Bytes got;
    Bytes want;
  };
  const Case cases[] = {
      {"-1", Pack(u"%d1", -1), {4, 0xFF}},
      {"128", Pack(u"%d1", 128), {5, 0x80, 0x00}},
      {"-129", Pack(u"%d1", -129), {5, 0x7F, 0xFF}},
      {"signed 0", Pack(u"%d1", 0), {3}},
      {"unsigned 256", Pack(u"%u1", 256u), {13, 0x00, 0x01}},
      {"unsigned 0", Pack(u"%x1", 0u), {3}},
      {"int64 min", Pack(u"%I64d1", std::numeric_limits<std::int64_t>::min()), {11, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"uint64 max", Pack(u"%I64u1", ~std::uint64_t(0)), {19, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      // Each width reads as the runtime reads it: 'h' 16 bits, none 32 bits.
      {"%hd of 70000", Pack(u"%hd1", 70000), {5, 0x70, 0x11}},
      {"%d of a 64-bit value", Pack(u"%d1", std::int64_t(0x100000005)), {4, 5}},
      {"%x of -1", Pack(u"%x1", -1), {15, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"double", Pack(u"%f1", 1.5), {20, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
      {"int for %g", Pack(u"%g1", 2), {20, 0, 0, 0, 0, 0, 0, 0, 0x40}},
      {"wide Latin-1 text", Pack(u"%s1", u"abc"), {1, 0x00, 0x03, 'a', 'b', 'c'}},
      {"narrow text", Pack(u"%s1", "abc"), {1, 0x00, 0x03, 'a', 'b', 'c'}},
      {"UTF-8 text", Pack(u"%s1", "\xC3\xA9"), {1, 0x00, 0x01, 0xE9}},
      {"text beyond Latin-1", Pack(u"%s1", u"\u00E9\u20AC"), {2, 0x00, 0x02, 0xE9, 0x00, 0xAC, 0x20}},
      {"%ls stays wide", Pack(u"%ls1", u"ab"), {2, 0x00, 0x02, 'a', 0, 'b', 0}},
      {"text stops at NUL", Pack(u"%s1", CString(u"ab\0cd", 5)), {1, 0x00, 0x02, 'a', 'b'}},
      {"null string", Pack(u"%s1", static_cast<const char16_t*>(nullptr)), {0}},
      {"text for %d", Pack(u"%d1", u"12"), {0}},
      {"number for %s", Pack(u"%s1", 12), {0}},
      // A text that asks for more than the call passes: the rest is "no value", never memory
      // the caller did not pass.
      {"missing values", Pack(u"%s1 %d2 %f3", u"x"), {1, 0x00, 0x01, 'x', 0, 0}},
      {"no values at all", Pack(u"%d1 %s2"), {0, 0}},
      // Packing stops at the first missing insert number.
      {"gap in numbers", Pack(u"%s1 %d3", u"a", 5, 6), {1, 0x00, 0x01, 'a'}},
      {"no inserts", Pack(u"plain text", 5), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(TraceArgs, LongTextIsCutToTheLineLimit) {
  // Numbers keep their values; strings give up their ends, the later ones first.
  const std::u16string longText(10000, u'x');
  Bytes packed = Pack(u"%s1 %d2 %s3 %u4", longText, 7, longText, 300u);
  EXPECT_EQ(packed.size(), svc::kMaxPackedArgs);
  auto items = Items(packed);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].text.size(), svc::kMaxPackedArgs - 3 - 2 - 3 - 3);
  EXPECT_EQ(items[1].i, 7);
  EXPECT_EQ(items[2].type, CTracePackedItem::Type::String8);
  EXPECT_EQ(items[2].text.size(), 0u);
  EXPECT_EQ(items[3].u, 300u);

  // Wide text is cut on a whole character and never between the halves of a surrogate pair.
  std::u16string emoji = u"x";
  for (int i = 0; i < 4200; ++i) emoji += u"\U0001F600";
  packed = Pack(u"%s1", emoji);
  items = Items(packed);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].type, CTracePackedItem::Type::String16);
  EXPECT_LE(packed.size(), svc::kMaxPackedArgs);
  EXPECT_EQ(items[0].text.size(), 4093u);
  EXPECT_EQ(items[0].text, emoji.substr(0, 4093));
}

TEST(TraceArgs, RenderRebuildsEachInsert) {
  EXPECT_EQ(Render(u"%s1 of %I64u2 bytes", u"log.txt", 1234567890123ull), u"log.txt of 1234567890123 bytes");
  EXPECT_EQ(Render(u"[%08X1] [%-5d2] [%.2f3]", 0xBEEFu, 42, 3.14159), u"[0000BEEF] [42   ] [3.14]");
  EXPECT_EQ(Render(u"%hs1/%ls2", "narrow", u"wide"), u"narrow/wide");
  EXPECT_EQ(Render(u"%s2 before %s1", u"one", u"two"), u"two before one");
  EXPECT_EQ(Render(u"100%% ^ %s1", u"done"), u"100% ^ done");
  // Missing values render as nothing; so does an insert that has no descriptor.
  EXPECT_EQ(Render(u"%s1-%d2-%c3.", u"a"), u"a--.");
  EXPECT_EQ(Render(u"%d1", -5), u"-5");
}

TEST(TraceArgs, ItemsConvertToVariants) {
  struct Case {
    const char16_t* text;
    Bytes packed;
    VARTYPE vt;
  };
  const Case cases[] = {
      {u"%d1", Pack(u"%d1", -3), VT_I4},       {u"%I64d1", Pack(u"%I64d1", -3), VT_I8},
      {u"%u1", Pack(u"%u1", 3u), VT_UI4},      {u"%I64x1", Pack(u"%I64x1", 3u), VT_UI8},
      {u"%f1", Pack(u"%f1", 0.5), VT_R8},      {u"%s1", Pack(u"%s1", u"t\u20AC"), VT_BSTR},
      {u"%s1", Pack(u"%s1", 5), VT_EMPTY},
  };
  for (const Case& c : cases) {
    auto args = CTraceLine::CArgs::Parse(1, CString(c.text));
    CTracePackedItem item;
    ASSERT_TRUE(svc::ReadPackedItem(c.packed.data(), c.packed.size(), item));
    VARIANT v;
    args->GetArg(1)->ToVariant(item, &v);
    EXPECT_EQ(v.vt, c.vt) << CString(c.text).ToUtf8();
    if (v.vt == VT_I4) {
      EXPECT_EQ(v.lVal, -3);
    }
    if (v.vt == VT_I8) {
      EXPECT_EQ(v.llVal, -3);
    }
    if (v.vt == VT_UI4) {
      EXPECT_EQ(v.ulVal, 3u);
    }
    if (v.vt == VT_UI8) {
      EXPECT_EQ(v.ullVal, 3u);
    }
    if (v.vt == VT_R8) {
      EXPECT_EQ(v.dblVal, 0.5);
    }
    if (v.vt == VT_BSTR) {
      EXPECT_EQ(std::u16string(v.bstrVal), u"t\u20AC");
    }
    VariantClear(&v);
  }
}

TEST(TraceArgs, MessagesComeFromTheLoadedLibrary) {
  auto table = std::make_shared<TableSource>();
  table->texts[0xC0010001] = CString(u"Copied %s1 of %I64u2 bytes");
  svc::SetTraceMessageSource(table);

  auto args = CTraceLine::ParseFormat(0xC0010001);
  EXPECT_EQ(args->GetMessageId(), LONG(0xC0010001));
  EXPECT_EQ(args->GetTemplate().Str(), u"Copied ^1 of ^2 bytes");
  EXPECT_EQ(CTraceLine::ParseFormat(0xC0010001), args) << "parsed once, then cached";

  // A message the library lacks has no inserts and no id, and is not remembered as such: a text
  // that appears later is used.
  EXPECT_EQ(CTraceLine::ParseFormat(0x40010002)->GetMessageId(), -1);
  EXPECT_EQ(CTraceLine::ParseFormat(0x40010002)->GetPackedCount(), 0);

  svc::SetTraceMessageSource(nullptr);
  EXPECT_EQ(CTraceLine::ParseFormat(0xC0010001)->GetMessageId(), -1) << "texts go with their library";
}

TEST(TraceArgs, LibraryLoadsFromPathOrInstallationFolder) {
  char pattern[] = "/tmp/trace_lib_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  {
    std::ofstream out(dir + "/TrcTestService.msg");
    out << "# trace texts\n0xC0010001 Copied %s1 of %I64u2 bytes\n";
  }
  kv::RegistrySetPath(dir + "/registry.db");

  // A full path, with or without the catalogue's extension.
  EXPECT_EQ(svc::LoadTraceMessageLibrary(CString(dir + "/TrcTestService.msg").GetString()), 0u);
  EXPECT_EQ(CTraceLine::ParseFormat(0xC0010001)->GetTemplate().Str(), u"Copied ^1 of ^2 bytes");
  EXPECT_EQ(svc::LoadTraceMessageLibrary(CString(dir + "/TrcTestService").GetString()), 0u);
  EXPECT_EQ(CTraceLine::ParseFormat(0xC0010001)->GetPackedCount(), 2);

  // A bare name that is not beside the program, and no installation folder: not found, and
  // the library loaded before is gone.
  EXPECT_EQ(svc::LoadTraceMessageLibrary(u"TrcTestService"), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(CTraceLine::ParseFormat(0xC0010001)->GetMessageId(), -1);

  // The archive service's installation folder is the second place looked at.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvane\\COM API", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::u16string folder = CString(dir + "/").Str();
  ASSERT_EQ(RegSetValueExW(key, u"installed", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                           DWORD((folder.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(svc::LoadTraceMessageLibrary(u"TrcTestService"), 0u);
  EXPECT_EQ(CTraceLine::ParseFormat(0xC0010001)->GetPackedCount(), 2);
  EXPECT_EQ(svc::LoadTraceMessageLibrary(u"TrcOtherService"), DWORD(ERROR_FILE_NOT_FOUND));

  // A damaged catalogue is reported, not half used.
  {
    std::ofstream out(dir + "/TrcBroken.msg");
    out << "not-a-number text\n";
  }
  EXPECT_EQ(svc::LoadTraceMessageLibrary(CString(dir + "/TrcBroken.msg").GetString()), DWORD(ERROR_INVALID_DATA));

  svc::SetTraceMessageSource(nullptr);
  kv::RegistrySetPath(std::string());
  std::filesystem::remove_all(dir);
}

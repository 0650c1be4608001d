// Message texts, their parsed inserts, and the packed form of a line's arguments.
//
// The message text is the only thing that says how an insert is stored, but it is not what the
// caller's values are: a text edited after the call was written, or a catalogue of another
// version, may name more inserts or other kinds than the call passes. So each value arrives
// with its type, each insert takes the value at its own position, and an insert whose value is
// missing or of a kind it cannot take is stored as "no value". Nothing is ever read that the
// caller did not pass.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "LibService/TraceLogger.h"
#include "Win/Utf.h"

namespace svc {

using CArgs = CTraceLine::CArgs;
using CArg = CTraceLine::CArgs::CArg;

namespace {

enum : BYTE {
  kTypeNone = 0,
  kTypeString8 = 1,
  kTypeString16 = 2,
  kTypeZero = 3,
  kTypeSigned = 3,     // + byte count (1..8)
  kTypeUnsigned = 11,  // + byte count (1..8)
  kTypeDouble = 20,
};

constexpr std::size_t kMaxStringChars = 0xFFFF;

// Bits an integer insert reads, as the C runtime reads its size prefix.
unsigned IntegerBits(char16_t size) {
  switch (size) {
    case u'h': return 16;
    case u'I':
    case u'L': return 64;
    default: return 32;
  }
}

bool IntegerValue(const kv::FormatArg* value, std::uint64_t& bits) {
  if (!value) return false;
  switch (value->kind) {
    case kv::FormatArg::Kind::Int: bits = std::uint64_t(value->i); return true;
    case kv::FormatArg::Kind::UInt: bits = value->u; return true;
    // Handles and addresses are traced with %x and %p-like inserts.
    case kv::FormatArg::Kind::Ptr: bits = std::uint64_t(reinterpret_cast<std::uintptr_t>(value->p)); return true;
    default: return false;
  }
}

std::size_t PackUnsigned(std::uint64_t v, BYTE* out) {
  if (v == 0) {
    if (out) out[0] = kTypeZero;
    return 1;
  }
  std::size_t n = 8;
  while (n > 1 && ((v >> (8 * (n - 1))) & 0xFF) == 0) --n;
  if (out) {
    out[0] = BYTE(kTypeUnsigned + n);
    for (std::size_t i = 0; i < n; ++i) out[1 + i] = BYTE(v >> (8 * i));
  }
  return 1 + n;
}

std::size_t PackSigned(std::int64_t v, BYTE* out) {
  if (v == 0) {
    if (out) out[0] = kTypeZero;
    return 1;
  }
  const std::uint64_t u = std::uint64_t(v);
  std::size_t n = 8;
  // A leading 0x00 may go when the next byte's top bit is clear, a leading 0xFF when it is set:
  // sign extension brings either back.
  while (n > 1) {
    const BYTE top = BYTE(u >> (8 * (n - 1)));
    const BYTE next = BYTE(u >> (8 * (n - 2)));
    if ((top == 0x00 && !(next & 0x80)) || (top == 0xFF && (next & 0x80)))
      --n;
    else
      break;
  }
  if (out) {
    out[0] = BYTE(kTypeSigned + n);
    for (std::size_t i = 0; i < n; ++i) out[1 + i] = BYTE(u >> (8 * i));
  }
  return 1 + n;
}

std::size_t PackNone(BYTE* out) {
  if (out) out[0] = kTypeNone;
  return 1;
}

// Characters of a text up to its first NUL, within its length when it has one.
template <class C>
std::size_t TextLength(const C* s, std::size_t length) {
  std::size_t n = 0;
  while ((length == kv::FormatArg::kZeroTerminated || n < length) && s[n]) ++n;
  return n;
}

// The text of a string value, up to its first NUL; false for a null pointer or a non-string.
bool StringValue(const kv::FormatArg* value, std::u16string& text) {
  if (!value || !value->p) return false;
  if (value->kind == kv::FormatArg::Kind::WStr) {
    const auto* s = static_cast<const char16_t*>(value->p);
    text.assign(s, TextLength(s, value->len));
    return true;
  }
  if (value->kind == kv::FormatArg::Kind::Str) {
    // Narrow text is UTF-8 on this system; it is stored as the characters it spells.
    const auto* s = static_cast<const char*>(value->p);
    text = kv::Utf8ToUtf16(std::string_view(s, TextLength(s, value->len)));
    return true;
  }
  return false;
}

}  // namespace

// --- descriptors ----------------------------------------------------------------------------

CArg::CArg(char16_t conversion, char16_t flag, int width, int precision, char16_t size)
    : m_conversion(conversion), m_flag(flag), m_width(width), m_precision(precision), m_size(size) {}
CArg::~CArg() = default;

std::size_t CArg::Measure(const kv::FormatArg* value) const { return PackValue(value, nullptr, SIZE_MAX); }

std::size_t CArg::Pack(const kv::FormatArg* value, BYTE* out, std::size_t room) const {
  const std::size_t n = PackValue(value, out, room);
  return n ? n : PackNone(out);
}

std::size_t CArg::MinimumSize(const kv::FormatArg* value) const {
  const std::size_t n = Measure(value);
  return n ? n : 1;
}

CString CArg::Directive() const {
  CString directive(u"%");
  if (m_flag) directive.AppendChar(m_flag);
  if (m_width >= 0) directive.AppendFormat(u"%d", m_width);
  if (m_precision >= 0) directive.AppendFormat(u".%d", m_precision);
  if (m_size == u'I') {
    directive += u"I64";
  } else if (m_size == u'l' || m_size == u'L') {
    directive.AppendChar(m_size);
  }
  directive.AppendChar(m_conversion);
  return directive;
}

CString CArg::Format(const CTracePackedItem& item) const {
  kv::FormatArg a;
  switch (item.type) {
    case CTracePackedItem::Type::None: return CString();
    case CTracePackedItem::Type::Int:
      a.kind = kv::FormatArg::Kind::Int;
      a.bits = 64;
      a.i = item.i;
      break;
    case CTracePackedItem::Type::UInt:
      a.kind = kv::FormatArg::Kind::UInt;
      a.bits = 64;
      a.u = item.u;
      break;
    case CTracePackedItem::Type::Double:
      a.kind = kv::FormatArg::Kind::Double;
      a.d = item.d;
      break;
    case CTracePackedItem::Type::String8:
    case CTracePackedItem::Type::String16:
      a.kind = kv::FormatArg::Kind::WStr;
      a.p = item.text.data();
      a.len = item.text.size();
      break;
  }
  CString out;
  const kv::FormatArg args[1] = {a};
  out.FormatV(Directive(), args);
  return out;
}

namespace {

// Signed and unsigned inserts differ only in how a value is widened and which type byte and
// VARIANT type carry it.
class CIntegerArg : public CArg {
 public:
  CIntegerArg(bool isSigned, char16_t conversion, char16_t flag, int width, int precision, char16_t size)
      : CArg(conversion, flag, width, precision, size), m_signed(isSigned) {}

  std::size_t PackValue(const kv::FormatArg* value, BYTE* out, std::size_t room) const override {
    std::uint64_t bits;
    if (!IntegerValue(value, bits)) return 0;
    const unsigned width = IntegerBits(m_size);
    if (m_signed) {
      // Read as the runtime reads the width, then sign-extended.
      const std::int64_t v = width == 16 ? std::int16_t(bits) : width == 32 ? std::int32_t(bits) : std::int64_t(bits);
      return PackSigned(v, nullptr) > room ? 0 : PackSigned(v, out);
    }
    if (width < 64) bits &= (std::uint64_t(1) << width) - 1;
    return PackUnsigned(bits, nullptr) > room ? 0 : PackUnsigned(bits, out);
  }
  void ToVariant(const CTracePackedItem& item, VARIANT* out) const override {
    VariantInit(out);
    const bool wide = IntegerBits(m_size) == 64;
    if (m_signed && item.type == CTracePackedItem::Type::Int) {
      out->vt = wide ? VT_I8 : VT_I4;
      if (wide)
        out->llVal = item.i;
      else
        out->lVal = LONG(item.i);
    } else if (!m_signed && item.type == CTracePackedItem::Type::UInt) {
      out->vt = wide ? VT_UI8 : VT_UI4;
      if (wide)
        out->ullVal = item.u;
      else
        out->ulVal = ULONG(item.u);
    }
  }

 private:
  bool m_signed;
};

}  // namespace

class CArgs::CIntArg : public CIntegerArg {
 public:
  CIntArg(char16_t conversion, char16_t flag, int width, int precision, char16_t size)
      : CIntegerArg(true, conversion, flag, width, precision, size) {}
};

class CArgs::CUIntArg : public CIntegerArg {
 public:
  CUIntArg(char16_t conversion, char16_t flag, int width, int precision, char16_t size)
      : CIntegerArg(false, conversion, flag, width, precision, size) {}
};

class CArgs::CDoubleArg : public CArg {
 public:
  using CArg::CArg;
  std::size_t PackValue(const kv::FormatArg* value, BYTE* out, std::size_t room) const override {
    double d;
    if (!value) return 0;
    switch (value->kind) {
      case kv::FormatArg::Kind::Double: d = value->d; break;
      case kv::FormatArg::Kind::Int: d = double(value->i); break;
      case kv::FormatArg::Kind::UInt: d = double(value->u); break;
      default: return 0;
    }
    if (room < 9) return 0;
    if (out) {
      std::uint64_t u;
      std::memcpy(&u, &d, sizeof u);
      out[0] = kTypeDouble;
      for (int i = 0; i < 8; ++i) out[1 + i] = BYTE(u >> (8 * i));
    }
    return 9;
  }
  void ToVariant(const CTracePackedItem& item, VARIANT* out) const override {
    VariantInit(out);
    if (item.type != CTracePackedItem::Type::Double) return;
    out->vt = VT_R8;
    out->dblVal = item.d;
  }
};

class CArgs::CStringArg : public CArg {
 public:
  using CArg::CArg;
  std::size_t MinimumSize(const kv::FormatArg* value) const override {
    std::u16string text;
    return StringValue(value, text) ? 3 : 1;
  }
  std::size_t PackValue(const kv::FormatArg* value, BYTE* out, std::size_t room) const override {
    std::u16string text;
    if (!StringValue(value, text) || room < 3) return 0;
    // Text of Latin-1 characters only goes one byte per character unless the insert asks for
    // wide text ('l').
    const bool narrow = m_size != u'l' &&
                        std::all_of(text.begin(), text.end(), [](char16_t c) { return c <= 0xFF; });
    const std::size_t unit = narrow ? 1 : 2;
    std::size_t chars = std::min({text.size(), kMaxStringChars, (room - 3) / unit});
    // A cut never leaves half of a surrogate pair behind.
    if (chars < text.size() && chars > 0 && text[chars - 1] >= 0xD800 && text[chars - 1] <= 0xDBFF) --chars;
    if (out) {
      out[0] = narrow ? kTypeString8 : kTypeString16;
      out[1] = BYTE(chars >> 8);
      out[2] = BYTE(chars);
      for (std::size_t i = 0; i < chars; ++i) {
        if (narrow) {
          out[3 + i] = BYTE(text[i]);
        } else {
          out[3 + 2 * i] = BYTE(text[i]);
          out[4 + 2 * i] = BYTE(text[i] >> 8);
        }
      }
    }
    return 3 + unit * chars;
  }
  void ToVariant(const CTracePackedItem& item, VARIANT* out) const override {
    VariantInit(out);
    if (item.type != CTracePackedItem::Type::String8 && item.type != CTracePackedItem::Type::String16) return;
    out->vt = VT_BSTR;
    out->bstrVal = SysAllocStringLen(item.text.data(), UINT(item.text.size()));
  }
};

// --- packed items ---------------------------------------------------------------------------

bool ReadPackedItem(const BYTE* data, std::size_t length, CTracePackedItem& item) {
  item = CTracePackedItem();
  if (length < 1) return false;
  const BYTE type = data[0];
  if (type == kTypeNone) {
    item.size = 1;
    return true;
  }
  if (type == kTypeZero) {
    item.type = CTracePackedItem::Type::Int;
    item.size = 1;
    return true;
  }
  if (type == kTypeString8 || type == kTypeString16) {
    if (length < 3) return false;
    const std::size_t chars = (std::size_t(data[1]) << 8) | data[2];
    const std::size_t unit = type == kTypeString8 ? 1 : 2;
    if (length - 3 < chars * unit) return false;
    item.type = type == kTypeString8 ? CTracePackedItem::Type::String8 : CTracePackedItem::Type::String16;
    item.text.resize(chars);
    for (std::size_t i = 0; i < chars; ++i)
      item.text[i] = unit == 1 ? char16_t(data[3 + i]) : char16_t(data[3 + 2 * i] | (data[4 + 2 * i] << 8));
    item.size = 3 + unit * chars;
    return true;
  }
  if (type == kTypeDouble) {
    if (length < 9) return false;
    std::uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= std::uint64_t(data[1 + i]) << (8 * i);
    std::memcpy(&item.d, &u, sizeof u);
    item.type = CTracePackedItem::Type::Double;
    item.size = 9;
    return true;
  }
  if (type >= kTypeSigned + 1 && type <= kTypeUnsigned + 8) {
    const bool isSigned = type <= kTypeSigned + 8;
    const std::size_t n = isSigned ? type - kTypeSigned : type - kTypeUnsigned;
    if (length < 1 + n) return false;
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < n; ++i) u |= std::uint64_t(data[1 + i]) << (8 * i);
    if (isSigned) {
      if (n < 8 && (data[n] & 0x80)) u |= ~std::uint64_t(0) << (8 * n);
      item.type = CTracePackedItem::Type::Int;
      item.i = std::int64_t(u);
    } else {
      item.type = CTracePackedItem::Type::UInt;
      item.u = u;
    }
    item.size = 1 + n;
    return true;
  }
  return false;
}

// --- parsed messages ------------------------------------------------------------------------

CArgs::CArgs() = default;
CArgs::~CArgs() = default;

const CArg* CArgs::GetArg(int insert) const {
  const auto it = m_args.find(insert);
  return it == m_args.end() ? nullptr : it->second.get();
}

int CArgs::GetPackedCount() const {
  int n = 0;
  while (m_args.count(n + 1)) ++n;
  return n;
}

std::shared_ptr<const CArgs> CArgs::Parse(DWORD messageId, const CString& text) {
  auto args = std::make_shared<CArgs>();
  args->m_messageId = LONG(messageId);
  const std::u16string& s = text.Str();
  std::u16string out;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const char16_t c = s[i];
    if (c == u'^') {
      // The template marks inserts with "^"; a caret of the text itself is doubled.
      out += u"^^";
      ++i;
      continue;
    }
    if (c != u'%') {
      out += c;
      ++i;
      continue;
    }
    const std::size_t start = i++;
    char16_t flag = 0;
    int width = -1, precision = -1;
    char16_t size = 0;
    if (i < n && (s[i] == u' ' || s[i] == u'#' || s[i] == u'+' || s[i] == u'-' || s[i] == u'0')) flag = s[i++];
    auto digits = [&](int& value) {
      if (i >= n || s[i] < u'0' || s[i] > u'9') return;
      value = 0;
      while (i < n && s[i] >= u'0' && s[i] <= u'9') {
        if (value < 100000000) value = value * 10 + (s[i] - u'0');
        ++i;
      }
    };
    digits(width);
    if (i < n && s[i] == u'.') {
      ++i;
      digits(precision);
    }
    if (i < n && (s[i] == u'h' || s[i] == u'l' || s[i] == u'L')) {
      size = s[i++];
    } else if (i < n && s[i] == u'I') {
      size = u'I';
      i = std::min(n, i + 3);
    }
    const char16_t conversion = i < n ? s[i] : 0;
    static const std::u16string_view kKnown = u"diuxXofgsCEGScnp";
    if (conversion == 0 || kKnown.find(conversion) == std::u16string_view::npos) {
      // Not an insert ("%%", a trailing "%", a sequence of the catalogue's own): kept as text,
      // "%%" as one percent sign.
      if (conversion == u'%' && i == start + 1) {
        out += u'%';
        ++i;
      } else {
        out.append(s, start, i - start);
      }
      continue;
    }
    ++i;
    int insert = -1;
    digits(insert);
    std::unique_ptr<CArg> arg;
    switch (conversion) {
      case u'd':
      case u'i': arg = std::make_unique<CIntArg>(conversion, flag, width, precision, size); break;
      case u'u':
      case u'x':
      case u'X':
      case u'o': arg = std::make_unique<CUIntArg>(conversion, flag, width, precision, size); break;
      case u'f':
      case u'g': arg = std::make_unique<CDoubleArg>(conversion, flag, width, precision, size); break;
      case u's': arg = std::make_unique<CStringArg>(conversion, flag, width, precision, size); break;
      default: break;
    }
    if (arg && !args->m_args.count(insert)) args->m_args.emplace(insert, std::move(arg));
    out += u'^';
    out += kv::Format(u"%d", insert).Str();
  }
  args->m_template = CString(std::move(out));
  return args;
}

std::size_t CArgs::Measure(std::span<const kv::FormatArg> values) const { return Pack(values, nullptr); }

std::size_t CArgs::Pack(std::span<const kv::FormatArg> values, BYTE* out) const {
  const int count = GetPackedCount();
  auto value = [&](int insert) { return std::size_t(insert - 1) < values.size() ? &values[insert - 1] : nullptr; };
  std::size_t total = 0;
  for (int k = 1; k <= count; ++k) total += std::max<std::size_t>(1, m_args.at(k)->Measure(value(k)));
  const bool cut = total > kMaxPackedArgs;
  // When the whole does not fit a line, each item may use what the items after it leave at
  // their smallest: strings lose their ends, numbers keep their values.
  std::vector<std::size_t> after(std::size_t(count) + 2, 0);
  if (cut)
    for (int k = count; k >= 1; --k) after[k] = after[k + 1] + m_args.at(k)->MinimumSize(value(k));
  std::size_t used = 0;
  for (int k = 1; k <= count; ++k) {
    const CArg& arg = *m_args.at(k);
    std::size_t room = SIZE_MAX;
    if (cut) {
      const std::size_t reserved = used + after[k + 1];
      room = reserved < kMaxPackedArgs ? kMaxPackedArgs - reserved : 0;
    }
    std::size_t n;
    if (room == 0) {
      // Only a message of thousands of inserts gets here.
      n = 0;
    } else {
      n = arg.Pack(value(k), out ? out + used : nullptr, room);
    }
    used += n;
  }
  return used;
}

CString CArgs::Render(const BYTE* args, std::size_t length) const {
  std::vector<CString> items;
  std::size_t pos = 0;
  for (int k = 1; k <= GetPackedCount() && pos < length; ++k) {
    CTracePackedItem item;
    if (!ReadPackedItem(args + pos, length - pos, item)) break;
    items.push_back(m_args.at(k)->Format(item));
    pos += item.size;
  }
  const std::u16string& t = m_template.Str();
  std::u16string out;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != u'^') {
      out += t[i++];
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == u'^') {
      out += u'^';
      i += 2;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t number = 0;
    while (j < t.size() && t[j] >= u'0' && t[j] <= u'9') {
      if (number < 1000000) number = number * 10 + (t[j] - u'0');
      ++j;
    }
    // "^-1" (an insert without a number) and any number without an item render as nothing.
    if (j == i + 1 && j < t.size() && t[j] == u'-') {
      ++j;
      while (j < t.size() && t[j] >= u'0' && t[j] <= u'9') ++j;
    } else if (number >= 1 && number <= items.size()) {
      out += items[number - 1].Str();
    }
    i = j;
  }
  return CString(std::move(out));
}

// --- the message library and the caches -----------------------------------------------------

CTraceMessageSource::~CTraceMessageSource() = default;

namespace {

struct CMessageCache {
  std::mutex lock;
  std::shared_ptr<const CTraceMessageSource> source;
  std::unordered_map<DWORD, std::shared_ptr<const CArgs>> args;
};

CMessageCache& Cache() {
  static CMessageCache* cache = new CMessageCache;  // lives as long as the process's traces
  return *cache;
}

const std::shared_ptr<const CArgs>& NoArgs() {
  static const std::shared_ptr<const CArgs> none = std::make_shared<CArgs>();
  return none;
}

}  // namespace

void SetTraceMessageSource(std::shared_ptr<const CTraceMessageSource> source) {
  CMessageCache& c = Cache();
  std::lock_guard<std::mutex> lock(c.lock);
  c.source = std::move(source);
  c.args.clear();
}

std::shared_ptr<const CArgs> CTraceLine::ParseFormat(DWORD messageId) {
  CMessageCache& c = Cache();
  std::lock_guard<std::mutex> lock(c.lock);
  if (const auto it = c.args.find(messageId); it != c.args.end()) return it->second;
  CString text;
  if (!c.source || !c.source->GetMessageText(messageId, text)) return NoArgs();
  auto parsed = CArgs::Parse(messageId, text);
  c.args.emplace(messageId, parsed);
  return parsed;
}

CString CTraceLine::FormatMessageText(DWORD messageId, const BYTE* args, std::size_t length) {
  return ParseFormat(messageId)->Render(args, length);
}

}  // namespace svc

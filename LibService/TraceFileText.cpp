// Trace lines in words. See TraceFileText.h.
#include "LibService/TraceFileText.h"

#include <cstdio>
#include <ctime>

#include "Win/Utf.h"

namespace svc {

namespace {

// Past the last millisecond of year 9999, which ISO 8601's four-digit years can write.
constexpr ULONGLONG kLastIsoMillisecond = 253402300799999ull;

std::string Quoted(const std::u16string& text) {
  std::string out = "\"";
  for (const char c : PrintableTraceText(kv::Utf16ToUtf8(text))) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string ValueText(const CTracePackedItem& item) {
  char text[64];
  switch (item.type) {
    case CTracePackedItem::Type::None: return "-";
    case CTracePackedItem::Type::Int: std::snprintf(text, sizeof text, "%lld", (long long)item.i); return text;
    case CTracePackedItem::Type::UInt: std::snprintf(text, sizeof text, "%llu", (unsigned long long)item.u); return text;
    case CTracePackedItem::Type::Double: std::snprintf(text, sizeof text, "%g", item.d); return text;
    case CTracePackedItem::Type::String8:
    case CTracePackedItem::Type::String16: return Quoted(item.text);
  }
  return "-";
}

}  // namespace

std::string TraceTimeText(ULONGLONG milliseconds) {
  // A time no calendar date can write is shown as the number the file holds.
  if (milliseconds > kLastIsoMillisecond) return std::to_string(milliseconds) + " ms";
  const std::time_t seconds = std::time_t(milliseconds / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];  // room for any int the calendar fields could hold
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, unsigned(milliseconds % 1000));
  return text;
}

std::string PrintableTraceText(std::string_view utf8) {
  const std::u16string wide = kv::Utf8ToUtf16(utf8);
  std::u16string shown;
  shown.reserve(wide.size());
  for (const char16_t c : wide) {
    if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", unsigned(c));
      for (const char* e = escape; *e; ++e) shown += char16_t(*e);
    } else {
      shown += c;
    }
  }
  return kv::Utf16ToUtf8(shown);
}

CTraceLineTexts::CTraceLineTexts(std::shared_ptr<const kv::CMessageCatalogue> catalogue)
    : m_catalogue(std::move(catalogue)) {}

std::string CTraceLineTexts::Text(const CTraceFileLine& line) {
  auto parsed = m_parsed.find(line.messageId);
  if (parsed == m_parsed.end()) {
    const CString* text = m_catalogue ? m_catalogue->Find(line.messageId) : nullptr;
    parsed = m_parsed.emplace(line.messageId, text ? CTraceLine::CArgs::Parse(line.messageId, *text) : nullptr).first;
  }
  if (parsed->second) {
    std::string text = parsed->second->Render(line.args.data(), line.args.size()).ToUtf8();
    // The activity display's way with line breaks: one that ends the message goes, any other
    // becomes a space.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    return PrintableTraceText(text);
  }
  char id[32];
  std::snprintf(id, sizeof id, "event 0x%08X", line.messageId);
  std::string text = id;
  for (std::size_t i = 0; i < line.items.size(); ++i) text += (i == 0 ? ": " : ", ") + ValueText(line.items[i]);
  return text;
}

}  // namespace svc

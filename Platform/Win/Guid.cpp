/*
 * Creates random GUIDs and converts GUIDs between the struct, the text forms and the 16-byte form.
 * Creation fills 16 bytes from the kernel, stamps the version and variant bits into them and
 * passes them through the byte decoder. The Windows-style calls and the kv helpers share one
 * writer and one parser for the bare 36 characters; the braced form is a thin layer around these.
 * Parsing builds its result aside, so bad text leaves the caller's GUID unchanged. Nothing here
 * keeps state between calls.
 */
#include "Win/Guid.h"

#include <sys/random.h>

#include <cerrno>

namespace {

// getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop continues
// from `done` until the buffer is full.
bool FillRandom(BYTE* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += std::size_t(n);
  }
  return true;
}

bool MakeV4(GUID* guid) {
  BYTE bytes[kv::kGuidBytes];
  if (!FillRandom(bytes, sizeof bytes)) return false;
  // Version 4 in the top nibble of Data3 and the RFC 4122 variant in Data4[0], so that readers
  // that check the version see a random GUID.
  bytes[7] = BYTE((bytes[7] & 0x0F) | 0x40);
  // Only the top two bits are fixed: 0xFF becomes 0xBF. Byte 7 above is the high byte of Data3,
  // because that field is stored little-endian; 0x9C there becomes 0x4C.
  bytes[8] = BYTE((bytes[8] & 0x3F) | 0x80);
  return kv::GuidFromBytes(bytes, sizeof bytes, guid);
}

constexpr char16_t kHex[] = u"0123456789ABCDEF";

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// Writes the 36 characters of the bare form.
void WriteBare(const GUID& g, char16_t* out) {
  // Writes the highest digit first: for 0x1A2B and 4 digits the shifts are 12, 8, 4 and 0, giving
  // "1A2B". Leading zeros are kept, so the width is fixed.
  auto put = [&out](ULONGLONG value, int digits) {
    for (int i = digits - 1; i >= 0; --i) *out++ = kHex[(value >> (4 * i)) & 0xF];
  };
  put(g.Data1, 8);
  *out++ = u'-';
  put(g.Data2, 4);
  *out++ = u'-';
  put(g.Data3, 4);
  *out++ = u'-';
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  *out++ = u'-';
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
}

// Reads exactly the 36 characters of the bare form.
bool ParseBare(std::u16string_view s, GUID* guid) {
  // This check is what keeps the unchecked s[pos++] below in range: 32 digits and 4 dashes are
  // read at most.
  if (s.size() != 36) return false;
  std::size_t pos = 0;
  auto get = [&](int digits, ULONGLONG& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
      const int v = HexValue(s[pos++]);
      if (v < 0) return false;
      value = (value << 4) | ULONGLONG(v);
    }
    return true;
  };
  auto dash = [&] { return s[pos++] == u'-'; };
  ULONGLONG d1, d2, d3, b;
  GUID g;
  if (!get(8, d1) || !dash() || !get(4, d2) || !dash() || !get(4, d3) || !dash()) return false;
  for (int i = 0; i < 8; ++i) {
    // The fourth dash stands after the first two bytes of Data4.
    if (i == 2 && !dash()) return false;
    if (!get(2, b)) return false;
    g.Data4[i] = BYTE(b);
  }
  g.Data1 = DWORD(d1);
  g.Data2 = WORD(d2);
  g.Data3 = WORD(d3);
  *guid = g;
  return true;
}

bool ParseBraced(std::u16string_view s, GUID* guid) {
  // The length is tested first, since front and back are undefined on an empty view.
  return s.size() == 38 && s.front() == u'{' && s.back() == u'}' &&
         ParseBare(s.substr(1, 36), guid);
}

std::u16string_view View(const char16_t* text) {
  std::size_t n = 0;
  while (text[n] && n <= 64) ++n;  // anything longer than a GUID is bad text anyway
  // The count stops at 65 at most, a length the parsers refuse, so long text is not scanned to its
  // end.
  return {text, n};
}

}  // namespace

HRESULT CoCreateGuid(GUID* guid) {
  if (!guid) return E_INVALIDARG;
  return MakeV4(guid) ? S_OK : E_FAIL;
}

RPC_STATUS UuidCreate(UUID* uuid) {
  if (!uuid) return RPC_STATUS(ERROR_INVALID_PARAMETER);
  return MakeV4(uuid) ? RPC_S_OK : RPC_S_UUID_NO_ADDRESS;
}

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax) {
  // 38 characters and the terminator: braces at 0 and 37, the bare form from 1 to 36, zero at 38.
  if (!buffer || cchMax < 39) return 0;
  buffer[0] = u'{';
  WriteBare(guid, buffer + 1);
  buffer[37] = u'}';
  buffer[38] = 0;
  return 39;
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (!clsid) return E_INVALIDARG;
  if (!text) {
    *clsid = GUID_NULL;
    return S_OK;
  }
  return ParseBraced(View(text), clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR text, LPIID iid) {
  if (!iid) return E_INVALIDARG;
  if (!text) {
    *iid = GUID_NULL;
    return S_OK;
  }
  return ParseBraced(View(text), iid) ? S_OK : E_INVALIDARG;
}

RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid) {
  if (!uuid) return RPC_STATUS(ERROR_INVALID_PARAMETER);
  if (!text) {
    *uuid = GUID_NULL;
    return RPC_S_OK;
  }
  return ParseBare(View(text), uuid) ? RPC_S_OK : RPC_S_INVALID_STRING_UUID;
}

namespace kv {

std::u16string GuidToString(const GUID& guid, bool braces) {
  char16_t buf[39];
  StringFromGUID2(guid, buf, 39);
  // buf + 1 skips the opening brace, and the length 36 leaves out the closing one.
  return braces ? std::u16string(buf, 38) : std::u16string(buf + 1, 36);
}

bool GuidFromString(std::u16string_view text, GUID* guid) {
  if (!guid) return false;
  // The length alone picks the form; any length other than 36 or 38 fails in ParseBare.
  return text.size() == 38 ? ParseBraced(text, guid) : ParseBare(text, guid);
}

void GuidToBytes(const GUID& guid, BYTE out[kGuidBytes]) {
  // Shifts make the order independent of the machine: Data1 0x01020304 is stored as 04 03 02 01.
  out[0] = BYTE(guid.Data1);
  out[1] = BYTE(guid.Data1 >> 8);
  out[2] = BYTE(guid.Data1 >> 16);
  out[3] = BYTE(guid.Data1 >> 24);
  out[4] = BYTE(guid.Data2);
  out[5] = BYTE(guid.Data2 >> 8);
  out[6] = BYTE(guid.Data3);
  out[7] = BYTE(guid.Data3 >> 8);
  for (int i = 0; i < 8; ++i) out[8 + i] = guid.Data4[i];
}

bool GuidFromBytes(const BYTE* data, std::size_t size, GUID* guid) {
  // Longer input is accepted, and the bytes after the first 16 are ignored.
  if (!data || !guid || size < kGuidBytes) return false;
  guid->Data1 = DWORD(data[0]) | DWORD(data[1]) << 8 | DWORD(data[2]) << 16 |
                DWORD(data[3]) << 24;
  guid->Data2 = WORD(data[4] | data[5] << 8);
  guid->Data3 = WORD(data[6] | data[7] << 8);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = data[8 + i];
  return true;
}

}  // namespace kv

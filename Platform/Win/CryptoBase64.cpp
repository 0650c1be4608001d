// Base64 as the system writes and reads it: the strict helpers, and CRYPT32's
// CryptBinaryToStringW / CryptStringToBinaryW over them.
#include <new>

#include "Win/Crypto.h"
#include "Win/LastError.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void SetError(DWORD code) { SetLastError(code); }

// Value of a Base64 character, or -1.
int Sextet(unsigned c) {
  if (c >= 'A' && c <= 'Z') return int(c - 'A');
  if (c >= 'a' && c <= 'z') return int(c - 'a') + 26;
  if (c >= '0' && c <= '9') return int(c - '0') + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::size_t EncodedLength(std::size_t n) { return (n + 2) / 3 * 4; }

}  // namespace

namespace kv {

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(EncodedLength(bytes.size()));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t data = last ? 4 - pad : 4;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint32_t s = 0;
      if (k < data) {
        const int x = Sextet(static_cast<unsigned char>(text[i + k]));
        if (x < 0) return false;  // includes '=' anywhere but the end
        s = std::uint32_t(x);
      }
      v = (v << 6) | s;
    }
    // Bits after the last whole byte must be zero, or two texts would decode to the same bytes.
    if (last && pad == 1 && (v & 0xFF) != 0) return false;
    if (last && pad == 2 && (v & 0xFFFF) != 0) return false;
    out.push_back(std::uint8_t(v >> 16));
    if (data > 2) out.push_back(std::uint8_t(v >> 8));
    if (data > 3) out.push_back(std::uint8_t(v));
  }
  bytes = std::move(out);
  return true;
}

}  // namespace kv

BOOL CryptBinaryToStringW(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags, LPWSTR pszString,
                          DWORD* pcchString) {
  const DWORD modifiers = CRYPT_STRING_NOCRLF | CRYPT_STRING_NOCR;
  if (!pcchString || (dwFlags & ~modifiers) != CRYPT_STRING_BASE64 || (!pbBinary && cbBinary)) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    const std::string flat = kv::Base64Encode({pbBinary, pbBinary ? cbBinary : 0});
    // Lines of 64 characters, each ended (the last one too) unless NOCRLF.
    const char* eol = (dwFlags & CRYPT_STRING_NOCRLF) ? "" : (dwFlags & CRYPT_STRING_NOCR) ? "\n" : "\r\n";
    std::u16string text;
    for (std::size_t i = 0; i < flat.size(); i += 64) {
      for (std::size_t k = i; k < flat.size() && k < i + 64; ++k) text.push_back(char16_t(flat[k]));
      for (const char* e = eol; *e; ++e) text.push_back(char16_t(*e));
    }
    if (text.size() >= 0xFFFFFFFFu) {
      SetError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    const DWORD needed = DWORD(text.size() + 1);
    if (!pszString) {
      *pcchString = needed;
      return TRUE;
    }
    if (*pcchString < needed) {
      *pcchString = needed;
      SetError(ERROR_MORE_DATA);
      return FALSE;
    }
    text.copy(pszString, text.size());
    pszString[text.size()] = u'\0';
    *pcchString = DWORD(text.size());
    return TRUE;
  } catch (const std::bad_alloc&) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL CryptStringToBinaryW(LPCWSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary,
                          DWORD* pcbBinary, DWORD* pdwSkip, DWORD* pdwFlags) {
  if (!pszString || !pcbBinary || (dwFlags & ~CRYPT_STRING_STRICT) != CRYPT_STRING_BASE64) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    std::string flat;
    for (DWORD i = 0; cchString == 0 || i < cchString; ++i) {
      const char16_t c = pszString[i];
      if (c == u'\0') {
        // With a length given, a NUL ends the text only where nothing but NULs follow it: text
        // after it would otherwise be dropped unseen ("QUJD\0!!!" read as "ABC").
        for (DWORD j = i; cchString != 0 && j < cchString; ++j)
          if (pszString[j] != u'\0') {
            SetError(ERROR_INVALID_DATA);
            return FALSE;
          }
        break;
      }
      if (c == u'\r' || c == u'\n') continue;
      // Anything outside ASCII cannot be Base64; keep it out so that it is not truncated into a
      // valid character on the way down.
      if (c > 0x7F) {
        SetError(ERROR_INVALID_DATA);
        return FALSE;
      }
      flat.push_back(char(c));
    }
    std::vector<std::uint8_t> bytes;
    if (!kv::Base64Decode(flat, bytes)) {
      SetError(ERROR_INVALID_DATA);
      return FALSE;
    }
    const DWORD needed = DWORD(bytes.size());
    if (pbBinary) {
      if (*pcbBinary < needed) {
        *pcbBinary = needed;
        kv::crypto::Wipe(bytes);
        SetError(ERROR_MORE_DATA);
        return FALSE;
      }
      std::copy(bytes.begin(), bytes.end(), pbBinary);
    }
    kv::crypto::Wipe(bytes);
    *pcbBinary = needed;
    if (pdwSkip) *pdwSkip = 0;
    if (pdwFlags) *pdwFlags = CRYPT_STRING_BASE64;
    return TRUE;
  } catch (const std::bad_alloc&) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

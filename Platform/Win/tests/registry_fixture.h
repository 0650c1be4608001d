// What the registry tests share: a fresh store file per test and a few readers written against
// the Win32 calls alone, so that they check the store rather than repeat it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Win/Registry.h"
#include "Win/Utf.h"

namespace kvtest {

// Takes ints so that characters and numbers can be mixed in one list; each is cut to its low 8
// bits.
inline std::vector<BYTE> Bytes(std::initializer_list<int> b) {
  std::vector<BYTE> v;
  for (int x : b) v.push_back(BYTE(x));
  return v;
}

// Two digits per byte, high half first: 0x0A gives 0a.
inline std::string Hex(const std::vector<BYTE>& d) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (BYTE b : d) {
    s += k[b >> 4];
    s += k[b & 15];
  }
  return s;
}

inline std::string U8(std::u16string_view s) { return kv::Utf16ToUtf8(s); }

// Every key below h with its values, in enumeration order: one line per key and per value.
inline std::string DumpTree(HKEY h, const std::u16string& path = u"") {
  // The path is only a label for the output; the recursion itself goes through the child handles.
  // The starting key appears as [].
  std::string out = "[" + U8(path) + "]\n";
  for (DWORD i = 0;; ++i) {
    char16_t name[KV_REG_MAX_VALUE_NAME + 1];
    DWORD cch = KV_REG_MAX_VALUE_NAME + 1, type = 0, cb = 0;
    // The first call passes no data buffer and learns the size; the second reads that many bytes.
    LONG rc = RegEnumValueW(h, i, name, &cch, nullptr, &type, nullptr, &cb);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(rc, ERROR_SUCCESS);
    if (rc != ERROR_SUCCESS) break;
    std::vector<BYTE> data(cb);
    DWORD cb2 = cb;
    // The first call replaced the room with the name's length, 4 for Port, so it must be set again
    // or the terminator would not fit.
    cch = KV_REG_MAX_VALUE_NAME + 1;
    EXPECT_EQ(RegEnumValueW(h, i, name, &cch, nullptr, &type, data.data(), &cb2), ERROR_SUCCESS);
    out += "  \"" + U8(std::u16string(name, cch)) + "\" " + std::to_string(type) + " " + Hex(data) + "\n";
  }
  for (DWORD i = 0;; ++i) {
    char16_t name[KV_REG_MAX_KEY_NAME + 1];
    DWORD cch = KV_REG_MAX_KEY_NAME + 1;
    LONG rc = RegEnumKeyExW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(rc, ERROR_SUCCESS);
    // Any other error must end the loop too, or it might never stop.
    if (rc != ERROR_SUCCESS) break;
    std::u16string sub(name, cch);
    HKEY child = nullptr;
    EXPECT_EQ(RegOpenKeyExW(h, sub.c_str(), 0, KEY_READ, &child), ERROR_SUCCESS);
    out += DumpTree(child, path.empty() ? sub : path + u"\\" + sub);
    RegCloseKey(child);
  }
  return out;
}

inline std::vector<std::u16string> SubkeyNames(HKEY h) {
  std::vector<std::u16string> out;
  for (DWORD i = 0;; ++i) {
    char16_t name[KV_REG_MAX_KEY_NAME + 1];
    DWORD cch = KV_REG_MAX_KEY_NAME + 1;
    LONG rc = RegEnumKeyExW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    // Every failure ends the list, but only running out of items passes as its proper end.
    if (rc != ERROR_SUCCESS) {
      EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
      break;
    }
    out.emplace_back(name, cch);
  }
  return out;
}

inline std::vector<std::u16string> ValueNames(HKEY h) {
  std::vector<std::u16string> out;
  for (DWORD i = 0;; ++i) {
    char16_t name[KV_REG_MAX_VALUE_NAME + 1];
    DWORD cch = KV_REG_MAX_VALUE_NAME + 1;
    LONG rc = RegEnumValueW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
      EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
      break;
    }
    // After success cch is the length without the terminator, so the default value gives an empty
    // string.
    out.emplace_back(name, cch);
  }
  return out;
}

// Asks for the size, then reads with it. A missing value records failures and gives an empty
// vector.
inline std::vector<BYTE> RawValue(HKEY h, LPCWSTR name, DWORD* type = nullptr) {
  DWORD cb = 0, t = 0;
  EXPECT_EQ(RegQueryValueExW(h, name, nullptr, &t, nullptr, &cb), ERROR_SUCCESS);
  std::vector<BYTE> data(cb);
  EXPECT_EQ(RegQueryValueExW(h, name, nullptr, &t, data.data(), &cb), ERROR_SUCCESS);
  if (type) *type = t;
  return data;
}

// Each test gets its own store file in its own folder, removed afterwards.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvreg-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in the string itself, so dir_ can only be taken afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/registry.db";
    // An inherited setting must not reach the test.
    unsetenv("KORVANE_REGISTRY_READONLY");
    kv::RegistrySetPath(path_);
  }

  void TearDown() override {
    // The result is ignored because some tests have already closed their handles. Handles go
    // first, then the store, then its folder.
    for (HKEY h : opened_) RegCloseKey(h);
    unsetenv("KORVANE_REGISTRY_READONLY");
    kv::RegistryReset();
    std::error_code ec;
    // With an error code the removal does not throw.
    std::filesystem::remove_all(dir_, ec);
  }

  // A key created with all rights and closed when the test ends.
  HKEY Make(const std::u16string& path, REGSAM sam = KEY_ALL_ACCESS) {
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, sam, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    if (h) opened_.push_back(h);
    return h;
  }

  // Unlike Make, this needs the key to exist.
  HKEY Open(const std::u16string& path, REGSAM sam = KEY_ALL_ACCESS) {
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, sam, &h), ERROR_SUCCESS);
    if (h) opened_.push_back(h);
    return h;
  }

  std::string dir_;
  std::string path_;
  // Handles from Make and Open, closed in TearDown; a test must not leave them to a second owner.
  std::vector<HKEY> opened_;
};

}  // namespace kvtest

// The service logger's settings as an administrator writes them into the registry.
#include <cstring>
#include <vector>

#include "LibService/LoggerSettings.h"
#include "logger_util.h"

namespace {

// Writes registry values as raw bytes, with a type chosen for each case, and checks what
// svc::ReadLoggerSettings makes of them. Each table row gets its own TestRegistry, so values set
// for one row cannot reach the next. A setting that is absent or of the wrong type must leave the
// default folder or a false flag.
struct Value {
  const char16_t* name;
  DWORD type;
  std::vector<BYTE> data;
};

// Low byte first, as REG_DWORD data is stored: 500 is 0x1F4 and becomes F4 01 00 00.
std::vector<BYTE> Dword(DWORD v) { return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; }
// Two bytes per UTF-16 unit, low byte first. With terminated false no closing zero is added, so
// "%TEMP%/k" gives 16 bytes instead of 18.
std::vector<BYTE> Text(const char16_t* s, bool terminated = true) {
  std::vector<BYTE> d;
  for (const char16_t* p = s; *p; ++p) {
    d.push_back(BYTE(*p));
    d.push_back(BYTE(*p >> 8));
  }
  if (terminated) d.insert(d.end(), {0, 0});
  return d;
}

struct SettingsCase {
  const char* what;
  std::vector<Value> values;
  const char16_t* directory;  // none: the default folder
  bool hasLevel;
  DWORD level;
  // Tells a stored 0 from no value at all; when false, size is not compared.
  bool hasSize;
  DWORD size;
};

TEST(LoggerSettings, ReadFromTheServiceKey) {
  const SettingsCase cases[] = {
      {"all three", {{u"Log file directory", REG_SZ, Text(u"/srv/logs")}, {u"Log level", REG_DWORD, Dword(0xF000FFFF)},
                     {u"Log size", REG_DWORD, Dword(500)}},
       u"/srv/logs", true, 0xF000FFFF, true, 500},
      {"expandable text is taken as written", {{u"Log file directory", REG_EXPAND_SZ, Text(u"%TEMP%/k", false)}},
       u"%TEMP%/k", false, 0, false, 0},
      {"values of another type leave the defaults",
       {{u"Log file directory", REG_DWORD, Dword(7)}, {u"Log level", REG_SZ, Text(u"255")},
        {u"Log size", REG_BINARY, Dword(9)}},
       nullptr, false, 0, false, 0},
      {"zero is a value like any other", {{u"Log size", REG_DWORD, Dword(0)}}, nullptr, false, 0, true, 0},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.what);
    loggertest::TestRegistry registry;
    CRegKey key;
    // The reader is given only the last part of this path, so the parent keys here must match
    // those it looks under.
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Korvane PailTide"), ERROR_SUCCESS);
    for (const Value& v : c.values) {
      ASSERT_EQ(kv::RegSetValueBytes(key, v.name, v.type, v.data.data(), DWORD(v.data.size())), ERROR_SUCCESS);
    }
    // Names of keys and values are found whatever their letter case.
    const svc::CLoggerSettings s = svc::ReadLoggerSettings(CString(u"KORVANE PAILTIDE"));
    EXPECT_EQ(s.directory, c.directory ? CString(c.directory) : svc::DefaultLogDirectory());
    EXPECT_EQ(s.hasLevel, c.hasLevel);
    if (c.hasLevel) {
      EXPECT_EQ(s.level, c.level);
    }
    EXPECT_EQ(s.hasSize, c.hasSize);
    if (c.hasSize) {
      EXPECT_EQ(s.size, c.size);
    }
  }
}

TEST(LoggerSettings, MissingKeyOrStoreLeavesTheDefaults) {
  loggertest::TestRegistry registry;
  // Nothing was written to this fresh store, so the name has no key to match.
  const svc::CLoggerSettings s = svc::ReadLoggerSettings(CString(u"Korvane Nobody"));
  EXPECT_EQ(s.directory, svc::DefaultLogDirectory());
  EXPECT_FALSE(s.hasLevel);
  EXPECT_FALSE(s.hasSize);
}

}  // namespace

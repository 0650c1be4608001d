// Registrations for user-mode events: one per system, provider and callback, the level and
// keyword filter, the text as the callback receives it, and delivery ending with the system.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KVService/ETWTrace.h"
#include "KvTestSystem.h"
#include "Win/ErrorCodes.h"
#include "Win/Guid.h"

namespace {

// Holds copies of the fields of one event, so a test can look at them after the callback has
// returned.
struct Seen {
  int callback;
  CSystem* system;
  std::u16string text;
  BYTE level;
  ULONGLONG keyword;
  ULONG length;
};
// The callback is a plain function pointer and gets only the system and the event, so what it saw
// has to go into globals.
std::mutex g_lock;
std::vector<Seen> g_seen;

// Each N makes a separate function with its own address, which the trace sees as a different
// callback. UserDataLength counts bytes, so half of it is the number of UTF-16 units.
template <int N>
void Record(CSystem* system, const CETWTrace::CEventRecord* e) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_seen.push_back({N, system,
                    std::u16string(static_cast<const char16_t*>(e->UserData), e->UserDataLength / 2), e->Level,
                    e->Keyword, e->UserDataLength});
}

// Hands over the events and empties the list under one lock, so each call returns just what came
// in since the last one.
std::vector<Seen> Take() {
  std::lock_guard<std::mutex> lock(g_lock);
  return std::exchange(g_seen, {});
}

// EXPECT is used because the ASSERT macros work only in functions that return void.
GUID Provider(const char16_t* text) {
  GUID g;
  EXPECT_TRUE(kv::GuidFromString(text, &g));
  return g;
}

// What the blob plug-in registers with, and what its storage client writes.
const char16_t* kClient = u"{EE5D17C5-1B3E-4792-B0F9-F8C5FC6AC22A}";
const char16_t* kOther = u"{00000000-1B3E-4792-B0F9-F8C5FC6AC22A}";
// Bits 0 to 9, 48 and 60 to 63. Keyword 0x400 is bit 10 and falls outside the mask, while
// 0x1000000000000000 is bit 60 and falls inside.
constexpr ULONGLONG kPluginAny = 0xF0010000000003FFull;

// The list of events is global and outlives each test, so it is emptied before and after every
// one.
class ETWTrace : public ::testing::Test {
 protected:
  void SetUp() override { Take(); }
  void TearDown() override { Take(); }
  KvTestSystem::Options Light() {
    KvTestSystem::Options o;
    o.workers = 1;
    return o;
  }
};

TEST_F(ETWTrace, OneRegistrationPerProviderAndCallback) {
  KvTestSystem t(Light());
  CETWTrace& trace = t.System().GetETWTrace();
  const GUID client = Provider(kClient), other = Provider(kOther);
  EXPECT_TRUE(trace.RegisterUserModeTrace(client, 0, kPluginAny, 0, &Record<1>).Succeeded());
  // An exact repeat is accepted as a success but leaves the count at 1.
  EXPECT_TRUE(trace.RegisterUserModeTrace(client, 0, kPluginAny, 0, &Record<1>).Succeeded());
  EXPECT_EQ(trace.CountRegistrations(), 1u);
  EXPECT_TRUE(trace.RegisterUserModeTrace(client, 0, kPluginAny, 0, &Record<2>).Succeeded());
  EXPECT_TRUE(trace.RegisterUserModeTrace(other, 0, kPluginAny, 0, &Record<1>).Succeeded());
  EXPECT_EQ(trace.CountRegistrations(), 3u);

  CETWTrace::WriteEvent(client, CETWTrace::LevelVerbose, 1, u"GET /c");
  auto seen = Take();
  ASSERT_EQ(seen.size(), 2u);  // once per callback, not once per call made
  // Callbacks are called in the order in which they were registered.
  EXPECT_EQ(seen[0].callback, 1);
  EXPECT_EQ(seen[1].callback, 2);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.system, &t.System());
    EXPECT_EQ(s.text, u"GET /c");
    EXPECT_EQ(s.level, CETWTrace::LevelVerbose);
    EXPECT_EQ(s.keyword, 1u);
  }

  // The same provider and callback again takes the new filter and still adds nothing.
  EXPECT_TRUE(trace.RegisterUserModeTrace(client, CETWTrace::LevelError, kPluginAny, 0, &Record<1>).Succeeded());
  EXPECT_EQ(trace.CountRegistrations(), 3u);
  // A warning lies above the new limit of the first callback, LevelError, so only the second,
  // whose filter was not changed, receives it.
  CETWTrace::WriteEvent(client, CETWTrace::LevelWarning, 1, u"w");
  seen = Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].callback, 2);

  // Without a callback the registration is refused, and the count stays as it was.
  CStatus refused = trace.RegisterUserModeTrace(client, 0, 0, 0, nullptr);
  EXPECT_EQ(refused.GetErrorCode(), ERROR_INVALID_PARAMETER);
  refused.Discard();
  EXPECT_EQ(trace.CountRegistrations(), 3u);
}

TEST_F(ETWTrace, LevelAndKeywordFilter) {
  // A row holds the filter to register, then the event to write, then whether it should arrive.
  // With an all-mask of 0x3, keyword 0x1 gives 0x1 & 0x3 = 0x1 and is dropped, while 0x7 gives 0x3
  // and passes.
  struct Case {
    BYTE level;
    ULONGLONG any, all;
    const char16_t* provider;
    BYTE eventLevel;
    ULONGLONG keyword;
    bool taken;
  } cases[] = {
      // The plug-in's registration takes every level of the client's keyword.
      {0, kPluginAny, 0, kClient, CETWTrace::LevelVerbose, 1, true},
      {0, kPluginAny, 0, kClient, CETWTrace::LevelError, 1, true},
      {0, kPluginAny, 0, kClient, CETWTrace::LevelVerbose, 0x400, false},
      {0, kPluginAny, 0, kClient, CETWTrace::LevelVerbose, 0x1000000000000000ull, true},
      {0, kPluginAny, 0, kOther, CETWTrace::LevelVerbose, 1, false},
      // A level bounds the events from above; level 0 events always pass.
      {3, 0, 0, kClient, 4, 1, false},
      {3, 0, 0, kClient, 3, 1, true},
      {3, 0, 0, kClient, 0, 1, true},
      // Keywords 0 always pass; any-mask 0 takes every keyword; the all-mask needs each bit.
      {0, 0x2, 0, kClient, 5, 0, true},
      {0, 0, 0, kClient, 5, 0x8, true},
      {0, 0, 0x3, kClient, 5, 0x1, false},
      {0, 0, 0x3, kClient, 5, 0x7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.level) << " " << std::hex << c.any << " " << c.all << " "
                                      << int(c.eventLevel) << " " << c.keyword);
    // A new system for each case: the registration of the case before ends with its system and
    // cannot let an event through here.
    KvTestSystem t(Light());
    ASSERT_TRUE(t.System().GetETWTrace().RegisterUserModeTrace(Provider(kClient), c.level, c.any, c.all, &Record<1>)
                    .Succeeded());
    // IsEnabled and the delivery itself are checked against the same expectation, so the two
    // cannot drift apart.
    EXPECT_EQ(CETWTrace::IsEnabled(Provider(c.provider), c.eventLevel, c.keyword), c.taken);
    CETWTrace::WriteEvent(Provider(c.provider), c.eventLevel, c.keyword, u"x");
    EXPECT_EQ(Take().size(), c.taken ? 1u : 0u);
  }
}

TEST_F(ETWTrace, TheTextIsTheUserDataWithoutATerminator) {
  KvTestSystem t(Light());
  ASSERT_TRUE(t.System().GetETWTrace().RegisterUserModeTrace(Provider(kClient), 0, 0, 0, &Record<1>).Succeeded());
  // The emoji lies outside the basic plane and takes two UTF-16 units, so the length must come
  // from units, two bytes each, and not from characters.
  const std::u16string text = u"PUT /c/\u00e9t\u00e9 \U0001F600 -> 201";
  CETWTrace::WriteEvent(Provider(kClient), 4, 1, text);
  CETWTrace::WriteEvent(Provider(kClient), 4, 1, u"");
  const auto seen = Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].length, text.size() * 2);
  EXPECT_EQ(seen[0].text, text);
  // An empty text is still delivered as an event, with a length of 0.
  EXPECT_EQ(seen[1].length, 0u);
}

TEST_F(ETWTrace, EachSystemHearsWithItsOwnPointerUntilItGoes) {
  auto a = std::make_unique<KvTestSystem>(Light());
  auto b = std::make_unique<KvTestSystem>(Light());
  const GUID client = Provider(kClient);
  CSystem* systemA = &a->System();
  CSystem* systemB = &b->System();
  ASSERT_TRUE(systemA->GetETWTrace().RegisterUserModeTrace(client, 0, kPluginAny, 0, &Record<1>).Succeeded());
  ASSERT_TRUE(systemB->GetETWTrace().RegisterUserModeTrace(client, 0, kPluginAny, 0, &Record<1>).Succeeded());
  // WriteEvent is static and names no system, so one call reaches the registrations of both, and
  // each callback is given the system it was registered with.
  CETWTrace::WriteEvent(client, 5, 1, u"one");
  auto seen = Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].system, systemA);
  EXPECT_EQ(seen[1].system, systemB);

  // Destroying the first system ends its registration without any call to remove it, and the
  // second goes on receiving.
  a.reset();
  CETWTrace::WriteEvent(client, 5, 1, u"two");
  seen = Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].system, systemB);

  b.reset();
  // With the last registration gone the provider counts as disabled, and a further write reaches
  // no one.
  EXPECT_FALSE(CETWTrace::IsEnabled(client, 5, 1));
  CETWTrace::WriteEvent(client, 5, 1, u"three");
  EXPECT_TRUE(Take().empty());
}

}  // namespace

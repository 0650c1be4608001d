// The host that calls members of a hosted type by name: start-up once per host, argument
// passing, and the statuses of each family, over a type registered by the test itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Clr/CosmosDB/CosmosDB.h"
#include "Clr/TypeRegistry.h"
#include "LibService/CLRHost.h"
#include "LibService/CLRHostArchive.h"
#include "Win/Utf.h"

namespace {

constexpr char16_t kAssembly[] = u"HostTests";
constexpr char16_t kVersion[] = u"v4.0.30319";

std::u16string Text(const VARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : u"";
}

// Counts the instances made; a new one waits a little for a second one to be made at the same
// time, so that two first calls that both reach the factory are caught doing so.
struct Counter : clr::CNativeObject {
  static inline std::atomic<int> made{0};
  static inline std::mutex lock;
  static inline std::condition_variable cv;
  static inline int waiting = 0;

  int id;
  Counter() : id(++made) {}
  static Counter* MakeSlowly() {
    std::unique_lock<std::mutex> l(lock);
    ++waiting;
    cv.notify_all();
    cv.wait_for(l, std::chrono::milliseconds(100), [] { return waiting > 1; });
    return new Counter;
  }
};

void RegisterCounter(const char16_t* type) {
  clr::RegisterType(
      kAssembly, type, [] { return Counter::MakeSlowly(); },
      {{u"Id", {},
        [](clr::CNativeObject& self, clr::CMemberCall& c) {
          return c.ReturnUtf8(std::to_string(static_cast<Counter&>(self).id));
        }},
       // Echoes its arguments: "text|text|number".
       {u"Join", {VT_BSTR, VT_BSTR, VT_UI4},
        [](clr::CNativeObject&, clr::CMemberCall& c) {
          return c.ReturnText(std::u16string(c.Text(0)) + u"|" + std::u16string(c.Text(1)) + u"|" +
                              kv::Utf8ToUtf16(std::to_string(c.UI4(2))));
        }},
       {u"Fail", {}, [](clr::CNativeObject&, clr::CMemberCall& c) { return c.Fail(u"it broke"); }}});
}

const char16_t* CounterType() {
  static const char16_t* type = [] {
    RegisterCounter(u"Korvane.Tests.Counter");
    return u"Korvane.Tests.Counter";
  }();
  return type;
}

// One member call the way every caller makes it; answers the HRESULT and the text result.
template <class Host>
HRESULT CallMember(Host& host, const char16_t* member, std::vector<CComVariant> args,
                   std::u16string* text = nullptr) {
  std::shared_ptr<typename Host::CCall> call;
  auto status = host.CreateCall(call);
  if (status.Failed()) return E_FAIL;
  for (CComVariant& a : args)
    if (call->AddArgument(a).Failed()) return E_FAIL;
  CComVariant result;
  HRESULT hr = call->Invoke(SysAllocString(member), &result);
  if (text) *text = Text(result);
  return hr;
}

TEST(ClrHost, FirstCallStartsTheHostAndLaterCallsUseItsOneInstance) {
  svc::CCLRHost one(kVersion, kAssembly, CounterType());
  const int before = Counter::made;
  std::u16string first, again;
  ASSERT_EQ(CallMember(one, u"Id", {}, &first), S_OK);
  ASSERT_EQ(CallMember(one, u"Id", {}, &again), S_OK);
  EXPECT_EQ(first, again);
  EXPECT_EQ(Counter::made, before + 1);

  // A second host of the same type has an instance of its own.
  CCLRHost two(kVersion, kAssembly, CounterType());
  std::u16string other;
  ASSERT_EQ(CallMember(two, u"Id", {}, &other), S_OK);
  EXPECT_NE(other, first);
  EXPECT_EQ(Counter::made, before + 2);
}

TEST(ClrHost, RacingFirstCallsMakeOneInstance) {
  svc::CCLRHost host(kVersion, kAssembly, CounterType());
  const int before = Counter::made;
  {
    std::lock_guard<std::mutex> l(Counter::lock);
    Counter::waiting = 0;
  }
  constexpr int kThreads = 6;
  std::atomic<int> ready{0};
  std::vector<std::u16string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      EXPECT_EQ(CallMember(host, u"Id", {}, &ids[i]), S_OK);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Counter::made, before + 1);
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
}

TEST(ClrHost, ArgumentsAreCopiedOrTakenOverInOrder) {
  svc::CCLRHost host(kVersion, kAssembly, CounterType());
  std::shared_ptr<svc::CHostBase::CCall> call;
  ASSERT_TRUE(host.CreateCall(call).Succeeded());

  CComVariant copied(u"copied");
  ASSERT_TRUE(call->AddArgument(copied).Succeeded());
  EXPECT_EQ(Text(copied), u"copied");  // the caller keeps its own

  VARIANT taken;
  VariantInit(&taken);
  taken.vt = VT_BSTR;
  taken.bstrVal = SysAllocString(u"taken");
  ASSERT_TRUE(call->AttachArgument(taken).Succeeded());  // not cleared: the call owns it now

  ULONG number = 42;
  VARIANT byRef;
  VariantInit(&byRef);
  byRef.vt = VT_UI4 | VT_BYREF;
  byRef.pulVal = &number;
  ASSERT_TRUE(call->AddArgument(byRef).Succeeded());
  number = 7;  // the value was taken when appended

  CComVariant result;
  ASSERT_EQ(call->Invoke(SysAllocString(u"Join"), &result), S_OK);
  EXPECT_EQ(Text(result), u"copied|taken|42");
}

// Reads code and inserts the same way from both status families.
DWORD CodeOf(const svc::CStatus& s) {
  return s.GetError()->GetHRESULT() && s.GetError()->GetErrorCode()
             ? DWORD(s.GetError()->GetHRESULT())
             : s.GetError()->GetMessageId();
}
std::vector<CString> InsertsOf(const svc::CStatus& s) {
  std::vector<CString> out;
  const bool hresult = std::string(s.GetError()->GetKind()) == "HRESULT";
  for (DWORD i = hresult ? 2 : 0; i < s.GetError()->GetParameterCount(); ++i)
    out.push_back(s.GetError()->GetParameter(i));
  return out;
}
DWORD CodeOf(const CStatus& s) { return s.GetErrorCode(); }
std::vector<CString> InsertsOf(const CStatus& s) {
  auto out = s.GetError()->GetInserts();
  if (s.GetError()->GetKind() == CError::Kind::HResult && !out.empty()) out.resize(1);
  return out;
}

template <class Host>
class ClrHostStatus : public testing::Test {};
using Families = testing::Types<svc::CCLRHost, CCLRHost>;
TYPED_TEST_SUITE(ClrHostStatus, Families);

TYPED_TEST(ClrHostStatus, EachSituationHasItsCodeAndInserts) {
  using Host = TypeParam;
  using Codes = TypeParam;
  using CCall = typename Host::CCall;
  std::shared_ptr<CCall> call;
  using V = std::vector<CString>;

  Host old(u"v2.0.50727", kAssembly, CounterType());
  auto s = old.CreateCall(call);
  ASSERT_TRUE(s.Failed());
  EXPECT_EQ(CodeOf(s), Codes::RuntimeNotLoadable);
  EXPECT_EQ(InsertsOf(s), V{u"v2.0.50727"});

  Host absent(kVersion, u"NoSuchAssembly", CounterType());
  s = absent.CreateCall(call);
  ASSERT_TRUE(s.Failed());
  EXPECT_EQ(CodeOf(s), 0x80070002u);

  // A type the assembly lacks; once it is there, the next call loads the assembly again.
  const char16_t* late = std::is_same_v<Host, CCLRHost> ? u"Korvane.Tests.LateA" : u"Korvane.Tests.LateB";
  Host later(kVersion, kAssembly, late);
  s = later.CreateCall(call);
  ASSERT_TRUE(s.Failed());
  EXPECT_EQ(CodeOf(s), Codes::TypeMissing);
  EXPECT_EQ(InsertsOf(s), (V{late, kAssembly}));
  RegisterCounter(late);
  EXPECT_EQ(CallMember(later, u"Id", {}), S_OK);

  // Failed invocations, as the base host reports them.
  Host host(kVersion, kAssembly, CounterType());
  EXPECT_EQ(CallMember(host, u"Fail", {}), COR_E_TARGETINVOCATION);
  s = host.MakeError(COR_E_TARGETINVOCATION, u"Fail");
  EXPECT_EQ(CodeOf(s), Codes::MemberThrew);
  EXPECT_EQ(InsertsOf(s), V{u"Fail"});
  EXPECT_EQ(CallMember(host, u"Fail", {CComVariant(u"extra")}), COR_E_MISSINGMETHOD);
  s = host.MakeError(COR_E_MISSINGMETHOD, u"Fail");
  EXPECT_EQ(CodeOf(s), DWORD(COR_E_MISSINGMETHOD));
  EXPECT_EQ(InsertsOf(s), V{u"Fail"});

  // The codes are those of the deliverable's column.
  if constexpr (std::is_same_v<Host, CCLRHost>)
    EXPECT_EQ((std::vector<DWORD>{Codes::RuntimeNotLoadable, Codes::TypeMissing, Codes::MemberThrew,
                                  Codes::MemberFailed, Codes::HostMissing}),
              (std::vector<DWORD>{0xC000006C, 0xC000006D, 0xC000006E, 0xC000006F, 0xC00007D7}));
  else
    EXPECT_EQ((std::vector<DWORD>{Codes::RuntimeNotLoadable, Codes::TypeMissing, Codes::MemberThrew,
                                  Codes::MemberFailed, Codes::HostMissing}),
              (std::vector<DWORD>{0xC0000078, 0xC0000079, 0xC000007B, 0xC000007C, 0xC0000069}));

  // A host without its entry in the map.
  CLRHostMap::Remove(&host);
  s = host.CreateCall(call);
  ASSERT_TRUE(s.Failed());
  EXPECT_EQ(CodeOf(s), Codes::HostMissing);
  EXPECT_EQ(InsertsOf(s), V{u"s_mapHosts"});
}

// The real "CosmosDB" type, reached the way the three deliverables reach it: a failing member
// gives the managed-exception status, and "Exception" on a new call tells why.
TEST(ClrHost, TheCosmosDBTypeIsCalledThroughTheHost) {
  svc::CCLRHost host(kVersion, std::u16string(cosmosdb::kAssembly).c_str(),
                     std::u16string(cosmosdb::kTypeName).c_str());
  std::shared_ptr<svc::CHostBase::CCall> call;
  ASSERT_TRUE(host.CreateCall(call).Succeeded());
  for (CComVariant arg : {CComVariant(u"Files"), CComVariant(u"0000ABCD"),
                          CComVariant(u"sqlite:/nonexistent/x.db"), CComVariant(u"key"),
                          CComVariant(std::int32_t(0))})
    ASSERT_TRUE(call->AddArgument(arg).Succeeded());
  CComVariant result;
  const HRESULT hr = call->Invoke(SysAllocString(u"Connect"), &result);
  ASSERT_EQ(hr, COR_E_TARGETINVOCATION);
  svc::CStatus status = host.MakeError(hr, u"Connect");
  EXPECT_EQ(status.GetError()->GetMessageId(), svc::CLRServiceStatus::MemberThrew);

  std::u16string why;
  ASSERT_EQ(CallMember(host, u"Exception", {}, &why), S_OK);
  EXPECT_EQ(why, u"Connect: the batch size 0 is below 1");
}

}  // namespace

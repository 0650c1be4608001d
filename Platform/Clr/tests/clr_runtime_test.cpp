// The runtime stand-ins: what a caller of the hosting interfaces gets for each situation, and
// the member calls on an instance of a registered type.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Clr/Clr.h"
#include "Clr/TypeRegistry.h"
#include "LoadedType.h"
#include "Win/Utf.h"

namespace {

// Registration and lookup share these two names, and both must match to the letter: the tests
// below expect "runtimetests" and "Korvane.Tests.echo" to find nothing.
constexpr char16_t kAssembly[] = u"RuntimeTests";
constexpr char16_t kType[] = u"Korvane.Tests.Echo";

// Gives an empty text for a null BSTR and for a VARIANT of another type, so comparing with u""
// does not tell an empty string from no string. The length comes from the BSTR, which keeps
// embedded NULs.
std::u16string Text(const VARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : u"";
}

// Holds no state: the member lambdas in RegisterEcho ignore the object they are handed.
class Echo : public clr::CNativeObject {};

// "Join"(text, u4) -> "text:number"; "Fail"(text) fails with that text; "Throw" throws.
void RegisterEcho() {
  // The static's initializer runs once per process, however many tests build a Loaded.
  static bool done = [] {
    clr::RegisterType(
        kAssembly, kType, [] { return new Echo; },
        {{u"Join", {VT_BSTR, VT_UI4},
          [](clr::CNativeObject&, clr::CMemberCall& c) {
            // The number becomes one code unit counted from '0', so only 0 to 9 read as digits:
            // "a" and 7 give "a:7".
            return c.ReturnText(std::u16string(c.Text(0)) + u":" +
                                std::u16string(1, char16_t(u'0' + c.UI4(1))));
          }},
         {u"Fail", {VT_BSTR},
          [](clr::CNativeObject&, clr::CMemberCall& c) { return c.Fail(c.Text(0)); }},
         {u"Throw", {},
          [](clr::CNativeObject&, clr::CMemberCall&) -> HRESULT {
            throw std::runtime_error("thrown inside");
          }}});
    return true;
  }();
  (void)done;
}

// The test type's assembly, loaded, with one instance.
struct Loaded : CLoadedType {
  // The comma operator registers the type while the base's arguments are evaluated. The base
  // constructor already loads the assembly and creates the instance, so a call in this body would
  // come too late.
  Loaded() : CLoadedType((RegisterEcho(), kAssembly), kType) {}
};

TEST(ClrRuntime, OnlyTheOneVersionIsLoadable) {
  ICLRMetaHost* meta = nullptr;
  ASSERT_EQ(CLRCreateInstance(CLSID_CLRMetaHost, IID_ICLRMetaHost, (void**)&meta), S_OK);
  for (const char16_t* version : {u"v4.0.30319", u"v2.0.50727", u"v4.0", u""}) {
    ICLRRuntimeInfo* info = nullptr;
    ASSERT_EQ(meta->GetRuntime(version, IID_ICLRRuntimeInfo, (void**)&info), S_OK);
    // Starts nonzero so that, for the three versions expected not to load, a call that leaves it
    // unwritten fails the check.
    BOOL loadable = -1;
    ASSERT_EQ(info->IsLoadable(&loadable), S_OK);
    const bool expected = std::u16string(version) == u"v4.0.30319";
    EXPECT_EQ(loadable != FALSE, expected) << kv::Utf16ToUtf8(version);
    ICorRuntimeHost* host = nullptr;
    EXPECT_EQ(SUCCEEDED(info->GetInterface(CLSID_CorRuntimeHost, IID_ICorRuntimeHost, (void**)&host)),
              expected);
    if (host) host->Release();
    info->Release();
  }
  meta->Release();
  void* other = nullptr;
  EXPECT_EQ(CLRCreateInstance(CLSID_CorRuntimeHost, IID_ICLRMetaHost, &other), E_NOINTERFACE);
}

TEST(ClrRuntime, UnknownAssemblyIsAMissingFileAndUnknownTypeIsNull) {
  Loaded l;
  // A non-null marker, so the null check below proves that the failed load cleared the pointer.
  _Assembly* missing = reinterpret_cast<_Assembly*>(1);
  EXPECT_EQ(l.domain->Load_2(CComBSTR(u"NoSuchAssembly"), &missing), HRESULT(0x80070002u));
  EXPECT_EQ(missing, nullptr);
  // Assembly and type names are exact.
  EXPECT_EQ(l.domain->Load_2(CComBSTR(u"runtimetests"), &missing), HRESULT(0x80070002u));
  _Type* type = reinterpret_cast<_Type*>(1);
  // An unknown type is reported by the null pointer alone; the HRESULT is still S_OK, so a caller
  // has to test the pointer.
  EXPECT_EQ(l.assembly->GetType_2(CComBSTR(u"Korvane.Tests.echo"), &type), S_OK);
  EXPECT_EQ(type, nullptr);
  CComVariant none;
  // Here too S_OK does not mean an object was made: the variant stays VT_EMPTY, where a real
  // instance is VT_UNKNOWN.
  EXPECT_EQ(l.assembly->CreateInstance(CComBSTR(u"Korvane.Tests.Nothing"), &none), S_OK);
  EXPECT_EQ(none.vt, VT_EMPTY);
  EXPECT_EQ(l.instance.vt, VT_UNKNOWN);
}

TEST(ClrRuntime, MembersAreFoundByExactNameAndExactArguments) {
  Loaded l;
  CComVariant result;
  ASSERT_EQ(l.Invoke(u"Join", {CComVariant(u"a"), CComVariant(std::uint32_t(7))}, &result), S_OK);
  EXPECT_EQ(Text(result), u"a:7");

  // The list only refers to its elements, which live as long as the array initialised below, so a
  // Case must not be copied out to outlive it.
  struct Case {
    const char16_t* member;
    std::initializer_list<CComVariant> args;
  };
  const Case missing[] = {
      {u"join", {CComVariant(u"a"), CComVariant(std::uint32_t(7))}},   // case differs
      {u"Nothing", {}},                                                 // no such member
      {u"Join", {CComVariant(u"a")}},                                   // too few
      {u"Join", {CComVariant(u"a"), CComVariant(std::int32_t(7))}},    // VT_I4 for VT_UI4
      {u"Join", {CComVariant(u"a"), CComVariant(std::uint32_t(7)), CComVariant(u"x")}},
      {u"Exception", {CComVariant(u"x")}},
  };
  for (const Case& c : missing) {
    CComVariant r;
    EXPECT_EQ(l.Invoke(c.member, c.args, &r), COR_E_MISSINGMETHOD) << kv::Utf16ToUtf8(c.member);
  }

  // A target that is not an instance of the type.
  CComVariant empty;
  // The member and arguments are the ones that succeeded above, so the error can only come from
  // the target.
  EXPECT_EQ(l.Invoke(u"Join", {CComVariant(u"a"), CComVariant(std::uint32_t(7))}, &result, &empty),
            COR_E_TARGET);
}

TEST(ClrRuntime, ExceptionTellsThisInstancesLastFailureOnTheCallingThread) {
  Loaded l;
  CComVariant r;
  EXPECT_EQ(l.Invoke(u"Exception", {}, &r), S_OK);
  EXPECT_EQ(Text(r), u"");
  EXPECT_EQ(l.Invoke(u"Fail", {CComVariant(u"first")}, &r), COR_E_TARGETINVOCATION);
  EXPECT_EQ(l.Invoke(u"Fail", {CComVariant(u"second")}, &r), COR_E_TARGETINVOCATION);
  EXPECT_EQ(l.Invoke(u"Exception", {}, &r), S_OK);
  EXPECT_EQ(Text(r), u"second");

  // Another thread has failed nothing on this instance.
  std::u16string elsewhere = u"unset";
  // Joining before the check makes reading elsewhere free of a race, and its "unset" start shows
  // that the thread really stored an empty text.
  std::thread([&] {
    CComVariant other;
    EXPECT_EQ(l.Invoke(u"Exception", {}, &other), S_OK);
    elsewhere = Text(other);
  }).join();
  EXPECT_EQ(elsewhere, u"");

  // Nor has another instance on this thread.
  CComVariant second;
  // Created from the same assembly on the thread whose last failure on the first instance is
  // "second", so an empty answer shows the text is kept per instance.
  ASSERT_EQ(l.assembly->CreateInstance(CComBSTR(kType), &second), S_OK);
  EXPECT_EQ(l.Invoke(u"Exception", {}, &r, &second), S_OK);
  EXPECT_EQ(Text(r), u"");

  // An exception escaping a member fails it the same way, with its text.
  EXPECT_EQ(l.Invoke(u"Throw", {}, &r), COR_E_TARGETINVOCATION);
  EXPECT_EQ(l.Invoke(u"Exception", {}, &r), S_OK);
  EXPECT_EQ(Text(r), u"thrown inside");
}

TEST(ClrRuntime, MembersAddedLaterJoinTheTypeAndFirstDefinitionsStay) {
  Loaded l;
  // The instance already exists at this point, yet the calls below find "Later" on it. Nothing
  // here takes the addition back.
  clr::AddMembers(kAssembly, kType,
                  {{u"Later", {}, [](clr::CNativeObject&, clr::CMemberCall& c) { return c.ReturnText(u"later"); }},
                   {u"Fail", {}, [](clr::CNativeObject&, clr::CMemberCall& c) { return c.ReturnText(u"replaced"); }}});
  CComVariant r;
  ASSERT_EQ(l.Invoke(u"Later", {}, &r), S_OK);
  EXPECT_EQ(Text(r), u"later");
  // The added "Fail" takes no arguments, so it would answer this call had it replaced the first or
  // joined it as an overload.
  EXPECT_EQ(l.Invoke(u"Fail", {}, &r), COR_E_MISSINGMETHOD);
  EXPECT_EQ(l.Invoke(u"Fail", {CComVariant(u"kept")}, &r), COR_E_TARGETINVOCATION);
}

}  // namespace

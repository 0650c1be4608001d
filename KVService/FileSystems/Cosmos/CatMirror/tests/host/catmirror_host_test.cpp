// The host class against a stand-in of the outside type that records what arrives and fails on
// request: argument types and values as the members receive them, and the statuses of a member
// that throws (with and without a text) or fails otherwise.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "Clr/TypeRegistry.h"
#include "CosmosDB.h"

namespace catmirror {
namespace {

struct CSeen {
  std::mutex lock;
  std::vector<VARTYPE> types;
  std::vector<CComVariant> values;
};
CSeen& Seen() {
  static CSeen seen;
  return seen;
}

clr::MemberFn Record(HRESULT (*answer)(clr::CMemberCall&)) {
  return [answer](clr::CNativeObject&, clr::CMemberCall& c) {
    {
      std::lock_guard<std::mutex> g(Seen().lock);
      Seen().types.clear();
      Seen().values.clear();
      for (std::size_t i = 0; i < c.Count(); ++i) {
        Seen().types.push_back(c.Arg(i).vt);
        Seen().values.emplace_back(c.Arg(i));
      }
    }
    return answer(c);
  };
}

HRESULT Fine(clr::CMemberCall&) { return S_OK; }

struct CStandIn {
  CStandIn() {
    const std::u16string assembly(CCosmosDB::AssemblyName), type(CCosmosDB::TypeName);
    clr::RegisterType(
        assembly, type, [] { return new clr::CNativeObject; },
        {
            {u"UpdateVolumeCatalogueRecord", {VT_UI8, VT_BOOL},
             Record([](clr::CMemberCall& c) { return c.ReturnDouble(2.5); })},
            {u"AddCreateDirectoryRecord", {VT_UI8, VT_UI4, VT_BSTR, VT_DATE}, Record(Fine)},
            {u"SetVolumeId", {VT_BSTR}, Record([](clr::CMemberCall& c) { return c.Fail(u"volume refused"); })},
            {u"CreateChangeFeed", {}, Record([](clr::CMemberCall& c) { return c.Fail(u""); })},
            {u"CreateCollection", {VT_I4}, Record([](clr::CMemberCall&) { return HRESULT(E_ACCESSDENIED); })},
            {u"GetHighestBlockNumber", {}, Record([](clr::CMemberCall& c) { return c.ReturnText(u"12a"); })},
            {u"Connect", {VT_BSTR, VT_BSTR, VT_BSTR, VT_BSTR, VT_I4}, Record(Fine)},
        });
  }
};

TEST(CosmosDBHost, ArgumentsTravelInTheirTypes) {
  static CStandIn standIn;
  CCosmosDB host;
  CComVariant result;
  ASSERT_FALSE(host.UpdateVolumeCatalogueRecord(77, result).Failed());
  EXPECT_EQ(result.vt, VT_R8) << "the member's own result goes to the caller";
  {
    std::lock_guard<std::mutex> g(Seen().lock);
    EXPECT_EQ(Seen().types, (std::vector<VARTYPE>{VT_UI8, VT_BOOL}));
    EXPECT_EQ(Seen().values[0].ullVal, 77u);
    EXPECT_EQ(Seen().values[1].boolVal, VARIANT_FALSE) << "always false";
  }
  // No time (FILETIME 0) is the OLE date of 1601-01-01 at midnight.
  ASSERT_FALSE(host.AddCreateDirectoryRecord(5, 6, CString(u"0/d"), 0).Failed());
  {
    std::lock_guard<std::mutex> g(Seen().lock);
    EXPECT_EQ(Seen().types, (std::vector<VARTYPE>{VT_UI8, VT_UI4, VT_BSTR, VT_DATE}));
    EXPECT_EQ(Seen().values[3].date, -109205.0);
  }
  ASSERT_FALSE(host.Connect(CString(u"Records"), CString(u"0000002A"), CString(u"sqlite:x"), CString(u"k"), 1).Failed());
  {
    std::lock_guard<std::mutex> g(Seen().lock);
    EXPECT_EQ(Seen().types.back(), VT_I4);
  }
}

TEST(CosmosDBHost, FailuresBecomeTheServiceStatuses) {
  static CStandIn standIn;
  CCosmosDB host;
  struct Case {
    svc::CStatus status;
    DWORD message;
    CString insert0, insert1, insert2;
  } cases[] = {
      // Thrown with a text: the text, then the member.
      {host.SetVolumeId(CString(u"V")), 0xC000007A, CString(u"volume refused"), CString(u"SetVolumeId"), CString()},
      // Thrown without a text: the member alone.
      {host.CreateChangeFeed(), 0xC000007B, CString(u"CreateChangeFeed"), CString(), CString()},
      // Failed otherwise: the HRESULT, its text, the member.
      {host.CreateCollection(400), 0xC000007C, CString(u"0x80070005"), CString(), CString(u"CreateCollection")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.status.Failed());
    EXPECT_EQ(c.status.GetError()->GetMessageId(), c.message);
    EXPECT_EQ(c.status.GetError()->GetParameter(0), c.insert0);
    if (!c.insert1.IsEmpty()) { EXPECT_EQ(c.status.GetError()->GetParameter(1), c.insert1); }
    if (!c.insert2.IsEmpty()) { EXPECT_EQ(c.status.GetError()->GetParameter(2), c.insert2); }
  }
  // A result that does not convert is an HRESULT error, and the caller's value stays.
  ULONGLONG block = 9;
  svc::CStatus s = host.GetHighestBlockNumber(block);
  ASSERT_TRUE(s.Failed());
  EXPECT_NE(s.GetError()->GetHRESULT(), S_OK);
  EXPECT_EQ(block, 9u);
}

}  // namespace
}  // namespace catmirror

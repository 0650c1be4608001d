/*
 * Checks the data model by storing values, reading them back and comparing results, down to single
 * bytes for the fixed-size records. Settings go in through the registry and come out through the
 * configuration object, while node values, ids and properties pass through their text or binary
 * form and back. Refusals matter as much as round trips: malformed input has to end in a
 * particular error code or a false result, and for node documents and ids the target must also
 * keep its earlier content. The last test loads two libraries and looks at the process-wide
 * registry they fill, so its state outlives that test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "KVService/Coding.h"
#include "KVService/Factory.h"
#include "KVService/FileSystem.h"
#include "KVService/PropertySet.h"
#include "KVService/Records.h"
#include "KVService/UIObject.h"
#include "KVService/Volume.h"
#include "KvTestSystem.h"
#include "Win/Registry.h"

namespace {

// --- configuration and persistence --------------------------------------------------------------

TEST(Configuration, SectionsAreKeysBelowTessalineAndMissingValuesGiveDefaults) {
  KvTestSystem t;
  CConfiguration& c = t.Config();
  // Written through the registry directly, as an administrator's import would.
  CRegKey key;
  // A section is a subkey of the Tessaline key, so values for section PailCore are written one
  // level below it. The values without a section go into the parent key further down.
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline\\PailCore"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDWORDValue(u"Write Strategy", 1), ERROR_SUCCESS);
  ASSERT_EQ(key.SetQWORDValue(u"Maximum Block Size", 0x140000000ull), ERROR_SUCCESS);
  ASSERT_EQ(key.SetStringValue(u"Metadata Container", u"meta"), ERROR_SUCCESS);
  CRegKey root;
  ASSERT_EQ(root.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline"), ERROR_SUCCESS);
  ASSERT_EQ(root.SetDWORDValue(u"Read Transfer Unit Size", 0x80000), ERROR_SUCCESS);

  DWORD d = 0;
  // The stored 1 has to win over the default 2 passed in the call. The next two reads get their
  // defaults, 4 and 9, once because the value is absent and once because the whole section is, and
  // both still count as success.
  ASSERT_TRUE(c.GetValue(CString(u"PailCore"), CString(u"Write Strategy"), d, 2).Succeeded());
  EXPECT_EQ(d, 1u);
  ASSERT_TRUE(c.GetValue(CString(u"PailCore"), CString(u"Connections Per Endpoint"), d, 4).Succeeded());
  EXPECT_EQ(d, 4u);
  ASSERT_TRUE(c.GetValue(CString(u"NoSuchSection"), CString(u"x"), d, 9).Succeeded());
  EXPECT_EQ(d, 9u);
  // 0x140000000 needs 33 bits. A read that went through a DWORD would come back as 0x40000000, so
  // this value proves that the full width is kept.
  ULONGLONG q = 0;
  ASSERT_TRUE(c.GetValue(CString(u"PailCore"), CString(u"Maximum Block Size"), q, 1).Succeeded());
  EXPECT_EQ(q, 0x140000000ull);
  ASSERT_TRUE(c.GetValue(CString(u"Read Transfer Unit Size"), d, 0x40000).Succeeded());
  EXPECT_EQ(d, 0x80000u);
  // The text overload takes no default argument. The caller's string serves as the default
  // instead, which is why it starts with recognisable content.
  CString text(u"kept");
  ASSERT_TRUE(c.GetValue(CString(u"PailCore"), CString(u"Anchor Point"), text).Succeeded());
  EXPECT_EQ(text, CString(u"kept"));  // absent: the incoming text stays
  ASSERT_TRUE(c.GetValue(CString(u"PailCore"), CString(u"Metadata Container"), text).Succeeded());
  EXPECT_EQ(text, CString(u"meta"));
  // Section and value names are matched without regard to case, as both are lower case here and
  // mixed case in the registry.
  EXPECT_TRUE(c.ValueExists(CString(u"pailcore"), CString(u"metadata container")));
  EXPECT_FALSE(c.ValueExists(CString(u"PailCore"), CString(u"Nothing")));
  // A text where a number is expected is an administrator's error, not the default.
  CStatus bad = c.GetValue(CString(u"PailCore"), CString(u"Metadata Container"), d, 5);
  EXPECT_EQ(bad.GetOsError(), DWORD(ERROR_INVALID_DATA));
  bad.Discard();
}

TEST(Persistence, NodeValuesRoundTripThroughTheDocumentAndBadDocumentsAreRefused) {
  CPersistanceEngine::CNode n;
  n.WriteValue(CString(u"WriteStrategy"), DWORD(1));
  n.WriteValue(CString(u"Big"), ULONGLONG(0x1234567890ull));
  // The text holds an equals sign, a backslash, a line feed and a non-ASCII letter. The document
  // is made of lines with a type letter, a name, an equals sign and a value, so the first three
  // would break a line apart if they were not escaped.
  n.WriteValue(CString(u"RemoteFileSystem"), CString(u"a=b\\c\nd é"));
  CPersistanceEngine::CNode m;
  ASSERT_TRUE(m.LoadDocument(n.SaveDocument()).Succeeded());
  DWORD d = 0;
  ULONGLONG q = 0;
  CString s;
  EXPECT_TRUE(m.HasValue(CString(u"writestrategy")));
  ASSERT_TRUE(m.ReadValue(CString(u"WriteStrategy"), d).Succeeded());
  EXPECT_EQ(d, 1u);
  ASSERT_TRUE(m.ReadValue(CString(u"Big"), q).Succeeded());
  EXPECT_EQ(q, 0x1234567890ull);
  ASSERT_TRUE(m.ReadValue(CString(u"RemoteFileSystem"), s).Succeeded());
  EXPECT_EQ(s, CString(u"a=b\\c\nd é"));
  CStatus missing = m.ReadValue(CString(u"BlockSize"), d);
  EXPECT_TRUE(missing.Failed());
  missing.Discard();

  // Each document is broken in one way: 4294967296 is one above the largest DWORD, X is no known
  // type letter, the third has no equals sign, \q is no known escape, the fifth lacks the blank
  // after the type, and the last number is negative.
  for (const char* doc : {"D x=4294967296\n", "X x=1\n", "D x\n", "S x=\\q\n", "Dx=1\n", "D x=-1\n"}) {
    CPersistanceEngine::CNode k;
    // The node holds a value before the load, so a loader that cleared it before parsing, and then
    // failed, would be caught.
    k.WriteValue(CString(u"keep"), DWORD(7));
    CStatus s2 = k.LoadDocument(doc);
    EXPECT_EQ(s2.GetErrorCode(), kvcode::BadRecord) << doc;
    EXPECT_TRUE(k.HasValue(CString(u"keep"))) << doc;
    s2.Discard();
  }
}

// --- ids -------------------------------------------------------------------------------------------

TEST(Ids, TextFormsRoundTripAndMalformedTextsAreRefused) {
  // A volume id contains a volume set id, which in turn contains a system id. Each of the three
  // parts prints as eight upper-case hex digits, so 0x2A becomes 0000002A; parsing takes lower
  // case as well.
  const CVolumeID id(CVolumeSetID(CSystemID(0x1234ABCD), 8), 0x2A);
  EXPECT_EQ(id.ToString(), CString(u"1234ABCD-00000008-0000002A"));
  CVolumeID back;
  ASSERT_TRUE(back.FromString(CString(u"1234abcd-00000008-0000002a")).Succeeded());
  EXPECT_EQ(back, id);
  EXPECT_EQ(back.GetSystemID(), CSystemID(0x1234ABCD));
  // In turn: no text, a missing third part, one digit too many, G as a hex digit, and a plus where
  // a dash belongs.
  for (const char16_t* bad : {u"", u"1234ABCD-00000008", u"1234ABCD-00000008-0000002A0", u"1234ABCG-00000008-0000002A",
                              u"1234ABCD+00000008-0000002A"}) {
    // Starting from a valid id shows that a refused text leaves the target unchanged, not half
    // filled with the parts that parsed before the error.
    CVolumeID v = id;
    CStatus s = v.FromString(CString(bad));
    EXPECT_EQ(s.GetErrorCode(), kvcode::BadRecord);
    EXPECT_EQ(v, id);
    s.Discard();
  }
  EXPECT_EQ(CVolumeSetID(CSystemID(), 3).ToString(), CString(u"00000000-00000003"));
  // A name given with 70 characters is cut to 63 without an error.
  CIdentity longName(CIdentity::ByName, CString(std::u16string(70, u'x')));
  EXPECT_EQ(longName.GetText().GetLength(), 63);
}

// --- records ---------------------------------------------------------------------------------------

TEST(Records, PropertyRecordLayoutByteByByte) {
  _KV_PROPERTY p;
  p.ObjectType = 2;
  p.Value = 0x1122334455667788ull;
  p.ValueType = 8;
  p.Flag = 1;
  p.Name = CString(u"AB");
  BYTE b[152];
  // The filler makes any byte that Encode skips visible. Unused name units and padding have to
  // come out as zero, not as whatever the buffer held before.
  std::memset(b, 0xEE, sizeof b);
  p.Encode(b);
  // Offsets of the 152-byte record: type @0, value @8, value type @16, flag @20, name @22.
  const BYTE head[] = {2, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                       8, 0, 0, 0, 1, 0, 'A', 0, 'B', 0, 0, 0};
  EXPECT_EQ(std::memcmp(b, head, sizeof head), 0);
  for (std::size_t i = sizeof head; i < 152; ++i) EXPECT_EQ(b[i], 0) << i;

  // A stored name without terminator stops at 64 units, never in the padding.
  for (int i = 0; i < 64; ++i) kvs::PutU16(b + 22 + 2 * i, u'n');
  // The 64 name units fill bytes 22 to 149, so byte 150 is the first one of padding. A decoder
  // that looked only for a zero unit would take this X as a 65th character.
  b[150] = 'X';
  _KV_PROPERTY q;
  ASSERT_TRUE(q.Decode(b, 152));
  EXPECT_EQ(q.Name.GetLength(), 64);
  EXPECT_FALSE(q.Decode(b, 151));
}

TEST(Records, PropertyValuePayloadsAndBadPayloadsAreRefused) {
  _KV_PROPERTY_VALUE v;
  v.Head.Name = CString(u"ReadTransferSize");
  // A DWORD is stored as kind 1 at offset 152, its length 4 at 156 and the payload from 160 on,
  // behind the 152-byte property head.
  ASSERT_TRUE(CPropertySet::GetPropertyValue(DWORD(0x2000000), v).Succeeded());
  std::vector<BYTE> b(1200);
  v.Encode(b.data());
  EXPECT_EQ(kvs::GetU32(&b[152]), 1u);
  EXPECT_EQ(kvs::GetU32(&b[156]), 4u);
  EXPECT_EQ(kvs::GetU32(&b[160]), 0x2000000u);
  _KV_PROPERTY_VALUE back;
  ASSERT_TRUE(back.Decode(b.data(), b.size()));
  DWORD member = 0;
  ASSERT_TRUE(CPropertySet::UpdatePropertyValue(back, member).Succeeded());
  EXPECT_EQ(member, 0x2000000u);

  ASSERT_TRUE(CPropertySet::GetPropertyValue(CString(u"us-east-1"), v).Succeeded());
  v.Encode(b.data());
  ASSERT_TRUE(back.Decode(b.data(), b.size()));
  EXPECT_EQ(back.TextValue, CString(u"us-east-1"));
  // The type of the member decides what is acceptable: the record itself decodes well, but a text
  // cannot be put into a DWORD member and gives BadRecord.
  CStatus notNumber = CPropertySet::UpdatePropertyValue(back, member);
  EXPECT_EQ(notNumber.GetErrorCode(), kvcode::BadRecord);
  notNumber.Discard();

  kvs::PutU32(&b[152], 3);
  // A record has 1200 bytes, of which at most 1040 follow offset 160. The stored length therefore
  // has to be checked before any payload is copied, or decoding would read past the buffer.
  kvs::PutU32(&b[156], 2000);  // longer than the record
  EXPECT_FALSE(back.Decode(b.data(), b.size()));
  kvs::PutU32(&b[152], 9);
  EXPECT_FALSE(back.Decode(b.data(), b.size()));
  EXPECT_FALSE(back.Decode(b.data(), 1199));
}

TEST(Records, FragmentInfoLayout) {
  _KV_FRAGMENT_INFO f;
  f.Flags = 5;
  f.VolumeByte = 0xAB;
  f.VolumeValues[0] = 1;
  f.VolumeValues[1] = 2;
  f.VolumeValues[2] = 3;
  f.StartBlock = 0x0102030405060708ull;
  f.DataMover = 0xFFFFFFFF;
  // The buffer starts uninitialised, so Encode must write all 32 bytes itself. That includes the
  // two bytes after VolumeByte and the last four, which are expected as zero.
  BYTE b[32];
  f.Encode(b);
  const BYTE want[32] = {5, 0xAB, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0,
                         8, 7, 6, 5, 4, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b, want, 32), 0);
}

TEST(PropertySet, BaseHasNoPropertiesAndAppendStopsWhenNoRecordFits) {
  CPropertySet set;
  // The odd start value shows that CountProperties writes its result even when there is nothing to
  // count.
  DWORD n = 99;
  ASSERT_TRUE(set.CountProperties(n).Succeeded());
  EXPECT_EQ(n, 0u);
  _KV_PROPERTY templ;
  templ.Value = 77;
  templ.ValueType = 3;
  // Room for two records of 152 bytes plus 100 bytes, which is too little for a third. Of the
  // three names appended below, the last must be left out whole.
  std::vector<BYTE> buf(2 * 152 + 100);
  BYTE* cursor = buf.data();
  DWORD remaining = DWORD(buf.size());
  ASSERT_TRUE(set.EnumerateProperties(templ, remaining, cursor).Succeeded());
  EXPECT_EQ(cursor, buf.data());
  int written = 0;
  for (const char16_t* name : {u"ReadTransferSize", u"ReadDispatchCount", u"WriteStrategy"})
    written += CPropertySet::AppendProperty(templ, 2, 0, CString(name), remaining, cursor);
  EXPECT_EQ(written, 2);
  EXPECT_EQ(remaining, 100u);
  _KV_PROPERTY second;
  ASSERT_TRUE(second.Decode(buf.data() + 152, 152));
  EXPECT_EQ(second.Name, CString(u"ReadDispatchCount"));
  // Value and value type were not passed to AppendProperty as arguments; 77 and 3 come from the
  // template record.
  EXPECT_EQ(second.Value, 77u);
  EXPECT_EQ(second.ValueType, 3u);
  _KV_PROPERTY_VALUE value;
  value.Head.Name = CString(u"Unknown");
  CStatus s = set.GetProperty(second, value);
  EXPECT_EQ(s.GetErrorCode(), kvcode::PropertyNotFound);
  s.Discard();

  CUIObject ui;
  // The recorded updates are shared by all UI objects and read back per object, so earlier ones
  // are cleared before the single update is counted.
  CUIObject::ClearRecordedUpdates();
  ui.UpdateUI(0x9719C, true, 0);
  const auto updates = CUIObject::RecordedUpdates(&ui);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].code, 0x9719Cu);
  EXPECT_TRUE(updates[0].flag);
}

// A volume set keeps what its file systems set on it, one value per name whatever its case.
TEST(PropertySet, AVolumeSetKeepsItsPropertiesByName) {
  CVolumeSet set(CVolumeSetID(CSystemID(), 0x80000001u));
  auto text = [](const char16_t* name, const char16_t* v) {
    _KV_PROPERTY_VALUE value;
    value.Head.Name = CString(name);
    value.Head.ValueType = _KV_PROPERTY::TextValueType;
    value.Kind = _KV_PROPERTY_VALUE::Text;
    value.TextValue = CString(v);
    return value;
  };
  ASSERT_TRUE(set.UpdateProperty(text(u"ReplicaLocation0", u"SOLO-1"), false).Succeeded());
  // This name differs from the first only in case, so it replaces the value, and the count below
  // is 2 instead of 3.
  ASSERT_TRUE(set.UpdateProperty(text(u"replicalocation0", u"SOLO-2"), false).Succeeded());
  ASSERT_TRUE(set.UpdateProperty(text(u"Other", u"x"), false).Succeeded());
  DWORD n = 0;
  ASSERT_TRUE(set.CountProperties(n).Succeeded());
  EXPECT_EQ(n, 2u);
  _KV_PROPERTY asked;
  asked.Name = CString(u"REPLICALOCATION0");
  _KV_PROPERTY_VALUE got;
  ASSERT_TRUE(set.GetProperty(asked, got).Succeeded());
  EXPECT_EQ(got.Kind, DWORD(_KV_PROPERTY_VALUE::Text));
  EXPECT_EQ(got.TextValue, CString(u"SOLO-2"));

  // The 162 bytes hold one record and leave 10. Enumeration reports success although the second
  // property did not fit, so a caller has to size its buffer from CountProperties.
  std::vector<BYTE> buf(152 + 10);
  BYTE* cursor = buf.data();
  DWORD remaining = DWORD(buf.size());
  ASSERT_TRUE(set.EnumerateProperties(_KV_PROPERTY(), remaining, cursor).Succeeded());
  EXPECT_EQ(remaining, 10u);  // one record fits, the second does not
  _KV_PROPERTY first;
  ASSERT_TRUE(first.Decode(buf.data(), 152));
  // Only the value was replaced by the second update: the name keeps the spelling under which it
  // was first stored.
  EXPECT_EQ(first.Name, CString(u"ReplicaLocation0"));
  EXPECT_EQ(first.ValueType, _KV_PROPERTY::TextValueType);

  // Only the name is set here. With kind and value type left at their defaults there is nothing to
  // store, and the update is refused.
  _KV_PROPERTY_VALUE empty;
  empty.Head.Name = CString(u"Nothing");
  CStatus s = set.UpdateProperty(empty, false);
  EXPECT_EQ(s.GetErrorCode(), kvcode::BadRecord);
  s.Discard();
  asked.Name = CString(u"Missing");
  s = set.GetProperty(asked, got);
  EXPECT_EQ(s.GetErrorCode(), kvcode::PropertyNotFound);
  s.Discard();
}

// --- factories and the plug-in loader ------------------------------------------------------------

TEST(Factory, PlugInsRegisterIntoOneProcessWideRegistryAndLoadOnce) {
  // Loaded twice each: every library registers once, and both land in the one registry.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(CPlugInLoader::Load(KV_TEST_PLUGIN_A).Succeeded());
    ASSERT_TRUE(CPlugInLoader::Load(KV_TEST_PLUGIN_B).Succeeded());
  }
  CFactory<CArchiveFileSystem>* registry = CFactory<CArchiveFileSystem>::Factory;
  ASSERT_NE(registry, nullptr);
  auto count = [&](const char16_t* name) {
    return std::count(registry->m_names.begin(), registry->m_names.end(), CString(name));
  };
  EXPECT_EQ(count(u"TestA"), 1);
  EXPECT_EQ(count(u"TestB"), 1);
  // The registry keeps three containers in step: one instance for each name and one identity entry
  // for each instance. A second registration that slipped through would also show up here.
  EXPECT_EQ(registry->m_instances.size(), registry->m_names.size());
  EXPECT_EQ(registry->m_byIdentity.size(), registry->m_instances.size());
  EXPECT_NE(registry->Find(CString(u"TestA")), registry->Find(CString(u"TestB")));

  KvTestSystem t;
  // Create hands out a raw pointer that the caller owns. It is declared after the test system so
  // that it is destroyed first, while the system it was given still exists.
  std::unique_ptr<CArchiveFileSystem> fs(registry->Create(CString(u"TestA"), &t.System()));
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->GetRegisteredTypeName(), CString(u"TestA"));
  EXPECT_EQ(registry->Find(CString(u"testa")), nullptr);  // names are case-sensitive

  CStatus missing = CPlugInLoader::Load("/nonexistent/libNothing.so");
  EXPECT_EQ(missing.GetErrorCode(), 126u);
  missing.Discard();
}

}  // namespace

// SDDL text: byte tables of the ACE kinds samba cannot read (written from the published layouts
// of SYSTEM_MANDATORY_LABEL_ACE, SYSTEM_SCOPED_POLICY_ID_ACE, SYSTEM_RESOURCE_ATTRIBUTE_ACE and
// CLAIM_SECURITY_ATTRIBUTE_RELATIVE_V1), round trips, the parts that security information
// selects, and the errors of malformed text.
#include "security_test_util.h"

using namespace sectest;

namespace {

struct ByteCase {
  const char* sddl;
  const char* bytes;
};

TEST(SecuritySddl, AceKindsSambaCannotReadMatchTheirLayouts) {
  const ByteCase cases[] = {
      // Header, ACL, then the label ACE: header, mask NW, S-1-16-12288.
      {"S:(ML;;NW;;;HI)",
       "01001080 00000000 00000000 14000000 00000000  02001c00 01000000"
       "11001400 01000000 010100000000001000300000"},
      // A null ACL is present with offset 0.
      {"D:NO_ACCESS_CONTROL", "01000480 00000000 00000000 00000000 00000000"},
      {"S:PNO_ACCESS_CONTROL", "010010a0 00000000 00000000 00000000 00000000"},
      // An object-allowed ACE that names no object is written as a plain allowed ACE.
      {"D:(OA;;RP;;;WD)",
       "01000480 00000000 00000000 00000000 14000000  02001c00 01000000"
       "00001400 10000000 010100000000000100000000"},
      {"S:(SP;OICI;;;;S-1-17-1)",
       "01001080 00000000 00000000 14000000 00000000  02001c00 01000000"
       "13031400 00000000 010100000000001101000000"},
      // Resource attribute: header, mask 0, Everyone, then the claim: name offset, type, reserved,
      // flags, count, value offsets; the name, then each value from a 4-byte boundary.
      {"S:(RA;CI;;;;WD;(\"Project\",TS,0x0,\"Windows\",\"SQL\"))",
       "01001080 00000000 00000000 14000000 00000000  02005c00 01000000"
       "12025400 00000000 010100000000000100000000"
       "18000000 0300 0000 00000000 02000000 28000000 38000000"
       "50007200 6f006a00 65006300 74000000"
       "57006900 6e006400 6f007700 73000000"
       "53005100 4c000000"},
      {"S:(RA;;;;;WD;(\"n\",TI,0x10,-1,2))",
       "01001080 00000000 00000000 14000000 00000000  02004800 01000000"
       "12004000 00000000 010100000000000100000000"
       "18000000 0100 0000 10000000 02000000 1c000000 24000000"
       "6e000000 ffffffffffffffff 0200000000000000"},
      {"S:(RA;;;;;WD;(\"s\",TD,0x0,SID(WD)))",
       "01001080 00000000 00000000 14000000 00000000  02004400 01000000"
       "12003c00 00000000 010100000000000100000000"
       "14000000 0500 0000 00000000 01000000 18000000"
       "73000000 0c000000 010100000000000100000000"},
      // An octet string: its length and bytes; the ACE is padded to a multiple of 4.
      {"S:(RA;;;;;WD;(\"x\",TX,0x0,0102ff))",
       "01001080 00000000 00000000 14000000 00000000  02003c00 01000000"
       "12003400 00000000 010100000000000100000000"
       "14000000 1000 0000 00000000 01000000 18000000"
       "78000000 03000000 0102ff 00"},
  };
  for (const ByteCase& c : cases) {
    SCOPED_TRACE(c.sddl);
    DWORD error = 0;
    const Bytes bytes = ToBytes(c.sddl, &error);
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(ToHex(bytes), ToHex(FromHex(c.bytes)));
  }
}

// The reader follows the claim's offsets wherever a writer put its parts: here the values come
// before the name.
TEST(SecuritySddl, ResourceAttributeIsReadByItsOffsets) {
  const Bytes sd = FromHex(
      "01001080 00000000 00000000 14000000 00000000  02004800 01000000"
      "12004000 00000000 010100000000000100000000"
      "28000000 0100 0000 10000000 02000000 18000000 20000000"
      "ffffffffffffffff 0200000000000000 6e000000");
  EXPECT_EQ(ToSddl(sd, ATTRIBUTE_SECURITY_INFORMATION), "S:(RA;;;;;WD;(\"n\",TI,0x10,-1,2))");
}

struct TextCase {
  const char* in;
  const char* out;
};

TEST(SecuritySddl, RoundTripsThroughTheBinaryForm) {
  std::string tenAces = "D:PAI";
  for (int i = 0; i < 10; ++i)
    tenAces += "(A;OICI;FA;;;S-1-5-21-3623811015-3361044348-30300820-" + std::to_string(1013 + i) + ")";
  const TextCase cases[] = {
      {tenAces.c_str(), tenAces.c_str()},
      {"O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)(D;NP;0x1200a9;;;BU)S:AI(AU;SAFA;FA;;;WD)(ML;;NWNR;;;HI)",
       "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)(D;NP;0x1200a9;;;BU)S:AI(AU;SAFA;FA;;;WD)(ML;;NWNR;;;HI)"},
      // Components in any order; written O, G, D, S.
      {"S:PAI(AU;SA;FR;;;WD)D:(A;;FW;;;WD)G:SYO:BA", "O:BAG:SYD:(A;;FW;;;WD)S:PAI(AU;SA;FR;;;WD)"},
      {"", ""},
      {"D:", "D:"},
      {"D:PARAI", "D:PARAI"},
      {"D:NO_ACCESS_CONTROL", "D:NO_ACCESS_CONTROL"},
      {"S:PNO_ACCESS_CONTROL", "S:PNO_ACCESS_CONTROL"},
      // SIDs: aliases where they exist, 15 sub-authorities, none, a 48-bit authority.
      {"O:S-1-5-32-544G:s-1-1-0", "O:BAG:WD"},
      {"O:S-1-5-21-4294967295-0-1-2-3-4-5-6-7-8-9-10-11-12", "O:S-1-5-21-4294967295-0-1-2-3-4-5-6-7-8-9-10-11-12"},
      {"O:S-1-5", "O:S-1-5"},
      {"O:S-1-0x123456789ABC-7", "O:S-1-0x123456789ABC-7"},
      {"O:S-1-4294967295-7", "O:S-1-4294967295-7"},
      // Rights: a whole set by its mnemonic, single rights in bit order, numbers in three bases.
      {"D:(A;;0x1F01FF;;;S-1-5-18)", "D:(A;;FA;;;SY)"},
      {"D:(A;;KA;;;WD)(A;;KX;;;WD)(A;;KW;;;WD)", "D:(A;;KA;;;WD)(A;;KR;;;WD)(A;;KW;;;WD)"},
      {"D:(A;;GRWOGAWDRCSDCRLODTWPRPSWLCDCCC;;;WD)", "D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWOGAGR;;;WD)"},
      {"D:(A;;268435456;;;WD)(A;;010;;;WD)(A;;0x100000;;;WD)(A;;;;;WD)",
       "D:(A;;GA;;;WD)(A;;SW;;;WD)(A;;0x100000;;;WD)(A;;;;;WD)"},
      {"S:(ML;CIIO;0x7;;;LW)(ML;;0x8;;;ME)", "S:(ML;CIIO;NWNRNX;;;LW)(ML;;0x8;;;ME)"},
      {"D:(A;IDFASANPIOCIOI;GX;;;AU)", "D:(A;OICINPIOIDSAFA;GX;;;AU)"},
      {"D:(OD;;WP;BF967ABA-0DE6-11D0-A285-00AA003049E2;;WD)(OU;SA;CR;;00299570-246d-11d0-a768-00aa006e0529;PS)",
       "D:(OD;;WP;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)(OU;SA;CR;;00299570-246d-11d0-a768-00aa006e0529;PS)"},
      // Resource attributes of every value type, and scoped policy.
      {"S:(RA;CI;;;;WD;(\"Project\",TS,0x0,\"Windows\",\"SQL, the ;(server)\"))",
       "S:(RA;CI;;;;WD;(\"Project\",TS,0x0,\"Windows\",\"SQL, the ;(server)\"))"},
      {"S:(RA;;;;;WD;(\"Ints\",TI,0,-5,9223372036854775807,-9223372036854775808))",
       "S:(RA;;;;;WD;(\"Ints\",TI,0x0,-5,9223372036854775807,-9223372036854775808))"},
      {"S:(RA;;;;;WD;(\"U\",TU,0x2,0,18446744073709551615))", "S:(RA;;;;;WD;(\"U\",TU,0x2,0,18446744073709551615))"},
      {"S:(RA;;;;;WD;(\"B\",TB,0x0,1,0))", "S:(RA;;;;;WD;(\"B\",TB,0x0,1,0))"},
      {"S:(RA;;;;;WD;(\"X\",TX,0x0,00FF10,))", "S:(RA;;;;;WD;(\"X\",TX,0x0,00ff10,))"},
      {"S:(RA;;;;;WD;(\"S\",TD,0x0,SID(BA),S-1-5-21-1-2-3-1000))",
       "S:(RA;;;;;WD;(\"S\",TD,0x0,SID(BA),SID(S-1-5-21-1-2-3-1000)))"},
      {"S:(RA;;;;;WD;(\"E\",TU,0x0))", "S:(RA;;;;;WD;(\"E\",TU,0x0))"},
      {"S:(SP;OICI;;;;S-1-17-1)", "S:(SP;OICI;;;;S-1-17-1)"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.in);
    DWORD error = 0;
    const Bytes bytes = ToBytes(c.in, &error);
    ASSERT_EQ(error, 0u);
    EXPECT_TRUE(kv::IsValidSecurityDescriptor(bytes));
    EXPECT_EQ(kv::GetSecurityDescriptorLength(bytes), bytes.size());
    EXPECT_EQ(ToSddl(bytes, kAllParts), c.out);
  }
}

struct InfoCase {
  SECURITY_INFORMATION information;
  const char* out;
};

TEST(SecuritySddl, SecurityInformationChoosesThePartsWritten) {
  const Bytes sd = ToBytes(
      "O:BAG:SYD:AI(A;;FA;;;WD)S:AI(AU;SA;FA;;;WD)(ML;;NW;;;HI)(RA;;;;;WD;(\"P\",TU,0x0,1))(SP;;;;;S-1-17-1)");
  const InfoCase cases[] = {
      {0, ""},
      {OWNER_SECURITY_INFORMATION, "O:BA"},
      {GROUP_SECURITY_INFORMATION, "G:SY"},
      {DACL_SECURITY_INFORMATION, "D:AI(A;;FA;;;WD)"},
      {SACL_SECURITY_INFORMATION, "S:AI(AU;SA;FA;;;WD)"},
      // The SACL-borne kinds carry only their own ACEs and no SACL flags.
      {LABEL_SECURITY_INFORMATION, "S:(ML;;NW;;;HI)"},
      {ATTRIBUTE_SECURITY_INFORMATION, "S:(RA;;;;;WD;(\"P\",TU,0x0,1))"},
      {SCOPE_SECURITY_INFORMATION, "S:(SP;;;;;S-1-17-1)"},
      {LABEL_SECURITY_INFORMATION | SCOPE_SECURITY_INFORMATION, "S:(ML;;NW;;;HI)(SP;;;;;S-1-17-1)"},
      {kAllParts,
       "O:BAG:SYD:AI(A;;FA;;;WD)S:AI(AU;SA;FA;;;WD)(ML;;NW;;;HI)(RA;;;;;WD;(\"P\",TU,0x0,1))(SP;;;;;S-1-17-1)"},
      // The request's protection bits set or clear P whatever the control word holds.
      {DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, "D:PAI(A;;FA;;;WD)"},
      {SACL_SECURITY_INFORMATION | PROTECTED_SACL_SECURITY_INFORMATION, "S:PAI(AU;SA;FA;;;WD)"},
      {PROTECTED_DACL_SECURITY_INFORMATION, ""},
      {BACKUP_SECURITY_INFORMATION | kAllParts, ""},
      {PROCESS_TRUST_LABEL_SECURITY_INFORMATION | ACCESS_FILTER_SECURITY_INFORMATION, ""},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.information);
    EXPECT_EQ(ToSddl(sd, c.information), c.out);
  }
  const Bytes isProtected = ToBytes("D:P(A;;FA;;;WD)");
  EXPECT_EQ(ToSddl(isProtected, DACL_SECURITY_INFORMATION), "D:P(A;;FA;;;WD)");
  EXPECT_EQ(ToSddl(isProtected, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION), "D:(A;;FA;;;WD)");
  DWORD error = 0;
  ToSddl(isProtected, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION |
                          UNPROTECTED_DACL_SECURITY_INFORMATION, &error);
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
  // A part the descriptor lacks is left out; a present SACL without the kind asked for is "S:".
  EXPECT_EQ(ToSddl(ToBytes("O:BA"), kAllParts), "O:BA");
  EXPECT_EQ(ToSddl(ToBytes("S:(AU;SA;FA;;;WD)"), LABEL_SECURITY_INFORMATION), "S:");
}

struct ErrorCase {
  const char* sddl;
  DWORD error;
};

TEST(SecuritySddl, MalformedTextIsRefusedWithWindowsCodes) {
  std::string tooLarge = "D:";
  for (int i = 0; i < 2400; ++i) tooLarge += "(A;;FA;;;S-1-5-21-1-2-3-4)";  // 2400 * 36 bytes > 64 KiB
  const ErrorCase cases[] = {
      {"O:XY", ERROR_NONE_MAPPED},
      {"O:DA", ERROR_NONE_MAPPED},
      {"O:", ERROR_NONE_MAPPED},
      {"O:BAD", ERROR_NONE_MAPPED},
      {"D:(A;;GA;;;XY)", ERROR_NONE_MAPPED},
      {"O:S-1-5-x", ERROR_INVALID_SID},
      {"O:S-2-5-18", ERROR_INVALID_SID},
      {"O:S-1-", ERROR_INVALID_SID},
      {"O:S-1-5-", ERROR_INVALID_SID},
      {"O:S-1-5--18", ERROR_INVALID_SID},
      {"O:S-1-4294967296-1", ERROR_INVALID_SID},
      {"O:S-1-0x1000000000000-1", ERROR_INVALID_SID},
      {"O:S-1-5-4294967296", ERROR_INVALID_SID},
      {"O:S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", ERROR_INVALID_SID},
      {"D:(A;;GA;;;WD", ERROR_INVALID_ACL},
      {"D:(A;;GA;;WD)", ERROR_INVALID_ACL},
      {"D:(Q;;GA;;;WD)", ERROR_INVALID_ACL},
      {"D:(A;XX;GA;;;WD)", ERROR_INVALID_ACL},
      {"D:(A;;GQ;;;WD)", ERROR_INVALID_ACL},
      {"D:(A;;G;;;WD)", ERROR_INVALID_ACL},
      {"D:(A;;0x1FFFFFFFF;;;WD)", ERROR_INVALID_ACL},
      {"D:(A;;08;;;WD)", ERROR_INVALID_ACL},
      {"D:(A;;GA;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)", ERROR_INVALID_ACL},
      {"D:(OA;;RP;{bf967aba-0de6-11d0-a285-00aa003049e2};;WD)", ERROR_INVALID_ACL},
      {"D:(A;;GA;;;WD;x)", ERROR_INVALID_ACL},
      {"D:(XA;;GA;;;WD;(Member_of {SID(BA)}))", ERROR_INVALID_ACL},
      {"D:NO_ACCESS_CONTROL(A;;GA;;;WD)", ERROR_INVALID_ACL},
      {"D:(A;;GA;;;WD)junk", ERROR_INVALID_ACL},
      {"D:X", ERROR_INVALID_ACL},
      {"S:(RA;;;;;WD)", ERROR_INVALID_ACL},
      {"S:(RA;;;;;WD;(\"\",TI,0,1))", ERROR_INVALID_ACL},
      {"S:(RA;;;;;WD;(\"n\",TQ,0,1))", ERROR_INVALID_ACL},
      {"S:(RA;;;;;WD;(\"n\",TB,0,2))", ERROR_INVALID_ACL},
      {"S:(RA;;;;;WD;(\"n\",TX,0,abc))", ERROR_INVALID_ACL},
      {"S:(RA;;;;;WD;(\"n\",TS,0,unquoted))", ERROR_INVALID_ACL},
      {"S:(RA;;;;;WD;(\"n\",TI,0,9223372036854775808))", ERROR_INVALID_ACL},
      {"S:(RA;;;;;WD;(\"n\",TS,0,\"open))", ERROR_INVALID_ACL},
      {tooLarge.c_str(), ERROR_INVALID_ACL},
      {"X:BA", ERROR_INVALID_PARAMETER},
      {"O:BAO:SY", ERROR_INVALID_PARAMETER},
      {"D:D:", ERROR_INVALID_PARAMETER},
      {"o:BA", ERROR_INVALID_PARAMETER},
      {" O:BA", ERROR_INVALID_PARAMETER},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(std::string(c.sddl).substr(0, 80));
    DWORD error = 0;
    ToBytes(c.sddl, &error);
    EXPECT_EQ(error, c.error);
  }
  PSECURITY_DESCRIPTOR sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"O:BA", 2, &sd, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
  EXPECT_EQ(sd, nullptr);
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(nullptr, SDDL_REVISION_1, &sd, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"O:BA", SDDL_REVISION_1, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SecuritySddl, SidsConvertAloneToo) {
  std::vector<BYTE> sid;
  ASSERT_EQ(kv::StringToSid(u"S-1-5-21-1-2-3-500", sid), 0u);
  EXPECT_EQ(ToHex(sid), "010500000000000515000000010000000200000003000000f4010000");
  std::u16string text;
  ASSERT_EQ(kv::SidToString(sid, text), 0u);
  EXPECT_EQ(text, u"S-1-5-21-1-2-3-500");
  ASSERT_EQ(kv::StringToSid(u"SY", sid), 0u);
  ASSERT_EQ(kv::SidToString(sid, text), 0u);
  EXPECT_EQ(text, u"S-1-5-18");  // the numeric form, never the alias
  sid.push_back(0);
  EXPECT_EQ(kv::SidToString(sid, text), ERROR_INVALID_SID);  // a SID must fill its bytes exactly
  EXPECT_EQ(kv::SidToString(FromHex("02010000000000050000"), text), ERROR_INVALID_SID);
  EXPECT_EQ(kv::StringToSid(u"S-1-5-", sid), ERROR_INVALID_SID);
}

}  // namespace

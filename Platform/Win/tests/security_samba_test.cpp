// The binary form that our SDDL reader builds, byte for byte against samba's parser as an
// independent reader of the same text. Samba writes every ACL with revision ACL_REVISION_DS;
// Windows (and this code) use ACL_REVISION unless an object ACE needs the newer one, so each case
// states the revision its ACLs must have and the comparison is made with that byte aside.
// Samba 4.17 also reads FA as 0x1ff (not FILE_ALL_ACCESS), has no KA, KR, KW or label rights and
// reads numeric rights only in hexadecimal, so the cases here spell such masks in hexadecimal;
// the mnemonics and the other number forms are checked in the SDDL tests.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>

#include "security_test_util.h"

#include "Win/Coding.h"

using namespace sectest;

namespace {

// A python that can import samba's bindings; the machine set-up installs python3-samba.
std::optional<std::string> FindSambaPython() {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    const std::string probe = std::string(python) +
                              " -c 'import samba.ndr, samba.dcerpc.security' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return std::string(python);
  }
  return std::nullopt;
}

// Samba's bytes for each SDDL string, as hex ("ERR" where samba refuses the text).
std::vector<std::string> SambaBytes(const std::vector<std::string>& sddl) {
  const std::optional<std::string> python = FindSambaPython();
  if (!python) {
    ADD_FAILURE() << "python3 with samba's bindings is missing: install python3-samba (scripts/setup does)";
    return {};
  }
  char input[] = "/tmp/kv-samba-oracle-XXXXXX";
  const int fd = mkstemp(input);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create a temporary file";
    return {};
  }
  close(fd);
  {
    std::ofstream out(input);
    for (const std::string& s : sddl) out << s << '\n';
  }
  const std::string command = *python + " " SAMBA_ORACLE_SCRIPT " < " + input;
  std::vector<std::string> lines;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[65536];
    while (std::fgets(buf, sizeof buf, pipe)) {
      std::string line(buf);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      lines.push_back(line);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  std::remove(input);
  EXPECT_EQ(lines.size(), sddl.size()) << "the oracle did not answer every line";
  return lines;
}

// The revision byte of each ACL the descriptor holds, set to `revision`; returns the ones found.
std::vector<BYTE> SetAclRevisions(Bytes& sd, BYTE revision) {
  std::vector<BYTE> found;
  const WORD control = kv::GetU16(sd.data() + 2);
  for (auto [field, present] : {std::pair{12, SE_SACL_PRESENT}, std::pair{16, SE_DACL_PRESENT}}) {
    const DWORD offset = kv::GetU32(sd.data() + field);
    if (!(control & present) || offset == 0 || offset >= sd.size()) continue;
    found.push_back(sd[offset]);
    sd[offset] = revision;
  }
  return found;
}

struct OracleCase {
  const char* sddl;
  BYTE aclRevision;  // of every ACL in it
};

std::string TenAceDacl() {
  std::string s = "O:S-1-5-21-3623811015-3361044348-30300820-1013G:BUD:PAI";
  const char* types[] = {"A", "D"};
  const char* flags[] = {"OICI", "CIIO", "OICIID", "", "NP"};
  const char* rights[] = {"0x1f01ff", "0x1200a9", "GRGX", "SD", "CCDCLCSWRPWPDTLOCRSDRCWDWO"};
  for (int i = 0; i < 10; ++i)
    s += std::string("(") + types[i % 2] + ";" + flags[i % 5] + ";" + rights[i % 5] +
         ";;;S-1-5-21-3623811015-3361044348-30300820-" + std::to_string(1013 + i) + ")";
  return s;
}

TEST(SecuritySamba, DescriptorBytesMatchSambasReader) {
  const std::string tenAces = TenAceDacl();
  const std::string tenAcesAndSacl = tenAces + "S:(AU;SA;FW;;;WD)";
  const OracleCase cases[] = {
      {"O:BAG:SYD:(A;;GA;;;WD)", ACL_REVISION},
      {"O:S-1-5-21-3623811015-3361044348-30300820-1013G:S-1-5-21-3623811015-3361044348-30300820-513", 0},
      {"O:S-1-5", 0},
      {"O:S-1-5-21-4294967295-0-1-2-3-4-5-6-7-8-9-10-11-12", 0},
      {"", 0},
      {"D:", ACL_REVISION},
      {"D:P", ACL_REVISION},
      {"D:AI", ACL_REVISION},
      {"D:AR", ACL_REVISION},
      {"S:", ACL_REVISION},
      {"S:PAI", ACL_REVISION},
      {"D:PAI(A;OICI;0x1f01ff;;;SY)(A;OICIIO;GA;;;CO)(A;CINPIO;GRGX;;;AU)(A;ID;FR;;;BU)(D;;0x1200a9;;;BG)", ACL_REVISION},
      {"D:(A;;FR;;;WD)(A;;FW;;;WD)(A;;FX;;;WD)(A;;RCSDWDWO;;;WD)(A;;GW;;;WD)", ACL_REVISION},
      {"S:(AU;SAFA;0x1f01ff;;;WD)(AU;OICISA;0x100000;;;BU)(AU;FA;0xffffffff;;;AN)", ACL_REVISION},
      {"O:BAG:BAD:PAI(A;OICI;0x1f01ff;;;SY)S:AI(AU;FA;FR;;;WD)", ACL_REVISION},
      {"D:(OA;;RP;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)"
       "(OD;CI;WP;;4828cc14-1437-45bc-9b07-ad6f015e5f28;AU)"
       "(OA;;CR;00299570-246d-11d0-a768-00aa006e0529;BF967ABA-0DE6-11D0-A285-00AA003049E2;PS)(A;;RC;;;WD)",
       ACL_REVISION_DS},
      {"S:(OU;SA;RP;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)", ACL_REVISION_DS},
      {tenAces.c_str(), ACL_REVISION},
      {tenAcesAndSacl.c_str(), ACL_REVISION},
  };
  std::vector<std::string> texts;
  for (const OracleCase& c : cases) texts.push_back(c.sddl);
  const std::vector<std::string> samba = SambaBytes(texts);
  ASSERT_EQ(samba.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].sddl);
    DWORD error = 0;
    Bytes ours = ToBytes(cases[i].sddl, &error);
    ASSERT_EQ(error, 0u);
    for (BYTE revision : SetAclRevisions(ours, ACL_REVISION_DS)) EXPECT_EQ(revision, cases[i].aclRevision);
    EXPECT_EQ(ToHex(ours), samba[i]);
  }
}

// Every alias that needs no domain names the SID samba gives it; the domain aliases are refused.
TEST(SecuritySamba, AliasesNameSambasSids) {
  const char* aliases[] = {"AN", "AO", "AU", "BA", "BG", "BO", "BU", "CG", "CO", "ED", "IU", "LS", "NO",
                           "NS", "NU", "PO", "PS", "PU", "RC", "RD", "RE", "RU", "SO", "SU", "SY", "WD",
                           "WR", "MU", "LU", "IS", "CY", "OW", "ER", "CD", "AC", "RA", "ES", "MS", "HA",
                           "AA", "RM", "LW", "ME", "MP", "HI", "SI", "UD", "SS", "AS"};
  std::vector<std::string> texts;
  for (const char* a : aliases) texts.push_back(std::string("O:") + a);
  const std::vector<std::string> samba = SambaBytes(texts);
  ASSERT_EQ(samba.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    DWORD error = 0;
    const Bytes ours = ToBytes(texts[i], &error);
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(ToHex(ours), samba[i]);
    // Written back as the alias, not as the number.
    EXPECT_EQ(ToSddl(ours, OWNER_SECURITY_INFORMATION), texts[i]);
  }
  for (const char* domainAlias : {"DA", "DG", "DU", "DD", "DC", "CA", "SA", "EA", "PA", "RS", "CN", "RO", "LA",
                                  "LG", "AP", "KA", "EK"}) {
    DWORD error = 0;
    ToBytes(std::string("G:") + domainAlias, &error);
    EXPECT_EQ(error, ERROR_NONE_MAPPED) << domainAlias;
  }
}

}  // namespace

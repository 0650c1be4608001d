// Reading binary descriptors: the control word and length, damaged descriptors refused with the
// codes Windows gives, no read past the buffer whatever the bytes say, ACEs that have no text
// form, and the bare-pointer calls over the local heap.
#include <sys/mman.h>
#include <unistd.h>

#include <random>

#include "security_test_util.h"

#include "Win/Coding.h"

using namespace sectest;

namespace {

// A descriptor with every kind of part: owner, group, a DACL with an object ACE, and a SACL with
// audit, label, resource attribute and scoped-policy ACEs.
const char kRich[] =
    "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(OA;;RP;bf967aba-0de6-11d0-a285-00aa003049e2;;AU)(D;;0x1200a9;;;BG)"
    "S:AI(AU;SA;FA;;;WD)(ML;;NW;;;HI)(RA;;;;;WD;(\"Project\",TS,0x0,\"Windows\",\"SQL\"))"
    "(RA;;;;;WD;(\"Owner\",TD,0x0,SID(BA)))(SP;;;;;S-1-17-1)";

// Bytes placed so that the first byte after them is an inaccessible page: any read past the end
// of the buffer stops the test with a fault instead of going unnoticed.
class GuardedBytes {
 public:
  explicit GuardedBytes(std::size_t capacity) {
    page_ = std::size_t(sysconf(_SC_PAGESIZE));
    span_ = (capacity + page_ - 1) / page_ * page_ + page_;
    base_ = static_cast<BYTE*>(mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    EXPECT_EQ(mprotect(base_ + span_ - page_, page_, PROT_NONE), 0);
  }
  ~GuardedBytes() { munmap(base_, span_); }

  std::span<const BYTE> Place(const Bytes& bytes) {
    BYTE* at = base_ + span_ - page_ - bytes.size();
    std::copy(bytes.begin(), bytes.end(), at);
    return {at, bytes.size()};
  }

 private:
  std::size_t page_ = 0, span_ = 0;
  BYTE* base_ = nullptr;
};

// Runs every reading call over the bytes; what they answer is not the point, only that they
// answer without touching memory outside the buffer.
void ReadEverything(std::span<const BYTE> bytes) {
  kv::IsValidSecurityDescriptor(bytes);
  kv::GetSecurityDescriptorLength(bytes);
  WORD control;
  DWORD revision;
  kv::GetSecurityDescriptorControl(bytes, &control, &revision);
  LPWSTR text = nullptr;
  if (kv::ConvertSecurityDescriptorToStringSecurityDescriptorW(bytes, SDDL_REVISION_1, kAllParts, &text, nullptr))
    LocalFree(text);
}

TEST(SecurityBinary, ControlWordAndLength) {
  const Bytes sd = ToBytes(kRich);
  ASSERT_FALSE(sd.empty());
  WORD control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(kv::GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_EQ(revision, 1u);
  EXPECT_EQ(control, SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED |
                         SE_SACL_PRESENT | SE_SACL_AUTO_INHERITED);
  EXPECT_EQ(kv::GetSecurityDescriptorLength(sd), sd.size());
  // Slack after the last part is allowed and not counted.
  Bytes padded = sd;
  padded.resize(sd.size() + 12, 0);
  EXPECT_TRUE(kv::IsValidSecurityDescriptor(padded));
  EXPECT_EQ(kv::GetSecurityDescriptorLength(padded), sd.size());
  EXPECT_EQ(ToSddl(padded, kAllParts), kRich);
}

TEST(SecurityBinary, NoReadPastTheBufferOnTruncatedOrCorruptBytes) {
  const Bytes sd = ToBytes(kRich);
  GuardedBytes guard(sd.size());
  for (std::size_t n = 0; n < sd.size(); ++n) {
    const Bytes prefix(sd.begin(), sd.begin() + std::ptrdiff_t(n));
    const std::span<const BYTE> placed = guard.Place(prefix);
    ReadEverything(placed);
    EXPECT_FALSE(kv::IsValidSecurityDescriptor(placed)) << "a prefix of " << n << " bytes";
  }
  std::mt19937 random(20240611);
  for (int round = 0; round < 20000; ++round) {
    Bytes damaged = sd;
    for (int k = 1 + int(random() % 4); k > 0; --k) damaged[random() % damaged.size()] = BYTE(random());
    damaged.resize(damaged.size() - random() % 8);
    ReadEverything(guard.Place(damaged));
  }
}

struct Damage {
  const char* what;
  std::size_t at;  // byte offset into the descriptor
  std::vector<BYTE> bytes;
  DWORD error;
};

TEST(SecurityBinary, DamagedDescriptorsAreRefusedWithWindowsCodes) {
  // "O:BAG:SY" + a DACL of one ACE + a SACL with one resource attribute: offsets are known.
  const Bytes sd = ToBytes("O:BAG:SYD:(A;;FA;;;WD)S:(RA;;;;;WD;(\"n\",TI,0x0,1))");
  // Layout: header 0..19, owner 20..35, group 36..47; SACL 48..107: its ACE at 56 (mask 60, SID
  // 64, claim 76: name offset 76, type 80, flags 84, count 88, value offset 92, name 96, value
  // 100); DACL 108..135: size 110, count 112, its ACE at 116 (size 118, SID 124).
  ASSERT_EQ(sd.size(), 136u);
  ASSERT_EQ(kv::GetU32(sd.data() + 12), 48u);
  ASSERT_EQ(kv::GetU32(sd.data() + 16), 108u);
  const DWORD size = DWORD(sd.size());
  const Damage cases[] = {
      {"header revision", 0, {2}, ERROR_INVALID_SECURITY_DESCR},
      {"not self-relative", 3, {0x00}, ERROR_INVALID_SECURITY_DESCR},
      {"owner past the end", 4, {BYTE(size), 0, 0, 0}, ERROR_INVALID_SECURITY_DESCR},
      {"owner inside the header", 4, {8, 0, 0, 0}, ERROR_INVALID_SECURITY_DESCR},
      {"owner offset huge", 4, {0xF0, 0xFF, 0xFF, 0xFF}, ERROR_INVALID_SECURITY_DESCR},
      {"owner SID revision", 20, {2}, ERROR_INVALID_SID},
      {"owner SID with 16 sub-authorities", 21, {16}, ERROR_INVALID_SID},
      {"group SID cut by the end", 8, {BYTE(size - 4), 0, 0, 0}, ERROR_INVALID_SECURITY_DESCR},
      {"DACL past the end", 16, {BYTE(size - 4), 0, 0, 0}, ERROR_INVALID_SECURITY_DESCR},
      {"DACL size past the end", 110, {30, 0}, ERROR_INVALID_SECURITY_DESCR},
      {"DACL revision 1", 108, {1}, ERROR_INVALID_ACL},
      {"DACL size below its header", 110, {4, 0}, ERROR_INVALID_ACL},
      {"DACL counts an ACE it lacks", 112, {2, 0}, ERROR_INVALID_ACL},
      {"ACE size not a multiple of 4", 118, {18, 0}, ERROR_INVALID_ACL},
      {"ACE size past its ACL", 118, {24, 0}, ERROR_INVALID_ACL},
      {"ACE size below its header", 118, {0, 0}, ERROR_INVALID_ACL},
      {"ACE SID longer than the ACE", 125, {2}, ERROR_INVALID_ACL},
      {"claim name past the ACE", 76, {0x40, 0, 0, 0}, ERROR_INVALID_ACL},
      {"claim name running off the ACE", 76, {0x1F, 0, 0, 0}, ERROR_INVALID_ACL},
      {"claim name empty", 96, {0, 0}, ERROR_INVALID_ACL},
      {"claim value count past the ACE", 88, {0xFF, 0xFF, 0xFF, 0x3F}, ERROR_INVALID_ACL},
      {"claim value past the ACE", 92, {0x30, 0, 0, 0}, ERROR_INVALID_ACL},
      {"claim of an unknown type", 80, {4, 0}, ERROR_INVALID_ACL},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    Bytes damaged = sd;
    std::copy(d.bytes.begin(), d.bytes.end(), damaged.begin() + std::ptrdiff_t(d.at));
    SetLastError(0);
    EXPECT_FALSE(kv::IsValidSecurityDescriptor(damaged));
    EXPECT_EQ(GetLastError(), d.error);
    DWORD error = 0;
    ToSddl(damaged, OWNER_SECURITY_INFORMATION, &error);
    EXPECT_EQ(error, d.error);
    EXPECT_EQ(kv::GetSecurityDescriptorLength(damaged), 0u);
  }
  // The header alone is all that the control word needs.
  Bytes wrongRevision = sd;
  wrongRevision[0] = 2;
  WORD control;
  DWORD revision;
  EXPECT_FALSE(kv::GetSecurityDescriptorControl(wrongRevision, &control, &revision));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
  EXPECT_FALSE(kv::GetSecurityDescriptorControl(std::span<const BYTE>(sd.data(), 19), &control, &revision));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
  // An ACL whose present bit is clear is not read, as on Windows.
  Bytes absent = sd;
  absent[2] = BYTE(absent[2] & ~SE_DACL_PRESENT);
  kv::PutU32(absent.data() + 16, 0xFFFFFFF0u);
  EXPECT_TRUE(kv::IsValidSecurityDescriptor(absent));
  EXPECT_EQ(ToSddl(absent, DACL_SECURITY_INFORMATION), "");
}

// A conditional ACE is a valid ACE without an SDDL form here: the parts that do not hold one
// still convert.
TEST(SecurityBinary, AceWithoutTextFormFailsOnlyThePartHoldingIt) {
  Bytes sd = ToBytes("O:BAD:(A;;FA;;;WD)");
  const DWORD dacl = kv::GetU32(sd.data() + 16);
  sd[dacl + 8] = ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
  EXPECT_TRUE(kv::IsValidSecurityDescriptor(sd));
  DWORD error = 0;
  EXPECT_EQ(ToSddl(sd, OWNER_SECURITY_INFORMATION), "O:BA");
  ToSddl(sd, DACL_SECURITY_INFORMATION, &error);
  EXPECT_EQ(error, ERROR_NOT_SUPPORTED);
  sd[dacl + 8] = ACCESS_ALLOWED_ACE_TYPE;
  sd[dacl + 9] = 0x20;  // an ACE flag that SDDL cannot spell
  ToSddl(sd, DACL_SECURITY_INFORMATION, &error);
  EXPECT_EQ(error, ERROR_NOT_SUPPORTED);
}

TEST(SecurityBinary, BarePointersAreReadOnlyWithinLocalHeapBlocks) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG size = 0;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"O:BAD:P(A;;FA;;;WD)", SDDL_REVISION_1, &sd,
                                                                   &size));
  EXPECT_EQ(LocalSize(sd), size);
  EXPECT_TRUE(IsValidSecurityDescriptor(sd));
  EXPECT_EQ(GetSecurityDescriptorLength(sd), size);
  WORD control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_EQ(control, SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED);
  LPWSTR text = nullptr;
  ULONG length = 0;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, &length));
  EXPECT_EQ(std::u16string(text), u"D:P(A;;FA;;;WD)");
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(LocalFree(text), nullptr);
  EXPECT_FALSE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, 2, DACL_SECURITY_INFORMATION, &text, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
  EXPECT_EQ(text, nullptr);

  // A buffer of unknown length is refused rather than trusted.
  const Bytes copy(static_cast<BYTE*>(sd), static_cast<BYTE*>(sd) + size);
  SetLastError(0);
  EXPECT_FALSE(IsValidSecurityDescriptor(const_cast<BYTE*>(copy.data())));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetSecurityDescriptorLength(const_cast<BYTE*>(copy.data())), 0u);

  // Freed blocks are forgotten: no use after free, and a second free is reported.
  EXPECT_EQ(LocalFree(sd), nullptr);
  EXPECT_FALSE(IsValidSecurityDescriptor(sd));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LocalFree(sd), sd);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

}  // namespace

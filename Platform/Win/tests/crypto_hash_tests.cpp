// SHA-256, SHA-1, HMAC-SHA256 and the random generator, through the helpers and through BCrypt,
// checked against the published answers (FIPS 180-2 examples, RFC 4231).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Win/Crypto.h"
#include "crypto_test_util.h"

namespace {

using kv::crypto::Bytes;

using crypto_test::Hex;

Bytes Ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Turns a helper's digest into Bytes, so that it can be compared directly with the vector Hex
// returns.
template <class C>
Bytes ToBytes(const C& c) { return Bytes(c.begin(), c.end()); }

struct HashCase {
  const char* name;
  Bytes message;
  const char* digest;
};

// The 448-bit message is 56 bytes. With the 0x80 marker and the 8-byte length it needs 65, one
// more than a 64-byte block, so the padding spills into a second block.
const std::vector<HashCase>& Sha256Cases() {
  static const std::vector<HashCase> cases = {
      {"empty", {}, "e3b0c442 98fc1c14 9afbf4c8 996fb924 27ae41e4 649b934c a495991b 7852b855"},
      {"abc", Ascii("abc"), "ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 96177a9c b410ff61 f20015ad"},
      {"448 bits", Ascii("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61 d20638b8 e5c02693 0c3e6039 a33ce459 64ff2167 f6ecedd4 19db06c1"},
  };
  return cases;
}

// BCrypt hash over `message`, fed in pieces of `piece` bytes.
NTSTATUS BCryptDigest(LPCWSTR alg, ULONG openFlags, const Bytes& secret, const Bytes& message,
                      std::size_t piece, Bytes& out) {
  BCRYPT_ALG_HANDLE hAlg = nullptr;
  NTSTATUS s = BCryptOpenAlgorithmProvider(&hAlg, alg, nullptr, openFlags);
  // Nothing was opened, so there is nothing to close, and out is left as it was.
  if (s != STATUS_SUCCESS) return s;
  ULONG digestLen = 0, got = 0;
  // The provider states its own digest length, so the same function serves SHA-1 (20 bytes) and
  // SHA-256 (32).
  s = BCryptGetProperty(hAlg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&digestLen), sizeof digestLen, &got, 0);
  BCRYPT_HASH_HANDLE hHash = nullptr;
  // Plain hashes pass an empty secret, which gives a length of 0. A provider opened with the HMAC
  // flag takes its key here.
  if (s == STATUS_SUCCESS)
    s = BCryptCreateHash(hAlg, &hHash, nullptr, 0, const_cast<PUCHAR>(secret.data()), ULONG(secret.size()), 0);
  // Stops at the first failure. An empty message skips the loop and goes straight to the finish
  // call. piece must be greater than 0, or i would not advance.
  for (std::size_t i = 0; s == STATUS_SUCCESS && i < message.size(); i += piece) {
    // The last piece may be shorter: 8 bytes in pieces of 5 go in as 5 and 3.
    const std::size_t n = std::min(piece, message.size() - i);
    s = BCryptHashData(hHash, const_cast<PUCHAR>(message.data() + i), ULONG(n), 0);
  }
  // Once the provider is open, out is resized even if a later step failed, so a caller that gets
  // an error finds zeros, not an old digest.
  out.assign(digestLen, 0);
  if (s == STATUS_SUCCESS) s = BCryptFinishHash(hHash, out.data(), ULONG(out.size()), 0);
  // Runs after failures too, with the hash destroyed before its provider is closed. EXPECT lets
  // the close below still run, and ASSERT could not be used in a function that returns a value.
  if (hHash) {
    EXPECT_EQ(BCryptDestroyHash(hHash), STATUS_SUCCESS);
  }
  EXPECT_EQ(BCryptCloseAlgorithmProvider(hAlg, 0), STATUS_SUCCESS);
  return s;
}

TEST(CryptoSha256, KnownAnswersThroughHelperAndBCrypt) {
  for (const auto& c : Sha256Cases()) {
    SCOPED_TRACE(c.name);
    const auto r = kv::crypto::Sha256(c.message);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(ToBytes(r.value), Hex(c.digest));
    // The digest must not depend on how the message is cut. The longest message is 56 bytes, so 64
    // passes it in one call, while 7 takes eight calls.
    for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(64)}) {
      Bytes d;
      ASSERT_EQ(BCryptDigest(BCRYPT_SHA256_ALGORITHM, 0, {}, c.message, piece, d), STATUS_SUCCESS);
      EXPECT_EQ(d, Hex(c.digest)) << "piece " << piece;
    }
  }
}

TEST(CryptoSha256, MillionA) {
  const Bytes message(1000000, 'a');
  Bytes d;
  // 244 pieces of 4096 bytes and a last one of 576 make up the million, so the hash state has to
  // carry over 245 calls.
  ASSERT_EQ(BCryptDigest(BCRYPT_SHA256_ALGORITHM, 0, {}, message, 4096, d), STATUS_SUCCESS);
  EXPECT_EQ(d, Hex("cdc76e5c 9914fb92 81a1c7e2 84d73e67 f1809a48 a497200e 046d39cc c7112cd0"));
}

TEST(CryptoSha1, Abc) {
  Bytes d;
  // Fed as 2 bytes and then 1, so both calls work on a partly filled block.
  ASSERT_EQ(BCryptDigest(BCRYPT_SHA1_ALGORITHM, 0, {}, Ascii("abc"), 2, d), STATUS_SUCCESS);
  EXPECT_EQ(d, Hex("a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d"));
}

struct HmacCase {
  const char* name;
  Bytes key;
  Bytes data;
  const char* mac;
};

// Keys of 4 and 20 bytes are shorter than the 64-byte SHA-256 block and get padded. The 131-byte
// keys are longer and must be hashed down first, which is a separate path in HMAC.
TEST(CryptoHmacSha256, Rfc4231Cases) {
  const std::vector<HmacCase> cases = {
      {"case 1", Bytes(20, 0x0b), Ascii("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", Ascii("Jefe"), Ascii("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 6", Bytes(131, 0xaa), Ascii("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", Bytes(131, 0xaa),
       Ascii("This is a test using a larger than block-size key and a larger than block-size data. "
             "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = kv::crypto::HmacSha256(c.key, c.data);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(ToBytes(r.value), Hex(c.mac));

    Bytes d;
    // The HMAC flag on the provider is what turns the SHA-256 hash object into a keyed one.
    ASSERT_EQ(BCryptDigest(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG, c.key, c.data, 5, d), STATUS_SUCCESS);
    EXPECT_EQ(d, Hex(c.mac));

    // Third route to the same answer: BCryptHash takes key and data in one call, with no hash
    // object for the caller to create or destroy.
    BCRYPT_ALG_HANDLE hAlg = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&hAlg, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
              STATUS_SUCCESS);
    Bytes one(32);
    EXPECT_EQ(BCryptHash(hAlg, const_cast<PUCHAR>(c.key.data()), ULONG(c.key.size()), const_cast<PUCHAR>(c.data.data()),
                         ULONG(c.data.size()), one.data(), ULONG(one.size())),
              STATUS_SUCCESS);
    EXPECT_EQ(one, Hex(c.mac));
    BCryptCloseAlgorithmProvider(hAlg, 0);
  }
}

// HMAC with an empty key still hashes its two padded key blocks, so the result differs from the
// plain SHA-256 of an empty message (e3b0c442...).
TEST(CryptoHmacSha256, EmptyKeyIsStillHmac) {
  const auto r = kv::crypto::HmacSha256({}, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ToBytes(r.value), Hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

class BCryptHashObject : public ::testing::Test {
 protected:
  // Called by each test itself and not from SetUp, because the tests need different provider
  // flags.
  void Open(ULONG flags) { ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg_, BCRYPT_SHA256_ALGORITHM, nullptr, flags), STATUS_SUCCESS); }
  // Runs after the test body, by which time the tests have destroyed their own hash objects. The
  // check covers an open that failed.
  void TearDown() override {
    if (alg_) BCryptCloseAlgorithmProvider(alg_, 0);
  }
  BCRYPT_ALG_HANDLE alg_ = nullptr;
};

// The key is passed once, at creation. The second round gives the same MAC only if finishing
// returns the object to its keyed start, not to an empty or unkeyed state.
TEST_F(BCryptHashObject, ReusableHashStartsAgainAfterFinish) {
  Open(BCRYPT_ALG_HANDLE_HMAC_FLAG | BCRYPT_HASH_REUSABLE_FLAG);
  Bytes key = Ascii("Jefe"), data = Ascii("what do ya want for nothing?");
  BCRYPT_HASH_HANDLE h = nullptr;
  ASSERT_EQ(BCryptCreateHash(alg_, &h, nullptr, 0, key.data(), ULONG(key.size()), 0), STATUS_SUCCESS);
  for (int round = 0; round < 2; ++round) {
    Bytes d(32);
    ASSERT_EQ(BCryptHashData(h, data.data(), ULONG(data.size()), 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptFinishHash(h, d.data(), ULONG(d.size()), 0), STATUS_SUCCESS);
    EXPECT_EQ(d, Hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")) << "round " << round;
  }
  EXPECT_EQ(BCryptDestroyHash(h), STATUS_SUCCESS);
}

TEST_F(BCryptHashObject, OneUseHashRefusesMoreWorkAndWrongSizes) {
  Open(0);
  UCHAR object[64];
  BCRYPT_HASH_HANDLE h = nullptr;
  // 8 bytes are too few for the hash object, while the 64 passed next are enough.
  EXPECT_EQ(BCryptCreateHash(alg_, &h, object, 8, nullptr, 0, 0), STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(BCryptCreateHash(alg_, &h, object, sizeof object, nullptr, 0, 0), STATUS_SUCCESS);
  // One byte more than the digest, so that the oversized request below still describes real
  // memory.
  Bytes d(33);
  // The output size must match the digest exactly, in both directions. A refused finish must not
  // use up the hash, because the correct call that follows still has to give the digest of the
  // empty message.
  EXPECT_EQ(BCryptFinishHash(h, d.data(), 31, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BCryptFinishHash(h, d.data(), 33, 0), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(BCryptFinishHash(h, d.data(), 32, 0), STATUS_SUCCESS);
  d.resize(32);
  EXPECT_EQ(d, Hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  UCHAR byte = 'a';
  // After finishing, a hash made without the reusable flag takes no more data, yet its handle
  // still has to be destroyed. That works once, and later uses of the handle are refused.
  EXPECT_EQ(BCryptHashData(h, &byte, 1, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptDestroyHash(h), STATUS_SUCCESS);
  EXPECT_EQ(BCryptDestroyHash(h), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptHashData(h, &byte, 1, 0), STATUS_INVALID_HANDLE);
}

TEST_F(BCryptHashObject, Properties) {
  Open(0);
  ULONG v = 0, got = 0;
  EXPECT_EQ(BCryptGetProperty(alg_, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&v), sizeof v, &got, 0), STATUS_SUCCESS);
  EXPECT_EQ(v, 32u);
  EXPECT_EQ(got, sizeof(ULONG));
  got = 0;
  // A null output buffer asks for the size of the property, not its value. got was cleared first,
  // so the 4 bytes must come from this call.
  EXPECT_EQ(BCryptGetProperty(alg_, BCRYPT_OBJECT_LENGTH, nullptr, 0, &got, 0), STATUS_SUCCESS);
  EXPECT_EQ(got, sizeof(ULONG));
  // 2 bytes cannot hold a ULONG, so the call is refused instead of writing part of the value.
  EXPECT_EQ(BCryptGetProperty(alg_, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&v), 2, &got, 0),
            STATUS_BUFFER_TOO_SMALL);
  // Chaining mode is a cipher property; a hash provider answers that it does not support it.
  EXPECT_EQ(BCryptGetProperty(alg_, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(&v), sizeof v, &got, 0),
            STATUS_NOT_SUPPORTED);

  BCRYPT_ALG_HANDLE sha1 = nullptr;
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&sha1, BCRYPT_SHA1_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(BCryptGetProperty(sha1, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&v), sizeof v, &got, 0), STATUS_SUCCESS);
  EXPECT_EQ(v, 20u);
  BCryptCloseAlgorithmProvider(sha1, 0);
}

TEST(BCryptProvider, OpenRefusals) {
  BCRYPT_ALG_HANDLE h = nullptr;
  // An unknown algorithm, an unknown provider name and AES with the HMAC flag are all reported as
  // not found. A null place for the handle is a parameter error instead.
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&h, u"MD4", nullptr, 0), STATUS_NOT_FOUND);
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&h, BCRYPT_AES_ALGORITHM, u"Some Other Provider", 0), STATUS_NOT_FOUND);
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&h, BCRYPT_AES_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG), STATUS_NOT_FOUND);
  EXPECT_EQ(BCryptOpenAlgorithmProvider(nullptr, BCRYPT_AES_ALGORITHM, nullptr, 0), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&h, BCRYPT_AES_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0), STATUS_SUCCESS);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(h, 0), STATUS_SUCCESS);
  // The first close ended the handle, so a second one must be reported. The next line does the
  // same with a value that was never a handle, so the check cannot rely on reading through the
  // pointer.
  EXPECT_EQ(BCryptCloseAlgorithmProvider(h, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(reinterpret_cast<void*>(0x1234), 0), STATUS_INVALID_HANDLE);
}

TEST(BCryptRandom, ProvidersAndFlags) {
  // Both start as zeros, so the comparison of a with a zero array below shows that the generator
  // wrote to it.
  std::array<UCHAR, 32> a{}, b{};
  ASSERT_EQ(BCryptGenRandom(nullptr, a.data(), ULONG(a.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
  BCRYPT_ALG_HANDLE rng = nullptr;
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&rng, BCRYPT_RNG_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
  ASSERT_EQ(BCryptGenRandom(rng, b.data(), ULONG(b.size()), 0), STATUS_SUCCESS);
  EXPECT_NE(a, b);  // 2^-256 chance of a false failure
  EXPECT_NE(a, decltype(a){});
  // The two ways of naming a generator exclude each other: a handle goes with flags 0, and a null
  // handle needs the system-preferred flag. Mixing them gives an error, as does giving neither.
  EXPECT_EQ(BCryptGenRandom(rng, b.data(), ULONG(b.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BCryptGenRandom(nullptr, b.data(), ULONG(b.size()), 0), STATUS_INVALID_HANDLE);
  BCryptCloseAlgorithmProvider(rng, 0);

  BCRYPT_ALG_HANDLE sha = nullptr;
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&sha, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
  // An open provider is not enough; it has to be one for random numbers.
  EXPECT_EQ(BCryptGenRandom(sha, b.data(), ULONG(b.size()), 0), STATUS_INVALID_HANDLE);
  BCryptCloseAlgorithmProvider(sha, 0);

  const auto r1 = kv::crypto::RandomBytes(48), r2 = kv::crypto::RandomBytes(48);
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(r1.value.size(), 48u);
  EXPECT_NE(r1.value, r2.value);
}

}  // namespace

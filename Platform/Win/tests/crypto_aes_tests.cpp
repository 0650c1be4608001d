// AES through the helpers and BCrypt: NIST SP 800-38A (CBC, ECB) and the GCM submission's AES-256
// cases as tables, then the BCrypt contract the system's code depends on (zero IV default, IV
// carried forward, PKCS#7, size queries, tag checks).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Win/Crypto.h"
#include "crypto_test_util.h"
#include "Win/Utf.h"

namespace {

using kv::crypto::Bytes;

using crypto_test::Hex;

// Returns a new buffer with b placed after a. The two-call CBC tests use it to join halves, the
// padding tests to put a chosen block last.
Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// Copies n bytes starting at from, with no range check, so from + n must not exceed b.size().
// Slice(cipher, 48, 16) is the last block of a 64-byte text.
Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

// SP 800-38A, Appendix F: the plaintext shared by all its examples.
const Bytes kNistPlain = Hex(
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
// BCrypt writes the running chain back into the IV buffer it is given, so tests that pass an IV to
// it copy this constant first.
const Bytes kNistIv = Hex("000102030405060708090a0b0c0d0e0f");

// The length of key selects the AES variant (16 or 32 bytes here). cipher is the 64-byte result
// for kNistPlain under kNistIv without padding.
struct CbcCase {
  const char* name;
  Bytes key;
  Bytes cipher;
};

// Built on the first call and kept for the process, so references into it stay valid. Other tests
// pick entries by index: [0] is the AES-128 case and [1] the AES-256 one, so new cases belong at
// the end.
const std::vector<CbcCase>& CbcCases() {
  static const std::vector<CbcCase> cases = {
      {"F.2.1/F.2.2 CBC-AES128", Hex("2b7e151628aed2a6abf7158809cf4f3c"),
       Hex("7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
           "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7")},
      {"F.2.5/F.2.6 CBC-AES256", Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
       Hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
           "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b")},
  };
  return cases;
}

// One AES key through BCrypt, closed with the test.
class AesKey {
 public:
  // Leaves mode null to test the provider's default, which is CBC. The checks are EXPECT because
  // gtest's ASSERT macros return from the function and cannot be used in a constructor. The
  // const_cast is there because the API takes a non-const pointer for the secret.
  explicit AesKey(const Bytes& secret, LPCWSTR mode = nullptr) {
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg_, BCRYPT_AES_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    // Must come before the key is generated: a key takes the provider's mode when it is made, so a
    // later change on alg_ would not reach key_.
    if (mode) SetMode(alg_, mode);
    EXPECT_EQ(BCryptGenerateSymmetricKey(alg_, &key_, nullptr, 0, const_cast<PUCHAR>(secret.data()),
                                         ULONG(secret.size()), 0),
              STATUS_SUCCESS);
  }
  // The key goes first, then the provider it was made from. The null checks cover a constructor
  // whose open or generate call failed.
  ~AesKey() {
    if (key_) BCryptDestroyKey(key_);
    if (alg_) BCryptCloseAlgorithmProvider(alg_, 0);
  }
  // Takes the general handle type, so it works on a provider and on a single key. The length is in
  // bytes with the terminator included: a 15-character mode name gives (15 + 1) * 2 = 32.
  static NTSTATUS SetMode(BCRYPT_HANDLE h, LPCWSTR mode) {
    return BCryptSetProperty(h, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<char16_t*>(mode)),
                             ULONG((kv::WcsLen(mode) + 1) * sizeof(char16_t)), 0);
  }
  BCRYPT_KEY_HANDLE key() const { return key_; }
  BCRYPT_ALG_HANDLE alg() const { return alg_; }

  // Runs BCryptEncrypt/BCryptDecrypt with a size query first, as the callers do.
  NTSTATUS Run(bool encrypt, const Bytes& in, Bytes& out, UCHAR* iv, ULONG flags, void* info = nullptr) const {
    // Filled by the size query, then used as the output length of the real call, which may lower
    // it.
    ULONG size = 0;
    // Both functions have the same signature, so one pointer serves both directions and the two
    // calls below stay identical for them.
    auto call = encrypt ? BCryptEncrypt : BCryptDecrypt;
    // A null output buffer asks for the size alone. The IV is passed here too, and this call must
    // not move the chain on, or the real call would start from the wrong block. A non-null iv must
    // point to 16 writable bytes; GCM callers pass null and give their nonce through info.
    NTSTATUS s = call(key_, const_cast<PUCHAR>(in.data()), ULONG(in.size()), info, iv, iv ? 16 : 0, nullptr, 0,
                      &size, flags);
    // A refused size query ends here, with out still holding what the caller had in it.
    if (s != STATUS_SUCCESS) return s;
    out.assign(size, 0);
    s = call(key_, const_cast<PUCHAR>(in.data()), ULONG(in.size()), info, iv, iv ? 16 : 0, out.data(),
             ULONG(out.size()), &size, flags);
    // Padded decryption needs this trim: for a 20-byte text the query reports 32, and the real
    // call then reports 20. On failure out keeps the queried size.
    if (s == STATUS_SUCCESS) out.resize(size);
    return s;
  }

 private:
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_KEY_HANDLE key_ = nullptr;
};

// The false argument turns padding off, which the 64-byte plaintext allows because it is exactly
// four blocks. With padding on, the encryption would add a fifth block and miss the published
// answer.
TEST(CryptoAesCbc, Sp80038aThroughHelpers) {
  for (const auto& c : CbcCases()) {
    SCOPED_TRACE(c.name);
    const auto e = kv::crypto::AesCbcEncrypt(c.key, kNistIv, kNistPlain, false);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.value, c.cipher);
    const auto d = kv::crypto::AesCbcDecrypt(c.key, kNistIv, c.cipher, false);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.value, kNistPlain);
  }
}

// The IV buffer carries the chain: two calls of two blocks each give the one four-block answer,
// and leave the last cipher block in the IV buffer.
TEST(CryptoAesCbc, Sp80038aThroughBCryptInTwoCalls) {
  for (const auto& c : CbcCases()) {
    SCOPED_TRACE(c.name);
    AesKey key(c.key);
    // A fresh copy per case, since the calls below overwrite it.
    Bytes iv = kNistIv, first, second;
    ASSERT_EQ(key.Run(true, Slice(kNistPlain, 0, 32), first, iv.data(), 0), STATUS_SUCCESS);
    // Bytes 16 to 31 are the second cipher block, the last one this call produced. The next call
    // must start from it to continue the same chain.
    EXPECT_EQ(iv, Slice(c.cipher, 16, 16));
    ASSERT_EQ(key.Run(true, Slice(kNistPlain, 32, 32), second, iv.data(), 0), STATUS_SUCCESS);
    EXPECT_EQ(Cat(first, second), c.cipher);
    EXPECT_EQ(iv, Slice(c.cipher, 48, 16));

    // Encryption left the fourth cipher block in the buffer, so decryption has to be given the
    // original IV again.
    iv = kNistIv;
    ASSERT_EQ(key.Run(false, Slice(c.cipher, 0, 32), first, iv.data(), 0), STATUS_SUCCESS);
    // When decrypting, the value carried forward is the last cipher block read, not the last
    // plaintext block written.
    EXPECT_EQ(iv, Slice(c.cipher, 16, 16));
    ASSERT_EQ(key.Run(false, Slice(c.cipher, 32, 32), second, iv.data(), 0), STATUS_SUCCESS);
    EXPECT_EQ(Cat(first, second), kNistPlain);
  }
}

TEST(CryptoAesEcb, Sp80038aF11) {
  const Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes cipher = Hex(
      "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
      "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4");
  // ECB has to be named here because the provider starts in CBC. Its blocks do not depend on one
  // another, so both directions run without an IV.
  AesKey k(key, BCRYPT_CHAIN_MODE_ECB);
  Bytes out;
  ASSERT_EQ(k.Run(true, kNistPlain, out, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(out, cipher);
  ASSERT_EQ(k.Run(false, cipher, out, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(out, kNistPlain);
}

// Encrypts the same text twice through one key without an IV. If the key object remembered the
// chain from the first call, b would differ from a.
TEST(CryptoAesCbc, NoIvMeansZeroIvOnEveryCall) {
  const Bytes secret = CbcCases()[0].key;
  AesKey key(secret);
  Bytes zero(16, 0), a, b, c;
  ASSERT_EQ(key.Run(true, kNistPlain, a, nullptr, 0), STATUS_SUCCESS);
  ASSERT_EQ(key.Run(true, kNistPlain, b, nullptr, 0), STATUS_SUCCESS);
  // This call writes its last cipher block into zero, so the buffer no longer holds zeros
  // afterwards.
  ASSERT_EQ(key.Run(true, kNistPlain, c, zero.data(), 0), STATUS_SUCCESS);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  // Ties the BCrypt default to the helper, which is given its zero IV explicitly.
  EXPECT_EQ(a, kv::crypto::AesCbcEncrypt(secret, Bytes(16, 0), kNistPlain, false).value);
}

TEST(CryptoAesCbc, Pkcs7RoundTripForEveryLengthUpToThreeBlocks) {
  const Bytes secret = CbcCases()[1].key;
  AesKey key(secret);
  // Running to 33 covers the empty text, both sides of the 16 and 32 byte boundaries, and the
  // first length whose padded form takes three blocks.
  for (std::size_t n = 0; n <= 33; ++n) {
    SCOPED_TRACE(n);
    Bytes plain(n);
    // The largest value is 32 * 7 + 1 = 225, so nothing wraps and the bytes of one text all
    // differ. A shifted or repeated byte would show in the comparison.
    for (std::size_t i = 0; i < n; ++i) plain[i] = std::uint8_t(i * 7 + 1);
    Bytes cipher, back, raw;
    ASSERT_EQ(key.Run(true, plain, cipher, nullptr, BCRYPT_BLOCK_PADDING), STATUS_SUCCESS);
    // Padding adds at least one byte, so a whole-block text grows by a full block: n = 0 gives 16,
    // n = 15 gives 16, n = 16 gives 32 and n = 33 gives 48.
    EXPECT_EQ(cipher.size(), (n / 16 + 1) * 16);
    ASSERT_EQ(key.Run(false, cipher, back, nullptr, BCRYPT_BLOCK_PADDING), STATUS_SUCCESS);
    EXPECT_EQ(back, plain);
    // Decrypted without removing the padding, the tail is k bytes of value k (PKCS#7).
    ASSERT_EQ(key.Run(false, cipher, raw, nullptr, 0), STATUS_SUCCESS);
    // Ranges from 1 to 16: n = 20 gives 12, and n = 16 gives 16 rather than 0. So n + k equals the
    // cipher size and the two slices below cover all of raw.
    const std::size_t k = 16 - n % 16;
    EXPECT_EQ(Slice(raw, 0, n), plain);
    EXPECT_EQ(Slice(raw, n, k), Bytes(k, std::uint8_t(k)));
  }
}

TEST(CryptoAesCbc, BadPaddingRefused) {
  const Bytes secret = CbcCases()[0].key;
  AesKey key(secret);
  // The last byte of a block states the pad length, which must be 1 to 16, with that many trailing
  // bytes equal to it. The third entry ends 03 02 03: the length 3 is in range, but the middle
  // byte is wrong. The fourth states 0x1f, which is 31.
  const std::vector<std::pair<const char*, Bytes>> lastBlocks = {
      {"pad value 0", Hex("00112233445566778899aabbccddee00")},
      {"pad value 17", Hex("00112233445566778899aabbccddee11")},
      {"pad bytes differ", Hex("00112233445566778899aabbcc030203")},
      {"pad longer than block", Hex("1111111111111111111111111111111f")},
  };
  for (const auto& [name, block] : lastBlocks) {
    SCOPED_TRACE(name);
    Bytes cipher, out;
    // Encrypting with padding off puts the chosen block at the end exactly as written, so that a
    // padded decryption later reads it as padding. No IV is given, hence the zero IV passed to the
    // helper below.
    ASSERT_EQ(key.Run(true, Cat(Bytes(16, 0x41), block), cipher, nullptr, 0), STATUS_SUCCESS);
    ULONG size = 0;
    // The 0xEE fill makes any write visible. BCryptDecrypt is called directly because Run would
    // refill the buffer with zeros, and the full-size buffer rules out a refusal for lack of room.
    out.assign(cipher.size(), 0xEE);
    EXPECT_EQ(BCryptDecrypt(key.key(), cipher.data(), ULONG(cipher.size()), nullptr, nullptr, 0, out.data(),
                            ULONG(out.size()), &size, BCRYPT_BLOCK_PADDING),
              STATUS_DATA_ERROR);
    EXPECT_EQ(out, Bytes(cipher.size(), 0xEE)) << "nothing is released on a padding failure";
    EXPECT_EQ(kv::crypto::AesCbcDecrypt(secret, Bytes(16, 0), cipher, true).status, kv::crypto::Status::BadPadding);
  }
}

TEST(CryptoAesCbc, LengthsAndSizes) {
  const Bytes secret = CbcCases()[0].key;
  AesKey key(secret);
  Bytes buf(64, 1);
  ULONG size = 0;
  // Unpadded data must be whole blocks, also when only the size is asked.
  EXPECT_EQ(BCryptEncrypt(key.key(), buf.data(), 15, nullptr, nullptr, 0, nullptr, 0, &size, 0),
            STATUS_INVALID_BUFFER_SIZE);
  // The output has room for 64 bytes, so the input length of 15 is the one reason left for the
  // refusal.
  EXPECT_EQ(BCryptEncrypt(key.key(), buf.data(), 15, nullptr, nullptr, 0, buf.data(), 64, &size, 0),
            STATUS_INVALID_BUFFER_SIZE);
  // The padding flag does not relax the rule for decryption: a padded ciphertext is still whole
  // blocks, so 17 bytes cannot be one.
  EXPECT_EQ(BCryptDecrypt(key.key(), buf.data(), 17, nullptr, nullptr, 0, buf.data(), 64, &size, BCRYPT_BLOCK_PADDING),
            STATUS_INVALID_BUFFER_SIZE);
  // Even an empty text encrypts to one block of padding, so an empty ciphertext is refused when
  // padding is expected.
  EXPECT_EQ(BCryptDecrypt(key.key(), buf.data(), 0, nullptr, nullptr, 0, buf.data(), 64, &size, BCRYPT_BLOCK_PADDING),
            STATUS_INVALID_BUFFER_SIZE);

  // 32 bytes are already whole blocks, so padding adds another 16 and the answer is 48.
  EXPECT_EQ(BCryptEncrypt(key.key(), buf.data(), 32, nullptr, nullptr, 0, nullptr, 0, &size, BCRYPT_BLOCK_PADDING),
            STATUS_SUCCESS);
  EXPECT_EQ(size, 48u);
  // Cleared so that the 48 checked below must have been written by the failing call.
  size = 0;
  // One byte short of the 48 needed. The refusal still reports the full size, which lets a caller
  // allocate and try again.
  EXPECT_EQ(BCryptEncrypt(key.key(), buf.data(), 32, nullptr, nullptr, 0, buf.data(), 47, &size, BCRYPT_BLOCK_PADDING),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 48u);

  // Decrypting with padding, the size asked is the input size; the real call gives the true size
  // and needs room only for it.
  Bytes plain(20, 0x5A), cipher;
  // 20 bytes plus 12 of padding make the 32 bytes decrypted below.
  ASSERT_EQ(key.Run(true, plain, cipher, nullptr, BCRYPT_BLOCK_PADDING), STATUS_SUCCESS);
  EXPECT_EQ(BCryptDecrypt(key.key(), cipher.data(), 32, nullptr, nullptr, 0, nullptr, 0, &size, BCRYPT_BLOCK_PADDING),
            STATUS_SUCCESS);
  EXPECT_EQ(size, 32u);
  Bytes out(20);
  // The 32-byte input does not decide the room needed; the 20 bytes left after the padding is
  // removed do. So 19 fails and 20 succeeds.
  EXPECT_EQ(BCryptDecrypt(key.key(), cipher.data(), 32, nullptr, nullptr, 0, out.data(), 19, &size, BCRYPT_BLOCK_PADDING),
            STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(BCryptDecrypt(key.key(), cipher.data(), 32, nullptr, nullptr, 0, out.data(), 20, &size, BCRYPT_BLOCK_PADDING),
            STATUS_SUCCESS);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(out, plain);

  // Input and output sizes are valid here, which leaves the 15-byte IV as the cause of the
  // refusal.
  Bytes iv(15, 0);
  EXPECT_EQ(BCryptEncrypt(key.key(), buf.data(), 16, nullptr, iv.data(), 15, buf.data(), 64, &size, 0),
            STATUS_INVALID_PARAMETER);
}

// Input and output are the same buffer. In-place decryption is the harder direction: each cipher
// block is needed to chain into the next one, yet its plaintext overwrites it.
TEST(CryptoAesCbc, InPlaceLikeTheCallersDo) {
  const auto& c = CbcCases()[1];
  AesKey key(c.key);
  Bytes buf = kNistPlain, iv = kNistIv;
  ULONG size = 0;
  ASSERT_EQ(BCryptEncrypt(key.key(), buf.data(), 64, nullptr, iv.data(), 16, buf.data(), 64, &size, 0), STATUS_SUCCESS);
  EXPECT_EQ(buf, c.cipher);
  iv = kNistIv;
  ASSERT_EQ(BCryptDecrypt(key.key(), buf.data(), 64, nullptr, iv.data(), 16, buf.data(), 64, &size, 0), STATUS_SUCCESS);
  EXPECT_EQ(buf, kNistPlain);
  // By now buf holds plaintext, so this passes only if the last cipher block was kept before it
  // was overwritten.
  EXPECT_EQ(iv, Slice(c.cipher, 48, 16));
}

TEST(CryptoAesKey, SecretSizesObjectBufferAndHandles) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
  ULONG objectLength = 0, got = 0;
  // The property gives the size of the caller's buffer that holds the key object; the code below
  // allows for it being 0.
  ASSERT_EQ(BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength), sizeof objectLength,
                              &got, 0),
            STATUS_SUCCESS);
  Bytes object(objectLength), secret(32, 7);
  BCRYPT_KEY_HANDLE key = nullptr;
  for (ULONG n : {0u, 8u, 15u, 17u, 33u}) {
    EXPECT_EQ(BCryptGenerateSymmetricKey(alg, &key, nullptr, 0, secret.data(), n, 0), STATUS_INVALID_PARAMETER) << n;
  }
  // With a length of 0 the subtraction would wrap to the largest ULONG, so the one-byte-short case
  // is tried for a non-zero length.
  if (objectLength > 0) {
    EXPECT_EQ(BCryptGenerateSymmetricKey(alg, &key, object.data(), objectLength - 1, secret.data(), 16, 0),
              STATUS_BUFFER_TOO_SMALL);
  }
  // One object buffer serves all three keys in turn, so each key must be destroyed before the next
  // is made in it.
  for (ULONG n : {16u, 24u, 32u}) {
    ASSERT_EQ(BCryptGenerateSymmetricKey(alg, &key, object.data(), objectLength, secret.data(), n, 0), STATUS_SUCCESS);
    ULONG bits = 0;
    EXPECT_EQ(BCryptGetProperty(key, BCRYPT_KEY_LENGTH, reinterpret_cast<PUCHAR>(&bits), sizeof bits, &got, 0),
              STATUS_SUCCESS);
    // The property counts bits: 16, 24 and 32 byte secrets give 128, 192 and 256.
    EXPECT_EQ(bits, n * 8);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
  }
  UCHAR block[16] = {};
  ULONG size = 0;
  // key still holds the value of the last destroyed handle. Using or destroying it again must
  // return a status rather than touch the old object.
  EXPECT_EQ(BCryptEncrypt(key, block, 16, nullptr, nullptr, 0, block, 16, &size, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptDestroyKey(key), STATUS_INVALID_HANDLE);
  // A live handle of the wrong kind is refused as well: alg is a provider, not a key.
  EXPECT_EQ(BCryptEncrypt(alg, block, 16, nullptr, nullptr, 0, block, 16, &size, 0), STATUS_INVALID_HANDLE);
  BCryptCloseAlgorithmProvider(alg, 0);
}

TEST(CryptoAesKey, ChainingModeProperty) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
  // Reads the mode name back from a provider or a key, checking that the reported byte count
  // includes the terminator. EXPECT is used because the lambda returns a value, which rules out
  // ASSERT.
  auto mode = [](BCRYPT_HANDLE h) {
    char16_t text[32] = {};
    ULONG got = 0;
    EXPECT_EQ(BCryptGetProperty(h, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(text), sizeof text, &got, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(got, (kv::WcsLen(text) + 1) * sizeof(char16_t));
    return std::u16string(text);
  };
  ULONG block = 0, got = 0;
  EXPECT_EQ(BCryptGetProperty(alg, BCRYPT_BLOCK_LENGTH, reinterpret_cast<PUCHAR>(&block), sizeof block, &got, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(block, 16u);
  EXPECT_EQ(mode(alg), BCRYPT_CHAIN_MODE_CBC);
  // The usual call passes sizeof the name, terminator included.
  ASSERT_EQ(BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM, sizeof(BCRYPT_CHAIN_MODE_GCM), 0),
            STATUS_SUCCESS);
  EXPECT_EQ(mode(alg), BCRYPT_CHAIN_MODE_GCM);
  // The 32 bytes are the right length for this name with its terminator, so the refusal is about
  // the mode itself. The next line shows that a refused change leaves the earlier mode in place.
  EXPECT_EQ(BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, (PUCHAR)u"ChainingModeCFB", 32, 0), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(mode(alg), BCRYPT_CHAIN_MODE_GCM);

  BCRYPT_AUTH_TAG_LENGTHS_STRUCT tags;
  ASSERT_EQ(BCryptGetProperty(alg, BCRYPT_AUTH_TAG_LENGTH, reinterpret_cast<PUCHAR>(&tags), sizeof tags, &got, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(tags.dwMinLength, 12u);
  EXPECT_EQ(tags.dwMaxLength, 16u);

  // A key takes the provider's mode when made, and keeps its own afterwards.
  UCHAR secret[16] = {};
  BCRYPT_KEY_HANDLE key = nullptr;
  ASSERT_EQ(BCryptGenerateSymmetricKey(alg, &key, nullptr, 0, secret, 16, 0), STATUS_SUCCESS);
  EXPECT_EQ(mode(key), BCRYPT_CHAIN_MODE_GCM);
  // Changes the key alone; the last check confirms that the provider it came from still reports
  // GCM.
  ASSERT_EQ(AesKey::SetMode(key, BCRYPT_CHAIN_MODE_ECB), STATUS_SUCCESS);
  EXPECT_EQ(mode(key), BCRYPT_CHAIN_MODE_ECB);
  EXPECT_EQ(mode(alg), BCRYPT_CHAIN_MODE_GCM);
  BCryptDestroyKey(key);
  BCryptCloseAlgorithmProvider(alg, 0);
}

// From the GCM submission's test vectors (AES-256, 96-bit IV).
struct GcmCase {
  const char* name;
  // plain and cipher have equal length, since GCM adds no padding. tag is the full 16 bytes.
  Bytes key, nonce, plain, aad, cipher, tag;
};

// Tests use [2] (case 15, no additional data) and [3] (case 16) by position, so the order matters.
// Case 16 cuts the text to 60 bytes, three blocks and 12 bytes, to cover a partial last block.
const std::vector<GcmCase>& GcmCases() {
  static const Bytes k0(32, 0), kF = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  static const Bytes n0(12, 0), nF = Hex("cafebabefacedbaddecaf888");
  static const Bytes p64 = Hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  static const Bytes c64 = Hex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad");
  static const std::vector<GcmCase> cases = {
      {"case 13", k0, n0, {}, {}, {}, Hex("530f8afbc74536b9a963b4f1c4cb738b")},
      {"case 14", k0, n0, Bytes(16, 0), {}, Hex("cea7403d4d606b6e074ec5d3baf39d18"),
       Hex("d0d1c8a799996bf0265b98b5d48ab919")},
      {"case 15", kF, nF, p64, {}, c64, Hex("b094dac5d93471bdec1a502270e3cc6c")},
      {"case 16", kF, nF, Slice(p64, 0, 60), Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"), Slice(c64, 0, 60),
       Hex("76fc6ece0f4e1768cddf8853bb2d551b")},
  };
  return cases;
}

// The returned struct points into the three vectors, so they must outlive it and not be resized
// while it is in use. The tag buffer is output when encrypting and input when decrypting, and its
// size sets the tag length.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO AuthInfo(Bytes& nonce, Bytes& aad, Bytes& tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  // Sets the struct's size and version and clears the rest, so it has to run before the fields are
  // filled.
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = nonce.data();
  info.cbNonce = ULONG(nonce.size());
  info.pbAuthData = aad.empty() ? nullptr : aad.data();
  info.cbAuthData = ULONG(aad.size());
  info.pbTag = tag.data();
  info.cbTag = ULONG(tag.size());
  return info;
}

TEST(CryptoAesGcm, KnownAnswersThroughHelpersAndBCrypt) {
  // Taken by value because AuthInfo needs non-const buffers, and the table must stay unchanged for
  // other tests.
  for (auto c : GcmCases()) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, 16> tag{};
    const auto e = kv::crypto::AesGcmEncrypt(c.key, c.nonce, c.aad, c.plain, tag);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.value, c.cipher);
    EXPECT_EQ(Bytes(tag.begin(), tag.end()), c.tag);
    const auto d = kv::crypto::AesGcmDecrypt(c.key, c.nonce, c.aad, c.cipher, c.tag);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.value, c.plain);

    AesKey key(c.key, BCRYPT_CHAIN_MODE_GCM);
    Bytes bTag(16), out;
    auto info = AuthInfo(c.nonce, c.aad, bTag);
    ASSERT_EQ(key.Run(true, c.plain, out, nullptr, 0, &info), STATUS_SUCCESS);
    EXPECT_EQ(out, c.cipher);
    EXPECT_EQ(bTag, c.tag);
    // Points info at the published tag instead of bTag, so decryption is checked against the known
    // answer and not against what the encryption just wrote.
    info = AuthInfo(c.nonce, c.aad, c.tag);
    ASSERT_EQ(key.Run(false, c.cipher, out, nullptr, 0, &info), STATUS_SUCCESS);
    EXPECT_EQ(out, c.plain);
  }
}

TEST(CryptoAesGcm, AnyChangeIsATagMismatchAndReleasesNothing) {
  // Case 16 has all four parts non-empty, which the byte flip below needs. Case 15 has no
  // additional data, so there would be no byte to change.
  GcmCase c = GcmCases()[3];
  AesKey key(c.key, BCRYPT_CHAIN_MODE_GCM);
  enum Part { Cipher, Tag, Aad, Nonce };
  for (Part part : {Cipher, Tag, Aad, Nonce}) {
    SCOPED_TRACE(int(part));
    GcmCase t = c;
    Bytes& victim = part == Cipher ? t.cipher : part == Tag ? t.tag : part == Aad ? t.aad : t.nonce;
    // Flips one bit in the middle of the chosen part, for example byte 6 of the 12-byte nonce. t
    // is a new copy each round, so the changes do not add up.
    victim[victim.size() / 2] ^= 0x01;
    auto info = AuthInfo(t.nonce, t.aad, t.tag);
    Bytes out(t.cipher.size(), 0xEE);
    ULONG size = 0;
    EXPECT_EQ(BCryptDecrypt(key.key(), t.cipher.data(), ULONG(t.cipher.size()), &info, nullptr, 0, out.data(),
                            ULONG(out.size()), &size, 0),
              STATUS_AUTH_TAG_MISMATCH);
    EXPECT_EQ(out, Bytes(t.cipher.size(), 0xEE));
  }
}

TEST(CryptoAesGcm, TagLengthsAndArguments) {
  GcmCase c = GcmCases()[2];
  AesKey key(c.key, BCRYPT_CHAIN_MODE_GCM);
  // A shorter tag is the front of the full one.
  Bytes tag12(12), out;
  auto info = AuthInfo(c.nonce, c.aad, tag12);
  ASSERT_EQ(key.Run(true, c.plain, out, nullptr, 0, &info), STATUS_SUCCESS);
  EXPECT_EQ(tag12, Slice(c.tag, 0, 12));
  // info still points at tag12, which the encryption filled, so this verifies a 12-byte tag from
  // end to end.
  ASSERT_EQ(key.Run(false, c.cipher, out, nullptr, 0, &info), STATUS_SUCCESS);
  EXPECT_EQ(out, c.plain);

  // From here each call breaks one rule: a tag one byte below the minimum of 12, a nonce of 8
  // bytes, the padding flag, no info at all, and an unknown struct version.
  Bytes tag11(11), nonce8(8), tag16(16);
  info = AuthInfo(c.nonce, c.aad, tag11);
  EXPECT_EQ(key.Run(true, c.plain, out, nullptr, 0, &info), STATUS_INVALID_PARAMETER);
  info = AuthInfo(nonce8, c.aad, tag16);
  EXPECT_EQ(key.Run(true, c.plain, out, nullptr, 0, &info), STATUS_INVALID_PARAMETER);
  info = AuthInfo(c.nonce, c.aad, tag16);
  EXPECT_EQ(key.Run(true, c.plain, out, nullptr, BCRYPT_BLOCK_PADDING, &info), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(key.Run(true, c.plain, out, nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
  info.dwInfoVersion = 2;
  EXPECT_EQ(key.Run(true, c.plain, out, nullptr, 0, &info), STATUS_INVALID_PARAMETER);

  // Rebuilt because the version was changed to 2 above; otherwise that would be refused before the
  // buffer size could matter.
  info = AuthInfo(c.nonce, c.aad, tag16);
  ULONG size = 0;
  // States 10 bytes of room for a 64-byte text. The required size is still reported, and it equals
  // the plaintext length because the tag goes to its own buffer.
  EXPECT_EQ(BCryptEncrypt(key.key(), c.plain.data(), ULONG(c.plain.size()), &info, nullptr, 0, out.data(), 10, &size, 0),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, c.plain.size());
}

}  // namespace

// The cryptographic primitives, once, over OpenSSL. The BCrypt and NCrypt layers only adapt
// these to the Windows calling conventions.
#include "Win/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <new>

namespace kv::crypto {

namespace {

// Encrypts and decrypts with AES in CBC, ECB and GCM mode and with RSA-OAEP, computes SHA-1 and
// SHA-256 digests and HMACs, and produces random bytes. The public AES calls are thin fronts: CBC
// and ECB meet in AesBlocks, GCM in AesGcm, and both RSA directions in RsaOaep. Outcomes travel as
// a Status or a Result, whose value counts only when ok() holds. Hasher alone carries state from
// call to call: Init or InitHmac first, then any number of Updates, then Final, which leaves it
// ready for the next message.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

bool ValidAesKey(ByteView key) { return key.size() == 16 || key.size() == 24 || key.size() == 32; }

// OpenSSL counts in int; anything that does not fit is refused rather than split, since no caller
// hands us gigabytes at once.
bool FitsInt(std::size_t n) { return n <= std::size_t(INT_MAX) - 2 * kAesBlockSize; }

// Picks the cipher by key size in bytes. The null default is not reached from AesBlocks, which
// refuses other sizes through ValidAesKey first.
const EVP_CIPHER* AesCipher(std::size_t keySize, bool cbc) {
  switch (keySize) {
    case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case 32: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    default: return nullptr;
  }
}

const EVP_CIPHER* AesGcmCipher(std::size_t keySize) {
  switch (keySize) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// Padding is added and checked here rather than by OpenSSL so that a wrong padding is told apart
// from every other failure (callers map it to its own status).
Result<Bytes> AesBlocks(ByteView key, ByteView iv, ByteView data, bool pad, bool cbc, bool encrypt) {
  // A Result starts out as Failure, so each path has to set its own status before it returns.
  Result<Bytes> r;
  if (!ValidAesKey(key) || (cbc && iv.size() != kAesBlockSize) || !FitsInt(data.size())) {
    r.status = Status::InvalidParameter;
    return r;
  }
  // Only padded encryption takes a partial block. Decryption needs whole blocks even with padding,
  // since padded ciphertext is always a multiple of 16.
  if ((!pad || !encrypt) && data.size() % kAesBlockSize != 0) {
    r.status = Status::InvalidLength;
    return r;
  }
  // Padded ciphertext holds at least one block, because even an empty plaintext gets sixteen bytes
  // of padding. Refusing empty input here also guarantees that the padding check below has sixteen
  // bytes to look at.
  if (pad && !encrypt && data.empty()) {
    r.status = Status::InvalidLength;
    return r;
  }
  try {
    Bytes in;
    ByteView src = data;
    if (pad && encrypt) {
      // The padding is 1 to 16 bytes, never none: 20 bytes of data get 12 bytes of value 12 (32 in
      // all), while 32 bytes get a full extra block of value 16 (48 in all).
      const std::size_t padLen = kAesBlockSize - data.size() % kAesBlockSize;
      // Reserving the final size keeps the insert from reallocating, which would leave a copy of
      // the plaintext in freed memory that Wipe(in) cannot reach.
      in.reserve(data.size() + padLen);
      in.assign(data.begin(), data.end());
      in.insert(in.end(), padLen, std::uint8_t(padLen));
      src = in;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
      r.status = Status::NoMemory;
      Wipe(in);
      return r;
    }
    r.value.resize(src.size());
    int outLen = 0;
    // OpenSSL's own padding has to be off: with it on, decryption would hold back the last block
    // and outLen would fall short of src.size(). With whole blocks and no padding a single update
    // yields everything, so no final call is needed. Empty input skips the update and leaves
    // outLen at 0, which matches.
    const bool ok =
        EVP_CipherInit_ex(ctx.get(), AesCipher(key.size(), cbc), nullptr, key.data(),
                          cbc ? iv.data() : nullptr, encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
        (src.empty() ||
         EVP_CipherUpdate(ctx.get(), r.value.data(), &outLen, src.data(), int(src.size())) == 1) &&
        std::size_t(outLen) == src.size();
    Wipe(in);
    if (!ok) {
      Wipe(r.value);
      r.status = Status::Failure;
      return r;
    }
    if (pad && !encrypt) {
      // Look at all sixteen final bytes whatever the pad value, so the time taken does not
      // depend on where the padding is wrong.
      const std::size_t n = r.value.size();
      const std::uint8_t padLen = r.value[n - 1];
      // Errors are gathered with | and & instead of leaving the loop early. With a last byte of 4,
      // the final four bytes must all be 4 and the other twelve are read but masked out by inPad;
      // a last byte of 0 or 20 is already bad through the range test.
      unsigned bad = (padLen == 0) | (padLen > kAesBlockSize);
      for (std::size_t i = 0; i < kAesBlockSize; ++i) {
        const unsigned inPad = i < padLen;
        bad |= inPad & unsigned(r.value[n - 1 - i] != padLen);
      }
      if (bad) {
        Wipe(r.value);
        r.status = Status::BadPadding;
        return r;
      }
      r.value.resize(n - padLen);
    }
    r.status = Status::Ok;
  } catch (const std::bad_alloc&) {
    Wipe(r.value);
    r.status = Status::NoMemory;
  }
  return r;
}

// Gives null when the fetch failed, and that outcome is kept like a good one; InitHmac tests for
// it before making a context.
EVP_MAC* HmacAlgorithm() {
  // Fetched once for the life of the process; fetching per use costs a lookup each time.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// Whatever is not Sha1 is treated as SHA-256 here, in DigestName and in DigestLength. A new
// algorithm needs its own branch in all three, or Final would compare against the wrong length.
const EVP_MD* Digest(HashAlgorithm a) { return a == HashAlgorithm::Sha1 ? EVP_sha1() : EVP_sha256(); }
const char* DigestName(HashAlgorithm a) { return a == HashAlgorithm::Sha1 ? "SHA1" : "SHA256"; }

}  // namespace

void Wipe(void* data, std::size_t size) {
  if (data && size) OPENSSL_cleanse(data, size);
}

std::size_t DigestLength(HashAlgorithm a) { return a == HashAlgorithm::Sha1 ? 20 : 32; }
// SHA-1 and SHA-256 both work on 64-byte blocks, so the argument makes no difference.
std::size_t HashBlockLength(HashAlgorithm) { return 64; }

// ---------------------------------------------------------------------------------------------
// Hasher
// ---------------------------------------------------------------------------------------------
struct Hasher::Impl {
  HashAlgorithm algorithm = HashAlgorithm::Sha256;
  bool hmac = false;
  Bytes key;  // kept to start again after Final; wiped with the object
  // Init creates only md and InitHmac only mac; the other stays null, which the OpenSSL free
  // functions accept.
  EVP_MD_CTX* md = nullptr;
  EVP_MAC_CTX* mac = nullptr;

  ~Impl() {
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(mac);
    Wipe(key);
  }

  // Begins a new message on the existing context, both at first and after each Final. For HMAC the
  // key is handed over again each time, which is why the object keeps its own copy.
  bool Start() {
    if (!hmac) return EVP_DigestInit_ex(md, Digest(algorithm), nullptr) == 1;
    // The length 0 makes OpenSSL measure the digest name itself. The array is needed only during
    // the EVP_MAC_init call.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         const_cast<char*>(DigestName(algorithm)), 0),
        OSSL_PARAM_construct_end()};
    // An empty HMAC key is legal; OpenSSL wants a non-null pointer to take it as a key at all.
    static const unsigned char kNoKey = 0;
    const unsigned char* k = key.empty() ? &kNoKey : key.data();
    return EVP_MAC_init(mac, k, key.size(), params) == 1;
  }
};

// These are defaulted here and not in the header because destroying or moving impl_ needs the
// complete Impl type.
Hasher::Hasher() = default;
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

Status Hasher::Init(HashAlgorithm algorithm) {
  try {
    // The new state is built aside and moved into impl_ only once it has started. A failed Init
    // thus leaves an earlier hash as it was, and the Impl destructor frees whatever was already
    // made.
    auto impl = std::make_unique<Impl>();
    impl->algorithm = algorithm;
    impl->md = EVP_MD_CTX_new();
    if (!impl->md) return Status::NoMemory;
    if (!impl->Start()) return Status::Failure;
    impl_ = std::move(impl);
    return Status::Ok;
  } catch (const std::bad_alloc&) {
    return Status::NoMemory;
  }
}

Status Hasher::InitHmac(HashAlgorithm algorithm, ByteView key) {
  try {
    auto impl = std::make_unique<Impl>();
    impl->algorithm = algorithm;
    impl->hmac = true;
    // The key is copied, so the caller's buffer need not outlive this call.
    impl->key.assign(key.begin(), key.end());
    if (!HmacAlgorithm()) return Status::Failure;
    impl->mac = EVP_MAC_CTX_new(HmacAlgorithm());
    if (!impl->mac) return Status::NoMemory;
    if (!impl->Start()) return Status::Failure;
    impl_ = std::move(impl);
    return Status::Ok;
  } catch (const std::bad_alloc&) {
    return Status::NoMemory;
  }
}

Status Hasher::Update(ByteView data) {
  if (!impl_) return Status::InvalidParameter;
  if (data.empty()) return Status::Ok;
  const bool ok = impl_->hmac ? EVP_MAC_update(impl_->mac, data.data(), data.size()) == 1
                              : EVP_DigestUpdate(impl_->md, data.data(), data.size()) == 1;
  return ok ? Status::Ok : Status::Failure;
}

Status Hasher::Final(std::span<std::uint8_t> out) {
  // A wrong output size is refused before anything is finished, so the running hash is untouched
  // and Final can be called again with the right size.
  if (!impl_ || out.size() != DigestLength()) return Status::InvalidParameter;
  bool ok;
  if (impl_->hmac) {
    std::size_t n = 0;
    ok = EVP_MAC_final(impl_->mac, out.data(), &n, out.size()) == 1 && n == out.size();
  } else {
    unsigned n = 0;
    ok = EVP_DigestFinal_ex(impl_->md, out.data(), &n) == 1 && n == out.size();
  }
  // Start stands to the left of && so that it runs even when finishing failed. A failed restart is
  // reported as Failure too, although the digest may already be in out.
  ok = impl_->Start() && ok;
  return ok ? Status::Ok : Status::Failure;
}

std::size_t Hasher::DigestLength() const {
  // Gives 0 before a successful Init. The crypto:: prefix is needed because this member hides the
  // free function of the same name.
  return impl_ ? crypto::DigestLength(impl_->algorithm) : 0;
}

Result<Sha256Digest> Sha256(ByteView data) {
  Result<Sha256Digest> r;
  Hasher h;
  r.status = h.Init(HashAlgorithm::Sha256);
  if (r.ok()) r.status = h.Update(data);
  if (r.ok()) r.status = h.Final(r.value);
  return r;
}

Result<Sha256Digest> HmacSha256(ByteView key, ByteView data) {
  Result<Sha256Digest> r;
  Hasher h;
  r.status = h.InitHmac(HashAlgorithm::Sha256, key);
  if (r.ok()) r.status = h.Update(data);
  if (r.ok()) r.status = h.Final(r.value);
  return r;
}

// ---------------------------------------------------------------------------------------------
// AES
// ---------------------------------------------------------------------------------------------
Result<Bytes> AesCbcEncrypt(ByteView key, ByteView iv, ByteView data, bool pad) {
  return AesBlocks(key, iv, data, pad, true, true);
}
Result<Bytes> AesCbcDecrypt(ByteView key, ByteView iv, ByteView data, bool pad) {
  return AesBlocks(key, iv, data, pad, true, false);
}
Result<Bytes> AesEcbEncrypt(ByteView key, ByteView data, bool pad) {
  // ECB has no IV; AesBlocks checks the IV size only for CBC and passes OpenSSL a null one here.
  return AesBlocks(key, {}, data, pad, false, true);
}
Result<Bytes> AesEcbDecrypt(ByteView key, ByteView data, bool pad) {
  return AesBlocks(key, {}, data, pad, false, false);
}

namespace {

// Serves both directions: encryption writes tagOut and ignores tagIn, decryption the reverse. The
// ciphertext is as long as the plaintext, and empty input is allowed, in which case the tag covers
// only the associated data.
Result<Bytes> AesGcm(ByteView key, ByteView nonce, ByteView aad, ByteView in,
                     std::span<std::uint8_t> tagOut, ByteView tagIn, bool encrypt) {
  Result<Bytes> r;
  // The caller's buffer decides the tag length, and 12 to 16 bytes are accepted: an 11-byte tag
  // gives InvalidParameter.
  const std::size_t tagSize = encrypt ? tagOut.size() : tagIn.size();
  if (!ValidAesKey(key) || nonce.size() != kGcmNonceSize || tagSize < kGcmMinTagSize ||
      tagSize > kGcmTagSize || !FitsInt(in.size()) || !FitsInt(aad.size())) {
    r.status = Status::InvalidParameter;
    return r;
  }
  try {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
      r.status = Status::NoMemory;
      return r;
    }
    r.value.resize(in.size());
    int n = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce loaded, with -1 keeping the direction already set. Associated data goes in before
    // the text, with a null output because it is authenticated but yields no bytes.
    bool ok = EVP_CipherInit_ex(ctx.get(), AesGcmCipher(key.size()), nullptr, nullptr, nullptr,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) == 1 &&
              EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), -1) == 1 &&
              (aad.empty() ||
               EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())) == 1) &&
              (in.empty() ||
               (EVP_CipherUpdate(ctx.get(), r.value.data(), &n, in.data(), int(in.size())) == 1 &&
                std::size_t(n) == in.size()));
    if (ok && !encrypt) {
      // OpenSSL only reads the expected tag; the cast is its interface, not a write.
      ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(tagIn.size()),
                               const_cast<std::uint8_t*>(tagIn.data())) == 1;
      if (!ok) {
        Wipe(r.value);
        r.status = Status::Failure;
        return r;
      }
    }
    unsigned char tail[kAesBlockSize];
    int tailLen = 0;
    // On decryption this is where the tag is compared, so r.value already holds unverified
    // plaintext and must be wiped when the call fails. Encryption has no tag to compare, hence the
    // different status.
    if (ok && EVP_CipherFinal_ex(ctx.get(), tail, &tailLen) != 1) {
      Wipe(r.value);
      r.status = encrypt ? Status::Failure : Status::AuthFailed;
      return r;
    }
    // The tag exists only after the final call, so it cannot be fetched earlier.
    if (ok && encrypt)
      ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(tagOut.size()), tagOut.data()) == 1;
    // Also catches a failed step further up, which skipped the calls in between. GCM works as a
    // stream and holds no bytes back, so a non-empty tail counts as a failure.
    if (!ok || tailLen != 0) {
      Wipe(r.value);
      r.status = Status::Failure;
      return r;
    }
    r.status = Status::Ok;
  } catch (const std::bad_alloc&) {
    Wipe(r.value);
    r.status = Status::NoMemory;
  }
  return r;
}

}  // namespace

Result<Bytes> AesGcmEncrypt(ByteView key, ByteView nonce, ByteView aad, ByteView plain,
                            std::span<std::uint8_t> tag) {
  return AesGcm(key, nonce, aad, plain, tag, {}, true);
}

Result<Bytes> AesGcmDecrypt(ByteView key, ByteView nonce, ByteView aad, ByteView cipher,
                            ByteView tag) {
  return AesGcm(key, nonce, aad, cipher, {}, tag, false);
}

// ---------------------------------------------------------------------------------------------
// Random
// ---------------------------------------------------------------------------------------------
Status RandomFill(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int; larger requests are served in pieces.
  std::size_t done = 0;
  while (done < out.size()) {
    // Pieces of at most 1 GiB fit an int: a request for 2.5 GiB takes three calls, of 1, 1 and 0.5
    // GiB. If a later piece fails, the earlier ones stay in out, so the caller must not use the
    // buffer without Ok.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, 1u << 30);
    if (RAND_bytes(out.data() + done, int(chunk)) != 1) return Status::Failure;
    done += chunk;
  }
  return Status::Ok;
}

Result<Bytes> RandomBytes(std::size_t n) {
  Result<Bytes> r;
  try {
    r.value.resize(n);
  } catch (const std::bad_alloc&) {
    r.status = Status::NoMemory;
    return r;
  }
  r.status = RandomFill(r.value);
  // A failed fill can leave the buffer partly zero, so no bytes are handed back at all.
  if (!r.ok()) r.value.clear();
  return r;
}


Result<std::shared_ptr<RsaKey>> RsaKey::Generate(unsigned bits) {
  Result<std::shared_ptr<RsaKey>> r;
  EVP_PKEY* key = EVP_RSA_gen(bits);
  // The status is still the initial Failure here, so a refused key size or failed generation needs
  // no assignment.
  if (!key) return r;
  try {
    r.value.reset(new RsaKey(key));
  } catch (const std::bad_alloc&) {
    EVP_PKEY_free(key);
    r.status = Status::NoMemory;
    return r;
  }
  r.status = Status::Ok;
  return r;
}

// The object owns its EVP_PKEY; copying is deleted in the class, so the key is freed once, when
// the last shared_ptr goes.
RsaKey::~RsaKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// For an RSA key this size is the modulus length, for instance 256 for 2048 bits.
std::size_t RsaKey::ModulusBytes() const { return std::size_t(EVP_PKEY_get_size(static_cast<EVP_PKEY*>(key_))); }

namespace {

// Runs one OAEP operation in either direction. Apart from NoMemory, every error comes back as
// plain Failure, so a caller cannot tell a wrong key from damaged ciphertext.
Result<Bytes> RsaOaep(EVP_PKEY* key, bool encrypt, HashAlgorithm hash, ByteView in) {
  Result<Bytes> r;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (!ctx) return r;
  std::size_t size = 0;
  // The digest is set for both OAEP and MGF1, and decryption must use the same one as encryption.
  // The last call, with a null output, only asks for the buffer size. With 2048 bits and SHA-256 a
  // plaintext may have at most 256 - 64 - 2 = 190 bytes.
  const bool ready = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
                     EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                     EVP_PKEY_CTX_set_rsa_oaep_md(ctx, Digest(hash)) == 1 &&
                     EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, Digest(hash)) == 1 &&
                     (encrypt ? EVP_PKEY_encrypt(ctx, nullptr, &size, in.data(), in.size())
                              : EVP_PKEY_decrypt(ctx, nullptr, &size, in.data(), in.size())) == 1;
  if (ready) {
    try {
      r.value.resize(size);
      const int done = encrypt ? EVP_PKEY_encrypt(ctx, r.value.data(), &size, in.data(), in.size())
                               : EVP_PKEY_decrypt(ctx, r.value.data(), &size, in.data(), in.size());
      if (done == 1) {
        // The size asked for beforehand is an upper bound. Decryption sets size to the real
        // plaintext length, so the buffer is cut down to it.
        r.value.resize(size);
        r.status = Status::Ok;
      } else {
        Wipe(r.value);
      }
    } catch (const std::bad_alloc&) {
      r.status = Status::NoMemory;
    }
  }
  // Reached after success, failure and bad_alloc alike, since the exception is caught inside the
  // block; an early return above would leak the context.
  EVP_PKEY_CTX_free(ctx);
  return r;
}

}  // namespace

Result<Bytes> RsaKey::OaepEncrypt(HashAlgorithm hash, ByteView plain) const {
  return RsaOaep(static_cast<EVP_PKEY*>(key_), true, hash, plain);
}

Result<Bytes> RsaKey::OaepDecrypt(HashAlgorithm hash, ByteView cipher) const {
  return RsaOaep(static_cast<EVP_PKEY*>(key_), false, hash, cipher);
}

}  // namespace kv::crypto

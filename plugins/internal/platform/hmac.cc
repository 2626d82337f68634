#include "platform/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "platform/hex.h"

namespace platform {
namespace {

constexpr std::size_t kBlockSize = 64;   // SHA-256's block
constexpr std::size_t kDigestSize = 32;  // SHA-256's output

// SHA-256, looked up once: with OpenSSL 3 the one-shot HMAC call looks its
// algorithms up again on every call, which costs more than the hashing of a
// webhook body.
const EVP_MD* Sha256() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
#else
  static const EVP_MD* const md = EVP_sha256();
#endif
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One digest context per thread, reused for every call.
EVP_MD_CTX* ThreadCtx() {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

bool Digest(EVP_MD_CTX* ctx, const unsigned char* pad, const void* data,
            std::size_t size, unsigned char* out) {
  return EVP_DigestInit_ex(ctx, Sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx, pad, kBlockSize) == 1 &&
         EVP_DigestUpdate(ctx, data, size) == 1 &&
         EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
}

// HMAC-SHA256 into `digest`; false only when OpenSSL cannot allocate.
bool Mac(std::string_view key, std::string_view message,
         unsigned char (&digest)[kDigestSize]) {
  // HMAC as RFC 2104 defines it: H((K ^ opad) || H((K ^ ipad) || message)),
  // with a key longer than a block replaced by its digest.
  EVP_MD_CTX* ctx = ThreadCtx();
  unsigned char k0[kBlockSize] = {};
  unsigned char ipad[kBlockSize];
  unsigned char opad[kBlockSize];
  unsigned char inner[kDigestSize];
  bool ok = Sha256() != nullptr && ctx != nullptr;
  if (ok && key.size() > kBlockSize) {
    ok = EVP_Digest(key.data(), key.size(), k0, nullptr, Sha256(), nullptr) == 1;
  } else if (ok && !key.empty()) {
    std::memcpy(k0, key.data(), key.size());
  }
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    ipad[i] = k0[i] ^ 0x36;
    opad[i] = k0[i] ^ 0x5c;
  }
  ok = ok && Digest(ctx, ipad, message.data(), message.size(), inner) &&
       Digest(ctx, opad, inner, sizeof inner, digest);
  OPENSSL_cleanse(k0, sizeof k0);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  return ok;
}

}  // namespace

// Both fail only when OpenSSL cannot allocate; the empty text then matches
// no real signature.

std::string HmacSha256(std::string_view key, std::string_view message) {
  unsigned char digest[kDigestSize];
  if (!Mac(key, message, digest)) return std::string();
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

namespace {

std::string DigestHex(const unsigned char* digest) {
  std::string hex(2 * kDigestSize, '\0');
  for (std::size_t i = 0; i < kDigestSize; ++i) {
    hex[2 * i] = kLowerHexDigits[digest[i] >> 4];
    hex[2 * i + 1] = kLowerHexDigits[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  unsigned char digest[kDigestSize];
  if (!Mac(key, message, digest)) return std::string();
  return DigestHex(digest);
}

std::string Sha256Hex(std::string_view message) {
  unsigned char digest[kDigestSize];
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &size, Sha256(),
                 nullptr) != 1 ||
      size != kDigestSize) {
    return std::string();
  }
  return DigestHex(digest);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform

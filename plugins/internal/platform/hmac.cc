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
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

// One key with SHA-256 already run over its two padded blocks. Starting a
// signature from these states saves two of its six or so block hashes and
// the set-up of both digests.
class KeyedState final {
 public:
  KeyedState() : inner_(EVP_MD_CTX_new()), outer_(EVP_MD_CTX_new()) {}
  ~KeyedState() { Forget(); }
  KeyedState(const KeyedState&) = delete;
  KeyedState& operator=(const KeyedState&) = delete;

  bool Holds(std::string_view key) const {
    return keyed_ && ConstantTimeEqual(key, key_);
  }

  // Replaces the kept key with `key`; false only when OpenSSL cannot
  // allocate, and then no key is kept.
  bool Key(std::string_view key) {
    Forget();
    const EVP_MD* md = Sha256();
    if (md == nullptr || inner_ == nullptr || outer_ == nullptr) return false;
    // A key longer than a block is replaced by its digest.
    unsigned char k0[kBlockSize] = {};
    bool ok = true;
    if (key.size() > kBlockSize) {
      ok = EVP_Digest(key.data(), key.size(), k0, nullptr, md, nullptr) == 1;
    } else if (!key.empty()) {
      std::memcpy(k0, key.data(), key.size());
    }
    ok = ok && Start(inner_.get(), md, k0, 0x36) && Start(outer_.get(), md, k0, 0x5c);
    OPENSSL_cleanse(k0, sizeof k0);
    if (ok) key_.assign(key);
    keyed_ = ok;
    return ok;
  }

  // HMAC as RFC 2104 defines it, H((K ^ opad) || H((K ^ ipad) || message)),
  // into `digest`, with `work` as scratch; false only when OpenSSL cannot
  // allocate. REQUIRES: a key is kept.
  bool Mac(EVP_MD_CTX* work, std::string_view message,
           unsigned char (&digest)[kDigestSize]) const {
    unsigned char inner[kDigestSize];
    return EVP_MD_CTX_copy_ex(work, inner_.get()) == 1 &&
           EVP_DigestUpdate(work, message.data(), message.size()) == 1 &&
           EVP_DigestFinal_ex(work, inner, nullptr) == 1 &&
           EVP_MD_CTX_copy_ex(work, outer_.get()) == 1 &&
           EVP_DigestUpdate(work, inner, sizeof inner) == 1 &&
           EVP_DigestFinal_ex(work, digest, nullptr) == 1;
  }

 private:
  // Starts `ctx` with the block of `k0` XORed with `pad`.
  static bool Start(EVP_MD_CTX* ctx, const EVP_MD* md,
                    const unsigned char (&k0)[kBlockSize], unsigned char pad) {
    unsigned char block[kBlockSize];
    for (std::size_t i = 0; i < kBlockSize; ++i) block[i] = k0[i] ^ pad;
    const bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, block, kBlockSize) == 1;
    OPENSSL_cleanse(block, sizeof block);
    return ok;
  }

  // Wipes the key and the states derived from it.
  void Forget() {
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
    keyed_ = false;
    if (inner_ != nullptr) EVP_MD_CTX_reset(inner_.get());
    if (outer_ != nullptr) EVP_MD_CTX_reset(outer_.get());
  }

  Ctx inner_;
  Ctx outer_;
  std::string key_;
  bool keyed_ = false;
};

// Each thread keeps the last two keys it signed with (a webhook's secret
// and its Standard Webhooks key sign every body in turn), its own copies.
struct ThreadKeys {
  KeyedState keys[2];
  int next = 0;  // the one to replace
  Ctx work{EVP_MD_CTX_new()};
};

// HMAC-SHA256 into `digest`; false only when OpenSSL cannot allocate.
bool Mac(std::string_view key, std::string_view message,
         unsigned char (&digest)[kDigestSize]) {
  thread_local ThreadKeys t;
  if (t.work == nullptr) return false;
  KeyedState* state = t.keys[0].Holds(key) ? &t.keys[0] : &t.keys[1];
  if (!state->Holds(key)) {
    state = &t.keys[t.next];
    t.next = 1 - t.next;
    if (!state->Key(key)) return false;
  }
  return state->Mac(t.work.get(), message, digest);
}

}  // namespace

// Both fail only when OpenSSL cannot allocate; the empty text then matches
// no real signature.

std::string HmacSha256(std::string_view key, std::string_view message) {
  unsigned char digest[kDigestSize];
  if (!Mac(key, message, digest)) return std::string();
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  unsigned char digest[kDigestSize];
  if (!Mac(key, message, digest)) return std::string();
  std::string hex(2 * kDigestSize, '\0');
  for (std::size_t i = 0; i < kDigestSize; ++i) {
    hex[2 * i] = kLowerHexDigits[digest[i] >> 4];
    hex[2 * i + 1] = kLowerHexDigits[digest[i] & 0x0F];
  }
  return hex;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform

#include "base/crypto/digest.hpp"

#include <errno.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>

#include "base/sys/library.hpp"
#include "base/text/hex.hpp"

namespace base::crypto {

namespace {

// libcrypto is opened on the first digest, not at start-up (see base/sys/library.hpp). Without it the node
// can neither chain its audit log nor sign a request, so a process that cannot open it stops with the reason.
#define VELMOR_CRYPTO_SYMBOLS(F) \
  F(library, EVP_MD_fetch) \
  F(library, EVP_MD_CTX_new) \
  F(library, EVP_MD_CTX_free) \
  F(library, EVP_DigestInit_ex2) \
  F(library, EVP_DigestUpdate) \
  F(library, EVP_DigestFinal_ex) \
  F(library, HMAC)

struct Crypto {
  VELMOR_CRYPTO_SYMBOLS(VELMOR_LIBRARY_MEMBER)
};

std::expected<Crypto, std::string> open_crypto() {
  static sys::Library library("libcrypto.so.3");
  Crypto table;
  VELMOR_CRYPTO_SYMBOLS(VELMOR_LIBRARY_BIND)
  return table;
}

const Crypto& crypto() {
  static const Crypto table = [] {
    auto opened = open_crypto();
    if (!opened) {
      std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, opened.error().c_str());
      std::abort();
    }
    return *opened;
  }();
  return table;
}


// The digests are fetched from the provider once. Passing EVP_sha256() instead makes every initialisation look
// the implementation up again (a locked search of the method store), which costs as much as hashing a few
// hundred bytes.
const EVP_MD* fetched(const char* name) {
  const EVP_MD* md = crypto().EVP_MD_fetch(nullptr, name, nullptr);
  // Only a broken OpenSSL installation lacks SHA-1 or SHA-256.
  assert(md != nullptr);
  return md;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* const md = fetched("SHA256");
  return md;
}

const EVP_MD* sha1_md() {
  static const EVP_MD* const md = fetched("SHA1");
  return md;
}

// One context per thread for the one-shot digests, so that a digest neither allocates nor frees one.
struct ThreadContext {
  EVP_MD_CTX* md = crypto().EVP_MD_CTX_new();
  ~ThreadContext() { crypto().EVP_MD_CTX_free(md); }
};

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, const void* data, std::size_t size) {
  thread_local ThreadContext ctx;
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // A digest of memory fails only when the library cannot allocate: a broken process, not an error.
  const bool ok = ctx.md != nullptr && crypto().EVP_DigestInit_ex2(ctx.md, md, nullptr) == 1 &&
                  crypto().EVP_DigestUpdate(ctx.md, data, size) == 1 && crypto().EVP_DigestFinal_ex(ctx.md, out.data(), &len) == 1;
  assert(ok && len == N);
  (void)ok;
  return out;
}

}  // namespace

Sha256Digest sha256(std::string_view data) { return digest<32>(sha256_md(), data.data(), data.size()); }

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  return digest<32>(sha256_md(), data.data(), data.size());
}

Sha1Digest sha1(std::string_view data) { return digest<20>(sha1_md(), data.data(), data.size()); }

std::string sha256_hex(std::string_view data) { return text::hex_lower(sha256(data)); }
std::string sha256_hex(std::span<const std::uint8_t> data) { return text::hex_lower(sha256(data)); }
std::string sha1_hex(std::string_view data) { return text::hex_lower(sha1(data)); }

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // OpenSSL rejects a null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  const unsigned char* r =
      crypto().HMAC(sha256_md(), key_ptr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out.data(), &len);
  assert(r != nullptr && len == out.size());
  (void)r;
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return text::hex_lower(hmac_sha256(key, data));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // Every byte is looked at whatever the earlier ones held, so the time says nothing about where they differ.
  volatile unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ = differ | (a[i] ^ b[i]);
  return differ == 0;
}

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  Ctx() : md(crypto().EVP_MD_CTX_new()) {
    assert(md != nullptr);
    crypto().EVP_DigestInit_ex2(md, sha256_md(), nullptr);
  }
  ~Ctx() { crypto().EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) { crypto().EVP_DigestUpdate(ctx_->md, data.data(), data.size()); }

void Sha256::update(std::span<const std::uint8_t> data) { crypto().EVP_DigestUpdate(ctx_->md, data.data(), data.size()); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  crypto().EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
  assert(len == out.size());
  crypto().EVP_DigestInit_ex2(ctx_->md, sha256_md(), nullptr);
  return out;
}

}  // namespace base::crypto

#include "base/crypto/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cassert>

#include "base/text/hex.hpp"

namespace base::crypto {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, const void* data, std::size_t size) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // A one-shot digest of memory fails only when the library cannot allocate: a broken process, not an error.
  const int ok = EVP_Digest(data, size, out.data(), &len, md, nullptr);
  assert(ok == 1 && len == N);
  (void)ok;
  return out;
}

}  // namespace

Sha256Digest sha256(std::string_view data) { return digest<32>(EVP_sha256(), data.data(), data.size()); }

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  return digest<32>(EVP_sha256(), data.data(), data.size());
}

Sha1Digest sha1(std::string_view data) { return digest<20>(EVP_sha1(), data.data(), data.size()); }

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
      HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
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
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  Ctx() : md(EVP_MD_CTX_new()) {
    assert(md != nullptr);
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  }
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(ctx_->md, data.data(), data.size()); }

void Sha256::update(std::span<const std::uint8_t> data) { EVP_DigestUpdate(ctx_->md, data.data(), data.size()); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
  assert(len == out.size());
  EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
  return out;
}

}  // namespace base::crypto

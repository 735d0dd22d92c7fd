// SHA-256, SHA-1 and HMAC-SHA256 (OpenSSL), and comparison of secrets in constant time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace base::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(std::string_view data);
Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha1Digest sha1(std::string_view data);

// The digest as 64 (SHA-256) or 40 (SHA-1) lowercase hexadecimal digits.
std::string sha256_hex(std::string_view data);
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha1_hex(std::string_view data);

// HMAC-SHA256 (RFC 2104): a key longer than the 64-byte block is hashed first, as the construction says.
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Equality whose time depends only on the lengths, never on where the texts differ (MACs, tokens).
bool constant_time_equal(std::string_view a, std::string_view b);

// Incremental SHA-256, for data that arrives in pieces (files, streamed downloads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view data);
  void update(std::span<const std::uint8_t> data);
  // The digest of everything given so far; the hasher then starts over.
  Sha256Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace base::crypto

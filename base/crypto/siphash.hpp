// SipHash-2-4: a keyed 64-bit hash of short inputs. Hash tables keyed by outside data draw a random key when
// they are made, so that nobody who does not know the key can make their entries collide.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace base::crypto {

using SipHashKey = std::array<std::uint8_t, 16>;

std::uint64_t siphash24(const SipHashKey& key, std::string_view data);

// A key from the operating system's random source.
SipHashKey random_siphash_key();

}  // namespace base::crypto

// Random bytes from the operating system's source (getrandom), for keys, secrets and UUIDs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace base::crypto {

// Fills `out`; blocks only until the kernel's pool is first initialised after boot.
void fill_random(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t n);

}  // namespace base::crypto

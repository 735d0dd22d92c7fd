// Random bytes from the operating system's source (getrandom), for keys, secrets and UUIDs, and wiping of
// secret buffers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace base::crypto {

// Fills `out`; blocks only until the kernel's pool is first initialised after boot.
void fill_random(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t n);

// Overwrites secret bytes in a way the compiler cannot drop, before the memory is released.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& secret);  // also empties the string

}  // namespace base::crypto

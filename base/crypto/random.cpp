#include "base/crypto/random.hpp"

#include <string.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace base::crypto {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without randomness no key or identifier can be made safely; carrying on would be worse than stopping.
      std::fputs("getrandom failed: no source of random bytes\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  fill_random(out);
  return out;
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

void wipe(std::string& secret) {
  // The whole capacity: a shorter value may have left older secret bytes behind its end.
  secret.resize(secret.capacity());
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace base::crypto

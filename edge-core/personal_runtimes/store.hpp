#pragma once
// Records of the personal runtime store.

#include <cstdint>

namespace edge::personal_runtimes {

// The personal AI runtimes, in their fixed order.
enum class PersonalProvider : std::uint8_t {
  codex,
  grok,
  kimi,
  minimax,
};

}  // namespace edge::personal_runtimes

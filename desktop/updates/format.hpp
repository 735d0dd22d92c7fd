// The few formatting helpers the update and problem-report code share for their fixed texts.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace desktop::updates {

// One of the fixed texts with its values filled in.
template <class... A>
std::string say(std::string_view format, A&&... args) {
  return fmt::format(fmt::runtime(format), std::forward<A>(args)...);
}

// The system's own text for an errno value.
inline std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

}  // namespace desktop::updates

// Changing where update checks look: the feed text as the user typed it, trimmed, stored and saved. The text
// is read only when a check runs; only a plain http URL off this computer is refused at once.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/rt/task.hpp"

namespace desktop::state {
struct EdgeState;
}

namespace desktop::commands {

namespace text {
inline constexpr std::string_view kHttpsNeeded =
    "an update feed must use https; plain http is accepted only for a server on this computer";
}  // namespace text

// Stores the trimmed feed and saves; answers the stored text. An http URL whose host is not a loopback address
// is refused with kHttpsNeeded and nothing changes. A failed save (its text) puts the previous feed back, so
// memory and "node.json" agree.
base::rt::Task<std::expected<std::string, std::string>> set_update_feed_setting(state::EdgeState& state,
                                                                                std::string_view feed);

}  // namespace desktop::commands

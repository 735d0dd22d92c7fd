// Changing where update checks look: the feed text as the user typed it, trimmed, stored and saved. The text
// is read only when a check runs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/rt/task.hpp"

namespace desktop::state {
struct EdgeState;
}

namespace desktop::commands {

// Stores the trimmed feed and saves; answers the stored text. A failed save (its text) puts the previous feed
// back, so memory and "node.json" agree.
base::rt::Task<std::expected<std::string, std::string>> set_update_feed_setting(state::EdgeState& state,
                                                                                std::string_view feed);

}  // namespace desktop::commands

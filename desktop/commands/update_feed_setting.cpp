#include "desktop/commands/update_feed_setting.hpp"

#include <utility>

#include "base/text/whitespace.hpp"
#include "desktop/state/edge_state.hpp"
#include "edge-core/velmor/loopback.hpp"

namespace desktop::commands {

base::rt::Task<std::expected<std::string, std::string>> set_update_feed_setting(state::EdgeState& state,
                                                                                std::string_view feed) {
  std::string trimmed(base::text::trim(feed));
  // The updater asks a plain http feed only on this computer: refused here, not at the next check.
  if (trimmed.starts_with("http://") && !edge::velmor::is_loopback_url(trimmed))
    co_return std::unexpected(std::string(text::kHttpsNeeded));
  auto config = co_await state.config.lock();
  std::string previous = std::exchange(config->current.settings.update_feed, trimmed);
  auto saved = co_await state::persist::save_config(state.paths, *config);
  if (!saved) {
    config->current.settings.update_feed = std::move(previous);
    co_return std::unexpected(std::move(saved.error()));
  }
  co_return trimmed;
}

}  // namespace desktop::commands

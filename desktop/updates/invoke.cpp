/*
 * Answers the page's two update commands by turning results of the update code into JSON values or
 * error texts. The check only asks the feed, while the install runs the whole flow.
 */
#include "desktop/updates/invoke.hpp"

#include "base/json/record.hpp"
#include "desktop/updates/check.hpp"
#include "desktop/updates/flow.hpp"

namespace desktop::updates {

base::rt::Task<platform::ui::InvokeResult> update_check_command(commands::CommandCall call) {
  // The feed's answer alone: nothing of the update status, the log, the tray or the configuration changes.
  auto answer = co_await commands::query_update_feed(call.app, call.state);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto* offered = std::get_if<commands::Offered>(&*answer);
  // An answer without an offer is a success with an empty value, so the page can tell it from a
  // failed check.
  if (!offered) co_return base::json::Value();
  auto written = base::json::to_value(offered->update);
  if (!written) co_return std::unexpected(written.error().to_string());
  co_return std::move(*written);
}

base::rt::Task<platform::ui::InvokeResult> update_install_command(commands::CommandCall call) {
  // Returns only after the flow has ended, so the page waits through the download too.
  auto installed = co_await run_install(call.app, call.state);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  co_return base::json::Value();
}

}  // namespace desktop::updates

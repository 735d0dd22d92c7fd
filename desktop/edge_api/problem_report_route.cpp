// POST /edge/diagnostics/report: the archive written on a blocking worker into the first folder that takes it,
// then shown in the file manager. A failure to show it changes nothing in the reply.
#include "desktop/edge_api/problem_report_route.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/text/time.hpp"
#include "desktop/diagnostics/report.hpp"
#include "desktop/edge_api/handler.hpp"
#include "desktop/edge_api/problem_report.hpp"
#include "desktop/state/edge_state.hpp"
#include "desktop/updates/check.hpp"
#include "edge-core/version.hpp"
#include "platform/ui/app.hpp"

namespace desktop::edge_api {
namespace {

constexpr std::string_view kReportFailed = "problem report failed: ";

// Gathers the settings here, where awaiting is possible, then leaves the slow work to a blocking
// worker: `write_in_turn` fixes the time, `write_problem_report` walks the folders, and the
// innermost lambda writes one archive.
base::rt::Task<Response> diagnostics_report(Request& request) {
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());

  diagnostics::ProblemReportSummary summary;
  {
    // The enclosing block releases the config lock before the update feed is awaited, so it is not
    // held across that wait.
    auto config = co_await desktop->edge->config.lock();
    summary.server = config->current.settings.velmor_base_url;
    summary.runtime_service_configured = !config->current.runtime_ipc_owner_sid.empty();
  }
  summary.app_version = std::string(edge::program_version());
  summary.update_channel = diagnostics::update_feed_description(co_await commands::resolved_update_feed(desktop->edge));
  // A copy, so the job owns its paths and does not reach into `desktop` from the worker.
  const edge::config::EdgePaths paths = desktop->edge->paths;
  auto folders = problem_report_folders();

  // A named job: GCC 12 destroys a closure handed to a coroutine as a temporary twice.
  auto job = [paths, summary = std::move(summary), folders = std::move(folders)]() mutable {
    // Filled in on the worker; this write to the captured summary is why the closure is `mutable`.
    summary.os = diagnostics::windows_version();
    // Capturing by reference works because `write_in_turn` and `write_problem_report` call their
    // callbacks before they return.
    return write_in_turn([&](std::chrono::system_clock::time_point now) {
      // Converted once for all folders, so a retry in the next folder carries the same time as the
      // first attempt.
      const auto time = base::text::from_time_point(now);
      return write_problem_report(folders, [&](const std::filesystem::path& folder)
                                               -> std::expected<WrittenReport, std::string> {
        auto archive = diagnostics::write_problem_report_zip(paths, summary, time, folder);
        if (!archive) return std::unexpected(std::move(archive.error()));
        return WrittenReport{std::move(archive->path), archive->bytes, std::move(archive->entries)};
      });
    });
  };
  auto done = co_await base::rt::spawn_blocking(std::move(job));
  if (!done) co_return server::text_reply(500, std::string(kReportFailed) + done.error().message());
  // The outer error above is the worker's own; this inner one is the last folder's.
  if (!*done) co_return server::text_reply(500, std::string(kReportFailed) + done->error());

  const WrittenReport& report = **done;
  if (auto shown = desktop->app->opener().reveal_items({report.path.string()}); !shown) {
    base::log::warn(kLogTarget, fmt::format("could not reveal the problem report: {}", shown.error()));
  }
  co_return server::json_text_reply(problem_report_result_json(report));
}

}  // namespace

void add_problem_report_routes(server::Router& router) {
  router.route("POST", "/edge/diagnostics/report", diagnostics_report);
}

}  // namespace desktop::edge_api

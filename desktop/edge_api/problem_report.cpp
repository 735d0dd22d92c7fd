/*
 * Picks where a problem report is written and turns the outcome into the JSON reply.
 * `write_problem_report` is meant to run inside `write_in_turn`: one time is fixed first, then the
 * folders from `problem_report_folders` are tried in order under it, and the `WrittenReport` that
 * comes back goes to `problem_report_result_json`. The turn and the last second used are
 * function-local statics, shared by the whole process.
 */
#include "desktop/edge_api/problem_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/json/record.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "desktop/edge_api/handler.hpp"
#include "desktop/state/persist.hpp"

namespace desktop::edge_api {

namespace {

namespace json = base::json;

constexpr std::string_view kNoFolder = "no directory to write the problem report into";

struct ProblemReportResult {
  std::string path;
  std::string directory;
  std::uint64_t bytes = 0;
  std::vector<std::string> entries;
};

std::optional<std::string> process_env(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

const json::Record<ProblemReportResult>& json_describe(json::Tag<ProblemReportResult>) {
  static const json::Record<ProblemReportResult> r("ProblemReportResult", {
      json::field<&ProblemReportResult::path>("path"),
      json::field<&ProblemReportResult::directory>("directory"),
      json::field<&ProblemReportResult::bytes>("bytes"),
      json::field<&ProblemReportResult::entries>("entries"),
  });
  return r;
}

}  // namespace

std::vector<std::filesystem::path> problem_report_folders(const EnvLookup& env) {
  std::vector<std::filesystem::path> folders;
  for (const char* name : {"XDG_DOWNLOAD_DIR", "XDG_DOCUMENTS_DIR"}) {
    if (auto folder = state::persist::user_folder(env, name)) folders.push_back(std::move(*folder));
  }
  const auto temp = env("TMPDIR");
  // A relative or empty TMPDIR is passed over for `/tmp`, so the list is never empty.
  folders.emplace_back(temp && temp->starts_with('/') ? *temp : std::string("/tmp"));
  return folders;
}

std::vector<std::filesystem::path> problem_report_folders() { return problem_report_folders(process_env); }

std::expected<WrittenReport, std::string> write_problem_report(const std::vector<std::filesystem::path>& folders,
                                                               const ReportWriter& write) {
  std::optional<std::string> last_error;
  for (const auto& folder : folders) {
    auto written = write(folder);
    if (written) {
      if (last_error) {
        base::log::info(kLogTarget, fmt::format("problem report written to {} instead", folder.string()));
      }
      return written;
    }
    base::log::warn(kLogTarget,
                    fmt::format("problem report could not be written to {}: {}", folder.string(), written.error()));
    last_error = std::move(written.error());
  }
  return std::unexpected(last_error.value_or(std::string(kNoFolder)));
}

std::expected<WrittenReport, std::string> write_in_turn(const TimedReportWriter& write) {
  static std::mutex turn;
  static std::chrono::sys_seconds last{};
  // Held through the sleep and the write, so a second caller blocks its thread until the first
  // archive is done. `write` must not call back in here, or it would wait on its own lock.
  std::lock_guard lock(turn);
  auto now = std::chrono::system_clock::now();
  // The archive's name holds the second: a report in the same second as the last one waits for the next.
  if (std::chrono::floor<std::chrono::seconds>(now) <= last) {
    std::this_thread::sleep_until(last + std::chrono::seconds(1));
    // With `last` at 12:00:05 and the clock at 12:00:05.4, the sleep ends at 12:00:06. Should the
    // clock read earlier after waking, the max still gives 12:00:06, so `now` stays in a later
    // second than `last`.
    now = std::max(std::chrono::system_clock::now(), std::chrono::system_clock::time_point(last + std::chrono::seconds(1)));
  }
  // Set before the write, so a failed report uses up its second too.
  last = std::chrono::floor<std::chrono::seconds>(now);
  return write(now);
}

std::string problem_report_result_json(const WrittenReport& report) {
  // Paths can hold bytes that are not valid UTF-8, so both are decoded lossily and may then differ
  // from the name on disk.
  ProblemReportResult result{base::text::decode_lossy(report.path.string()),
                             base::text::decode_lossy(report.path.parent_path().string()), report.bytes,
                             report.entries};
  return json::write(result).value();
}

}  // namespace desktop::edge_api

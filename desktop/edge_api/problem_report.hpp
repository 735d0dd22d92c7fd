// Where a problem report goes: the user's Downloads folder, else Documents, else the temporary folder, the
// first that takes the archive. The archive itself is the diagnostics writer's.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace desktop::edge_api {

// What the writer made: the archive's path, its size after closing (0 when unreadable), its entries in order.
struct WrittenReport {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::vector<std::string> entries;
};

// Writes one archive into the folder; the error names the failed step.
using ReportWriter = std::function<std::expected<WrittenReport, std::string>(const std::filesystem::path& folder)>;

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// XDG_DOWNLOAD_DIR and XDG_DOCUMENTS_DIR of "user-dirs.dirs" (each left out when unset or the home folder), then
// $TMPDIR, else "/tmp".
std::vector<std::filesystem::path> problem_report_folders(const EnvLookup& env);
std::vector<std::filesystem::path> problem_report_folders();

// Tries the folders in order and answers the first archive written, or the last folder's error ("no directory
// to write the problem report into" without any). Each failure is logged as a warning, and a success after one
// says where the report went instead.
std::expected<WrittenReport, std::string> write_problem_report(const std::vector<std::filesystem::path>& folders,
                                                               const ReportWriter& write);

// Runs `write` with the current UTC time, one report at a time, each in a later second than the one before, so
// that two reports never share an archive's name.
using TimedReportWriter =
    std::function<std::expected<WrittenReport, std::string>(std::chrono::system_clock::time_point now)>;
std::expected<WrittenReport, std::string> write_in_turn(const TimedReportWriter& write);

// The reply: {"path":…,"directory":…,"bytes":…,"entries":[…]} in this order.
std::string problem_report_result_json(const WrittenReport& report);

}  // namespace desktop::edge_api

// The problem-report archive: a ZIP of a summary, the end of the desktop log, the end of the audit log and the
// node configuration, each redacted. The secret store and the audit checkpoint are never read. Everything here
// blocks; callers run it on a blocking task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text/time.hpp"
#include "desktop/updates/check.hpp"
#include "edge-core/config/config.hpp"

namespace desktop::diagnostics {

inline constexpr std::uint64_t kDesktopLogLimit = 524288;
inline constexpr std::uint64_t kAuditLogLimit = 262144;
inline constexpr std::size_t kAuditRecords = 500;
inline constexpr std::uint64_t kNodeConfigLimit = 1048576;
inline constexpr std::size_t kOsTextLimit = 200;

struct ProblemReportSummary {
  std::string app_version;
  std::string update_channel;  // update_feed_description
  std::string server;
  std::string os;  // windows_version
  bool runtime_service_configured = false;
};

struct ProblemReportArchive {
  std::filesystem::path path;
  std::vector<std::string> entries;
  std::uint64_t bytes = 0;  // 0 when the size cannot be read
};

// "velmor-desktop-report-<UTC %Y%m%d-%H%M%S>.zip" in `folder`, which is made when missing. A file or link of
// that name is replaced, never written through.
std::expected<ProblemReportArchive, std::string> write_problem_report_zip(const edge::config::EdgePaths& paths,
                                                                          const ProblemReportSummary& summary,
                                                                          base::text::Timestamp time,
                                                                          const std::filesystem::path& folder);

// The summary entry's text.
std::string summary_text(const ProblemReportSummary& summary, base::text::Timestamp time);

// Runs a program and answers its exit status and standard output; none when it cannot be started.
using ProgramRunner = std::function<std::optional<std::pair<int, std::string>>(const std::vector<std::string>& argv)>;
std::optional<std::pair<int, std::string>> run_program(const std::vector<std::string>& argv);

// "linux (<arch>) — <first line of uname -srvm>", or the part before the dash when uname gives nothing.
std::string windows_version(const ProgramRunner& run = run_program);
std::string update_feed_description(const commands::UpdateFeed& feed);

// The last `limit` bytes of the file, starting at a whole line when it was cut; whether it was.
std::expected<std::pair<std::string, bool>, std::string> read_tail(const std::filesystem::path& path,
                                                                   std::uint64_t limit);
std::expected<std::string, std::string> read_small_file(const edge::config::EdgePaths& paths,
                                                        const std::filesystem::path& path);
std::expected<std::string, std::string> audit_tail_text(const edge::config::EdgePaths& paths,
                                                        const std::filesystem::path& audit_path);
std::expected<void, std::string> ensure_reportable(const edge::config::EdgePaths& paths,
                                                   const std::filesystem::path& path);
std::string finish_zip_error(std::string_view writer_text);

}  // namespace desktop::diagnostics

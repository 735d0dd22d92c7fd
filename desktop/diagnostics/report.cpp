#include "desktop/diagnostics/report.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <system_error>
#include <thread>

#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whitespace.hpp"
#include "desktop/diagnostics/redact.hpp"
#include "desktop/updates/format.hpp"
#include "desktop/updates/updater.hpp"
#include "platform/process.hpp"

namespace desktop::diagnostics {
namespace {

namespace fs = std::filesystem;

namespace text {
constexpr std::string_view kCreate = "create {}: {}";
constexpr std::string_view kRead = "read {}: {}";
constexpr std::string_view kZip = "zip {}: {}";
constexpr std::string_view kFinishZip = "finish zip: {}";
constexpr std::string_view kRefusing = "refusing to put {} into a problem report";
constexpr std::string_view kNotPresent = "({} is not present on this machine)\n";
constexpr std::string_view kLogCut = "(truncated: only the last {} KB of {} are included)\n";
constexpr std::string_view kAuditCut = "(truncated: only the last {} records of {} are included)\n";
constexpr std::string_view kTooLarge = "({} is {} bytes, larger than the {}-byte limit, and was left out)\n";
}  // namespace text

using updates::errno_text;
using updates::say;

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Lines end at a line feed, a carriage return before it dropped; a final line feed starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto at = text.find('\n');
    auto line = text.substr(0, at);
    if (at != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

std::string report_name(base::text::Timestamp time) {
  const auto c = base::text::to_civil(time);
  return fmt::format("velmor-desktop-report-{:04}{:02}{:02}-{:02}{:02}{:02}.zip", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// The archive is built in memory and written into the file that step 2 opened, so that no other name is used.
class ZipWriter {
 public:
  ZipWriter() {
    zip_error_t error;
    zip_error_init(&error);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (source_) {
      zip_source_keep(source_);
      archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
    }
    if (!archive_) error_ = zip_error_strerror(&error);
    zip_error_fini(&error);
  }
  ~ZipWriter() {
    if (archive_) zip_discard(archive_);
    if (source_) zip_source_free(source_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  const std::string& open_error() const { return error_; }

  std::expected<void, std::string> add(const std::string& name, std::string content) {
    const auto& kept = contents_.emplace_back(std::move(content));
    zip_source_t* data = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
    if (!data) return std::unexpected(say(text::kZip, name, zip_strerror(archive_)));
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(data);
      return std::unexpected(say(text::kZip, name, zip_strerror(archive_)));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // The format's earliest time (1980-01-01 00:00:00), written as DOS fields so that no time zone enters.
    if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(archive_, i, 0, 0x21, 0) != 0 ||
        zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, zip_uint32_t{0100644} << 16) != 0)
      return std::unexpected(say(text::kZip, name, zip_strerror(archive_)));
    return {};
  }

  // The finished archive's bytes.
  std::expected<std::string, std::string> finish() {
    if (zip_close(archive_) != 0) {
      std::string error = zip_strerror(archive_);
      return std::unexpected(finish_zip_error(error));
    }
    archive_ = nullptr;
    std::string out;
    if (zip_source_open(source_) != 0) return std::unexpected(finish_zip_error(zip_error_strerror(zip_source_error(source_))));
    char buffer[1 << 16];
    for (;;) {
      const zip_int64_t n = zip_source_read(source_, buffer, sizeof buffer);
      if (n < 0) {
        std::string error = zip_error_strerror(zip_source_error(source_));
        zip_source_close(source_);
        return std::unexpected(finish_zip_error(error));
      }
      if (n == 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    zip_source_close(source_);
    return out;
  }

 private:
  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
  std::string error_;
  std::deque<std::string> contents_;  // each entry's bytes, read only when the archive is closed
};

std::expected<std::string, std::string> desktop_log_text(const edge::config::EdgePaths& paths) {
  const auto path = paths.data_dir / "desktop.log";
  if (auto ok = ensure_reportable(paths, path); !ok) return std::unexpected(ok.error());
  if (!is_regular(path)) return say(text::kNotPresent, path.string());
  auto tail = read_tail(path, kDesktopLogLimit);
  if (!tail) return std::unexpected(tail.error());
  if (!tail->second) return std::move(tail->first);
  return say(text::kLogCut, kDesktopLogLimit / 1024, path.string()) + tail->first;
}

}  // namespace

std::string finish_zip_error(std::string_view writer_text) { return say(text::kFinishZip, writer_text); }

std::expected<void, std::string> ensure_reportable(const edge::config::EdgePaths& paths, const fs::path& path) {
  if (path == paths.secrets_file() || path == paths.audit_head()) return std::unexpected(say(text::kRefusing, path.string()));
  return {};
}

std::expected<std::pair<std::string, bool>, std::string> read_tail(const fs::path& path, std::uint64_t limit) {
  const auto fail = [&](int error) { return std::unexpected(say(text::kRead, path.string(), errno_text(error))); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool cut = size > limit;
  if (cut && ::lseek(fd, static_cast<off_t>(size - limit), SEEK_SET) < 0) {
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  std::string bytes;
  const int error = base::fs::read_all_fd(fd, bytes);
  ::close(fd);
  if (error != 0) return fail(error);
  auto text = base::text::decode_lossy(bytes);
  if (cut) {
    if (const auto at = text.find('\n'); at != std::string::npos) text.erase(0, at + 1);
  }
  return std::pair{std::move(text), cut};
}

std::expected<std::string, std::string> audit_tail_text(const edge::config::EdgePaths& paths, const fs::path& audit_path) {
  if (auto ok = ensure_reportable(paths, audit_path); !ok) return std::unexpected(ok.error());
  if (!is_regular(audit_path)) return say(text::kNotPresent, audit_path.string());
  auto tail = read_tail(audit_path, kAuditLogLimit);
  if (!tail) return std::unexpected(tail.error());
  auto lines = split_lines(tail->first);
  const bool more = lines.size() > kAuditRecords;
  if (more) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kAuditRecords));
  std::string out;
  if (tail->second || more) out = say(text::kAuditCut, lines.size(), audit_path.string());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  out += '\n';
  return out;
}

std::expected<std::string, std::string> read_small_file(const edge::config::EdgePaths& paths, const fs::path& path) {
  if (auto ok = ensure_reportable(paths, path); !ok) return std::unexpected(ok.error());
  if (!is_regular(path)) return say(text::kNotPresent, path.string());
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(say(text::kRead, path.string(), ec.message()));
  if (size > kNodeConfigLimit) return say(text::kTooLarge, path.string(), size, kNodeConfigLimit);
  auto content = base::fs::read_file(path);
  if (!content) return std::unexpected(say(text::kRead, path.string(), content.error().system_text()));
  if (!base::text::is_valid_utf8(*content))
    return std::unexpected(say(text::kRead, path.string(), "stream did not contain valid UTF-8"));
  return std::move(*content);
}

std::string summary_text(const ProblemReportSummary& s, base::text::Timestamp time) {
  std::string out;
  out += "Velmor Desktop problem report\n";
  out += "Generated: " + base::text::format_rfc3339_offset(time) + "\n\n";
  out += "App version: " + s.app_version + "\n";
  out += "Update channel: " + s.update_channel + "\n";
  out += "Server: " + s.server + "\n";
  out += "OS: " + s.os + "\n";
  out += std::string("Runtime service configured: ") +
         (s.runtime_service_configured ? "yes" : "no (background work runs in the app process)") + "\n\n";
  out += "This bundle contains:\n";
  out += "- summary.txt \xE2\x80\x94 this file\n";
  out += say("- desktop.log \xE2\x80\x94 the last {} KB of the desktop log\n", kDesktopLogLimit / 1024);
  out += say("- audit-tail.jsonl \xE2\x80\x94 the last {} records of the local audit chain\n", kAuditRecords);
  out += "- node.json \xE2\x80\x94 this machine's node configuration\n\n";
  out += "It never contains the secret store (secrets.json), the audit\n";
  out += "checkpoint, or anything else from the OS keychain. Values that\n";
  out += say("look like credentials are replaced with {} in every file\n", kRedacted);
  out += "above.\n";
  return out;
}

std::expected<ProblemReportArchive, std::string> write_problem_report_zip(const edge::config::EdgePaths& paths,
                                                                          const ProblemReportSummary& summary,
                                                                          base::text::Timestamp time,
                                                                          const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(say(text::kCreate, folder.string(), ec.message()));
  ProblemReportArchive archive;
  archive.path = folder / report_name(time);
  // The name is predictable: whatever stands there that is not a plain file (a link above all) is removed, and
  // the file is opened without following links, so that the report is never written outside the folder.
  struct stat st {};
  if (::lstat(archive.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) fs::remove_all(archive.path, ec);
  const int fd = ::open(archive.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(say(text::kCreate, archive.path.string(), errno_text(errno)));

  ZipWriter zip;
  std::expected<void, std::string> outcome;
  if (!zip.open_error().empty()) outcome = std::unexpected(say(text::kCreate, archive.path.string(), zip.open_error()));
  const auto add = [&](const char* name, std::expected<std::string, std::string> content) {
    if (!outcome) return;
    if (!content) {
      outcome = std::unexpected(content.error());
      return;
    }
    outcome = zip.add(name, redact_entry(*content));
    if (outcome) archive.entries.emplace_back(name);
  };
  add("summary.txt", summary_text(summary, time));
  if (outcome) add("desktop.log", desktop_log_text(paths));
  if (outcome) add("audit-tail.jsonl", audit_tail_text(paths, paths.audit_log()));
  if (outcome) add("node.json", read_small_file(paths, paths.node_config()));
  // What was added so far is closed into the file, also after an error.
  if (zip.open_error().empty()) {
    auto bytes = zip.finish();
    if (bytes) {
      if (const int error = base::fs::write_all_fd(fd, *bytes); error != 0 && outcome)
        outcome = std::unexpected(finish_zip_error(errno_text(error)));
    } else if (outcome) {
      outcome = std::unexpected(bytes.error());
    }
  }
  if (::fstat(fd, &st) == 0) archive.bytes = static_cast<std::uint64_t>(st.st_size);
  ::close(fd);
  if (!outcome) return std::unexpected(outcome.error());
  return archive;
}

std::optional<std::pair<int, std::string>> run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  platform::process::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  command.stdin_stream = platform::process::Stdio::null();
  command.stderr_stream = platform::process::Stdio::null();
  auto child = platform::process::Child::spawn(command);
  if (!child) return std::nullopt;
  auto out = child->take_stdout();
  std::string text;
  (void)base::fs::read_all_fd(out.get(), text);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (auto status = child->try_wait()) return std::pair{status->code.value_or(-1), std::move(text)};
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string windows_version(const ProgramRunner& run) {
  const auto base = fmt::format("{} ({})", updates::kTarget, updates::kArch);
  auto answer = run({"uname", "-srvm"});
  if (!answer || answer->first != 0) return base;
  const auto text = base::text::decode_lossy(answer->second);
  for (const auto line : split_lines(text)) {
    const auto trimmed = base::text::trim(line);
    if (trimmed.empty()) continue;
    return base + " \xE2\x80\x94 " + std::string(base::text::take_scalars(trimmed, kOsTextLimit));
  }
  return base;
}

std::string update_feed_description(const commands::UpdateFeed& feed) {
  if (const auto* url = std::get_if<commands::UrlFeed>(&feed)) return "custom endpoint: " + url->url;
  if (const auto* folder = std::get_if<commands::FolderFeed>(&feed)) return "local folder: " + folder->path;
  return "platform releases (signed)";
}

}  // namespace desktop::diagnostics

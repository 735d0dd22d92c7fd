#include "edge-core/tools/fs_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "edge-core/tools/policy.hpp"
#include "edge-core/tools/tool_audit.hpp"
#include "platform/process.hpp"

namespace edge::tools::fs_tools {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr std::string_view binary_file = "binary file: only UTF-8 text files can be read";
constexpr std::string_view run_cancelled = "run cancelled";

std::string system_text(int error) { return std::system_category().message(error); }

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
std::unexpected<std::string> fail(std::string_view what, int error) {
  return std::unexpected(fmt::format("{}: {}", what, system_text(error)));
}

using platform::process::Fd;

json::Value property(std::string_view type, std::string_view description) {
  return json::Object{{"description", description}, {"type", type}};
}

json::Value schema(json::Object properties, std::initializer_list<std::string_view> required) {
  json::Array names;
  for (auto name : required) names.emplace_back(name);
  return json::Object{{"properties", std::move(properties)}, {"required", std::move(names)}, {"type", "object"}};
}

// "path" as a non-empty string.
std::expected<fs::path, std::string> path_argument(const json::Value& arguments) {
  const auto* path = arguments.find("path");
  if (path == nullptr || !path->is_string() || path->as_string().empty()) {
    return fail("missing required parameter: path");
  }
  return fs::path(path->as_string());
}

// "max_depth" counts only as a non-negative integer, then bounded to 1..8; anything else is the default.
std::uint32_t depth_argument(const json::Value& arguments) {
  const auto* depth = arguments.find("max_depth");
  std::optional<std::uint64_t> n;
  if (depth != nullptr && depth->kind() == json::Kind::unsigned_integer) n = depth->as_u64();
  if (depth != nullptr && depth->kind() == json::Kind::signed_integer && depth->as_i64() >= 0) {
    n = static_cast<std::uint64_t>(depth->as_i64());
  }
  if (!n) return kDefaultListDepth;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*n, 1, kMaxListDepth));
}

// At most one byte more than the read limit of a regular file, so that the caller sees whether it went on.
std::expected<std::string, std::string> read_prefix(const fs::path& file) {
  // Non-blocking, so that a FIFO or a device answers at once instead of waiting for a writer; not following a
  // link that appeared since the check resolved the path.
  Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail("read failed", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("read metadata failed", errno);
  if (!S_ISREG(st.st_mode)) return fail("only regular files can be read");

  const std::size_t probe = kReadLimit + 1;
  std::string out;
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), probe));
  char buffer[65536];
  while (out.size() < probe) {
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, probe - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read failed", errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Replaces an existing file: written beside it under a hidden name and renamed over it, keeping its permission
// bits, so that a write that fails part-way leaves the old content.
std::expected<void, std::string> replace_content(const fs::path& file, std::string_view content, unsigned mode) {
  base::fs::ReplaceOptions options;
  options.temp_path = base::fs::temp_path_unique(file, "tmp-", base::fs::TempName::hidden);
  options.mode = mode;
  if (auto replaced = base::fs::replace_file(file, content, options); !replaced) {
    return fail(fmt::format("write failed: {}", replaced.error().system_text()));
  }
  return {};
}

// Creates a new file, exclusively, so that a file that appeared since the check is never clobbered.
std::expected<void, std::string> create_file(const fs::path& file, std::string_view content) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail("create failed", errno);
  int error = base::fs::write_all_fd(fd.get(), content);
  if (::close(fd.release()) != 0 && error == 0) error = errno;
  if (error != 0) {
    // The file is this call's own; a half-written one would only block a retry with "file exists".
    ::unlink(file.c_str());
    return fail("write failed", error);
  }
  return {};
}

// The refusal of fs_list and fs_read: recorded with the denial's code, answered with its printed form.
base::rt::Task<std::string> refuse(const ToolContext& context, std::string tool, const fs::path& requested,
                                   const policy::PolicyDenial& denial) {
  json::Object detail{{"rule", denial.code}};
  auto recorded = co_await audit_tool_call(context, std::move(tool), policy::path_text(requested), "denied",
                                           std::move(detail));
  if (!recorded) co_return std::move(recorded.error());
  co_return denial.display();
}

// The walk below one open folder. `fd` is owned and closed here.
void walk(const ToolContext& context, int fd, const fs::path& folder, std::uint32_t depth,
          std::vector<ListEntry>& entries, bool& truncated) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    if (truncated || context.cancel.is_cancelled() || entries.size() >= kMaxListEntries) {
      truncated = true;
      break;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto path = folder / item->d_name;
    if (!policy::check_path_access(*context.denylist, context.grants.folders, path, policy::AccessMode::read)) {
      continue;
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    entries.push_back({is_dir ? "dir" : "file", policy::path_text(fs::path(item->d_name)), policy::path_text(path),
                       static_cast<std::uint64_t>(st.st_size)});
    if (is_dir && depth > 1) {
      // Opened without following links, so a folder swapped for a link since the lstat is not entered.
      const int sub = ::openat(::dirfd(dir), item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(context, sub, path, depth - 1, entries, truncated);
    }
  }
  ::closedir(dir);
}

}  // namespace

std::expected<std::string, std::string> decode_text(std::string_view bytes, bool truncated) {
  if (base::text::is_valid_utf8(bytes)) return std::string(bytes);
  if (truncated) {
    if (auto complete = base::text::valid_utf8_until_cut(bytes)) return std::string(bytes.substr(0, *complete));
  }
  return std::unexpected(std::string(binary_file));
}

json::Value ListEntry::to_value() const {
  return json::Object{{"kind", kind}, {"name", name}, {"path", path}, {"size", size}};
}

void list_dir(const ToolContext& context, const fs::path& folder, std::uint32_t depth,
              std::vector<ListEntry>& entries, bool& truncated) {
  if (depth == 0) return;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  walk(context, fd, folder, depth, entries, truncated);
}

llm::ToolDefinition FsListTool::definition() const {
  return {"fs_list",
          "List files and folders under a granted folder. Use this first to discover what exists before reading "
          "files.",
          std::nullopt,
          schema({{"max_depth", property("integer", "Recursion depth, default 2")},
                  {"path", property("string", "Absolute folder path")}},
                 {"path"})};
}

base::rt::Task<ToolResult> FsListTool::call(const ToolContext& context, json::Value arguments) const {
  if (context.cancel.is_cancelled()) co_return fail(std::string(run_cancelled));
  auto requested = path_argument(arguments);
  if (!requested) co_return fail(std::move(requested.error()));
  const auto depth = depth_argument(arguments);

  auto folder = policy::check_path_access(*context.denylist, context.grants.folders, *requested, policy::AccessMode::read);
  if (!folder) co_return fail(co_await refuse(context, "fs_list", *requested, folder.error()));

  std::vector<ListEntry> entries;
  bool truncated = false;
  list_dir(context, *folder, depth, entries, truncated);
  std::ranges::stable_sort(entries, {}, &ListEntry::path);

  json::Object detail{{"entries", entries.size()}};
  auto recorded = co_await audit_tool_call(context, "fs_list", policy::path_text(*folder), "allowed", std::move(detail));
  if (!recorded) co_return fail(std::move(recorded.error()));
  json::Array listed;
  listed.reserve(entries.size());
  for (const auto& entry : entries) listed.push_back(entry.to_value());
  co_return json::Object{{"entries", std::move(listed)}, {"truncated", truncated}};
}

llm::ToolDefinition FsReadTool::definition() const {
  return {"fs_read", "Read a UTF-8 text file inside a granted folder.", std::nullopt,
          schema({{"path", property("string", "Absolute file path")}}, {"path"})};
}

base::rt::Task<ToolResult> FsReadTool::call(const ToolContext& context, json::Value arguments) const {
  if (context.cancel.is_cancelled()) co_return fail(std::string(run_cancelled));
  auto requested = path_argument(arguments);
  if (!requested) co_return fail(std::move(requested.error()));

  auto file = policy::check_path_access(*context.denylist, context.grants.folders, *requested, policy::AccessMode::read);
  if (!file) co_return fail(co_await refuse(context, "fs_read", *requested, file.error()));

  auto read = read_prefix(*file);
  if (!read) co_return fail(std::move(read.error()));
  auto& bytes = *read;
  const bool truncated = bytes.size() > kReadLimit;
  if (truncated) bytes.resize(kReadLimit);
  if (context.cancel.is_cancelled()) co_return fail(std::string(run_cancelled));

  const auto target = policy::path_text(*file);
  auto text = decode_text(bytes, truncated);
  if (!text) {
    json::Object detail{{"reason", "binary"}};
    auto recorded = co_await audit_tool_call(context, "fs_read", target, "error", std::move(detail));
    if (!recorded) co_return fail(std::move(recorded.error()));
    co_return fail(std::move(text.error()));
  }
  json::Object detail{{"bytes", bytes.size()}, {"truncated", truncated}};
  auto recorded = co_await audit_tool_call(context, "fs_read", target, "allowed", std::move(detail));
  if (!recorded) co_return fail(std::move(recorded.error()));
  co_return json::Object{{"content", std::move(*text)}, {"truncated", truncated}};
}

llm::ToolDefinition FsWriteTool::definition() const {
  return {"fs_write",
          "Create or overwrite a UTF-8 text file inside a granted folder. Overwriting an existing file requires "
          "overwrite=true and a folder grant that allows overwriting.",
          std::nullopt,
          schema({{"content", property("string", "Full file content")},
                  {"overwrite", property("boolean", "Replace existing file, default false")},
                  {"path", property("string", "Absolute file path")}},
                 {"path", "content"})};
}

base::rt::Task<ToolResult> FsWriteTool::call(const ToolContext& context, json::Value arguments) const {
  if (context.cancel.is_cancelled()) co_return fail(std::string(run_cancelled));
  auto requested = path_argument(arguments);
  if (!requested) co_return fail(std::move(requested.error()));
  const auto* content_value = arguments.find("content");
  if (content_value == nullptr || !content_value->is_string()) co_return fail("missing required parameter: content");
  const std::string& content = content_value->as_string();
  if (content.size() > kWriteLimit) {
    co_return fail(fmt::format("content too large: {} bytes (maximum {})", content.size(), kWriteLimit));
  }
  const auto* overwrite_value = arguments.find("overwrite");
  const bool overwrite = overwrite_value != nullptr && overwrite_value->is_bool() && overwrite_value->as_bool();

  auto file = policy::check_path_access(*context.denylist, context.grants.folders, *requested,
                                       policy::AccessMode::write);
  if (!file) {
    const auto& denial = file.error();
    co_return fail(co_await deny(context, "fs_write", policy::path_text(*requested), denial.code, denial.display()));
  }
  const auto target = policy::path_text(*file);

  struct stat st {};
  const bool exists = ::stat(file->c_str(), &st) == 0;
  if (exists) {
    if (!S_ISREG(st.st_mode)) co_return fail("only regular files can be overwritten");
    if (!overwrite) co_return fail(fmt::format("file exists: {}; pass overwrite=true to replace it", target));
    if (!context.grants.allow_overwrite) {
      auto reason =
          fmt::format("overwrite of {} is not allowed: enable \"Allow overwriting files\" on the folder grant", target);
      co_return fail(co_await deny(context, "fs_write", target, "overwrite_not_granted", std::move(reason)));
    }
  }
  if (context.cancel.is_cancelled()) co_return fail("run cancelled before write");

  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (ec) co_return fail(fmt::format("mkdir failed: {}", ec.message()));

  auto written = exists ? replace_content(*file, content, st.st_mode & 07777) : create_file(*file, content);
  if (!written) co_return fail(std::move(written.error()));

  json::Object detail{{"bytes", content.size()}, {"overwrite", exists}};
  auto recorded =
      co_await audit_tool_call(context, "fs_write", target, exists ? "overwritten" : "allowed", std::move(detail));
  if (!recorded) co_return fail(std::move(recorded.error()));
  co_return json::Object{{"bytes", content.size()}, {"path", target}};
}

}  // namespace edge::tools::fs_tools

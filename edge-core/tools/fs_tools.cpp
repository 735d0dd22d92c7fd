/*
 * Lists, reads and writes files for tool calls. Each tool checks its arguments, takes the path
 * through the policy, works on the granted path that comes back, and writes an audit record before
 * it releases a successful result. The tools keep no state of their own: the denylist, the granted
 * folders, the overwrite permission and the cancellation all come from the ToolContext. Bad
 * arguments end a call before the policy is asked, so they leave no record.
 */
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
#include "base/text/percent.hpp"
#include "base/text/utf8.hpp"
#include "edge-core/tools/granted_files.hpp"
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
// Takes an errno value and joins its system message to the step that failed: "read failed" with
// EACCES becomes "read failed: Permission denied".
std::unexpected<std::string> fail(std::string_view what, int error) {
  return std::unexpected(fmt::format("{}: {}", what, system_text(error)));
}


json::Value property(std::string_view type, std::string_view description) {
  return json::Object{{"description", description}, {"type", type}};
}

// The names in `required` must match keys of `properties`; nothing here compares the two.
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
  // The number may be held as either integer kind, so both are tried. A negative one leaves `n`
  // empty and gives the default: -3 becomes 2, while 0 becomes 1 and 20 becomes 8.
  std::optional<std::uint64_t> n;
  if (depth != nullptr && depth->kind() == json::Kind::unsigned_integer) n = depth->as_u64();
  if (depth != nullptr && depth->kind() == json::Kind::signed_integer && depth->as_i64() >= 0) {
    n = static_cast<std::uint64_t>(depth->as_i64());
  }
  if (!n) return kDefaultListDepth;
  // Bounded while still 64 bits wide. Narrowed first, 4294967297 would wrap to 1 instead of giving
  // 8.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*n, 1, kMaxListDepth));
}

// At most one byte more than the read limit of a regular file, so that the caller sees whether it went on.
std::expected<std::string, std::string> read_prefix(const granted_files::GrantedPath& file) {
  auto read = granted_files::read_regular(file, kReadLimit + 1);
  if (read) return std::move(*read);
  // A file that is not regular gets a fixed text without a system message, as the refusal comes
  // from its type and not from a failed call.
  switch (read.error().step) {
    case granted_files::ReadFault::metadata: return fail("read metadata failed", read.error().error);
    case granted_files::ReadFault::not_regular: return fail("only regular files can be read");
    default: return fail("read failed", read.error().error);
  }
}

std::unexpected<std::string> write_failure(const granted_files::WriteFault& fault) {
  switch (fault.step) {
    case granted_files::WriteFault::mkdir: return fail("mkdir failed", fault.error);
    case granted_files::WriteFault::metadata: return fail("write metadata failed", fault.error);
    case granted_files::WriteFault::not_regular: return fail("only regular files can be overwritten");
    case granted_files::WriteFault::create: return fail("create failed", fault.error);
    default: return fail("write failed", fault.error);
  }
}

// The refusal of fs_list and fs_read: recorded with the denial's code, answered with its printed form.
base::rt::Task<std::string> refuse(const ToolContext& context, std::string tool, const fs::path& requested,
                                   const policy::PolicyDenial& denial) {
  json::Object detail{{"rule", denial.code}};
  auto recorded = co_await audit_tool_call(context, std::move(tool), policy::path_text(requested), "denied",
                                           std::move(detail));
  // If the record cannot be written, the caller sees the audit error in place of the denial.
  if (!recorded) co_return std::move(recorded.error());
  co_return denial.display();
}

// The walk below one open folder. `fd` is owned and closed here.
void walk(const ToolContext& context, int fd, const fs::path& folder, std::uint32_t depth,
          std::vector<ListEntry>& entries, bool& truncated) {
  // On success the stream takes over `fd`, and closedir at the end closes both. On failure `fd` is
  // still ours and must be closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    // Tested when an item is met, so exactly 500 items leave `truncated` false and the next one
    // sets it, even if the policy would refuse that item. `truncated` is shared by the whole
    // recursion: once a subfolder sets it, each folder above stops at its next item.
    if (truncated || context.cancel.is_cancelled() || entries.size() >= kMaxListEntries) {
      truncated = true;
      break;
    }
    struct stat st {};
    // Looked up relative to the open folder, and a link is described itself, not its target. An
    // item that cannot be examined, for instance because it was removed since readdir, is skipped.
    if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto path = folder / item->d_name;
    // This must stay ahead of both the append and the descent, so that a refused folder shows
    // neither its name nor its content.
    if (!policy::check_path_access(*context.denylist, context.grants.folders, path, policy::AccessMode::read)) {
      continue;
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    entries.push_back({is_dir ? "dir" : "file", policy::path_text(fs::path(item->d_name)), policy::path_text(path),
                       static_cast<std::uint64_t>(st.st_size)});
    // `depth` counts the levels still to list, this one included: with 2, the items of this folder
    // and of its direct subfolders are listed, and those subfolders get 1 and go no deeper.
    if (is_dir && depth > 1) {
      // Opened without following links, so a folder swapped for a link since the lstat is not entered.
      const int sub = ::openat(::dirfd(dir), item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The nested call owns and closes `sub`. Each level keeps its own folder open meanwhile, so
      // a walk of depth 8 holds up to eight descriptors. If the open fails, the folder stays
      // listed without its content.
      if (sub >= 0) walk(context, sub, path, depth - 1, entries, truncated);
    }
  }
  ::closedir(dir);
}

}  // namespace

std::expected<std::string, std::string> decode_text(std::string_view bytes, bool truncated) {
  if (base::text::is_valid_utf8(bytes)) return std::string(bytes);
  // Only a read that was cut gets this second try. If the limit falls after two of the three bytes
  // of a euro sign, those two are dropped and the text before them is returned. In a file read to
  // its end, the same two bytes make it binary.
  if (truncated) {
    if (auto complete = base::text::valid_utf8_until_cut(bytes)) return std::string(bytes.substr(0, *complete));
  }
  return std::unexpected(std::string(binary_file));
}

json::Value ListEntry::to_value() const {
  return json::Object{{"kind", kind}, {"name", name}, {"path", path}, {"size", size}};
}

void list_dir(const ToolContext& context, const granted_files::GrantedPath& folder, std::uint32_t depth,
              std::vector<ListEntry>& entries, bool& truncated) {
  if (depth == 0) return;
  auto fd = granted_files::open_folder(folder);
  if (!fd) return;
  // release() hands the descriptor to walk, which closes it. Keeping ownership here as well would
  // close it twice.
  walk(context, fd->release(), folder.path, depth, entries, truncated);
}

llm::ToolDefinition FsListTool::definition() const {
  // The "default 2" in the description is typed by hand and has to follow kDefaultListDepth.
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

  auto folder =
      policy::check_granted_access(*context.denylist, context.grants.folders, *requested, policy::AccessMode::read);
  if (!folder) co_return fail(co_await refuse(context, "fs_list", *requested, folder.error()));

  std::vector<ListEntry> entries;
  bool truncated = false;
  list_dir(context, *folder, depth, entries, truncated);
  // The walk yields items in directory order, which is unspecified. Paths compare byte by byte, so
  // "/a/b.txt" sorts between "/a/b" and "/a/b/c", because "." comes before "/". Sorting follows
  // collection, so a truncated listing holds the first 500 entries found, not the first 500 by
  // path.
  std::ranges::stable_sort(entries, {}, &ListEntry::path);

  json::Object detail{{"entries", entries.size()}};
  auto recorded =
      co_await audit_tool_call(context, "fs_list", policy::path_text(folder->path), "allowed", std::move(detail));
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

  auto file =
      policy::check_granted_access(*context.denylist, context.grants.folders, *requested, policy::AccessMode::read);
  if (!file) co_return fail(co_await refuse(context, "fs_read", *requested, file.error()));

  auto read = read_prefix(*file);
  if (!read) co_return fail(std::move(read.error()));
  auto& bytes = *read;
  // read_prefix asks for one byte beyond the limit: 262,144 bytes is a whole file, 262,145 means
  // there was more. The extra byte is cut off before decoding.
  const bool truncated = bytes.size() > kReadLimit;
  if (truncated) bytes.resize(kReadLimit);
  // Cancellation is checked again because the read may have taken a while. A run cancelled by now
  // gets no content and leaves no record.
  if (context.cancel.is_cancelled()) co_return fail(std::string(run_cancelled));

  const auto target = policy::path_text(file->path);
  auto text = decode_text(bytes, truncated);
  if (!text) {
    json::Object detail{{"reason", "binary"}};
    auto recorded = co_await audit_tool_call(context, "fs_read", target, "error", std::move(detail));
    if (!recorded) co_return fail(std::move(recorded.error()));
    co_return fail(std::move(text.error()));
  }
  // Counts the bytes kept from the file, before decode_text drops a cut character, so it can
  // exceed the length of the returned content by up to three.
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
  // A reference into `arguments`, which must therefore stay unchanged until the write and its
  // record have used the content.
  const std::string& content = content_value->as_string();
  // The limit counts bytes, not characters, and is inclusive: 1,048,576 bytes pass. Empty content
  // is accepted too.
  if (content.size() > kWriteLimit) {
    co_return fail(fmt::format("content too large: {} bytes (maximum {})", content.size(), kWriteLimit));
  }
  const auto* overwrite_value = arguments.find("overwrite");
  // Only a JSON true counts. The string "true" or the number 1 leaves existing files protected.
  const bool overwrite = overwrite_value != nullptr && overwrite_value->is_bool() && overwrite_value->as_bool();

  auto file =
      policy::check_granted_access(*context.denylist, context.grants.folders, *requested, policy::AccessMode::write);
  if (!file) {
    const auto& denial = file.error();
    co_return fail(co_await deny(context, "fs_write", policy::path_text(*requested), denial.code, denial.display()));
  }
  const auto target = policy::path_text(file->path);

  // Three results are told apart: an error ends the call, an empty value means nothing is there
  // yet, and a filled one describes what exists.
  auto found = granted_files::stat_target(*file);
  if (!found) co_return fail("write metadata failed", found.error());
  const bool exists = found->has_value();
  if (exists) {
    if (!S_ISREG((*found)->st_mode)) co_return fail("only regular files can be overwritten");
    // Asked before the grant, so a call lacking both is first told to pass overwrite=true and
    // meets the grant's refusal on its next try. Only the grant's refusal goes through deny.
    if (!overwrite) co_return fail(fmt::format("file exists: {}; pass overwrite=true to replace it", target));
    if (!context.grants.allow_overwrite) {
      auto reason =
          fmt::format("overwrite of {} is not allowed: enable \"Allow overwriting files\" on the folder grant", target);
      co_return fail(co_await deny(context, "fs_write", target, "overwrite_not_granted", std::move(reason)));
    }
  }
  // The last point at which cancellation stops the call. From here on the write and its record are
  // carried through.
  if (context.cancel.is_cancelled()) co_return fail("run cancelled before write");

  // The choice rests on the stat above. A path that was empty then is written with `refuse`, since
  // the overwrite checks were skipped for it.
  const auto mode = exists ? granted_files::Existing::replace : granted_files::Existing::refuse;
  if (auto written = granted_files::write_file(*file, content, mode, true); !written) {
    co_return write_failure(written.error());
  }

  // `overwrite` records what happened, not what was asked: overwrite=true on a new path is
  // recorded as false with the outcome "allowed".
  json::Object detail{{"bytes", content.size()}, {"overwrite", exists}};
  auto recorded =
      co_await audit_tool_call(context, "fs_write", target, exists ? "overwritten" : "allowed", std::move(detail));
  if (!recorded) co_return fail(std::move(recorded.error()));
  co_return json::Object{{"bytes", content.size()}, {"path", target}};
}

std::optional<fs::path> runtime_session_folder(const fs::path& runtime_home, std::string_view directory_name,
                                               const fs::path& workspace) {
  const std::string& bytes = workspace.native();
  if (!base::text::is_valid_utf8(bytes)) return std::nullopt;
  // Encoding the slashes keeps the workspace a single path component. Joined as it is, an absolute
  // path such as "/srv/app" would make the `/` operator discard everything before it. For the same
  // reason `directory_name` must be relative.
  return runtime_home / directory_name / base::text::percent_encode_unreserved(bytes);
}

}  // namespace edge::tools::fs_tools

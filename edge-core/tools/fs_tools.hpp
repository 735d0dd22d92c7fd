// The file tools: list, read and write files inside the folders a run's grants open. Every path goes through the
// policy first, and the tools then work only on the canonical path it returns; every completed or refused access
// is in the audit log before its result is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edge-core/tools/policy.hpp"
#include "edge-core/tools/tool.hpp"

namespace edge::tools::fs_tools {

inline constexpr std::uint32_t kDefaultListDepth = 2;
inline constexpr std::uint32_t kMaxListDepth = 8;
inline constexpr std::size_t kMaxListEntries = 500;
inline constexpr std::size_t kReadLimit = 262'144;
inline constexpr std::size_t kWriteLimit = 1'048'576;

// The text of bytes read from a file. Reads stop at a byte limit, so when `truncated` says the file went on, a
// multi-byte character cut off at the very end is dropped rather than taken for binary content; any other
// invalid UTF-8 refuses the file.
std::expected<std::string, std::string> decode_text(std::string_view bytes, bool truncated);

// One item of a listing. `path` is the listed folder's canonical path joined with the names below it.
struct ListEntry {
  std::string kind;  // "dir" for a real folder, "file" for anything else, links included
  std::string name;
  std::string path;
  std::uint64_t size = 0;

  base::json::Value to_value() const;
};

// Walks `folder` `depth` levels deep, from its grant root's descriptor, appending an entry for every item the
// policy lets the run read (refused items are left out silently and never descended into). Links are listed,
// never followed. Stops, setting `truncated`, when the run is cancelled or an item is met with kMaxListEntries
// already collected. A folder that cannot be opened contributes nothing.
void list_dir(const ToolContext& context, const policy::GrantedPath& folder, std::uint32_t depth,
              std::vector<ListEntry>& entries, bool& truncated);

// "fs_list": {"entries": [...], "truncated": bool}, entries sorted by path.
class FsListTool final : public Tool {
 public:
  llm::ToolDefinition definition() const override;
  base::rt::Task<ToolResult> call(const ToolContext& context, base::json::Value arguments) const override;
};

// "fs_read": {"content": text, "truncated": bool}, at most kReadLimit bytes of a UTF-8 text file.
class FsReadTool final : public Tool {
 public:
  llm::ToolDefinition definition() const override;
  base::rt::Task<ToolResult> call(const ToolContext& context, base::json::Value arguments) const override;
};

// "fs_write": {"bytes": n, "path": canonical path}. Creates a new file, or replaces an existing one when the
// call asks to and the grants allow it; a replacement is written beside the file and renamed over it, so a
// failed write leaves the old content, and keeps the file's mode, owner and group (granted_files::write_file).
class FsWriteTool final : public Tool {
 public:
  llm::ToolDefinition definition() const override;
  base::rt::Task<ToolResult> call(const ToolContext& context, base::json::Value arguments) const override;
};

// The folder below a runtime's home in which that runtime keeps what it writes for one workspace:
// "{runtime home}/{directory name}/{workspace}", the workspace path written as one name, its bytes
// percent-encoded (every byte but ASCII letters, digits, "-", ".", "_" and "~"). None when the workspace path
// is not UTF-8. Creates nothing.
std::optional<std::filesystem::path> runtime_session_folder(const std::filesystem::path& runtime_home,
                                                            std::string_view directory_name,
                                                            const std::filesystem::path& workspace);

}  // namespace edge::tools::fs_tools

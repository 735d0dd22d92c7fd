/*
 * Provides the tool groups an agent runtime can reach over the bridge: workspace files, knowledge
 * search and cloud tools, plus a set that presents several groups as one. Each group lists its
 * definitions, turns the arguments into a short target text in summarize, and does the work in
 * call. Problems leave call in two ways: as an unexpected ProviderFailure, or as an McpToolOutput
 * with the error flag set, which the runtime reads as a tool result. File operations check the
 * path against the grants again inside the blocking job, just before the file is touched.
 * tool_call_result turns an output into the JSON of the reply.
 */
#include "edge-core/bridges/mcp_tools.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/rt/blocking.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/bridges/bridge_transport.hpp"
#include "edge-core/bridges/cloud_tool_executor.hpp"
#include "edge-core/bridges/mcp_bridge.hpp"
#include "edge-core/redact/redact.hpp"
#include "edge-core/tools/granted_files.hpp"
#include "edge-core/tools/policy.hpp"

namespace edge::bridges::mcp_bridge {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

namespace texts {
constexpr std::string_view kMissingPath = "the tool call is missing a path";
constexpr std::string_view kContentNotText = "content must be a string";
constexpr std::string_view kWorkerFailed = "background task failed";
constexpr const char* kWrote = "wrote {} bytes";
constexpr const char* kNotUtf8 = "{}: the file is not valid UTF-8 text";
constexpr const char* kNotRegular = "{}: not a regular file";
constexpr const char* kTooLarge = "{}: the file is larger than {} bytes, the most one reply carries";
constexpr const char* kIoFailed = "{}: {}";
constexpr const char* kKnowledgeTarget = "knowledge search: {}";
constexpr const char* kCloudTarget = "cloud tool {}";
constexpr std::string_view kPassageSeparator = "\n---\n";
}  // namespace texts

constexpr std::uint32_t kDefaultK = 5;
// Also published as the maximum in the search tool's schema, so the advertised limit and the one
// search_count applies stay the same.
constexpr std::uint32_t kMaxK = 20;

// Properties missing from required are optional to the runtime, as "k" is in the knowledge search.
json::Value object_schema(json::Object properties, std::vector<std::string_view> required) {
  json::Array names;
  for (auto name : required) names.emplace_back(name);
  return json::Value(json::Object{
      {"properties", json::Value(std::move(properties))},
      {"required", json::Value(std::move(names))},
      {"type", json::Value("object")},
  });
}

json::Value typed(std::string_view type) { return json::Value(json::Object{{"type", json::Value(type)}}); }

std::string io_error(const fs::path& path, int error) {
  return fmt::format(texts::kIoFailed, tools::policy::path_text(path), std::strerror(error));
}

// Error texts that contain a path or a denial reason come through here, so they are redacted
// before they reach the runtime. The error outputs built elsewhere use fixed strings.
McpToolOutput failed_output(std::string_view text) { return {redact::redact(text), {}, true}; }

// The failure of one workspace operation, as the runtime sees it.
McpToolOutput fault_output(const fs::path& path, bool not_regular, int error) {
  // The kind of file is reported ahead of the error number, which is ignored in this case.
  if (not_regular) return failed_output(fmt::format(texts::kNotRegular, tools::policy::path_text(path)));
  return failed_output(io_error(path, error));
}

McpToolOutput read_text_file(const fs::path& path, const tools::policy::GrantedPath& granted) {
  // One byte past the cap tells a file that would not fit into one reply from one that just does.
  constexpr std::size_t cap = bridge_transport::kMaxFrameBytes;
  auto bytes = tools::granted_files::read_regular(granted, cap + 1);
  if (!bytes) {
    return fault_output(path, bytes.error().step == tools::granted_files::ReadFault::not_regular, bytes.error().error);
  }
  // Exactly cap bytes pass and cap + 1 do not. The size has to be tested before the encoding: a
  // longer file was cut at cap + 1 bytes, possibly inside a character, and would be reported as
  // invalid UTF-8.
  if (bytes->size() > cap) return failed_output(fmt::format(texts::kTooLarge, tools::policy::path_text(path), cap));
  if (!base::text::is_valid_utf8(*bytes)) {
    return failed_output(fmt::format(texts::kNotUtf8, tools::policy::path_text(path)));
  }
  return {std::move(*bytes), {}, false};
}

McpToolOutput write_text_file(const fs::path& path, const tools::policy::GrantedPath& granted,
                              const std::string& content) {
  // Missing folders are not made: the runtime names a place that exists.
  auto written = tools::granted_files::write_file(granted, content, tools::granted_files::Existing::replace, false);
  if (!written) {
    return fault_output(path, written.error().step == tools::granted_files::WriteFault::not_regular,
                        written.error().error);
  }
  // Counts bytes, not characters: a lone "é" in UTF-8 reports 2.
  return {fmt::format(texts::kWrote, content.size()), {}, false};
}

McpToolOutput list_directory(const fs::path& path, const tools::policy::GrantedPath& granted) {
  auto fd = tools::granted_files::open_folder(granted);
  if (!fd) return failed_output(io_error(path, fd.error()));
  // fdopendir takes over the descriptor only when it succeeds. On failure the wrapper still owns
  // and closes it; on success release() gives it up, so that closedir is the one to close it and
  // it is not closed twice.
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return failed_output(io_error(path, errno));
  fd->release();
  std::vector<std::string> names;
  int error = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
    // reset on every round because the work on the previous entry may have changed it.
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      // Saved at once, since closedir may overwrite errno.
      error = errno;
      break;
    }
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.push_back(tools::policy::path_text(fs::path(item->d_name)));
  }
  ::closedir(dir);
  // A listing that broke off is dropped as a whole, so the runtime does not take a partial one for
  // complete.
  if (error != 0) return failed_output(io_error(path, error));
  // readdir promises no order; sorting makes replies repeatable. The comparison is by byte, so "B"
  // comes before "a". An empty folder yields an empty text, not an error.
  std::stable_sort(names.begin(), names.end());
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += '\n';
    text += names[i];
  }
  return {std::move(text), {}, false};
}

// Corrects the value instead of refusing it: 0 becomes 1 and 50 becomes 20, while a missing k or
// one of another kind, such as a string, becomes 5. Clamping happens in 64 bits before the cast;
// otherwise 4294967297 would shrink to 1 instead of ending at 20.
std::uint32_t search_count(const json::Value* k) {
  if (!k || k->kind() != json::Kind::unsigned_integer) return kDefaultK;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(k->as_u64(), 1, kMaxK));
}

}  // namespace

// WorkspaceFileTools::call compares against these names as literals, so a rename has to be made in
// both places. The third field is the capability that retain_allowed_tools filters by.
std::vector<McpToolDefinition> workspace_file_tools() {
  return {
      {"velmor_read_file", "Read a UTF-8 text file from the task workspace.", "fs.read",
       object_schema(json::Object{{"path", typed("string")}}, {"path"}), personal_runtimes::RiskClass::read},
      {"velmor_write_file", "Write a UTF-8 text file in the task workspace.", "fs.write",
       object_schema(json::Object{{"content", typed("string")}, {"path", typed("string")}}, {"path", "content"}),
       personal_runtimes::RiskClass::write},
      {"velmor_list_directory", "List entries of a directory in the task workspace.", "fs.list",
       object_schema(json::Object{{"path", typed("string")}}, {"path"}), personal_runtimes::RiskClass::read},
  };
}

McpToolDefinition knowledge_search_tool() {
  json::Object k{{"maximum", json::Value(kMaxK)}, {"minimum", json::Value(1)}, {"type", json::Value("integer")}};
  return {"velmor_search_knowledge", "Search the Velmor agent's knowledge collections.", "knowledge.search",
          object_schema(json::Object{{"k", json::Value(std::move(k))}, {"query", typed("string")}}, {"query"}),
          personal_runtimes::RiskClass::network};
}

// Gives each cloud tool a capability of its own, so they can be allowed one by one: "search"
// becomes "cloud.tool.search".
std::string cloud_tool_capability(std::string_view name) { return fmt::format("cloud.tool.{}", name); }

// With the root /ws, "a.txt" becomes /ws/a.txt, and an absolute path is returned as given. No
// grant is checked and ".." is not resolved here; the decision is left to check_granted_access in
// call. An empty string is not treated as missing and yields the root itself.
std::expected<fs::path, personal_runtimes::ProviderFailure> required_path(const fs::path& root,
                                                                          const json::Value& arguments) {
  const json::Value* path = arguments.is_object() ? arguments.find("path") : nullptr;
  if (!path || !path->is_string()) {
    return std::unexpected(
        personal_runtimes::ProviderFailure(personal_runtimes::ProviderErrorCode::policy_denied, texts::kMissingPath));
  }
  fs::path given(path->as_string());
  if (given.is_absolute()) return given;
  return root / given;
}

std::vector<McpToolDefinition> retain_allowed_tools(std::vector<McpToolDefinition> definitions,
                                                    std::span<const std::string> allowed) {
  // Keeps the order of the remaining definitions. An empty allowed list removes them all.
  std::erase_if(definitions, [&](const McpToolDefinition& d) {
    return std::find(allowed.begin(), allowed.end(), d.capability) == allowed.end();
  });
  return definitions;
}

json::Value tool_call_result(const McpToolOutput& output) {
  json::Array content;
  // The text item is added even when the text is empty, so content has at least one element.
  // Images follow it, and those without a MIME type or data are left out.
  content.emplace_back(json::Object{{"text", json::Value(output.text)}, {"type", json::Value("text")}});
  for (const auto& image : output.images) {
    if (image.mime_type.empty() || image.data.empty()) continue;
    content.emplace_back(json::Object{{"data", json::Value(image.data)},
                                      {"mimeType", json::Value(image.mime_type)},
                                      {"type", json::Value("image")}});
  }
  return json::Value(json::Object{{"content", json::Value(std::move(content))}, {"isError", json::Value(output.is_error)}});
}

// Workspace files.

std::vector<McpToolDefinition> WorkspaceFileTools::tools() const { return workspace_file_tools(); }

// Uses the same required_path as call, so the target shown to governance is the path the operation
// will use. Without a usable path there is no summary, and call reports the failure.
std::optional<std::string> WorkspaceFileTools::summarize(std::string_view, const json::Value& arguments) const {
  auto path = required_path(root_, arguments);
  if (!path) return std::nullopt;
  return tools::policy::path_text(*path);
}

// Validates the arguments first and leaves the file work to a blocking worker. The path comes
// before the name, so an unknown tool without a path gets the missing-path failure. A missing path
// is a ProviderFailure, whereas content that is not a string comes back as a tool result with the
// error flag.
base::rt::Task<ToolOutcome> WorkspaceFileTools::call(std::string name, json::Value arguments) const {
  auto path = required_path(root_, arguments);
  if (!path) co_return std::unexpected(std::move(path.error()));
  std::optional<std::string> content;
  if (name == "velmor_write_file") {
    const json::Value* given = arguments.is_object() ? arguments.find("content") : nullptr;
    // Writing nothing in place of a missing content would empty the file.
    if (!given || !given->is_string()) co_return McpToolOutput{std::string(texts::kContentNotText), {}, true};
    content = given->as_string();
  } else if (name != "velmor_read_file" && name != "velmor_list_directory") {
    co_return std::unexpected(personal_runtimes::unsupported_by_runtime_error(name));
  }
  // The session's governance decided on the path; the operation itself starts from the descriptor of the grant
  // root that allows it, so that a folder swapped for a link since cannot lead it elsewhere.
  const auto access = name == "velmor_write_file" ? tools::policy::AccessMode::write : tools::policy::AccessMode::read;
  // The job owns its name, path and content and has its own copies of the denylist handle and the
  // grants, so it does not reach through this from the worker thread.
  auto job = [name = std::move(name), path = std::move(*path), content = std::move(content), access,
              denylist = denylist_, grants = grants_]() {
    auto granted = tools::policy::check_granted_access(*denylist, grants.folders, path, access);
    // A denial at this point is returned as a tool result, not as a ProviderFailure.
    if (!granted) return failed_output(granted.error().display());
    if (name == "velmor_read_file") return read_text_file(path, *granted);
    // content is set whenever this branch is reached: a write without a string content has already
    // returned.
    if (name == "velmor_write_file") return write_text_file(path, *granted, *content);
    return list_directory(path, *granted);
  };
  auto done = co_await base::rt::spawn_blocking(std::move(job));
  // Reached when the job itself did not deliver a result; file errors arrive inside done as
  // ordinary outputs.
  if (!done) co_return McpToolOutput{std::string(texts::kWorkerFailed), {}, true};
  co_return std::move(*done);
}

// Knowledge search.

std::vector<McpToolDefinition> KnowledgeSearchTools::tools() const { return {knowledge_search_tool()}; }

std::optional<std::string> KnowledgeSearchTools::summarize(std::string_view, const json::Value& arguments) const {
  const json::Value* query = arguments.is_object() ? arguments.find("query") : nullptr;
  if (!query || !query->is_string()) return std::nullopt;
  // The query is free text from the runtime and ends up in the target, so it is redacted here. The
  // search itself receives it unchanged.
  return fmt::format(texts::kKnowledgeTarget, redact::redact(query->as_string()));
}

base::rt::Task<ToolOutcome> KnowledgeSearchTools::call(std::string name, json::Value arguments) const {
  if (name != "velmor_search_knowledge")
    co_return std::unexpected(personal_runtimes::unsupported_by_runtime_error(name));
  const json::Value* query = arguments.is_object() ? arguments.find("query") : nullptr;
  // A missing query, or one that is not a string, is searched as an empty string instead of being
  // refused.
  std::string text = query && query->is_string() ? query->as_string() : std::string();
  const std::uint32_t k = search_count(arguments.is_object() ? arguments.find("k") : nullptr);
  auto found = co_await searcher_->search(agent_id_, std::move(text), k);
  if (!found) co_return std::unexpected(std::move(found.error()));
  std::string joined;
  // The separator goes between passages only: "a" and "b" give "a", a line of three dashes, then
  // "b". No hits give an empty text without the error flag.
  for (std::size_t i = 0; i < found->size(); ++i) {
    if (i > 0) joined += texts::kPassageSeparator;
    joined += (*found)[i];
  }
  co_return McpToolOutput{std::move(joined), {}, false};
}

// Groups as one.

std::vector<McpToolDefinition> ToolGroupSet::tools() const {
  std::vector<McpToolDefinition> all;
  for (const auto& group : groups_) {
    auto listed = group->tools();
    // The groups' order is kept and a name offered twice stays in the list twice; owner then
    // settles which group answers to it.
    all.insert(all.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  }
  return all;
}

// Lists the groups anew on each lookup and returns the first that offers the name, so on a
// duplicate the earlier group wins. The pointer is borrowed from groups_ and must not outlive the
// set.
const McpToolProvider* ToolGroupSet::owner(std::string_view name) const {
  for (const auto& group : groups_) {
    const auto listed = group->tools();
    if (std::any_of(listed.begin(), listed.end(), [&](const McpToolDefinition& d) { return d.name == name; })) {
      return group.get();
    }
  }
  return nullptr;
}

std::optional<std::string> ToolGroupSet::summarize(std::string_view name, const json::Value& arguments) const {
  const McpToolProvider* group = owner(name);
  if (!group) return std::nullopt;
  return group->summarize(name, arguments);
}

base::rt::Task<ToolOutcome> ToolGroupSet::call(std::string name, json::Value arguments) const {
  const McpToolProvider* group = owner(name);
  if (!group) co_return std::unexpected(personal_runtimes::unsupported_by_runtime_error(name));
  // The group is borrowed for the whole wait, so the set has to stay alive until the call
  // completes. name may be moved now because owner has finished with it.
  co_return co_await group->call(std::move(name), std::move(arguments));
}

// Cloud tools.

std::vector<McpToolDefinition> CloudToolGroup::tools() const {
  std::vector<McpToolDefinition> out;
  for (auto& d : executor_->definitions()) {
    // Built before the next statement, which moves the name out of d.
    std::string capability = cloud_tool_capability(d.name);
    out.push_back({std::move(d.name), std::move(d.description), std::move(capability), std::move(d.parameters),
                   personal_runtimes::RiskClass::network});
  }
  return out;
}

// Names the tool alone and leaves the arguments out of the target: "cloud tool search".
std::optional<std::string> CloudToolGroup::summarize(std::string_view name, const json::Value&) const {
  return fmt::format(texts::kCloudTarget, name);
}

base::rt::Task<ToolOutcome> CloudToolGroup::call(std::string name, json::Value arguments) const {
  // A new random identifier for each call, so two calls with the same name and arguments remain
  // distinct requests.
  CloudToolCall request{base::text::Uuid::new_v4().to_string(), std::move(name), std::move(arguments)};
  auto result = co_await executor_->call(std::move(request));
  if (!result) co_return std::unexpected(std::move(result.error()));
  // Two levels of failure: a missing result was passed on above as a ProviderFailure, while a tool
  // that ran and reported no success keeps its content and sets the error flag.
  McpToolOutput output{std::move(result->content), {}, !result->success};
  // Images are taken over unfiltered; tool_call_result drops the incomplete ones when the reply is
  // built.
  for (auto& image : result->images) output.images.push_back({std::move(image.mime_type), std::move(image.data)});
  co_return output;
}

}  // namespace edge::bridges::mcp_bridge

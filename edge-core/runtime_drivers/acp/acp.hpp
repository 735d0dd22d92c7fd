// What the ACP driver reads of the Agent Client Protocol's messages: the initialize reply, content blocks,
// session updates (turned into the common event vocabulary), permission requests and the answers to them, and
// the sign-in address and user code that a runtime's sign-in command prints. Pure functions; the driver's
// processes and sessions are elsewhere (acp_launch, acp_session, acp_driver).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "edge-core/personal_runtimes/events.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/personal_runtimes/store.hpp"

namespace edge::personal_runtimes::acp {

inline constexpr std::uint64_t kProtocolVersion = 1;
inline constexpr std::string_view kLogTarget = "velmor_edge_core::personal_runtimes::acp";

// The driver's own names for what a runtime announced in its initialize reply.
namespace capability {
inline constexpr std::string_view kPromptText = "prompt.text";
inline constexpr std::string_view kSessionLoad = "session.load";
inline constexpr std::string_view kPromptImage = "prompt.image";
inline constexpr std::string_view kEmbeddedContext = "prompt.embedded_context";
inline constexpr std::string_view kSessionList = "session.list";
}  // namespace capability

// The `text` strings of a list of content blocks, joined without a separator; blocks without a string `text`
// are skipped.
std::string join_block_texts(std::span<const base::json::Value> blocks);

// What the driver keeps of the initialize reply.
struct AcpAgentInfo {
  std::uint64_t protocol_version = kProtocolVersion;
  std::set<std::string> capabilities;
  std::vector<std::string> auth_method_ids;
  std::optional<std::string> default_auth_method_id;
  std::optional<std::string> agent_version;
  friend bool operator==(const AcpAgentInfo&, const AcpAgentInfo&) = default;
};

// The string "id" of each element, in order; other elements are skipped.
std::vector<std::string> read_initialize_fields(std::span<const base::json::Value> auth_methods);

// A version of 2 or more is protocol_mismatch "runtime speaks ACP {}, this build speaks 1".
std::expected<AcpAgentInfo, ProviderFailure> parse_initialize_response(const base::json::Value& result);

// Whether "session/new" failed because the user is not signed in: one of the three authentication codes, or
// "authentication" anywhere in the message, whatever its ASCII case.
bool is_authentication_failure(const ProviderFailure& failure);

// The "text" of a block, or the joined texts of an array of blocks; none when that gives nothing.
std::optional<std::string> content_block_text(const base::json::Value& value);
// The text of each element's "content" block, in order, skipping those that give none.
std::vector<std::string> read_content_fields(std::span<const base::json::Value> elements);
// The texts of a tool call's "content" array joined with "\n"; empty without one.
std::string content_text(const base::json::Value& update);
// "read", "think", "search": read; "fetch": network; "execute": execute; anything else: write.
RiskClass tool_kind_risk(std::string_view kind);
// The "path" string of each location that has one, in order.
std::vector<std::string> read_session_update_fields(std::span<const base::json::Value> locations);

// The events of one "session/update" notification, in order (none for updates the driver does not show).
std::vector<NormalizedProviderEvent> parse_session_update(const base::json::Value& params);

struct PermissionOption {
  std::string option_id;
  std::string name;
  std::optional<std::string> kind;
  friend bool operator==(const PermissionOption&, const PermissionOption&) = default;
};

// One option per element with a string "optionId" ("name" defaults to "Allow").
std::vector<PermissionOption> permission_options_from_value(std::span<const base::json::Value> options);

struct PermissionRequest {
  std::string tool;
  std::string target;
  RiskClass risk = RiskClass::write;
  std::vector<PermissionOption> options;
  friend bool operator==(const PermissionRequest&, const PermissionRequest&) = default;
};

PermissionRequest parse_permission_request(const base::json::Value& params);

// Allowed: the first "allow_once", else "allow_always", else the first option without a kind. Rejected: the
// first "reject_once", else "reject_always". None when nothing fits.
std::optional<std::string> choose_permission_option(std::span<const PermissionOption> options, bool allowed);
// {"outcome": {"optionId", "outcome": "selected"}} or {"outcome": {"outcome": "cancelled"}}.
base::json::Value permission_outcome(const std::optional<std::string>& option_id);

// Whether a permission request's tool names one of this program's own tools: exactly one of `names`, or one of
// them as the MCP bridge's server offers it ("velmor__{name}", "mcp__velmor__{name}"). White space around the
// candidate is ignored; an empty candidate never matches. A free-text title that merely ends in a tool's name
// does not match.
bool tool_name_matches(std::string_view candidate, std::span<const std::string> names);

// The first sign-in address and user code seen in a sign-in command's output, shared by the reader of its
// output and the sign-in waiting for them.
struct LoginHints {
  mutable std::mutex mutex;
  std::optional<std::string> url;
  std::optional<std::string> code;
};

// The word without leading and trailing '"', '(', ')' and ','.
std::string_view trim_word_punctuation(std::string_view word);
// Scans one output line; fills only the hints still empty.
void record_output_line(std::string_view line, LoginHints& hints);

}  // namespace edge::personal_runtimes::acp

// What the node has done, for the window: the newest audit records, the check of the whole chain as data,
// and the newest activity events.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json/describe.hpp"
#include "base/json/value.hpp"
#include "base/rt/task.hpp"
#include "desktop/state/edge_state.hpp"
#include "edge-core/activity/activity.hpp"

namespace desktop::commands {

inline constexpr std::uint64_t kAuditTailLimit = 500;
inline constexpr std::uint64_t kActivityRecentLimit = 1000;

// The `audit_verify` reply.
struct AuditVerifyResult {
  bool ok = false;
  std::uint64_t records = 0;
  std::optional<std::string> error;  // null when ok
  friend bool operator==(const AuditVerifyResult&, const AuditVerifyResult&) = default;
};
const base::json::Record<AuditVerifyResult>& json_describe(base::json::Tag<AuditVerifyResult>);

// The newest min(n, 500) records in log order, each in its line form, read under the log's lock.
base::rt::Task<std::expected<base::json::Value, std::string>> audit_tail(state::EdgeState& state, std::uint64_t n);

// The chain and its checkpoint checked under the log's lock; a failure is reported in the reply.
base::rt::Task<AuditVerifyResult> audit_verify(state::EdgeState& state);

// The newest min(n, 1000) events of the feed, oldest first.
std::vector<edge::activity::ActivityEvent> activity_recent(const state::EdgeState& state, std::uint64_t n);

}  // namespace desktop::commands

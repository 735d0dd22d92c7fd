/*
 * Gives the window the end of the audit log, a check of that log, and the recent activity. Both
 * audit commands hold the log's lock while they work; the activity list is read without a lock
 * taken here.
 */
#include "desktop/commands/audit_commands.hpp"

#include <algorithm>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "edge-core/audit/audit.hpp"

namespace desktop::commands {

namespace json = base::json;

const json::Record<AuditVerifyResult>& json_describe(json::Tag<AuditVerifyResult>) {
  static const json::Record<AuditVerifyResult> r("AuditVerifyResult", {
      json::field<&AuditVerifyResult::ok>("ok"),
      json::field<&AuditVerifyResult::records>("records"),
      json::field<&AuditVerifyResult::error>("error"),
  });
  return r;
}

base::rt::Task<std::expected<json::Value, std::string>> audit_tail(state::EdgeState& state, std::uint64_t n) {
  auto log = co_await state.audit->lock();
  // The limit is applied in 64 bits before the cast, so a huge n cannot be cut to a wrong small
  // number.
  auto records = edge::audit::tail(*log, static_cast<std::size_t>(std::min(n, kAuditTailLimit)));
  if (!records) co_return std::unexpected(records.error().display());
  json::Array lines;
  lines.reserve(records->size());
  for (const auto& record : *records) {
    auto value = json::parse(record.to_line());
    // One record that does not parse fails the whole call; no partial list is returned.
    if (!value) co_return std::unexpected(value.error().to_string());
    lines.push_back(std::move(*value));
  }
  co_return json::Value(std::move(lines));
}

base::rt::Task<AuditVerifyResult> audit_verify(state::EdgeState& state) {
  auto log = co_await state.audit->lock();
  auto count = edge::audit::verify(state.paths.audit_log(), state.paths.audit_head());
  // A failed check is a normal result with ok false, zero records and the reason, not an error of
  // the command.
  if (!count) co_return AuditVerifyResult{false, 0, count.error().display()};
  co_return AuditVerifyResult{true, *count, std::nullopt};
}

std::vector<edge::activity::ActivityEvent> activity_recent(const state::EdgeState& state, std::uint64_t n) {
  return state.activity->recent(static_cast<std::size_t>(std::min(n, kActivityRecentLimit)));
}

}  // namespace desktop::commands

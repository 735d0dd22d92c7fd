/*
 * Turns what a tool did, or was refused, into an audit record, and a refusal also into an activity
 * event and the text for the model. refuse_if_denied unpacks a denial and hands it to deny, which
 * records through audit_tool_call, so both kinds of record are built in one place. The context is
 * held by reference across the awaits and must outlive the returned task, which owns its strings.
 */
#include "edge-core/tools/tool_audit.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace edge::tools {

namespace {
// Includes the 18 characters of "Denied by policy: ", so 282 remain for the reason; the marker
// comes on top.
constexpr std::size_t kDenialActivityChars = 300;
constexpr std::string_view kTruncatedMarker = "\xE2\x80\xA6 (truncated)";
}  // namespace

base::rt::Task<std::expected<void, std::string>> audit_tool_call(const ToolContext& context, std::string action,
                                                                 std::string target, std::string outcome,
                                                                 base::json::Value detail) {
  audit::AuditEvent event{context.actor, std::move(action), std::move(target), std::move(outcome),
                          std::move(detail)};
  auto written = co_await audit::append(*context.audit, std::move(event));
  if (!written) co_return std::unexpected(fmt::format("audit failed: {}", written.error().display()));
  co_return std::expected<void, std::string>{};
}

base::rt::Task<std::string> deny(const ToolContext& context, std::string tool, std::string target, std::string rule,
                                 std::string reason) {
  // Copies, because reason and rule are read again for the event and the returned text.
  base::json::Object detail{{"reason", base::json::Value(reason)}, {"rule", base::json::Value(rule)}};
  auto recorded = co_await audit_tool_call(context, std::move(tool), std::move(target), "denied", std::move(detail));
  if (!recorded) co_return std::move(recorded.error());
  auto text = base::text::truncate_text(fmt::format("Denied by policy: {}", reason), kDenialActivityChars,
                                       kTruncatedMarker);
  activity::publish(*context.activity, activity_source(context.actor), activity::ActivityKind::policy_denied(rule),
                    std::move(text));
  co_return fmt::format("denied by policy ({}): {}", rule, reason);
}

base::rt::Task<std::optional<std::string>> refuse_if_denied(const ToolContext& context, std::string tool,
                                                            std::string target,
                                                            std::optional<policy::PolicyDenial> denial) {
  if (!denial) co_return std::nullopt;
  // Taken before denial->code is moved out below, since the printed form contains the code.
  auto reason = denial->display();
  co_return co_await deny(context, std::move(tool), std::move(target), std::move(denial->code), std::move(reason));
}

activity::ActivitySource activity_source(const audit::Actor& actor) {
  if (const auto* agent = std::get_if<audit::Actor::Agent>(&actor.value)) {
    return activity::TaskSource{agent->run_id, {}};
  }
  if (const auto* service = std::get_if<audit::Actor::Service>(&actor.value)) {
    return activity::ServiceSource{service->id, service->name};
  }
  return activity::SystemSource{};
}

}  // namespace edge::tools

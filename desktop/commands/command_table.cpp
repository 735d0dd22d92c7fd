/*
 * Maps the command names that the page calls to their bodies, and turns each outcome into JSON or
 * an error text. A body reads its arguments through the two macros, calls a command function with
 * the shared state, and passes the result to reply, which splits off the error and leaves the
 * value to value_of. Commands that take just an id, or just the state, share a template instead of
 * having a body of their own.
 */
#include "desktop/commands/command_table.hpp"

#include <utility>

#include "base/json/fields.hpp"
#include "base/json/record.hpp"
#include "desktop/commands/account_commands.hpp"
#include "desktop/commands/audit_commands.hpp"
#include "desktop/commands/config_commands.hpp"
#include "desktop/commands/key_commands.hpp"
#include "desktop/commands/kill_switch.hpp"
#include "desktop/commands/runs.hpp"
#include "desktop/commands/service_commands.hpp"
#include "edge-core/run_records/chat.hpp"

namespace desktop::commands {
namespace {

namespace json = base::json;
using base::rt::Task;
using base::text::Uuid;
using platform::ui::InvokeResult;
using commands::argument;
using commands::CommandCall;
using commands::optional_argument;

// The general case, for types that json::to_value can write. The overloads below win for their
// exact types. A new overload for a type of another namespace must stand above reply, whose call
// finds just those declared before it.
template <class T>
InvokeResult value_of(const T& value) {
  auto written = json::to_value(value);
  if (!written) return std::unexpected(written.error().to_string());
  return std::move(*written);
}
InvokeResult value_of(const Uuid& id) { return json::Value(id.to_string()); }
InvokeResult value_of(const json::Value& value) { return value; }
// Each event writes itself through to_value. One that cannot be written fails the whole reply, so
// the page does not get a shortened list; no events give an empty array.
InvokeResult value_of(const std::vector<edge::activity::ActivityEvent>& events) {
  json::Array array;
  for (const auto& event : events) {
    auto value = event.to_value();
    if (!value) return std::unexpected(value.error().to_string());
    array.push_back(std::move(*value));
  }
  return json::Value(std::move(array));
}
// The built-in catalog has no fetch time: null, as the window reads it.
InvokeResult value_of(const edge::tools::ToolCatalogView& view) {
  auto written = json::to_value(view);
  if (!written) return std::unexpected(written.error().to_string());
  // Added only when the key is missing, so a fetch time that was written stays as it is.
  if (!written->find("fetched_at")) written->as_object().insert_or_assign("fetched_at", json::Value());
  return std::move(*written);
}

// Takes the outcome of a command function: the error text passes through unchanged, and a value
// can still become an error if it cannot be written as JSON.
template <class T>
InvokeResult reply(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return value_of(*result);
}
// Success without a value answers null; there is nothing here to hand to value_of.
InvokeResult reply(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return json::Value();
}

// Each argument in the command's order; the first that does not fit is the call's answer.
#define VELMOR_ARG(name, type, key)          \
  auto name = argument<type>(call, key);     \
  if (!name) co_return std::unexpected(std::move(name.error()))
// Absent or null gives an empty optional and the body goes on; a value that does not convert still
// ends the call. Both macros expand to several statements with a co_return, so they belong at
// statement level in a coroutine that has `call` in scope. Afterwards `*name` is the argument.
#define VELMOR_OPTIONAL_ARG(name, type, key)        \
  auto name = optional_argument<type>(call, key);   \
  if (!name) co_return std::unexpected(std::move(name.error()))

using edge::records::AgentSpec;
using edge::records::GrantSet;
using edge::records::ProviderKind;
using edge::records::ServiceSpec;
using edge::run_records::ChatTurn;

// The common end of task_run and chat_run, which differ in how they get the turns. It reads the
// remaining two arguments from the same call, so a bad agentId or turns is reported before a bad
// grants.
Task<InvokeResult> run_start(CommandCall call, Uuid agent_id, std::vector<ChatTurn> turns) {
  VELMOR_ARG(grants, GrantSet, "grants");
  VELMOR_ARG(consent, bool, "computerConsent");
  co_return reply(co_await start_computer_run(call.app, call.state, agent_id, std::move(turns), std::move(*grants),
                                              *consent));
}

// Bodies take the call by value: its shared pointer then lives in the coroutine frame, and the
// reference `*call.state` stays valid across each co_await.
Task<InvokeResult> denylist_command(CommandCall call) { co_return value_of(denylist(*call.state)); }
Task<InvokeResult> killswitch_get_command(CommandCall call) { co_return reply(co_await killswitch_get(*call.state)); }
Task<InvokeResult> killswitch_set_command(CommandCall call) {
  VELMOR_ARG(paused, bool, "paused");
  co_return reply(co_await killswitch_set(*call.state, *paused));
}

Task<InvokeResult> services_list_command(CommandCall call) { co_return reply(co_await services_list(*call.state)); }
Task<InvokeResult> service_save_command(CommandCall call) {
  VELMOR_ARG(spec, ServiceSpec, "spec");
  // A missing token reaches service_save as an empty optional, not as an empty string.
  VELMOR_OPTIONAL_ARG(token, std::string, "telegramToken");
  co_return reply(co_await service_save(*call.state, std::move(*spec), std::move(*token)));
}
// Makes a body from a function that takes the state and an id. `auto` lets the functions differ in
// their return types, and reply picks the overload that fits, so a function without a value
// answers null.
template <auto Body>
Task<InvokeResult> by_id_command(CommandCall call) {
  VELMOR_ARG(id, Uuid, "id");
  co_return reply(co_await Body(*call.state, *id));
}
Task<InvokeResult> telegram_validate_token_command(CommandCall call) {
  VELMOR_ARG(token, std::string, "token");
  co_return reply(co_await telegram_validate_token(*call.state, std::move(*token)));
}

Task<InvokeResult> task_run_command(CommandCall call) {
  VELMOR_ARG(agent_id, Uuid, "agentId");
  VELMOR_ARG(task, std::string, "task");
  // A task is a chat of one turn: the text "say hi" becomes a single turn with the role "user".
  std::vector<ChatTurn> turns{ChatTurn{"user", std::move(*task)}};
  // The call can be moved on here because the id and the turns were already read into objects of
  // their own.
  co_return co_await run_start(std::move(call), *agent_id, std::move(turns));
}
Task<InvokeResult> chat_run_command(CommandCall call) {
  VELMOR_ARG(agent_id, Uuid, "agentId");
  VELMOR_ARG(turns, std::vector<ChatTurn>, "turns");
  co_return co_await run_start(std::move(call), *agent_id, std::move(*turns));
}
Task<InvokeResult> task_cancel_command(CommandCall call) {
  VELMOR_ARG(run_id, Uuid, "runId");
  // The answer is null in any case; the page learns nothing here about whether a run with this id
  // was found.
  co_await cancel_run(*call.state, *run_id);
  co_return json::Value();
}

Task<InvokeResult> agents_list_command(CommandCall call) { co_return value_of(co_await agents_list(*call.state)); }
Task<InvokeResult> agents_save_command(CommandCall call) {
  VELMOR_ARG(agent, AgentSpec, "agent");
  co_return reply(co_await agents_save(*call.state, std::move(*agent)));
}
Task<InvokeResult> get_settings_command(CommandCall call) { co_return value_of(co_await get_settings(*call.state)); }
Task<InvokeResult> set_settings_command(CommandCall call) {
  VELMOR_ARG(settings, edge::config::Settings, "settings");
  co_return reply(co_await set_settings(*call.state, std::move(*settings)));
}

Task<InvokeResult> secret_set_command(CommandCall call) {
  VELMOR_ARG(provider, ProviderKind, "provider");
  VELMOR_ARG(value, std::string, "value");
  co_return reply(co_await secret_set(*call.state, *provider, std::move(*value)));
}
Task<InvokeResult> secret_exists_command(CommandCall call) {
  VELMOR_ARG(provider, ProviderKind, "provider");
  co_return reply(co_await secret_exists(*call.state, *provider));
}
Task<InvokeResult> secret_delete_command(CommandCall call) {
  VELMOR_ARG(provider, ProviderKind, "provider");
  co_return reply(co_await secret_delete(*call.state, *provider));
}
Task<InvokeResult> llm_test_command(CommandCall call) {
  VELMOR_ARG(provider, ProviderKind, "provider");
  VELMOR_ARG(model, std::string, "model");
  VELMOR_OPTIONAL_ARG(base_url, std::string, "baseUrl");
  co_return reply(co_await llm_test(*call.state, *provider, std::move(*model), std::move(*base_url)));
}

Task<InvokeResult> audit_tail_command(CommandCall call) {
  VELMOR_ARG(n, std::uint64_t, "n");
  co_return reply(co_await audit_tail(*call.state, *n));
}
// Uses value_of and not reply, because a broken chain is a normal result with `ok` false and its
// error inside, not a failed call.
Task<InvokeResult> audit_verify_command(CommandCall call) { co_return value_of(co_await audit_verify(*call.state)); }
Task<InvokeResult> activity_recent_command(CommandCall call) {
  VELMOR_ARG(n, std::uint64_t, "n");
  // activity_recent is a plain function, so there is nothing to await. The page may ask for any n:
  // 5000 gives at most 1000 events.
  co_return value_of(activity_recent(*call.state, *n));
}

Task<InvokeResult> velmor_login_command(CommandCall call) {
  VELMOR_ARG(email, std::string, "email");
  VELMOR_ARG(password, std::string, "password");
  co_return reply(co_await velmor_login(*call.state, std::move(*email), std::move(*password)));
}
// For functions that need only the state. Arguments sent along by the page are not looked at, so
// they cannot make the call fail.
template <auto Body>
Task<InvokeResult> state_only_command(CommandCall call) {
  co_return reply(co_await Body(*call.state));
}

#undef VELMOR_ARG
#undef VELMOR_OPTIONAL_ARG

}  // namespace

// Builds a new table on each call. The names are what the page sends, so renaming one here breaks
// its callers; a name listed twice would keep a single entry without an error.
commands::CommandTable command_table() {
  return {
      {"denylist", denylist_command},
      {"killswitch_get", killswitch_get_command},
      {"killswitch_set", killswitch_set_command},
      {"services_list", services_list_command},
      {"service_save", service_save_command},
      {"service_delete", by_id_command<service_delete>},
      {"service_start", by_id_command<service_start>},
      {"service_stop", by_id_command<service_stop>},
      {"service_run_now", by_id_command<service_run_now>},
      {"telegram_validate_token", telegram_validate_token_command},
      {"task_run", task_run_command},
      {"chat_run", chat_run_command},
      {"task_cancel", task_cancel_command},
      {"agents_list", agents_list_command},
      {"agents_save", agents_save_command},
      {"agents_delete", by_id_command<agents_delete>},
      {"get_settings", get_settings_command},
      {"set_settings", set_settings_command},
      {"secret_set", secret_set_command},
      {"secret_exists", secret_exists_command},
      {"secret_delete", secret_delete_command},
      {"llm_test", llm_test_command},
      {"audit_tail", audit_tail_command},
      {"audit_verify", audit_verify_command},
      {"activity_recent", activity_recent_command},
      {"velmor_login", velmor_login_command},
      {"velmor_me", state_only_command<velmor_me>},
      {"velmor_logout", state_only_command<velmor_logout>},
      {"velmor_credits", state_only_command<velmor_credits>},
      {"velmor_platform_agents", state_only_command<velmor_platform_agents>},
      {"tools_catalog", state_only_command<tools_catalog>},
  };
}

}  // namespace desktop::commands

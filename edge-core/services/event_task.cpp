/*
 * Drives a service's events from its channel to their end: handle_trigger_event loops, handle_one
 * carries a single event, and Firing holds what stays the same between them. Each audit append
 * decides whether the next stage may happen; when it fails, the event ends there. Failures become
 * activity events, log warnings or both, and none is returned to the loop, so the next event still
 * gets its turn.
 */
#include "edge-core/services/event_task.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/log/log.hpp"
#include "base/rt/select.hpp"
#include "edge-core/redact/redact.hpp"
#include "edge-core/agent/prepare.hpp"
#include "edge-core/agent/runner.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "edge-core/services/delivery.hpp"
#include "edge-core/services/texts.hpp"
#include "edge-core/tools/tool.hpp"

namespace edge::services::supervisor {

namespace json = base::json;
namespace rt = base::rt;
using Kind = activity::ActivityKind::Type;
using redact::redact;

namespace {

// What one service's firings share.
struct Firing {
  std::shared_ptr<Supervisor> supervisor;
  // This and the references below point at the parameters of handle_trigger_event, which live in
  // its coroutine frame. A Firing must therefore not outlive that coroutine.
  const records::ServiceSpec& spec;
  const records::GrantSet& grants;
  const ReplyTarget& reply;
  const rt::CancellationToken& cancel;
  activity::ActivitySource source;

  // Publishes `value` as it is given, so an error text has to be redacted by the caller first.
  void report(Kind kind, std::string_view format, std::string_view value) const {
    publish(*supervisor, source, kind, fmt::format(fmt::runtime(format), value));
  }

  // A firing that did not run or whose run failed, where the user looks: the node's log. `error` is redacted.
  void warn(std::string_view message, std::string_view error) const {
    base::log::warn(texts::log_target, message,
                    {{"service", spec.name}, {"id", spec.id.to_string()}, {"error", std::string(error)}});
  }

  // A run that failed; one whose model call failed also says where the call went, which provider of the
  // configuration it was, and, for a key that was never stored, how to store one.
  void warn_failed_run(const EdgeError& failure, std::string_view error) const {
    std::vector<base::log::Field> fields{
        {"service", spec.name}, {"id", spec.id.to_string()}, {"error", std::string(error)}};
    // Other kinds of failure don't come from the model call, so an endpoint or a provider would
    // only mislead there.
    if (failure.kind() == EdgeError::Kind::llm || failure.kind() == EdgeError::Kind::llm_auth) {
      const records::ModelRef& model = spec.agent.model;
      const SupervisorContext& context = supervisor->context();
      // Without a platform in the context the base address is passed as empty text. The field is
      // left out when no endpoint results.
      if (auto endpoint = agent::model_endpoint(model, context.platform ? context.platform->base_url : "")) {
        fields.push_back({"endpoint", std::move(*endpoint)});
      }
      fields.push_back(
          {"provider", std::string(records::json_describe(json::Tag<records::ProviderKind>{}).name_of(model.provider))});
      // Both are needed: a hint text configured in the context, and a failure that means the key
      // is missing rather than, say, refused.
      if (context.missing_key_hint && agent::is_missing_key(failure, model.provider)) {
        fields.push_back(
            {"hint", fmt::format(fmt::runtime(*context.missing_key_hint), secrets::llm_secret_name(model.provider))});
      }
    }
    base::log::write(base::log::Level::warn, texts::log_target, texts::run_failed, fields);
  }

  // Not a coroutine itself: the views are copied into the audit event before the append's task is
  // handed back, so they needn't outlive this call.
  rt::Task<std::expected<void, EdgeError>> record(const TriggerEvent& event, std::string_view action,
                                                  std::string_view outcome, json::Value detail) const {
    return append_audit(*supervisor, audit::AuditEvent{audit::Actor::service(spec.id, spec.name), std::string(action),
                                                       event.text, std::string(outcome), std::move(detail)});
  }
};

// Built outside the coroutines: GCC 12 cannot keep an initializer list in a coroutine frame.
json::Value output_detail(const agent::RunOutput& output) {
  json::Array files;
  for (const auto& path : output.files_created) files.emplace_back(path);
  return json::Value(json::Object{{"files_created", json::Value(std::move(files))},
                                  {"turns", json::Value(static_cast<unsigned long long>(output.turns))}});
}

json::Value error_detail(const std::string& error) { return json::Value(json::Object{{"error", json::Value(error)}}); }

// The event is taken by value and so stays in this frame across every suspension, while the
// delivery functions only borrow it.
rt::Task<void> handle_one(const Firing& firing, TriggerEvent event) {
  Supervisor& supervisor = *firing.supervisor;
  // Comes before the switch is checked, so a suppressed event is also shown as the service's last
  // one.
  record_last_event(supervisor, firing.spec.id, event.text);

  if (is_kill_switch_engaged(supervisor)) {
    auto recorded = co_await firing.record(event, texts::action_fire, texts::outcome_suppressed, json::Value());
    if (!recorded) {
      const std::string error = redact(recorded.error().display());
      firing.report(Kind::error, texts::suppression_audit_failed, error);
      firing.warn(texts::firing_refused, error);
      co_return;
    }
    firing.report(Kind::info, texts::suppressed, event.text);
    DeliveryOutcome suppressed = DeliveryFailure{std::string(texts::suppressed_failure)};
    // A platform task is told that it was suppressed, as a failed result. A chat gets no reply,
    // since reply_to_chat is called only after a successful run.
    co_await deliver_result(supervisor, firing.reply, event, firing.source, std::move(suppressed));
    co_return;
  }

  auto started = co_await firing.record(event, texts::action_fire, texts::outcome_started, json::Value());
  // Without a record of its start the agent must not run, so the event is given up and nothing is
  // delivered.
  if (!started) {
    const std::string error = redact(started.error().display());
    firing.report(Kind::error, texts::run_skipped, error);
    firing.warn(texts::firing_refused, error);
    co_return;
  }

  // The firing's own token: stopping the service cancels it.
  const rt::CancellationToken run_cancel = firing.cancel.child();
  // A delegated task leaves this function once the intake returns: the run's end is neither
  // audited nor delivered here, only its start has been recorded above.
  if (event.task) {
    const auto& runtimes = supervisor.context().runtimes;
    if (!runtimes) {
      publish(supervisor, firing.source, Kind::error, std::string(texts::delegation_turned_off));
      firing.warn(texts::firing_refused, texts::delegation_turned_off);
      co_return;
    }
    co_await runtimes->run_delegated_intake(*event.task, firing.supervisor, firing.source, run_cancel);
    co_return;
  }

  const SupervisorContext& context = supervisor.context();
  // The tools and the run get the same token, so stopping the service reaches both.
  tools::ToolContext tools{firing.grants,     audit::Actor::service(firing.spec.id, firing.spec.name),
                           context.denylist,  context.audit,
                           context.activity,  run_cancel};
  auto ran = co_await context.runner->run(firing.spec.agent, render_task(firing.spec.task_template, event.variables),
                                          std::move(tools), run_cancel);
  if (ran) {
    auto completed = co_await firing.record(event, texts::action_run, texts::outcome_ok, output_detail(*ran));
    // An answer whose end couldn't be audited is withheld from chat and platform alike, although
    // the run itself succeeded.
    if (!completed) {
      const std::string error = redact(completed.error().display());
      firing.report(Kind::error, texts::result_withheld, error);
      firing.warn(texts::run_failed, error);
      co_return;
    }
    // The chat reply must come first: it only reads the output, while the next step moves it away
    // into the platform result.
    co_await reply_to_chat(supervisor, *ran, event, firing.reply, firing.source);
    DeliveryOutcome output = std::move(*ran);
    co_await deliver_result(supervisor, firing.reply, event, firing.source, std::move(output));
    co_return;
  }

  const std::string error = redact(ran.error().display());
  // Logged before the audit append, so the failure is in the node's log even if the append fails
  // too. The same redacted text then serves the log, the audit detail and the platform.
  firing.warn_failed_run(ran.error(), error);
  auto completed = co_await firing.record(event, texts::action_run, texts::outcome_error, error_detail(error));
  if (!completed) {
    firing.report(Kind::error, texts::run_error_unaudited, redact(completed.error().display()));
    co_return;
  }
  // Named first: GCC 12 frees a converted temporary handed to a coroutine from the wrong place.
  DeliveryOutcome failed = DeliveryFailure{error};
  co_await deliver_result(supervisor, firing.reply, event, firing.source, std::move(failed));
}

}  // namespace

rt::Task<void> handle_trigger_event(std::shared_ptr<Supervisor> supervisor, records::ServiceSpec spec,
                                    records::GrantSet grants, ReplyTarget reply, EventReceiver events,
                                    rt::CancellationToken cancel) {
  const Firing firing{supervisor, spec, grants, reply, cancel, service_source(spec)};
  for (;;) {
    auto next = co_await rt::race(events.recv(), cancel.cancelled());
    // Index 1 is the cancellation. Events still waiting in the channel are then left unhandled.
    // While an event is being handled this check isn't reached; the run's child token carries the
    // cancellation instead.
    if (next.index() == 1) co_return;
    auto& event = std::get<0>(next);
    if (!event) co_return;  // closed and empty
    co_await handle_one(firing, std::move(*event));
  }
}

std::string render_task(std::string_view template_text, const std::unordered_map<std::string, std::string>& variables) {
  std::string text(template_text);
  for (const auto& [key, value] : variables) {
    const std::string placeholder = "{" + key + "}";
    std::string out;
    std::size_t from = 0;
    // The search resumes behind the placeholder in the old text, so an inserted value isn't
    // searched again in the same pass, and a value containing its own placeholder can't loop. With
    // "Hi {name}!" and Ann, the match is at 3, "Hi " and "Ann" are appended, and the search goes
    // on from 9.
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
      out.append(text, from, at - from);
      out += value;
      from = at + placeholder.size();
    }
    // Adds what follows the last match, or the whole text when there was none.
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

}  // namespace edge::services::supervisor

/*
 * Fetches queued personal model runs from the platform and takes each one to its final event. The
 * poll loop spawns one task per new run; accept_run starts the publisher, and run_body starts the
 * control watcher beside execute_run, which drives the provider's session. Events go through the
 * sink to the publisher, whose delivered sequence execute_run awaits before it prompts. Stopping
 * travels by two tokens: the user's, set by a cancel control, and the interrupt, which is the
 * run's own token under the shutdown token. The final event follows run_body, and a continuation
 * is stored only after that event was posted.
 */
#include "desktop/model_runs/personal_model_runs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <random>
#include <span>
#include <utility>
#include <variant>

#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/rt/select.hpp"
#include "base/rt/task.hpp"
#include "desktop/model_runs/personal_model_run_ctrl.hpp"
#include "desktop/state/edge_state.hpp"
#include "desktop/state/persist.hpp"
#include "edge-core/audit/audit_records.hpp"
#include "edge-core/personal_runtimes/environment.hpp"
#include "edge-core/personal_runtimes/instruction_channel.hpp"
#include "edge-core/personal_runtimes/manager.hpp"
#include "edge-core/runtime_drivers/model_run/model_run.hpp"
#include "edge-core/runtime_drivers/model_run/prompt.hpp"
#include "edge-core/runtime_drivers/model_run/send.hpp"
#include "edge-core/runtime_drivers/sessions/intake.hpp"
#include "edge-core/runtime_drivers/sessions/personal_session.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "edge-core/velmor/device.hpp"
#include "edge-core/velmor/node.hpp"
#include "edge-core/velmor/personal_runs.hpp"
#include "edge-core/velmor/request.hpp"
#include "edge-core/velmor/texts.hpp"
#include "platform/ui/app.hpp"

namespace desktop::model_runs {

namespace rt = base::rt;
namespace json = base::json;

namespace pr = edge::personal_runtimes;
namespace mr = edge::personal_runtimes::model_run;
namespace cont = edge::personal_runtimes::model_run_continuation;
namespace rr = edge::run_records;
namespace velmor = edge::velmor;
using base::text::Uuid;
using edge::EdgeError;
using pr::ProviderErrorCode;
using desktop::state::EdgeState;

namespace {

ProviderFailure failure(ProviderErrorCode code, std::string_view message) { return ProviderFailure(code, message); }

// The patterns arrive as run-time values, so fmt cannot check them while compiling. A pattern
// whose placeholders do not fit the arguments throws when it is used.
template <class... Args>
std::string format(std::string_view pattern, Args&&... args) {
  return fmt::format(fmt::runtime(pattern), std::forward<Args>(args)...);
}

}  // namespace

// --- shared per-run records ---

std::pair<ControlBundle, rt::WatchSender<std::uint64_t>> new_control_bundle(
    const rt::CancellationToken& run_token, const std::optional<rt::CancellationToken>& parent) {
  // The counter starts at 0 and the watcher raises it after each poll it has fully applied;
  // execute_run waits on the receiver.
  auto [sender, receiver] = rt::watch<std::uint64_t>(0);
  // A nested run's user token is a child of its parent's token, so cancelling the parent counts as
  // a user cancel here. The interrupt is the run token itself, shared with the publisher and the
  // watcher.
  ControlBundle bundle{parent ? parent->child() : rt::CancellationToken(), run_token, std::move(receiver)};
  return {std::move(bundle), std::move(sender)};
}

// The user's token is looked at first: when both are set the run is reported as turn_cancelled,
// not as workspace_offline.
std::optional<ProviderFailure> cancellation_message(const ControlBundle& bundle) {
  if (bundle.user_cancel.is_cancelled()) return failure(ProviderErrorCode::turn_cancelled, texts::kCancelledByUser);
  if (bundle.interrupt.is_cancelled()) return failure(ProviderErrorCode::workspace_offline, texts::kInterrupted);
  return std::nullopt;
}

// --- the poller ---

rt::Task<std::expected<rr::PersonalModelRunBatch, EdgeError>> poll_batch(const velmor::PlatformClient& client,
                                                                          std::string session, std::string node_secret,
                                                                          std::string node_key, std::string cursor,
                                                                          std::uint64_t wait_seconds) {
  const auto prefix = velmor::texts::kPollPersonalModelRuns;
  auto route = velmor::request::route_with(prefix, "/edge/nodes/{}/personal-runs/poll", node_key, "node key");
  // A node key that does not fit into the route fails here, before anything is sent.
  if (!route) co_return std::unexpected(std::move(route.error()));
  velmor::request::Call call{prefix, "POST",
                             *route + "?supports_agent_lineage=true&supports_delegation_lineage=true"
                                      "&supports_input_context=true"};
  call.session = std::move(session);
  call.extra.push_back({"X-Velmor-Node-Secret", std::move(node_secret)});
  // Member by member in written order: cursor, then wait_seconds.
  call.json = json::to_string(json::Value(json::Object{{"cursor", std::move(cursor)}, {"wait_seconds", wait_seconds}}));
  // Asks for the reply's body, which is parsed below. post_event leaves this out, since it needs
  // only success or failure.
  call.body = velmor::request::Body::read;
  auto reply = co_await velmor::request::send(client, std::move(call));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Two different faults are reported as bad JSON: here the body is not JSON at all, below it is
  // JSON without the shape of a batch.
  if (!reply->body) co_return std::unexpected(EdgeError::velmor(velmor::texts::bad_json(prefix, reply->body.error().text())));
  auto batch = rr::PersonalModelRunBatch::from_json(*reply->body);
  if (!batch) co_return std::unexpected(EdgeError::velmor(velmor::texts::bad_json(prefix, batch.error().to_string())));
  co_return std::move(*batch);
}

// A sleep that ends early at shutdown. It does not say which of the two happened; the poll loop
// looks at the token at the top of its next round.
rt::Task<void> poll_select(rt::Duration duration, rt::CancellationToken shutdown) {
  (void)co_await rt::race(rt::sleep(duration), shutdown.cancelled());
}

// The task's handle is dropped, so nobody joins the loop. It ends by itself once the state is gone
// or shutdown is set.
void spawn_poller(AppHandle app) { (void)rt::spawn(poll_loop(std::move(app))); }

namespace {

// What the last successful registration was made with. A difference in a single member makes the
// loop register the node again. The session and the secret are not members themselves; they take
// part through the proof and the hash.
struct RegistrationIdentity {
  std::string base_url;
  std::string node_key;
  std::string device_name;
  std::string secret_hash;
  std::string proof;
  friend bool operator==(const RegistrationIdentity&, const RegistrationIdentity&) = default;
};

}  // namespace

// Each round reads the settings, the session and the node secret afresh, so a sign-in, a sign-out
// or a changed address takes effect without a restart. Registration must succeed before a poll is
// sent, and each wait ends early at shutdown.
rt::Task<void> poll_loop(AppHandle app) {
  base::log::info(kLogTarget, texts::kPollerStarted);
  auto in_flight = std::make_shared<InFlightRuns>();
  std::string cursor(kStartCursor);
  std::optional<std::pair<std::string, std::string>> platform_pair;
  std::optional<RegistrationIdentity> registered;
  std::uint64_t backoff = 1;
  // Called after the wait, so failures in a row wait 1, 2, 4 seconds and so on up to
  // kMaxBackoffSecs, and the log line names the wait that really follows.
  const auto back_off = [&backoff]() { backoff = std::min(backoff * 2, kMaxBackoffSecs); };

  for (;;) {
    auto state = app->try_state<EdgeState>();
    if (!state || state->shutdown.is_cancelled()) co_return;
    const auto shutdown = state->shutdown;

    std::pair<std::string, std::string> pair;
    {
      auto config = co_await state->config.lock();
      pair = {config->current.settings.velmor_base_url, config->current.settings.node_key};
    }
    // A cursor belongs to one platform and node, so a change of either starts again from
    // kStartCursor. In the first round platform_pair is empty and the branch is taken too.
    if (platform_pair != pair) {
      cursor = std::string(kStartCursor);
      platform_pair = pair;
    }
    const auto& [base_url, node_key] = pair;

    auto session = state->credential_secrets->get(edge::secrets::session_name);
    // Two cases are kept apart: a store that cannot be read is logged, while an empty session just
    // means signed out and waits silently. Neither touches the backoff.
    if (!session) {
      base::log::warn(kLogTarget, format(texts::kReadSessionFailed, session.error().display()));
      co_await poll_select(kSignedOutWait, shutdown);
      continue;
    }
    if (!*session) {
      co_await poll_select(kSignedOutWait, shutdown);
      continue;
    }
    auto secret = edge::secrets::node_secret(*state->credential_secrets);
    if (!secret) {
      base::log::warn(kLogTarget, format(texts::kNodeCredentialUnavailable, secret.error().display()));
      co_await poll_select(kSignedOutWait, shutdown);
      continue;
    }

    velmor::PlatformClient client(base_url);
    RegistrationIdentity identity{base_url, node_key, velmor::device_name(), velmor::sha256_hex(*secret), {}};
    identity.proof = velmor::node_proof(**session, node_key, identity.secret_hash);
    // True in the first round, after a change of identity, and after a failed poll, which clears
    // registered.
    if (registered != identity) {
      auto done = co_await velmor::register_node(client, **session, node_key, identity.device_name, *secret);
      if (!done) {
        base::log::warn(kLogTarget, format(texts::kRegistrationFailed, done.error().display(), backoff));
        co_await poll_select(std::chrono::seconds(backoff), shutdown);
        back_off();
        continue;
      }
      registered = std::move(identity);
    }

    auto batch = co_await poll_batch(client, **session, *secret, node_key, cursor, kRunPollWaitSecs);
    if (!batch) {
      // Makes the next round register the node again before it polls.
      registered.reset();
      base::log::warn(kLogTarget, format(texts::kPollFailed, batch.error().display(), backoff));
      co_await poll_select(std::chrono::seconds(backoff), shutdown);
      back_off();
      continue;
    }
    // Only a good poll resets the wait. If registration succeeds but the poll after it keeps
    // failing, the wait still grows.
    backoff = 1;
    // The cursor moves on a good batch only, so a failed poll is repeated from the same place.
    cursor = std::move(batch->next_cursor);
    for (auto& queued : batch->runs) {
      // Copied out first, because queued.run is moved into the task's inputs below.
      const auto run_id = queued.run.run_id;
      {
        auto runs = co_await in_flight->lock();
        // A run that is still being worked on is skipped when the platform lists it again. The id
        // is entered before the task is spawned, so there is no gap in which a second task could
        // start.
        if (!runs->insert(run_id).second) continue;
      }
      // Named first: a braced temporary as a coroutine argument is copied wrongly by GCC 12.
      RunTaskInputs inputs{app, client, **session, *secret, node_key, std::move(queued.run), in_flight, run_id};
      (void)rt::spawn(run_queued(std::move(inputs)));
    }
  }
}

// Frees the run's id after accept_run on success and failure alike. An id left behind would keep
// this run from being taken up again for as long as the loop lives.
rt::Task<void> run_queued(RunTaskInputs inputs) {
  auto outcome = co_await accept_run(inputs.app, inputs.client, std::move(inputs.session),
                                     std::move(inputs.node_secret), std::move(inputs.node_key),
                                     std::move(inputs.dispatch));
  if (!outcome) {
    base::log::warn(kLogTarget, format(texts::kRunEndedLocally, outcome.error().display()),
              {{"run_id", inputs.run_id.to_string()}});
  }
  auto runs = co_await inputs.in_flight->lock();
  runs->erase(inputs.run_id);
}

// --- the publisher ---

rt::Task<std::expected<void, EdgeError>> post_event(const velmor::PlatformClient& client, std::string session,
                                                    std::string node_secret, Uuid run_id,
                                                    const pr::PersonalModelRunEvent& event) {
  const auto prefix = velmor::texts::kPostPersonalModelEvents;
  // The route takes a list of events; this sends a list of one.
  auto events = pr::to_value_run_events(std::span(&event, 1));
  // The records' writer does not fail on an event the sink built.
  assert(events);
  velmor::request::Call call{prefix, "POST", "/edge/personal-runs/" + run_id.to_string() + "/events"};
  call.session = std::move(session);
  call.extra.push_back({"X-Velmor-Node-Secret", std::move(node_secret)});
  call.json = json::to_string(json::Value(json::Object{{"events", std::move(*events)}}));
  auto reply = co_await velmor::request::send(client, std::move(call));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, EdgeError>{};
}

// Posts one event at a time in the channel's order and takes the next only when the last has gone
// through. So a delivered sequence means that the events before it were delivered too. It ends
// when a terminal event is posted, when the channel closes, or when an event has used up its
// attempts.
rt::Task<std::expected<void, ProviderFailure>> publish_events(PublisherInputs in) {
  for (;;) {
    auto event = co_await in.events.recv();
    if (!event) co_return std::unexpected(failure(ProviderErrorCode::workspace_offline, texts::kEventStreamClosed));
    // Holds the error of the latest attempt and is cleared by a success, so a value after the loop
    // means that all attempts failed.
    std::optional<EdgeError> last;
    for (int attempt = 1; attempt <= kPostAttempts; ++attempt) {
      auto posted = co_await post_event(in.client, in.session, in.node_secret, in.run_id, *event);
      if (posted) {
        last.reset();
        break;
      }
      last = std::move(posted.error());
      // The pause grows by one step per attempt: one step after the first failure, two after the
      // second, and none after the last.
      if (attempt < kPostAttempts) co_await rt::sleep(kPostRetryStep * attempt);
    }
    if (last) {
      // The end is marked and the scope cleared before the interrupt is set, so tasks woken by the
      // interrupt find both already done.
      in.end->give_up();
      if (in.continuations) cont::clear_run_scope(*in.continuations, in.run_id);
      in.interrupt.cancel();
      co_return std::unexpected(
          failure(ProviderErrorCode::workspace_offline, format(texts::kPublishFailed, last->display())));
    }
    // Sent only after the platform has taken the event; execute_run holds the prompt back until
    // this reaches the sequence of its accepted event.
    in.delivered.send(event->sequence);
    if (mr::is_terminal(*event)) co_return std::expected<void, ProviderFailure>{};
  }
}

// --- the control watcher ---

rt::Task<void> poll_controls(WatcherInputs in) {
  // Starts below sequence 0, so that a control numbered 0 still counts as new.
  std::int64_t cursor = -1;
  for (;;) {
    bool has_session = false;
    {
      // Looked at again in each round, since execute_run fills the slot while this loop is
      // running; the length of the wait changes from then on.
      auto slot = co_await in.session_slot->lock();
      has_session = *slot != nullptr;
    }
    const auto wait = has_session ? kControlWaitWithSession : kControlWaitBeforeSession;
    // The interrupt also ends a poll that is still waiting for its reply. Without this, run_body's
    // join would last as long as the open poll.
    auto polled = co_await rt::race(
        in.interrupt.cancelled(),
        velmor::poll_personal_model_controls(in.client, in.session, in.node_secret, in.run_id, cursor, wait));
    if (polled.index() == 0) co_return;
    auto& batch = std::get<1>(polled);
    // One failed poll ends the whole run, because a cancel could no longer be heard. The pending
    // tool calls are aborted as well, so that none goes on waiting for a result that only this
    // loop could deliver.
    if (!batch) {
      base::log::warn(kLogTarget, format(texts::kControlPollFailed, batch.error().display()),
                {{"run_id", in.run_id.to_string()}});
      in.end->give_up();
      if (in.continuations) cont::clear_run_scope(*in.continuations, in.run_id);
      in.interrupt.cancel();
      mr::abort_pending_tool_calls(*in.cloud_tools);
      co_return;
    }
    bool stop_after_batch = false;
    for (const auto& control : batch->controls) {
      // The cursor moves past a control before it is applied, so that none is applied twice.
      cursor = static_cast<std::int64_t>(std::visit([](const auto& c) { return c.sequence; }, control));
      // A cancel does not cut the batch short: it is still handed to apply_control, and the
      // controls after it are applied before the loop ends.
      if (std::holds_alternative<rr::PersonalModelCancel>(control)) {
        in.user_cancel.cancel();
        if (in.continuations) cont::clear_run_scope(*in.continuations, in.run_id);
        stop_after_batch = true;
      }
      // A control that cannot be applied is logged and passed over; the rest of the batch goes on.
      if (auto applied = mr::apply_control(*in.cloud_tools, control); !applied) {
        base::log::debug(kLogTarget, format(texts::kStaleControl, applied.error().display()),
                   {{"run_id", in.run_id.to_string()}});
      }
    }
    // Raised once the batch is fully applied, and also for a batch with a cancel in it, so
    // execute_run sees the token already set when it wakes. At the largest value the counter stays
    // put instead of wrapping to 0.
    in.poll_counter.modify([](std::uint64_t& n) {
      if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
    });
    if (stop_after_batch) co_return;
  }
}

// --- the forwarder ---

rt::Task<void> forward_provider_events(rt::BroadcastReceiver<pr::NormalizedProviderEvent> events,
                                       mr::CloudEventSink sink, std::shared_ptr<TextBuffer> text) {
  namespace ev = pr::events;
  thread_local std::minstd_rand coin(std::random_device{}());
  const auto clock = co_await rt::current_clock();
  // The first heartbeat comes one whole interval after the start, not at once.
  auto next_tick = rt::saturating_add(clock->now(), kHeartbeatInterval);
  for (;;) {
    // A fair wait: which of two ready branches is taken is drawn each time.
    bool tick = false;
    std::optional<std::expected<pr::NormalizedProviderEvent, rt::RecvError>> item;
    // The two arms wait for the same things in opposite order, so index 0 means a tick in the
    // first arm and an event in the second.
    if (coin() & 1) {
      auto r = co_await rt::race(rt::sleep_until(next_tick), events.recv());
      if (r.index() == 0) tick = true;
      else item.emplace(std::move(std::get<1>(r)));
    } else {
      auto r = co_await rt::race(events.recv(), rt::sleep_until(next_tick));
      if (r.index() == 1) tick = true;
      else item.emplace(std::move(std::get<0>(r)));
    }
    if (tick) {
      // A late tick puts the next one a whole interval after it; missed ticks are not made up.
      next_tick = rt::saturating_add(clock->now(), kHeartbeatInterval);
      // A sink that no longer takes events ends the forwarder here. The deltas below ignore that
      // result, so the text is still collected.
      if (!mr::relay_cloud_events(sink, pr::run_events::Heartbeat{})) co_return;
      continue;
    }
    if (!*item) {
      // Lagged means this receiver fell behind and some events were dropped; reading goes on with
      // the next one. The other kind of error ends the forwarder.
      if (item->error().kind == rt::RecvError::Kind::lagged) continue;
      co_return;
    }
    auto& value = (*item)->value;
    if (auto* delta = std::get_if<ev::AssistantTextDelta>(&value)) {
      {
        // The text is gathered here as well as relayed, because execute_run builds the final text
        // from this buffer.
        auto buffer = co_await text->lock();
        *buffer += delta->text;
      }
      (void)mr::relay_cloud_events(sink, pr::run_events::AssistantDelta{delta->text});
    } else if (auto* reasoning = std::get_if<ev::ReasoningSummaryDelta>(&value)) {
      (void)mr::relay_cloud_events(sink, pr::run_events::ReasoningDelta{reasoning->text});
    } else if (std::holds_alternative<ev::TurnCompleted>(value) || std::holds_alternative<ev::TurnFailed>(value) ||
               std::holds_alternative<ev::RuntimeExited>(value)) {
      // The end of the turn ends the forwarder too, which is what lets the join in execute_run
      // return before its time limit. Kinds of events not named here are ignored.
      co_return;
    }
  }
}

// --- the shared state's forms of the model workspace ---

rt::Task<std::expected<std::filesystem::path, ProviderFailure>> model_workspace(EdgeState& state,
                                                                                std::string key) {
  std::optional<std::filesystem::path> mapped;
  {
    auto config = co_await state.config.lock();
    const auto& map = config->current.personal_model_workspaces;
    // The mapped path is copied under the lock, and the folder is worked out after the lock is
    // released. A key without a mapping leaves the value empty.
    if (auto it = map.find(key); it != map.end()) mapped = it->second;
  }
  co_return model_workspace(mapped, desktop::state::persist::documents_folder(), key);
}

std::expected<edge::records::GrantSet, ProviderFailure> resolve_workspace_grants(const EdgeState& state,
                                                                                 pr::PersonalProvider provider,
                                                                                 const std::filesystem::path& workspace) {
  const pr::store::RuntimeHomes homes(state.personal_runtimes->runtime_root());
  return resolve_workspace_grants(*state.denylist, homes, provider, workspace);
}

// --- execution ---

namespace {

// A lost turn: the runtime is told to stop before execution returns.
rt::Task<void> interrupt_session(const std::shared_ptr<pr::RuntimeSession>& session) {
  (void)co_await session->interrupt();
}

}  // namespace

// Goes through fixed stages: workspace and grants, one control poll, the session, the accepted
// event, the turn, the last deltas, the result. The watcher and the publisher must already be
// running, since two of the stages wait for them. The lease is a borrowed pointer that must
// outlive the call, and the session is left for run_body to remove.
rt::Task<std::expected<ExecutionResult, ProviderFailure>> execute_run(ExecutionInputs in) {
  using Result = std::expected<ExecutionResult, ProviderFailure>;
  const auto& controls = in.controls;
  const auto& dispatch = *in.dispatch;
  const auto provider = in.connection.provider;
// A macro because it has to return from the coroutine itself, which a helper function could not
// do.
#define CHECK_CANCELLATION()                                        \
  if (auto stop = cancellation_message(controls)) {                 \
    co_return Result(std::unexpect, std::move(*stop));              \
  }

  CHECK_CANCELLATION();
  auto workspace = co_await model_workspace(*in.state, dispatch.conversation_id);
  if (!workspace) co_return Result(std::unexpect, std::move(workspace.error()));
  auto grants = resolve_workspace_grants(*in.state, provider, *workspace);
  if (!grants) co_return Result(std::unexpect, std::move(grants.error()));

  // One whole control poll after the workspace exists, so that a cancel queued early is applied before any
  // runtime session starts.
  CHECK_CANCELLATION();
  {
    auto counter = controls.poll_counter;
    // Marks the present value as seen, so that changed() wakes only for a later one. With 3 here,
    // the loop below goes on at 4.
    const auto before = counter.borrow_and_update();
    for (;;) {
      auto woke = co_await rt::race(controls.user_cancel.cancelled(), controls.interrupt.cancelled(), counter.changed());
      CHECK_CANCELLATION();
      if (woke.index() != 2) continue;
      // No further change can come because the watcher is gone, so waiting on would never end.
      if (!std::get<2>(woke)) co_return Result(std::unexpect, failure(ProviderErrorCode::workspace_offline, texts::kWatcherStopped));
      if (counter.borrow() > before) break;
    }
  }
  CHECK_CANCELLATION();

  const auto run_text = dispatch.run_id.to_string();
  const bool agent_surface = dispatch.surface == rr::PersonalModelSurface::agent;
  pr::SessionSpec spec;
  // run_body removes the active session by this same text, so the two must stay equal.
  spec.session_key = run_text;
  spec.agent_id = dispatch.agent_id.to_string();
  spec.workspace = *workspace;
  spec.workspace_writable = true;
  spec.allowed_tool_capabilities = {"fs.read", "fs.write", "fs.list"};
  spec.model = in.connection.model;
  spec.instructions = mr::system_instructions(dispatch);
  pr::GovernanceContext governance;
  governance.grants = std::move(*grants);
  governance.task_id = run_text;
  governance.actor = edge::audit::Actor::agent(dispatch.run_id);
  governance.denylist = in.state->denylist;
  governance.audit = in.state->audit;
  governance.activity = in.state->activity;
  // The run token, so tool work under this governance is told of a shutdown, a lost publisher or a
  // lost watcher.
  governance.cancel = in.interrupt;
  // Uses the application's control plane when there is one, otherwise a new one for this run
  // alone.
  governance.control_plane = in.state->runtime_context && in.state->runtime_context->control_plane
                                 ? in.state->runtime_context->control_plane
                                 : std::make_shared<pr::ControlPlaneState>();
  governance.connection_id = dispatch.connection_id;
  governance.writable = true;
  governance.provider = provider;
  governance.workspace = *workspace;
  // The drivers decide file requests and approvals from the spec's own copy.
  spec.governance = std::make_shared<const pr::GovernanceContext>(governance);
  std::optional<std::string> resume;
  // Only a run on the agent surface asks to continue an earlier provider session; others start a
  // new one.
  if (agent_surface && in.lease) resume = in.lease->resume_session_id();
  auto started = co_await pr::manager::start_personal_session(
      in.state->personal_runtimes, std::move(spec), dispatch.user_id.to_string(), in.node_key, governance,
      in.cloud_tools, dispatch.connection_id, std::move(resume), true);
  if (!started) co_return Result(std::unexpect, std::move(started.error()));
  // Has to come before the accepted event is built, which reads the reset and its reason from the
  // lease.
  if (agent_surface && in.lease && started->resume_replaced) in.lease->mark_resume_unsupported();
  const auto session = started->session;
  {
    auto slot = co_await in.session_slot->lock();
    *slot = session;
  }

  CHECK_CANCELLATION();
  // Returned with the result, so that accept_run can store it for the next turn to resume.
  const auto provider_session_id = session->provider_session_id();
  pr::run_events::Accepted accepted{provider, in.lease ? in.lease->context_reset() : false,
                                    in.lease ? in.lease->reset_reason() : std::nullopt};
  auto accepted_sequence = mr::relay_cloud_events(in.sink, accepted);
  if (!accepted_sequence) co_return Result(std::unexpect, std::move(accepted_sequence.error()));

  // The prompt waits until the platform has the "accepted" event.
  for (auto delivered = in.delivered;;) {
    CHECK_CANCELLATION();
    // The watch keeps only the newest value, so a higher sequence than the awaited one is enough.
    // It is empty until the first event has been posted.
    if (auto seen = delivered.borrow_and_update(); seen && *seen >= *accepted_sequence) break;
    auto woke = co_await rt::race(controls.user_cancel.cancelled(), controls.interrupt.cancelled(), delivered.changed());
    CHECK_CANCELLATION();
    if (woke.index() == 2 && !std::get<2>(woke)) {
      co_return Result(std::unexpect, failure(ProviderErrorCode::workspace_offline, texts::kPublisherStoppedBeforeAccepted));
    }
  }

  auto text = std::make_shared<TextBuffer>();
  // Subscribes before the prompt is sent, so the first deltas of the turn have a receiver.
  auto forwarder = rt::spawn(forward_provider_events(session->subscribe(), in.sink, text));
  // From here a cancellation leaves the forwarder to end by itself.
  CHECK_CANCELLATION();
#undef CHECK_CANCELLATION

  // A failure to build the prompt is not returned here. It becomes the turn's result in the race
  // below, so the forwarder is still wound up.
  auto prompt = mr::build_prompt(dispatch, pr::instruction_channel(provider));
  // The turn's result, once the prompt has run to its end without a token set.
  std::optional<std::expected<pr::TurnOutcome, ProviderFailure>> prompted;
  bool lost = false;
  // No turn is started when a token is already set; prompted then stays empty.
  if (!controls.user_cancel.is_cancelled() && !controls.interrupt.is_cancelled()) {
    auto prompting = [&]() -> rt::Task<std::expected<pr::TurnOutcome, ProviderFailure>> {
      if (!prompt) co_return std::unexpected(prompt.error());
      pr::TurnInput input{*prompt, dispatch.input_context ? dispatch.input_context->images
                                                          : std::vector<pr::RuntimeToolImage>{}};
      co_return co_await session->run_turn(std::move(input));
    };
    auto raced = co_await rt::race(controls.user_cancel.cancelled(), controls.interrupt.cancelled(), prompting());
    // True when a token won the race while the turn was running, so the provider may still be at
    // work and needs the interrupt below.
    lost = raced.index() != 2;
    if (!lost) prompted = std::move(std::get<2>(raced));
  }
  // Looked at in the race's order, whichever branch woke it: a cancel control sets the user's token just before
  // the interrupt, and the turn may end on that interrupt too, so the branch that finished first says nothing
  // about which of them is set.
  std::expected<pr::TurnOutcome, ProviderFailure> turn = std::unexpected(failure(ProviderErrorCode::unknown_provider_error, ""));
  if (controls.user_cancel.is_cancelled()) {
    turn = std::unexpected(failure(ProviderErrorCode::turn_cancelled, texts::kCancelledBeforePrompt));
  } else if (auto stop = cancellation_message(controls)) {
    turn = std::unexpected(std::move(*stop));
  } else {
    // Can be read without a check: tokens are not unset, so if neither is set now the turn was
    // started and won its race.
    turn = std::move(*prompted);
  }
  if (lost) co_await interrupt_session(session);

  // Deltas that arrive after the turn still count, for at most five seconds.
  if (auto drained = co_await rt::timeout(kForwarderDrain, forwarder.join()); !drained) {
    forwarder.abort();
    (void)co_await forwarder.join();
  }

  // A failed turn is returned only now, after the session was interrupted where needed and the
  // forwarder has ended.
  if (!turn) co_return Result(std::unexpect, std::move(turn.error()));
  if (turn->usage) {
    const auto& usage = *turn->usage;
    // The total is the sum of input and output: 1200 and 300 tokens give 1500. The two counts
    // between them are left empty.
    pr::ModelTokenUsage reported{usage.input_tokens, std::nullopt, std::nullopt, usage.output_tokens,
                                 usage.input_tokens + usage.output_tokens,
                                 "personal:" + std::string(pr::name(provider))};
    if (auto sent = mr::relay_cloud_events(in.sink, pr::run_events::Usage{std::move(reported)}); !sent) {
      co_return Result(std::unexpect, std::move(sent.error()));
    }
  }
  // A turn that finished well still counts as cancelled when the interrupt was set meanwhile, for
  // instance while the last deltas were awaited.
  if (in.interrupt.is_cancelled() || turn->status == pr::TurnStatus::cancelled) {
    co_return Result(std::unexpect, failure(ProviderErrorCode::turn_cancelled, texts::kTurnCancelled));
  }
  std::string final_text;
  {
    auto buffer = co_await text->lock();
    final_text = *buffer;
  }
  co_return ExecutionResult{std::move(final_text), provider_session_id};
}

// --- acceptance ---

namespace {

// The lease travels out with the text, because accept_run may complete it only after the final
// event has been posted.
struct BodyResult {
  std::string final_text;
  std::string provider_session_id;
  std::optional<cont::ContinuationLease> lease;
};

// Held by value as run_body's one argument, so the coroutine owns what it uses across its awaits.
struct RunShared {
  std::shared_ptr<EdgeState> state;
  velmor::PlatformClient client;
  std::string session;
  std::string node_secret;
  std::string node_key;
  std::shared_ptr<const rr::PersonalModelRunDispatch> dispatch;
  rt::CancellationToken run_token;
  std::shared_ptr<EndFlag> end;
  mr::CloudEventSink sink;
  rt::WatchReceiver<DeliveryWatch> delivered;
};

rt::Task<std::expected<BodyResult, ProviderFailure>> run_body(RunShared run) {
  using Result = std::expected<BodyResult, ProviderFailure>;
  const auto& dispatch = *run.dispatch;
  auto& state = *run.state;
  // Comes before the lease and the watcher, so a dispatch that is not valid leaves nothing to take
  // down.
  if (auto valid = mr::validate_send(dispatch); !valid) co_return Result(std::unexpect, std::move(valid.error()));

  std::optional<cont::ContinuationLease> lease;
  // Only agent runs are admitted to a continuation. For other surfaces the lease stays empty, and
  // nothing is stored at the end.
  if (dispatch.surface == rr::PersonalModelSurface::agent) {
    const auto context = mr::context_digest(dispatch);
    auto prior = mr::prior_history_digest(dispatch);
    if (!prior) co_return Result(std::unexpect, std::move(prior.error()));
    auto admitted = cont::admit_turn(state.continuations, cont::ContinuationKey::of(dispatch), dispatch.run_id,
                                     cont::TurnLineage::of(dispatch, run.run_token), context, *prior);
    if (!admitted) co_return Result(std::unexpect, std::move(admitted.error()));
    lease.emplace(std::move(*admitted));
  }

  // Checked before the watcher starts, so a refusal can return at once; a lease taken above is
  // released with this frame.
  auto connection = co_await authorize_connection(state, run.node_key, dispatch);
  if (!connection) co_return Result(std::unexpect, std::move(connection.error()));

  auto tools = mr::make_cloud_tools(dispatch.run_id, mr::runtime_tools(dispatch), run.sink, run.run_token);
  auto slot = std::make_shared<SessionSlot>();
  // Present only for a run nested in another; its user token is then tied to the parent's.
  const auto parent = lease ? lease->nested_parent_token() : std::nullopt;
  auto [controls, counter] = new_control_bundle(run.run_token, parent);
  // The inputs are named first: a braced temporary as a coroutine argument is copied wrongly by GCC 12.
  WatcherInputs watching{run.client, run.session,          run.node_secret, dispatch.run_id,    tools,
                         slot,       controls.user_cancel, controls.interrupt, run.end, std::move(counter),
                         state.continuations};
  auto watcher = rt::spawn(poll_controls(std::move(watching)));

  // The lease is passed as a pointer into this frame. That holds because execute_run is awaited
  // here and not spawned.
  ExecutionInputs execution{std::move(*connection), controls, run.state,     run.dispatch, run.run_token, slot,
                            tools, lease ? &*lease : nullptr, run.node_key, run.sink,     run.delivered};
  auto executed = co_await execute_run(std::move(execution));

  // The teardown is the same for success and failure. Waiting tool calls are aborted, then the run
  // token is cancelled, which ends the watcher's open poll. Without that cancel the join at the
  // end would wait for a watcher that keeps polling.
  mr::abort_pending_tool_calls(*tools);
  run.run_token.cancel();
  co_await state.personal_runtimes->remove_active_session(dispatch.run_id.to_string());
  (void)co_await watcher.join();

  if (!executed) {
    lease.reset();  // an active root lease clears its scope as it goes
    co_return Result(std::unexpect, std::move(executed.error()));
  }
  co_return BodyResult{std::move(executed->final_text), std::move(executed->provider_session_id), std::move(lease)};
}

}  // namespace

// Runs the body beside its publisher and reports the outcome twice: to the platform as the final
// event, and to the caller as the return value. The publisher's failure takes precedence over the
// body's, since the platform then did not get the run's end.
rt::Task<std::expected<void, ProviderFailure>> accept_run(AppHandle app, velmor::PlatformClient client,
                                                          std::string session, std::string node_secret,
                                                          std::string node_key, rr::PersonalModelRunDispatch dispatch) {
  using Result = std::expected<void, ProviderFailure>;
  auto state = app->try_state<EdgeState>();
  // Without the state there is no publisher yet, so this refusal reaches only the caller's log.
  if (!state) co_return Result(std::unexpect, failure(ProviderErrorCode::workspace_offline, texts::kShuttingDown));

  const auto run_id = dispatch.run_id;
  // A child of the shutdown token, so closing the application interrupts each run, while ending
  // one run leaves the others alone.
  const auto run_token = state->shutdown.child();
  auto end = std::make_shared<EndFlag>();
  auto [sink, events] = mr::cloud_event_channel(run_id);
  auto [delivered_tx, delivered_rx] = rt::watch<DeliveryWatch>(std::nullopt);
  PublisherInputs publishing{session, node_secret, client, std::move(events), std::move(delivered_tx),
                             run_token, end, state->continuations, run_id};
  // Started before the body, because execute_run waits in the middle of its work for the accepted
  // event to be posted.
  auto publisher = rt::spawn(publish_events(std::move(publishing)));

  // Shared, since the dispatch is read by the body and needed again below for the history digest.
  auto shared_dispatch = std::make_shared<const rr::PersonalModelRunDispatch>(std::move(dispatch));
  RunShared shared{state,           std::move(client), std::move(session), std::move(node_secret), std::move(node_key),
                   shared_dispatch, run_token,         end,                sink,                   delivered_rx};
  auto body = co_await run_body(std::move(shared));

  // Both outcomes end in one final event. The publisher does not wait on the run token, so this
  // event still goes out after the body has cancelled it; without a final event the join below
  // would go on waiting, as the sink held here keeps the channel open.
  pr::PersonalModelRunEvent::Body terminal =
      body ? pr::PersonalModelRunEvent::Body(pr::run_events::Completed{body->final_text})
           : pr::PersonalModelRunEvent::Body(
                 pr::run_events::Failed{body.error().code, body.error().message, body.error().retryable});
  (void)mr::relay_cloud_events(sink, std::move(terminal));

  auto published = co_await publisher.join();
  // The outer failure is a publisher task that was lost; the inner one, checked next, is an event
  // that could not be delivered.
  if (!published) {
    co_return Result(std::unexpect, failure(ProviderErrorCode::workspace_offline,
                                            format(texts::kPublisherStopped, published.error().message())));
  }
  if (!*published) co_return Result(std::unexpect, std::move(published->error()));
  // Needed for a body that was refused before its own teardown, where the token is still unset.
  run_token.cancel();

  if (!body) co_return Result(std::unexpect, std::move(body.error()));
  if (!body->lease) co_return Result();
  // From here the platform has the completed run. A digest or a continuation that fails is
  // therefore only logged and the run stays a success; the next turn just cannot build on this
  // one.
  auto completed = mr::completed_history_digest(*shared_dispatch, body->final_text);
  if (!completed) {
    base::log::debug(kLogTarget, texts::kHistoryFingerprintFailed,
               {{"error", completed.error().display()}, {"run_id", run_id.to_string()}});
    co_return Result();
  }
  // Uses up the lease and stores the provider's session id with the digest of the history
  // including this answer.
  if (auto stored = cont::complete(std::move(*body->lease), std::move(body->provider_session_id), *completed); !stored) {
    base::log::debug(kLogTarget, texts::kContinuationNotPromoted,
               {{"error", stored.error().display()}, {"run_id", run_id.to_string()}});
  }
  co_return Result();
}

}  // namespace desktop::model_runs

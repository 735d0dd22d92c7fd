/*
 * Starts and stops services and keeps a failing trigger going for a limited number of tries. A
 * start checks the grants and the trigger's inputs, builds the trigger, writes the audit record
 * and then spawns two tasks joined by a channel: one runs the trigger, the other handles the
 * events it sends. A stop takes the run's handles out of the service table, cancels the token,
 * waits for both tasks and writes its record. The ops lock keeps whole operations apart, while
 * table_mutex guards just the table and is not held while waiting. Once stop_all has set the
 * stopping mark, new starts are refused.
 */
#include "edge-core/services/lifecycle.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/crypto/random.hpp"
#include "base/json/value.hpp"
#include "base/log/log.hpp"
#include "base/rt/select.hpp"
#include "edge-core/services/event_task.hpp"
#include "edge-core/services/cloud_tasks.hpp"
#include "edge-core/services/schedule.hpp"
#include "edge-core/services/telegram.hpp"
#include "edge-core/services/watcher.hpp"
#include "edge-core/services/texts.hpp"
#include "edge-core/tools/policy.hpp"

namespace edge::services::supervisor {

namespace json = base::json;
namespace rt = base::rt;

namespace {

// The outcome is fixed to ok because a refused start returns before it asks for a record, and a
// stop writes its record after the service has ended.
audit::AuditEvent lifecycle_record(std::string_view action, const std::string& name, const base::text::Uuid& id,
                                   bool shutdown) {
  json::Object detail{{"id", json::Value(id.to_string())}};
  if (shutdown) detail.insert_or_assign("shutdown", json::Value(true));
  return audit::AuditEvent{audit::Actor::system(), std::string(action), name, std::string(texts::outcome_ok),
                           json::Value(std::move(detail))};
}

// What a stop takes out of a row: everything that keeps the service's run alive.
struct StopItem {
  // Copied from the row, so the stop can still be recorded by name after the table lock is
  // released.
  std::string name;
  base::text::Uuid id;
  std::optional<rt::CancellationToken> cancel;
  std::optional<rt::JoinHandle<void>> trigger_task;
  std::optional<rt::JoinHandle<void>> event_task;
  std::optional<EventSender> events;  // dropped outside the table lock
};

// Under the table lock.
StopItem take_run(const base::text::Uuid& id, ServiceEntry& entry) {
  // The row stays in the table as stopped and keeps its spec; only the handles leave it.
  entry.state = Stopped{};
  // std::exchange rather than std::move: a moved-from optional still counts as holding a value, so
  // the row would be left with four dead handles.
  return StopItem{entry.spec.name, id, std::exchange(entry.cancel, std::nullopt),
                  std::exchange(entry.trigger_task, std::nullopt), std::exchange(entry.event_task, std::nullopt),
                  std::exchange(entry.events, std::nullopt)};
}

// Background runs have nobody at the screen to consent to computer use, whatever state the service is in.
std::expected<void, EdgeError> refuse_application_grants(const records::ServiceSpec& spec) {
  if (spec.grants.applications.empty()) return {};
  return std::unexpected(EdgeError::config(std::string(texts::application_grants_refused)));
}

// Returns the validated set, which the trigger and the event task use in place of the spec's own
// grants. A denial becomes a configuration error with the policy's text inside the service's
// message.
std::expected<records::GrantSet, EdgeError> policy_grants(const SupervisorContext& context,
                                                          const records::ServiceSpec& spec) {
  auto grants = tools::policy::validate_grants(*context.denylist, spec.grants);
  if (!grants) {
    return std::unexpected(
        EdgeError::config(fmt::format(fmt::runtime(texts::service_grants), grants.error().display())));
  }
  return std::move(*grants);
}

// What a trigger takes from outside its spec, found and checked before anything is built: the bot's token,
// the watched folder as the grants open it, a cron expression that parses, the platform connection.
struct TriggerInputs {
  // At most one of the two fields is filled, depending on the trigger. For a schedule or a
  // cloud-task service both stay empty.
  std::string telegram_token;
  std::filesystem::path watched;
};

// Picks the check by the kind of trigger. The last branch takes whatever is not a bot, a folder
// watch or a schedule as a service that needs the platform connection.
std::expected<TriggerInputs, EdgeError> trigger_inputs(const SupervisorContext& context,
                                                       const records::ServiceSpec& spec,
                                                       const records::GrantSet& grants) {
  TriggerInputs inputs;
  if (std::holds_alternative<records::TelegramBot>(spec.trigger)) {
    // Two levels of failure: the outer one is a lookup that went wrong and is passed on as it is,
    // the inner one a token that was never stored, which gets a message with the service's name.
    auto token = context.secrets->get(secrets::service_secret_name(spec.id, texts::telegram_token_secret));
    if (!token) return std::unexpected(std::move(token.error()));
    if (!*token) {
      return std::unexpected(EdgeError::config(fmt::format(fmt::runtime(texts::telegram_token_missing), spec.name)));
    }
    inputs.telegram_token = std::move(**token);
  } else if (const auto* watch = std::get_if<records::FolderWatch>(&spec.trigger)) {
    // Checked against the validated folders, not those in the spec. The path that goes on to the
    // watcher is the one this check resolved, not the one configured.
    auto resolved = tools::policy::check_path_access(*context.denylist, grants.folders, watch->path,
                                                    tools::policy::AccessMode::read);
    if (!resolved) {
      return std::unexpected(
          EdgeError::config(fmt::format(fmt::runtime(texts::watch_path), resolved.error().display())));
    }
    std::error_code ec;
    // With an error code nothing is thrown: a path that is missing or cannot be examined gives
    // false and ends in the same message as a plain file.
    if (!std::filesystem::is_directory(*resolved, ec)) {
      return std::unexpected(
          EdgeError::config(fmt::format(fmt::runtime(texts::watch_path_not_directory), resolved->string())));
    }
    inputs.watched = std::move(*resolved);
  } else if (const auto* timed = std::get_if<records::Schedule>(&spec.trigger)) {
    // Checked here so that a bad expression keeps the service from starting; every run parses it again.
    auto parsed = schedule::parse_cron(timed->cron);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
  } else if (!context.platform) {
    return std::unexpected(EdgeError::config(fmt::format(fmt::runtime(texts::platform_not_configured), spec.name)));
  }
  return inputs;
}

// The helpers that log with fields stay outside the coroutines: GCC 12 cannot keep an initializer list in a
// coroutine frame.
void log_start_failure(const std::string& name, const base::text::Uuid& id, const EdgeError& error) {
  base::log::warn(texts::log_target, texts::start_failed_log,
                  {{"service", name}, {"id", id.to_string()}, {"error", error.display()}});
}

}  // namespace

// Goes through the checks in the order a start does, so the first reason found is the one a start
// would give. It does not look at the supervisor, so a running service or the stopping mark plays
// no part. When the context has its own build_trigger, a start leaves the input checks to that
// builder, while this function still makes them.
std::expected<void, EdgeError> check_startable(const SupervisorContext& context, const records::ServiceSpec& spec) {
  if (auto refused = refuse_application_grants(spec); !refused) return refused;
  auto grants = policy_grants(context, spec);
  if (!grants) return std::unexpected(std::move(grants.error()));
  auto inputs = trigger_inputs(context, spec, *grants);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  // The token was fetched only to see that it exists. It is overwritten here because freeing a
  // string leaves its bytes in memory.
  base::crypto::wipe(inputs->telegram_token);
  return {};
}

std::expected<BuiltTrigger, EdgeError> start_service(const SupervisorContext& context,
                                                     const records::ServiceSpec& spec,
                                                     const records::GrantSet& grants) {
  // The branches below rely on this: after it a bot has its token, the watched path is a directory
  // and a cloud-task service has a platform connection.
  auto inputs = trigger_inputs(context, spec, grants);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  if (const auto* bot = std::get_if<records::TelegramBot>(&spec.trigger)) {
    // Kept in a variable because the trigger and the reply target both take it.
    auto client = telegram::client_new(std::move(inputs->telegram_token), context.telegram_base_url);
    return BuiltTrigger{std::make_shared<const telegram::TelegramTrigger>(client, bot->allowed_chat_ids),
                        TelegramChat{client}};
  }
  if (const auto* watch = std::get_if<records::FolderWatch>(&spec.trigger)) {
    // The glob is compiled by each run, so a bad one lets the service start and fails its runs.
    return BuiltTrigger{std::make_shared<const watcher::FolderWatchTrigger>(
                            std::move(inputs->watched), watch->glob, std::chrono::milliseconds(watch->debounce_ms)),
                        std::monostate{}};
  }
  // Like a folder watch, a schedule has no chat or platform task to answer to, so its reply is
  // std::monostate.
  if (const auto* timed = std::get_if<records::Schedule>(&spec.trigger)) {
    return BuiltTrigger{std::make_shared<const schedule::ScheduleTrigger>(timed->cron), std::monostate{}};
  }
  // Reached only by the remaining kind of trigger, for which trigger_inputs has already refused a
  // context without a platform, so the optional can be dereferenced.
  velmor::PlatformClient client(context.platform->base_url, context.platform_options);
  return BuiltTrigger{std::make_shared<const cloud_tasks::CloudTasksTrigger>(
                          context.platform->node_key, context.platform->device_name, client, context.secrets),
                      PlatformTask{client}};
}

rt::Task<std::expected<void, EdgeError>> start_service_checked(std::shared_ptr<Supervisor> supervisor,
                                                               records::ServiceSpec spec) {
  // Needs nothing but the spec, so it is settled before queueing for the lock.
  if (auto refused = refuse_application_grants(spec); !refused) co_return refused;
  // Held until the coroutine ends, so no other start and no stop_all can come between the checks
  // and the new row.
  auto ops = co_await supervisor->ops.lock();
  // Asked only with the lock in hand: an answer from before the wait could be out of date by now.
  if (is_stopping(*supervisor)) co_return std::unexpected(EdgeError::cancelled());

  bool leftover = false;
  {
    std::lock_guard lock(supervisor->table_mutex);
    if (auto it = supervisor->services.find(spec.id); it != supervisor->services.end()) {
      if (std::holds_alternative<Running>(it->second.state)) {
        co_return std::unexpected(EdgeError::config(fmt::format(fmt::runtime(texts::already_running), spec.name)));
      }
      // A row that is not running can still hold parts of a run: when run_trigger gives up it sets
      // the errored state and returns, without itself taking the handles out or ending the event
      // task.
      leftover = it->second.holds_run();
    }
  }
  if (leftover) {
    // Works with ops already held because stop_service does not take that lock. It does take
    // table_mutex, which is why the decision is carried out of the block above in a flag. If the
    // stop cannot be recorded, the start ends here.
    auto stopped = co_await stop_service(supervisor, spec.id);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  }

  const SupervisorContext& context = supervisor->context();
  auto grants = policy_grants(context, spec);
  if (!grants) co_return std::unexpected(std::move(grants.error()));
  // A builder in the context replaces start_service completely, including its input checks.
  auto built = context.build_trigger ? context.build_trigger(context, spec, *grants)
                                     : start_service(context, spec, *grants);
  if (!built) co_return std::unexpected(std::move(built.error()));

  rt::CancellationToken cancel;
  auto [events, receiver] = event_channel();
  // Placed after the build and before the spawns: a trigger that cannot be built leaves no start
  // record, and a failed record leaves no task running.
  auto recorded = co_await append_audit(*supervisor, lifecycle_record(texts::action_start, spec.name, spec.id, false));
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));

  // The sender and the token are copied into the task, because the originals move into the row
  // below, where a later stop finds them.
  auto trigger_task =
      rt::spawn(run_trigger(supervisor, std::move(built->source), events, cancel, spec.name, spec.id));
  // The receiver has one owner, the event task. The spec is passed as a copy, since the row still
  // needs it.
  auto event_task = rt::spawn(handle_trigger_event(supervisor, spec, std::move(*grants), std::move(built->reply),
                                                   std::move(receiver), cancel));
  // Declared outside the block so that an old row is destroyed after the table lock is released,
  // not under it.
  std::optional<ServiceEntry> replaced;
  {
    std::lock_guard lock(supervisor->table_mutex);
    // Copied first, because the next statement moves the spec away.
    const base::text::Uuid id = spec.id;
    ServiceEntry entry{std::move(spec),      Running{},         std::nullopt,           std::nullopt,
                       std::move(cancel),    std::move(events), std::move(trigger_task), std::move(event_task)};
    // try_emplace leaves its argument untouched when the key already exists, so entry is still
    // whole for the assignment below.
    auto [it, inserted] = supervisor->services.try_emplace(id, std::move(entry));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(entry);
    }
  }
  co_return std::expected<void, EdgeError>{};
}

rt::Task<void> start_enabled(std::shared_ptr<Supervisor> supervisor, std::vector<records::ServiceSpec> specs) {
  for (auto& spec : specs) {
    if (!spec.enabled) continue;
    // Source, name and id are taken before the spec is moved into the start, since the failure
    // reports need them afterwards.
    auto source = service_source(spec);
    const std::string name = spec.name;
    const base::text::Uuid id = spec.id;
    auto started = co_await start_service_checked(supervisor, std::move(spec));
    if (!started) {
      log_start_failure(name, id, started.error());
      publish(*supervisor, std::move(source), activity::ActivityKind::Type::error,
              fmt::format(fmt::runtime(texts::autostart_failed), started.error().display()));
    }
  }
}

rt::Task<void> await_service_task(std::optional<rt::JoinHandle<void>> task, rt::Instant deadline) {
  if (!task || !task->valid()) co_return;
  // A task that has already ended goes straight to the join at the bottom, so it is not aborted
  // even when the deadline has passed.
  if (!task->is_finished()) {
    auto ended = co_await rt::timeout_at(deadline, task->join());
    if (ended) co_return;  // its result was taken with the join
    // The join after this waits until the aborted task has really ended, so the caller can go on
    // knowing that it no longer runs.
    task->abort();
  }
  (void)co_await task->join();
}

rt::Task<std::expected<void, EdgeError>> stop_service(std::shared_ptr<Supervisor> supervisor, base::text::Uuid id) {
  std::optional<StopItem> item;
  {
    // Covers only the taking of the handles. The waits below may suspend this coroutine, and the
    // mutex must not be held across them.
    std::lock_guard lock(supervisor->table_mutex);
    auto it = supervisor->services.find(id);
    if (it == supervisor->services.end()) co_return std::expected<void, EdgeError>{};
    item.emplace(take_run(id, it->second));
  }
  // Drops the row's sender only. The trigger task has a copy of its own, so it takes the cancelled
  // token to end the run.
  item->events.reset();
  if (item->cancel) item->cancel->cancel();
  item->cancel.reset();
  // One limit for both tasks, counted from here: waiting for one and then the other ends no later than
  // waiting for both at once.
  auto clock = co_await rt::current_clock();
  // If the trigger task needs 3 s to end, the event task has 2 s left of the 5.
  const auto deadline = rt::saturating_add(clock->now(), stop_wait);
  co_await await_service_task(std::move(item->trigger_task), deadline);
  co_await await_service_task(std::move(item->event_task), deadline);
  // Written once both tasks have ended, so whatever a cancelled run still records comes before the
  // service_stop.
  co_return co_await append_audit(*supervisor, lifecycle_record(texts::action_stop, item->name, id, false));
}

rt::Task<std::expected<void, EdgeError>> stop_all(std::shared_ptr<Supervisor> supervisor) {
  // Before the lock: a start queued behind this stop finds the mark once it gets the lock.
  supervisor->stopping.exchange(true);
  auto ops = co_await supervisor->ops.lock();
  std::vector<StopItem> items;
  {
    std::lock_guard lock(supervisor->table_mutex);
    items.reserve(supervisor->services.size());
    // Takes every row, including those already stopped. Their handles are empty, so there is
    // nothing to wait for, but they too get a service_stop record.
    for (auto& [id, entry] : supervisor->services) items.push_back(take_run(id, entry));
  }
  // All tokens are cancelled before the first wait, so the services wind down side by side.
  // Cancelling and waiting one by one would leave the later ones no time under the shared
  // deadline.
  for (auto& item : items) {
    item.events.reset();
    if (item.cancel) item.cancel->cancel();
  }
  auto clock = co_await rt::current_clock();
  const auto deadline = rt::saturating_add(clock->now(), stop_wait);
  for (auto& item : items) {
    co_await await_service_task(std::move(item.trigger_task), deadline);
    co_await await_service_task(std::move(item.event_task), deadline);
  }
  std::expected<void, EdgeError> first{};
  for (const auto& item : items) {
    auto recorded = co_await append_audit(*supervisor, lifecycle_record(texts::action_stop, item.name, item.id, true));
    // Overwritten only while it still holds success, so a later failure does not hide the first
    // one.
    if (!recorded && first) first = std::unexpected(std::move(recorded.error()));
  }
  co_return first;
}

// Outside the coroutine: GCC 12 cannot keep an initializer list in a coroutine frame.
void log_gave_up(const std::string& name, const base::text::Uuid& id, const std::string& error, std::uint32_t attempts) {
  base::log::error(texts::log_target, fmt::format(fmt::runtime(texts::service_errored), attempts),
                   {{"service", name}, {"id", id.to_string()}, {"error", error}});
}

rt::Task<void> run_trigger(std::shared_ptr<Supervisor> supervisor, std::shared_ptr<const TriggerSource> source,
                           EventSender events, rt::CancellationToken cancel, std::string name,
                           base::text::Uuid id) {
  // Counts failures over the whole life of the task. It needs no reset, because a successful run
  // ends the loop.
  std::uint32_t attempt = 0;
  for (;;) {
    auto ran = co_await source->run(events, cancel.child());
    // An error that comes with a stop is neither counted nor reported.
    if (cancel.is_cancelled() || ran) co_return;
    ++attempt;
    // Rendered once and used three times: in the activity line, in the log and in the errored
    // state, which takes the string last by move.
    std::string error = ran.error().display();
    publish(*supervisor, activity::ServiceSource{id, name}, activity::ActivityKind::Type::error,
            fmt::format(fmt::runtime(texts::trigger_error), error, attempt, trigger_attempt_limit));
    if (attempt >= trigger_attempt_limit) {
      log_gave_up(name, id, error, attempt);
      set_service_state(*supervisor, id, Errored{std::move(error)});
      co_return;
    }
    // The wait doubles with each failure: attempt 1 gives 1 << 1 = 2 s, attempt 2 gives 4 s, and
    // the third failure has returned above. Racing the sleep against the token lets a stop end the
    // wait early.
    auto waited = co_await rt::race(rt::sleep(std::chrono::seconds(1u << attempt)), cancel.cancelled());
    // Index 1 is the token's side of the race. The token is asked as well, in case it was
    // cancelled just as the sleep finished first.
    if (waited.index() == 1 || cancel.is_cancelled()) co_return;
  }
}

}  // namespace edge::services::supervisor

/*
 * Turns the platform's task queue into trigger events. One run registers, then loops over session
 * lookup, poll, conversion and emit, strictly in turn, so a full event channel also holds back the
 * next poll. Both network waits race against the cancellation token. The stored session is looked
 * up again for each request, and a lookup that fails ends the run, whereas a failed poll only
 * delays it.
 */
#include "edge-core/services/cloud_tasks.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/log/log.hpp"
#include "base/rt/select.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whitespace.hpp"
#include "edge-core/services/texts.hpp"
#include "edge-core/velmor/node.hpp"

namespace edge::services::cloud_tasks {

namespace rt = base::rt;

namespace {

// The stored session, or the error that ends the run.
std::expected<std::string, EdgeError> session_of(secrets::SecretStore& store) {
  auto session = store.get(secrets::session_name);
  if (!session) return std::unexpected(std::move(session.error()));
  // The lookup has two layers: a store that failed has returned above with its own error, while a
  // working store with no session entry is reported as a config error.
  if (!*session) return std::unexpected(EdgeError::config(std::string(texts::cloud_tasks_signed_out)));
  return std::move(**session);
}

}  // namespace

std::optional<supervisor::TriggerEvent> task_event(const velmor::PolledTask& task) {
  if (base::text::is_blank(task.prompt)) return std::nullopt;
  supervisor::TriggerEvent event;
  event.text = fmt::format(fmt::runtime(texts::cloud_task),
                           base::text::truncate_text(task.prompt, texts::event_text_chars, texts::cut_marker));
  // The variable keeps the full prompt; only the event text is cut.
  event.variables.emplace("message", task.prompt);
  event.variables.emplace("platform_task_id", task.id);
  if (task.personal_runtime) event.task = std::make_unique<records::TaskStart>(*task.personal_runtime);
  return event;
}

rt::Task<std::expected<void, EdgeError>> CloudTasksTrigger::run(supervisor::EventSender events,
                                                                rt::CancellationToken cancel) const {
  auto session = session_of(*secrets_);
  if (!session) co_return std::unexpected(std::move(session.error()));
  {
    // Without a node secret: the four-member body and no proof.
    auto registering = velmor::register_node(client_, std::move(*session), node_key_, device_name_, std::nullopt);
    auto stop = cancel.cancelled();
    auto registered = co_await rt::race(std::move(registering), std::move(stop));
    // Index 1 means the token won the race; cancellation is a normal end, not an error.
    if (registered.index() == 1) co_return std::expected<void, EdgeError>{};
    if (!std::get<0>(registered)) co_return std::unexpected(std::move(std::get<0>(registered).error()));
  }
  std::int64_t backoff = 1;
  for (;;) {
    session = session_of(*secrets_);  // a sign-out takes effect before the next poll
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto poll = velmor::poll_tasks(client_, std::move(*session), node_key_, velmor::kTaskPollWaitSeconds);
    auto stop = cancel.cancelled();
    auto polled = co_await rt::race(std::move(poll), std::move(stop));
    if (polled.index() == 1) co_return std::expected<void, EdgeError>{};
    auto& task = std::get<0>(polled);
    if (!task) {
      base::log::warn(texts::log_target,
                      fmt::format(fmt::runtime(texts::cloud_tasks_poll_error), task.error().display(), backoff));
      auto next = co_await supervisor::back_off(backoff, max_backoff_seconds, cancel);
      if (!next) co_return std::expected<void, EdgeError>{};
      // The delay doubles up to the cap, so 32 is followed by 60 rather than 64.
      backoff = *next;
      continue;
    }
    // An answered poll resets the delay, even one with no task, so the next failure waits 1 second
    // again.
    backoff = 1;
    if (!*task) continue;
    auto event = task_event(**task);
    if (!event) continue;
    auto sent = co_await supervisor::emit_event(events, std::move(*event));
    if (!sent) co_return std::expected<void, EdgeError>{};
  }
}

}  // namespace edge::services::cloud_tasks

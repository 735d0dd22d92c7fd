/*
 * Runs a polling loop that takes tasks from the platform and posts an outcome for each. A cycle
 * copies the settings, reads the session and the node secret off the loop's thread, registers,
 * polls, then refuses or runs the task and posts. Nothing but the back-off carries over between
 * cycles, so changed settings or a new sign-in take effect in the next one. Shutdown is looked at
 * when a cycle starts and during the waits, so a task already polled is still finished and posted.
 */
#include "desktop/task_queue/task_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log/log.hpp"
#include "base/rt/blocking.hpp"
#include "base/rt/select.hpp"
#include "desktop/commands/cloud_tasks.hpp"
#include "desktop/state/edge_state.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "edge-core/velmor/device.hpp"
#include "edge-core/velmor/node.hpp"
#include "platform/ui/app.hpp"

namespace desktop::task_queue {

namespace rt = base::rt;
namespace velmor = edge::velmor;
using base::text::Uuid;
using edge::EdgeError;
using state::EdgeState;

namespace {

// Every line the loop writes goes through here, with the cycle's node key, session and node secret taken out.
struct Lines {
  // Filled as the cycle learns the values, so a line can only be cleaned of what was added before
  // it is written.
  std::vector<std::string> secrets;

  std::string clean(std::string line) const {
    for (const auto& secret : secrets) line = redacted(std::move(line), secret);
    return line;
  }
  // Cleaning comes after formatting, so a secret inside an argument, such as an error text that
  // quotes a request path, is removed too. The pattern is checked only at run time.
  template <class... Args>
  void info(std::string_view pattern, Args&&... args) const {
    base::log::info(kLogTarget, clean(fmt::format(fmt::runtime(pattern), std::forward<Args>(args)...)));
  }
  template <class... Args>
  void warn(std::string_view pattern, Args&&... args) const {
    base::log::warn(kLogTarget, clean(fmt::format(fmt::runtime(pattern), std::forward<Args>(args)...)));
  }
};

// A blocking store call on the blocking pool; a call that could not be run there fails like the store.
template <class T, class F>
rt::Task<std::expected<T, EdgeError>> off_thread(F call) {
  // Two results are nested here: the outer one tells whether the pool ran the call, the inner one
  // is the store's own answer.
  auto ran = co_await rt::spawn_blocking(std::move(call));
  if (!ran) co_return std::unexpected(EdgeError::secret(ran.error().message()));
  co_return std::move(*ran);
}

records::TaskRunResult refused(std::string_view why) {
  records::TaskRunResult result;
  result.error = std::string(why);
  return result;
}

rt::Task<records::TaskRunResult> desktop_run(AppHandle app, std::shared_ptr<EdgeState> state, Uuid agent_id,
                                             std::vector<edge::run_records::ChatTurn> conversation,
                                             std::string base_url, std::string session,
                                             std::optional<Uuid> task_id) {
  co_return co_await commands::run_cloud_agent_task(std::move(app), std::move(state), agent_id,
                                                    std::move(conversation), std::move(base_url),
                                                    std::move(session), task_id, std::nullopt);
}

}  // namespace

rt::Task<void> poll_select(rt::Duration duration, std::shared_ptr<EdgeState> state) {
  // The token is copied out before this reference to the state is dropped, so the wait itself
  // needs only the token.
  const auto shutdown = state->shutdown;
  state.reset();
  (void)co_await rt::race(rt::sleep(duration), shutdown.cancelled());
}

std::optional<std::string_view> refusal(const velmor::PolledTask& task) {
  if (task.kind != kComputerKind) return text::kNotComputer;
  if (!task.agent_id) return text::kNoAgent;
  if (!Uuid::parse(*task.agent_id)) return text::kInvalidAgent;
  return std::nullopt;
}

std::string redacted(std::string text, std::string_view value) {
  if (value.empty()) return text;
  // The search resumes behind the inserted text. With "d" in "a d a" the match is at 2 and the
  // next search starts at 12, so the "d" inside "[redacted]" is not matched again.
  for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + text::kRedacted.size()))
    text.replace(at, value.size(), text::kRedacted);
  return text;
}

rt::Task<void> poll_loop(AppHandle app) { co_await poll_loop(std::move(app), desktop_run); }

rt::Task<void> poll_loop(AppHandle app, RunPath run) {
  base::log::info(kLogTarget, text::kStarted);
  std::uint64_t backoff = 1;
  for (;;) {
    auto state = app->try_state<EdgeState>();
    if (!state || state->shutdown.is_cancelled()) co_return;

    std::string base_url;
    std::string node_key;
    {
      // The lock is held only for the two copies; the inner scope releases it before the store and
      // network calls below.
      auto config = co_await state->config.lock();
      base_url = config->current.settings.velmor_base_url;
      node_key = config->current.settings.node_key;
    }
    Lines lines{{node_key}};

    // Named first: a temporary as a coroutine argument is copied wrongly by GCC 12.
    auto store = state->credential_secrets;
    auto read_session = [store] { return store->get(edge::secrets::session_name); };
    auto stored = co_await off_thread<std::optional<std::string>>(std::move(read_session));
    if (!stored || !*stored) {
      lines.info(text::kNoSession, stored ? std::string(text::kNothingStored) : stored.error().display());
      co_await poll_select(kCredentialWait, state);
      continue;
    }
    const std::string session = std::move(**stored);
    if (!session.empty()) lines.secrets.push_back(session);

    auto read_secret = [store] { return edge::secrets::node_secret(*store); };
    auto secret = co_await off_thread<std::string>(std::move(read_secret));
    if (!secret) {
      lines.warn(text::kNodeCredentialUnavailable, secret.error().display());
      co_await poll_select(kCredentialWait, state);
      continue;
    }
    lines.secrets.push_back(*secret);

    velmor::PlatformClient client(base_url);
    const std::string device = velmor::device_name();
    auto registered = co_await velmor::register_node(client, session, node_key, device, *secret);
    if (registered) {
      lines.info(text::kRegistered, text::kRedacted, base_url);
    } else {
      // A failed registration does not end the cycle: the poll follows anyway, and registering is
      // tried again next time round.
      lines.warn(text::kRegisterFailed, registered.error().display());
    }

    auto polled = co_await velmor::poll_tasks(client, session, node_key, velmor::kTaskPollWaitSeconds);
    if (!polled) {
      lines.warn(text::kPollError, polled.error().display(), backoff);
      co_await poll_select(std::chrono::seconds(backoff), state);
      // The wait just taken is doubled for the next failure: 1, 2, 4, 8, 16, 32, then 60 instead
      // of 64, and 60 from there on.
      backoff = std::min(backoff * 2, kMaxBackoffSecs);
      continue;
    }
    // An answered poll ends the series even when it brought no task; in that case the next cycle
    // starts without a wait here.
    backoff = 1;
    if (!*polled) continue;
    const velmor::PolledTask task = std::move(**polled);

    records::TaskRunResult outcome;
    if (auto why = refusal(task)) {
      outcome = refused(*why);
    } else {
      // The parse cannot fail here, because refusal has already turned away a missing or
      // unreadable agent id.
      const auto agent_id = *Uuid::parse(*task.agent_id);
      std::optional<Uuid> task_id;
      // A task id that is no UUID does not stop the run; the run just gets no task id, while the
      // result is still posted under the original text.
      if (auto id = Uuid::parse(task.id)) task_id = *id;
      std::vector<edge::run_records::ChatTurn> conversation{{"user", task.prompt}};
      outcome = co_await run(app, state, agent_id, std::move(conversation), base_url, session, task_id);
    }
    auto posted = co_await velmor::post_task_result(client, session, task.id, outcome.ok, outcome.final_text,
                                                    outcome.error, outcome.files_created);
    // The outcome is not kept for another attempt; the loop warns and goes on to the next cycle.
    if (!posted) lines.warn(text::kPostFailed, posted.error().display());
  }
}

void spawn_dispatch_poller(AppHandle app) { (void)rt::spawn(poll_loop(std::move(app))); }

}  // namespace desktop::task_queue

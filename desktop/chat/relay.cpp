/*
 * Answers one chat or resume request on a socket. The entry points build a Turn and hand it to
 * serve, which waits for the request and passes it on; the socket is closed afterwards. A chat
 * claims its turn, then shows a stored reply, runs the agent and stores its reply, or waits for
 * another claimant. A resume reloads the conversation until the reply is there. The Turn is shared
 * by reference through these steps and carries the stop and closed flags from one wait to the
 * next.
 */
#include "desktop/chat/relay.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/log/log.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/select.hpp"
#include "desktop/chat/protocol.hpp"
#include "desktop/commands/cloud_tasks.hpp"
#include "desktop/commands/runs.hpp"
#include "desktop/state/edge_state.hpp"
#include "platform/ui/app.hpp"

namespace desktop::chat {

namespace rt = base::rt;
namespace rr = edge::run_records;
using base::text::Uuid;
using Sent = std::expected<void, std::string>;

namespace {

// One chat turn's or resume's working state; stop requested and socket closed only ever become true.
struct Turn {
  std::shared_ptr<ChatSocket> socket;
  std::shared_ptr<const server::LocalServerState> state;
  Uuid agent_id;
  std::string session;
  // Points at the options held in run_local_chat_turn's coroutine frame, which stays alive while
  // serve is awaited there.
  const RelayOptions* options = nullptr;
  bool stop_requested = false;
  bool socket_closed = false;
  // Set when the run reports its id and emptied as the stop is sent, so one run is asked to stop
  // once.
  std::optional<Uuid> run_id;
};

bool is_stop(const SocketFrame& frame) {
  if (frame.kind != SocketFrame::Kind::text) return false;
  auto message = parse_local_chat_message(frame.data);
  return message && std::holds_alternative<rr::LocalChatStop>(*message);
}

bool ends_socket(const SocketFrame& frame) {
  return frame.kind == SocketFrame::Kind::closed || frame.kind == SocketFrame::Kind::failed;
}

// The result of work that runs beside the relay's waits: filled once by its own task, and announced by a token
// that any number of races may wait on without taking anything away.
template <class T>
struct Pending {
  std::mutex mutex;
  std::optional<T> value;
  rt::CancellationToken ready;

  // Asks the token and not the optional, so no lock is needed; the token is cancelled after the
  // value is in place.
  bool has_value() const { return ready.is_cancelled(); }
  // Call it once, and after ready is cancelled. Earlier there is no value to dereference, and a
  // second call would get a moved-from one.
  T take() {
    std::lock_guard lock(mutex);
    return std::move(*value);
  }
};

template <class T>
rt::Task<void> fill(rt::Task<T> work, std::shared_ptr<Pending<T>> pending) {
  auto value = co_await std::move(work);
  {
    std::lock_guard lock(pending->mutex);
    pending->value.emplace(std::move(value));
  }
  // Must come after the value is stored and the lock released: a waiter woken by the token goes
  // straight to take, which relies on the value being there.
  pending->ready.cancel();
}

// Starts `work` in a task of its own; the handle ends it when the relay is done with it.
template <class T>
std::pair<std::shared_ptr<Pending<T>>, rt::JoinHandle<void>> start(rt::Task<T> work) {
  // Shared by the filling task and the relay, so the result outlives whichever of them finishes
  // first.
  auto pending = std::make_shared<Pending<T>>();
  auto handle = rt::spawn(fill(std::move(work), pending));
  return {pending, std::move(handle)};
}

// Aborts the task when the relay leaves the wait; what the task started outside it goes on.
struct AbortOnExit {
  rt::JoinHandle<void> handle;
  ~AbortOnExit() {
    if (handle.valid()) handle.abort();
  }
};

rt::Task<std::optional<Uuid>> first_run_id(rt::OneshotReceiver<Uuid> ids) {
  auto id = co_await ids.recv();
  if (!id) co_return std::nullopt;
  co_return *id;
}

rt::Task<Sent> send_all(ChatSocket& socket, std::vector<std::string> frames) {
  for (auto& frame : frames) {
    auto sent = co_await socket.send(std::move(frame));
    if (!sent) co_return sent;
  }
  co_return Sent{};
}

// The claim, with the socket read meanwhile: a stop asks for a stop, the socket's end also marks it closed.
rt::Task<std::expected<rr::SavedLocalTurn, std::string>> claim_watching(Turn& turn, rr::LocalChatRequest request) {
  // The claim runs in its own task, so a race won by a socket frame ends just the wait and not the
  // claim. The loop then races again against the same token.
  auto [claim, handle] = start(claim_turn(*turn.state, turn.session, turn.agent_id, std::move(request),
                                          turn.options->history));
  AbortOnExit owner{std::move(handle)};
  while (!claim->has_value() && !turn.socket_closed) {
    auto woke = co_await rt::race(claim->ready.cancelled(), turn.socket->next());
    if (woke.index() == 0) break;
    const auto& frame = std::get<1>(woke);
    if (is_stop(frame)) turn.stop_requested = true;
    // A closed socket also counts as a stop, because nobody is left to read the reply. It ends the
    // loop, so the socket is not read past its end.
    if (ends_socket(frame)) turn.stop_requested = turn.socket_closed = true;
  }
  // The claim is awaited even after the socket has gone. If it says this relay should run the
  // turn, chat must still store an answer for it. After a normal finish the token is already
  // cancelled and this does not wait.
  co_await claim->ready.cancelled();
  co_return claim->take();
}

rt::Task<void> stop_kept_run(Turn& turn) {
  if (!turn.run_id) co_return;
  const Uuid id = *turn.run_id;
  // Emptied before the await, so a second stop frame finds no id and sends nothing. When the id
  // has not arrived yet this function does nothing, and take_id makes up for it.
  turn.run_id.reset();
  co_await turn.options->stop(turn.state->app, id);
}

// Runs the turn here; the reply text once the run has ended.
rt::Task<std::string> run_here(Turn& turn, const rr::SavedLocalTurn& claimed) {
  // Three things are watched at once: the run's result, its id, and the socket. The run goes on
  // through lost races because it has its own task; the id has one too, since a stop needs it as
  // soon as it is known.
  auto [started, run_ids] = rt::oneshot<Uuid>();
  auto [result, run_handle] = start(turn.options->run(turn.state->app, claimed.turns, turn.session,
                                                      turn.state->api_base, turn.agent_id, std::move(started)));
  AbortOnExit run_owner{std::move(run_handle)};
  auto [id, id_handle] = start(first_run_id(std::move(run_ids)));
  AbortOnExit id_owner{std::move(id_handle)};
  bool id_pending = true;
  const auto take_id = [&]() -> rt::Task<void> {
    // Cleared first, as the id may be taken once. An empty id also ends the waiting, and then
    // there is no run to name in a stop.
    id_pending = false;
    if (auto got = id->take()) {
      turn.run_id = *got;
      // Covers a stop that came before the id. For example, a stop frame sets the flag while
      // run_id is empty, so nothing is sent; when the id arrives, the flag is seen here and the
      // stop goes out.
      if (turn.stop_requested) co_await stop_kept_run(turn);
    }
  };
  const auto on_frame = [&](const SocketFrame& frame) -> rt::Task<void> {
    if (is_stop(frame) || ends_socket(frame)) {
      // The flag is set whether or not the id is known, since it also decides the reply text at
      // the end. The loop keeps waiting for the run's result after a stop.
      turn.stop_requested = true;
      co_await stop_kept_run(turn);
    }
    if (ends_socket(frame)) turn.socket_closed = true;
  };
  // Every wake-up looks at all three again, so nothing that finished during a lost race is missed.
  while (!result->has_value()) {
    if (id_pending && id->has_value()) {
      co_await take_id();
      continue;
    }
    if (id_pending && !turn.socket_closed) {
      // Indexes 0 and 1 need no handling here, because the loop condition and the id check above
      // see them on the next round. The branches below leave out whatever is already settled,
      // since a finished token would win at once and a closed socket has nothing more to give.
      auto woke = co_await rt::race(result->ready.cancelled(), id->ready.cancelled(), turn.socket->next());
      if (woke.index() == 2) co_await on_frame(std::get<2>(woke));
    } else if (id_pending) {
      (void)co_await rt::race(result->ready.cancelled(), id->ready.cancelled());
    } else if (!turn.socket_closed) {
      auto woke = co_await rt::race(result->ready.cancelled(), turn.socket->next());
      if (woke.index() == 1) co_await on_frame(std::get<1>(woke));
    } else {
      co_await result->ready.cancelled();
    }
  }
  // An id that came with the end is still taken, so that a stop asked for meanwhile reaches the run.
  if (id_pending && id->has_value()) co_await take_id();
  // Blank output becomes "Stopped." if a stop was asked for, while text the run did produce is
  // kept.
  co_return task_failed_text(result->take(), turn.stop_requested);
}

// Stores the reply, trying up to three times with the same client turn id and the same text, so
// the attempts name one turn. The page is shown the turn as the store returned it, which carries
// the message id that a later resume needs.
rt::Task<Sent> complete(Turn& turn, const rr::SavedLocalTurn& claimed, Uuid client_turn_id, std::string reply) {
  // A placeholder that the first attempt replaces; std::expected would otherwise start out as a
  // success with an empty turn.
  std::expected<rr::SavedLocalTurn, std::string> completed = std::unexpected(std::string());
  for (int attempt = 0; attempt < kCompletionAttempts; ++attempt) {
    completed = co_await complete_turn(*turn.state, turn.session, turn.agent_id, claimed.conversation_id,
                                       client_turn_id, reply, turn.options->history);
    if (completed) break;
  }
  if (completed) {
    if (turn.socket_closed) co_return Sent{};
    co_return co_await send_turn_frames(*turn.socket, *completed, std::nullopt);
  }
  // With no page to tell, the error goes back to the caller, which logs it.
  if (turn.socket_closed) co_return std::unexpected(std::move(completed.error()));
  // The page still gets the answer when storing failed. It has no id, because no stored message
  // stands behind it, and an error frame follows in place of the done frame.
  auto sent = co_await turn.socket->send(reply_frame(reply, std::nullopt));
  if (!sent) co_return sent;
  co_return co_await send_error_frame(*turn.socket, std::move(completed.error()));
}

// Claims again until another claimant has stored the turn, gives it up or 30 s have passed.
rt::Task<std::expected<rr::SavedLocalTurn, std::string>> wait_for_other(Turn& turn, rr::LocalChatRequest request) {
  auto clock = co_await rt::current_clock();
  // Fixed once, so time spent inside the claims counts against the limit. With a 250 ms pause, 30
  // s allow about 120 claims, fewer when the claims are slow.
  const auto deadline = rt::saturating_add(clock->now(), kOtherClaimantLimit);
  for (;;) {
    // The request is copied for each claim and keeps its ids, so the repeated claims ask about the
    // same turn.
    auto claimed = co_await claim_turn(*turn.state, turn.session, turn.agent_id, request, turn.options->history);
    if (!claimed) co_return claimed;
    if (claimed->completed) co_return claimed;
    // should_run here means the turn has fallen to this relay after the other claimant let it go.
    // It is not run at this point; the page is told that the result was not saved. The deadline is
    // checked after a claim, so at least one is made.
    if (claimed->should_run || clock->now() >= deadline)
      co_return std::unexpected(std::string(text::kOriginalNotSaved));
    co_await rt::sleep(kRetryPause);
  }
}

// A claim has three outcomes: the turn is already completed and is shown, it is this relay's to
// run, or another claimant holds it and must be waited for.
rt::Task<Sent> chat(Turn& turn, rr::LocalChatRequest request) {
  // Missing ids are made before the first claim, because the later claims and the completion must
  // name the same turn.
  if (!request.conversation_id && !request.new_conversation_id) request.new_conversation_id = Uuid::new_v4();
  if (!request.client_turn_id) request.client_turn_id = Uuid::new_v4();
  // Checked before claiming, so a device without the application does not take a turn it could not
  // run.
  if (!turn.state->app) {
    std::vector<std::string> frames{reply_frame(text::kCannotRun, std::nullopt), done_frame()};
    co_return co_await send_all(*turn.socket, std::move(frames));
  }
  // Passes a copy, since the request is needed again for the completion or for the repeated
  // claims.
  auto claimed = co_await claim_watching(turn, request);
  if (!claimed) {
    if (turn.socket_closed) co_return std::unexpected(std::move(claimed.error()));
    co_return co_await send_error_frame(*turn.socket, std::move(claimed.error()));
  }
  if (!turn.socket_closed) {
    auto sent = co_await turn.socket->send(conversation_id_frame(claimed->conversation_id));
    // A failed send is treated like a closed page. The flow goes on, because a claimed turn still
    // has to be completed in the store.
    if (!sent) turn.socket_closed = turn.stop_requested = true;
  }
  if (claimed->completed) {
    if (turn.socket_closed) co_return Sent{};
    co_return co_await send_turn_frames(*turn.socket, *claimed, std::nullopt);
  }
  if (claimed->should_run) {
    // Not a conditional expression: GCC 12 mishandles a co_await inside one.
    std::string reply(text::kStopped);
    // A stop that came during the claim means the agent is not started at all; "Stopped." is then
    // stored as the reply, so the turn does not stay open.
    if (!turn.stop_requested) reply = co_await run_here(turn, *claimed);
    co_return co_await complete(turn, *claimed, *request.client_turn_id, std::move(reply));
  }
  // Another claimant stores the reply, so without a page there is nothing left to do.
  if (turn.socket_closed) co_return Sent{};
  auto other = co_await wait_for_other(turn, std::move(request));
  if (!other) co_return co_await send_error_frame(*turn.socket, std::move(other.error()));
  co_return co_await send_turn_frames(*turn.socket, *other, std::nullopt);
}

// Finds the message a resume is about. "257-0" names the message whose id reads as 257. The result
// points into the conversation and must not outlive it.
const rr::SavedChatMessage* resume_target(const rr::SavedChatConversation& conversation,
                                          const std::optional<std::string>& last_id) {
  if (last_id) {
    const auto dash = last_id->find('-');
    if (dash != std::string::npos) {
      if (auto n = read_u128(std::string_view(*last_id).substr(0, dash))) {
        for (const auto& message : conversation.messages)
          if (frame_value(message.id) == *n) return &message;
        // A readable number that matches no message gives nothing rather than the latest message,
        // so the caller reloads and looks again instead of showing a different reply.
        return nullptr;
      }
    }
  }
  // Without a usable last_id, the last user or assistant message in the list is taken. User
  // messages count on purpose here: when one comes last, its reply is not stored yet, and skipping
  // it would show the reply to an earlier question.
  for (auto it = conversation.messages.rbegin(); it != conversation.messages.rend(); ++it)
    if (it->role == "assistant" || it->role == "user") return &*it;
  return nullptr;
}

rt::Task<Sent> resume(Turn& turn, rr::LocalChatResume request) {
  auto clock = co_await rt::current_clock();
  const auto deadline = rt::saturating_add(clock->now(), kOtherClaimantLimit);
  for (;;) {
    auto reloaded = co_await load_conversation(*turn.state, turn.session, request.conversation_id,
                                               turn.options->history);
    // A failed load ends the relay with an error and sends the page no error frame, unlike the
    // refusals below.
    if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
    if (!reloaded->conversation)
      co_return co_await send_error_frame(*turn.socket, std::string(text::kReloadRefused));
    const auto& conversation = *reloaded->conversation;
    // Both ids are compared before anything is sent, so a conversation of another agent is not
    // shown through this socket.
    if (conversation.id != request.conversation_id || conversation.agent_id != turn.agent_id)
      co_return co_await send_error_frame(*turn.socket, std::string(text::kNotThisAgent));
    const auto* target = resume_target(conversation, request.last_id);
    if (target && target->role == "assistant") {
      auto sent = co_await turn.socket->send(conversation_id_frame(conversation.id));
      if (!sent) co_return sent;
      // Shapes the message like a completed turn, so the frames are built the same way as for a
      // chat. With last_id "257-0" and message 257, the page gets the stored-ids frame and the
      // done frame.
      rr::SavedLocalTurn stored;
      stored.conversation_id = conversation.id;
      stored.message_id = target->id;
      stored.content = target->content;
      stored.completed = true;
      co_return co_await send_turn_frames(*turn.socket, stored, request.last_id);
    }
    // Reached when the target is a user message or is missing. The check follows a load, so the
    // store is looked at least once before giving up.
    if (clock->now() >= deadline)
      co_return co_await send_error_frame(*turn.socket, std::string(text::kResumeNotSaved));
    co_await rt::sleep(kRetryPause);
  }
}

// Skips frames that are not text, text that is no message, and a stop that comes before any
// request, as nothing is running yet. The first chat or resume ends the loop, and its result
// becomes the socket's.
rt::Task<Sent> serve(Turn& turn) {
  for (;;) {
    auto frame = co_await turn.socket->next();
    if (frame.kind == SocketFrame::Kind::closed) co_return Sent{};
    if (frame.kind == SocketFrame::Kind::failed) co_return std::unexpected(std::move(frame.data));
    if (frame.kind != SocketFrame::Kind::text) continue;
    auto message = parse_local_chat_message(frame.data);
    if (!message) continue;
    if (auto* request = std::get_if<rr::LocalChatRequest>(&*message)) co_return co_await chat(turn, std::move(*request));
    if (auto* again = std::get_if<rr::LocalChatResume>(&*message)) co_return co_await resume(turn, std::move(*again));
  }
}

}  // namespace

rt::Task<records::TaskRunResult> local_chat_context(AppHandle app, std::vector<rr::ChatTurn> turns,
                                                    std::string session, std::string base_url, Uuid agent_id,
                                                    rt::OneshotSender<Uuid> started) {
  // Without the application or its state no run can start, so the caller gets a result with an
  // error text, which run_here turns into the reply.
  auto state = app ? app->try_state<state::EdgeState>() : nullptr;
  if (!state) {
    records::TaskRunResult gone;
    gone.error = fmt::format(fmt::runtime(commands::text::kRunNotStarted), state::text::kShuttingDown);
    co_return gone;
  }
  std::optional<rt::OneshotSender<Uuid>> sender(std::move(started));
  co_return co_await commands::run_cloud_agent_task(std::move(app), std::move(state), agent_id, std::move(turns),
                                                    std::move(base_url), std::move(session), std::nullopt,
                                                    std::move(sender));
}

rt::Task<void> stop_local_run(AppHandle app, Uuid run_id) {
  // When the application or its state is gone there is nothing to cancel through, and the request
  // is dropped quietly.
  auto state = app ? app->try_state<state::EdgeState>() : nullptr;
  if (!state) co_return;
  // Cancelling reports no failure of its own: an unknown run changes nothing.
  co_await commands::cancel_run(*state, run_id);
}

rt::Task<Sent> send_turn_frames(ChatSocket& socket, const rr::SavedLocalTurn& turn, std::optional<std::string> last_id) {
  co_return co_await send_all(socket, saved_turn_messages(turn, last_id));
}

rt::Task<Sent> send_error_frame(ChatSocket& socket, std::string error) {
  co_return co_await socket.send(error_frame(error));
}

rt::Task<Sent> run_local_chat_turn(std::shared_ptr<ChatSocket> socket,
                                   std::shared_ptr<const server::LocalServerState> state, Uuid agent_id,
                                   std::string session, RelayOptions options) {
  // The socket is copied and not moved, because it is closed below after serve returns. The Turn
  // lives in this frame, so the coroutines that take it by reference must finish before this one
  // does.
  Turn turn{socket, std::move(state), agent_id, std::move(session), &options};
  auto ended = co_await serve(turn);
  // Closing waits until serve has returned, so the last frames are sent first; the outcome is kept
  // and returned afterwards.
  co_await socket->close();
  co_return ended;
}

rt::Task<void> local_chat_socket(std::shared_ptr<ChatSocket> socket,
                                 std::shared_ptr<const server::LocalServerState> state, Uuid agent_id,
                                 std::string session) {
  auto ended = co_await run_local_chat_turn(std::move(socket), std::move(state), agent_id, std::move(session));
  // The error ends here as a warning, since this task returns nothing to its caller.
  if (!ended) base::log::warn(server::kLogTarget, fmt::format(fmt::runtime(text::kSocketEnded), ended.error()));
}

}  // namespace desktop::chat

// A chat turn answered on this PC. The local server hands over the chat socket of an agent that has
// applications granted here; the relay reads the page's one request, claims the turn in the platform's store,
// runs the agent here when the claim says so, completes the stored turn with the reply and sends the page its
// frames. A page that comes back resumes from the stored reply. One request per socket; the socket is closed
// when the relay ends.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/channel.hpp"
#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "desktop/chat/socket.hpp"
#include "desktop/chat/storage.hpp"
#include "desktop/records/runs.hpp"
#include "desktop/server/state.hpp"
#include "edge-core/run_records/chat.hpp"

namespace platform::ui {
class Application;
}

namespace desktop::chat {

using AppHandle = std::shared_ptr<platform::ui::Application>;

namespace text {
inline constexpr std::string_view kCannotRun = "This device cannot run the task.";
inline constexpr std::string_view kOriginalNotSaved =
    "The original local turn has not saved its result yet. Send a new message to continue.";
inline constexpr std::string_view kReloadRefused = "Could not reload this conversation.";
inline constexpr std::string_view kNotThisAgent = "Conversation does not belong to this agent.";
inline constexpr std::string_view kResumeNotSaved =
    "The local turn has not saved its result yet. Reopen the conversation to retry.";
inline constexpr std::string_view kSocketEnded = "local chat ws: {}";
}  // namespace text

inline constexpr std::chrono::seconds kOtherClaimantLimit{30};
inline constexpr std::chrono::milliseconds kRetryPause{250};
inline constexpr int kCompletionAttempts = 3;

// The local run of one turn: the desktop run path with a run-id channel and no platform task.
using LocalRun = std::function<base::rt::Task<records::TaskRunResult>(
    AppHandle app, std::vector<edge::run_records::ChatTurn> turns, std::string session, std::string base_url,
    base::text::Uuid agent_id, base::rt::OneshotSender<base::text::Uuid> started)>;
// Asks the desktop to cancel a run.
using StopRun = std::function<base::rt::Task<void>(AppHandle app, base::text::Uuid run_id)>;

base::rt::Task<records::TaskRunResult> local_chat_context(AppHandle app,
                                                          std::vector<edge::run_records::ChatTurn> turns,
                                                          std::string session, std::string base_url,
                                                          base::text::Uuid agent_id,
                                                          base::rt::OneshotSender<base::text::Uuid> started);

base::rt::Task<void> stop_local_run(AppHandle app, base::text::Uuid run_id);

struct RelayOptions {
  LocalRun run = local_chat_context;
  StopRun stop = stop_local_run;
  HistoryOptions history;
};

// Serves the socket's one request; the error is what ended it early (a read, send or platform failure the
// page could not be told of). The socket is closed either way.
base::rt::Task<std::expected<void, std::string>> run_local_chat_turn(
    std::shared_ptr<ChatSocket> socket, std::shared_ptr<const server::LocalServerState> state,
    base::text::Uuid agent_id, std::string session, RelayOptions options = {});

// What the server's task for a handed-over socket runs: the relay, and the warning "local chat ws: {}" when it
// ends with an error.
base::rt::Task<void> local_chat_socket(std::shared_ptr<ChatSocket> socket,
                                       std::shared_ptr<const server::LocalServerState> state,
                                       base::text::Uuid agent_id, std::string session);


// Sends the frames of a stored turn in order, stopping at the first failed send.
base::rt::Task<std::expected<void, std::string>> send_turn_frames(ChatSocket& socket,
                                                                  const edge::run_records::SavedLocalTurn& turn,
                                                                  std::optional<std::string> last_id);
base::rt::Task<std::expected<void, std::string>> send_error_frame(ChatSocket& socket, std::string error);

}  // namespace desktop::chat

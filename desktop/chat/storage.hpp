// The platform's store of the turns this PC answers: claiming a turn, completing it with its reply, and
// reloading a conversation for a page that resumes. Each call builds its own client with a 15-second limit
// and sends the user's session, and only over https or to this computer.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "desktop/server/state.hpp"
#include "edge-core/run_records/chat.hpp"

namespace desktop::chat {

namespace text {
inline constexpr std::string_view kHistoryPrefix = "chat history";
inline constexpr std::string_view kHistoryRefused = "Could not save or load chat history (HTTP {}).";
}  // namespace text

inline constexpr std::chrono::seconds kHistoryRequestLimit{15};

struct HistoryOptions {
  std::chrono::milliseconds timeout = kHistoryRequestLimit;
};

// The platform URL of a local path, as the server's reverse proxy builds it.
std::string chat_upstream_url(const server::LocalServerState& state, std::string_view path);

// One request with the session cookie, "x-velmor-app: desktop" and `body` as JSON; the reply decoded as a
// stored turn. The error is the text the page is shown.
base::rt::Task<std::expected<edge::run_records::SavedLocalTurn, std::string>> chat_history_request(
    const server::LocalServerState& state, std::string session, std::string method, std::string path,
    std::string body, HistoryOptions options = {});

// POST "/api/agents/{agent}/conversations/local-turns" with the request.
base::rt::Task<std::expected<edge::run_records::SavedLocalTurn, std::string>> claim_turn(
    const server::LocalServerState& state, std::string session, base::text::Uuid agent_id,
    edge::run_records::LocalChatRequest request, HistoryOptions options = {});

// PUT "/api/agents/{agent}/conversations/{conversation}/local-turns/{turn}" with {"content": reply}.
base::rt::Task<std::expected<edge::run_records::SavedLocalTurn, std::string>> complete_turn(
    const server::LocalServerState& state, std::string session, base::text::Uuid agent_id,
    base::text::Uuid conversation_id, base::text::Uuid client_turn_id, std::string reply,
    HistoryOptions options = {});

// The conversation, or the status with which the platform refused it.
struct Reloaded {
  std::optional<edge::run_records::SavedChatConversation> conversation;
  std::uint16_t refused_status = 0;  // set when there is no conversation
};

// GET "/api/conversations/{id}" with only the session cookie.
base::rt::Task<std::expected<Reloaded, std::string>> load_conversation(const server::LocalServerState& state,
                                                                       std::string session,
                                                                       base::text::Uuid conversation_id,
                                                                       HistoryOptions options = {});

}  // namespace desktop::chat

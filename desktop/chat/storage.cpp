/*
 * Sends the chat history requests to the platform and turns each answer into a value or into an
 * error text. The claiming, completing and reloading calls build a path and, when writing, a JSON
 * body, then go through fetch(), which decides whether the session may travel and reads the reply.
 * Claiming and completing decode the same stored-turn reply and treat a status outside 2xx as an
 * error, while reloading returns that status as a value for its caller to judge. Nothing is kept
 * between calls, and `state` is held by reference, so it must outlive the awaited task.
 */
#include "desktop/chat/storage.hpp"

#include <fmt/format.h>

#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/net/http_client.hpp"
#include "base/net/http_status.hpp"
#include "desktop/server/proxy/reverse_proxy.hpp"
#include "edge-core/velmor/request.hpp"
#include "edge-core/velmor/texts.hpp"

namespace desktop::chat {

namespace rr = edge::run_records;
namespace net = base::net;
using base::text::Uuid;

namespace {

// A refusal by the platform is a Fetched with its status and an empty body; the error side is left
// for requests that were not sent or not fully answered.
struct Fetched {
  std::uint16_t status = 0;
  std::string body;  // read only for a status in 200..299
};

// One request to the platform; the error is the client's own text.
base::rt::Task<std::expected<Fetched, std::string>> fetch(const server::LocalServerState& state, std::string session,
                                                          std::string method, std::string path,
                                                          std::optional<std::string> json_body,
                                                          HistoryOptions options) {
  net::HttpRequest request;
  request.method = std::move(method);
  // Resolved first, because the check below judges the final address and not the local path.
  request.url = chat_upstream_url(state, path);
  // The session goes only where every credentialed call of the platform client may send it.
  if (!edge::velmor::request::secure_for_session(request.url))
    co_return std::unexpected(edge::velmor::texts::insecure_base(text::kHistoryPrefix));
  request.headers.push_back({"Cookie", "session=" + session});
  // The presence of a body, not the method, decides on these headers. An empty string still counts
  // as a body; only nullopt leaves them out.
  if (json_body) {
    request.headers.push_back({"x-velmor-app", "desktop"});
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(*json_body);
  }
  net::HttpClient client(net::HttpClientOptions{.timeout = options.timeout});
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(response.error().text());
  Fetched fetched{response->status(), {}};
  // Returns before the body is read, so a refusal's page does not reach the JSON decoding: 200 and
  // 299 go on, 199 and 300 stop here.
  if (fetched.status < 200 || fetched.status > 299) co_return fetched;
  auto body = co_await response->read_all(edge::velmor::request::kReplyLimit);
  // Even after a 2xx status an unreadable body is an error, so no caller decodes half a reply.
  if (!body) co_return std::unexpected(body.error().text());
  fetched.body = std::move(*body);
  co_return fetched;
}

}  // namespace

std::string chat_upstream_url(const server::LocalServerState& state, std::string_view path) {
  return server::proxy::upstream_url(state, path);
}

base::rt::Task<std::expected<rr::SavedLocalTurn, std::string>> chat_history_request(
    const server::LocalServerState& state, std::string session, std::string method, std::string path,
    std::string body, HistoryOptions options) {
  auto fetched = co_await fetch(state, std::move(session), std::move(method), std::move(path), std::move(body),
                                options);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // The status text fills the placeholder: 503 gives "Could not save or load chat history (HTTP
  // 503 Service Unavailable)."
  if (fetched->status < 200 || fetched->status > 299)
    co_return std::unexpected(fmt::format(fmt::runtime(text::kHistoryRefused), net::status_text(fetched->status)));
  auto turn = rr::SavedLocalTurn::from_json(fetched->body);
  if (!turn) co_return std::unexpected(turn.error().to_string());
  co_return std::move(*turn);
}

base::rt::Task<std::expected<rr::SavedLocalTurn, std::string>> claim_turn(const server::LocalServerState& state,
                                                                        std::string session, Uuid agent_id,
                                                                        rr::LocalChatRequest request,
                                                                        HistoryOptions options) {
  // Only the agent is in the path; the conversation and turn ids travel in the request's JSON.
  // Claiming again with the same ids asks about the same turn, so a stored reply can come back
  // instead of a new claim.
  auto path = fmt::format("/api/agents/{}/conversations/local-turns", agent_id.to_string());
  co_return co_await chat_history_request(state, std::move(session), "POST", std::move(path), request.to_json(),
                                          options);
}

base::rt::Task<std::expected<rr::SavedLocalTurn, std::string>> complete_turn(const server::LocalServerState& state,
                                                                           std::string session, Uuid agent_id,
                                                                           Uuid conversation_id,
                                                                           Uuid client_turn_id, std::string reply,
                                                                           HistoryOptions options) {
  auto path = fmt::format("/api/agents/{}/conversations/{}/local-turns/{}", agent_id.to_string(),
                          conversation_id.to_string(), client_turn_id.to_string());
  // Goes through the JSON writer so that quotes and line breaks in the agent's reply are escaped.
  auto body = base::json::to_string(base::json::Value(base::json::Object{{"content", std::move(reply)}}));
  co_return co_await chat_history_request(state, std::move(session), "PUT", std::move(path), std::move(body),
                                          options);
}

base::rt::Task<std::expected<Reloaded, std::string>> load_conversation(const server::LocalServerState& state,
                                                                       std::string session, Uuid conversation_id,
                                                                       HistoryOptions options) {
  // The path names no agent, so the conversation that comes back may belong to another one and the
  // caller has to compare.
  auto path = "/api/conversations/" + conversation_id.to_string();
  auto fetched = co_await fetch(state, std::move(session), "GET", std::move(path), std::nullopt, options);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  Reloaded reloaded;
  if (fetched->status < 200 || fetched->status > 299) {
    // Not an error here: `conversation` stays empty and the caller chooses the text for the
    // status.
    reloaded.refused_status = fetched->status;
    co_return reloaded;
  }
  auto conversation = rr::SavedChatConversation::from_json(fetched->body);
  if (!conversation) co_return std::unexpected(conversation.error().to_string());
  reloaded.conversation = std::move(*conversation);
  co_return reloaded;
}

}  // namespace desktop::chat

/*
 * Polls the platform for this node's next task and reports a task's activity and result. The three
 * operations share one path: form the route from the id, fill in a call, and pass it to
 * request::send(). The poll also reads and parses the body and picks the task out of it; the two
 * reports need just a 2xx status.
 */
#include "edge-core/velmor/tasks.hpp"

#include <boost/asio.hpp>

#include <utility>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "edge-core/velmor/request.hpp"
#include "edge-core/velmor/texts.hpp"

namespace asio = boost::asio;
namespace json = base::json;

namespace edge::velmor {

namespace {

// Gives null for an absent member and for one of another type, so that the caller keeps its
// default. The pointer leads into the task's JSON and is valid as long as that is.
const json::Value* string_member(const json::Value& task, std::string_view key) {
  const auto* member = task.find(key);
  return member && member->is_string() ? member : nullptr;
}

// An empty string stays "" and is not turned into null.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// For calls whose reply body does not matter: the reply is dropped and any 2xx status counts as
// success.
asio::awaitable<std::expected<void, EdgeError>> post_json(const PlatformClient& client, request::Call call) {
  auto reply = co_await request::send(client, std::move(call));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, EdgeError>{};
}

// Fits texts::activity_status() to the signature of Call::status_error; the prefix is ignored
// because that text is formed from the status alone.
std::string activity_status_error(std::string_view, unsigned status) { return texts::activity_status(status); }

}  // namespace

std::optional<PolledTask> task_from_poll_reply(const json::Value& reply) {
  const auto* member = reply.find("task");
  // A reply that is an array has no "task" member and so gives no task, even if an element of it
  // has one.
  if (!member || member->is_null()) return std::nullopt;
  PolledTask task;
  // Each member is judged alone: {"id":7,"prompt":"p"} gives an empty id, the prompt "p" and the
  // kind "agent". A caller can therefore receive a task without an id.
  if (const auto* v = string_member(*member, "id")) task.id = v->as_string();
  if (const auto* v = string_member(*member, "prompt")) task.prompt = v->as_string();
  if (const auto* v = string_member(*member, "agent_id")) task.agent_id = v->as_string();
  if (const auto* v = string_member(*member, "kind")) task.kind = v->as_string();
  if (const auto* v = member->find("personal_runtime"); v && !v->is_null()) {
    // A delegation that does not read is left out; the task itself still stands.
    if (auto start = records::TaskStart::from_value(*v)) task.personal_runtime = std::move(*start);
  }
  return task;
}

// The strings are taken by value so that they live in the coroutine's frame across the waits. The
// client is a reference and must last until send() has started and made its copy.
asio::awaitable<std::expected<std::optional<PolledTask>, EdgeError>> poll_tasks(const PlatformClient& client,
                                                                               std::string session,
                                                                               std::string node_key,
                                                                               std::uint64_t wait_seconds) {
  auto route = request::route_with(texts::kPollTasks, "/edge/nodes/{}/tasks/poll", node_key, "node key");
  if (!route) co_return std::unexpected(std::move(route.error()));
  // Sets the prefix, method and route by position; what is not assigned below keeps the defaults
  // of Call.
  request::Call call{texts::kPollTasks, "POST", std::move(*route)};
  call.session = std::move(session);
  call.json = json::to_string(json::Value(json::Object{{"wait_seconds", wait_seconds}}));
  call.body = request::Body::read;
  auto reply = co_await request::send(client, std::move(call));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A body that could not be read, for instance because the time ran out, is reported under the
  // same "bad json" text as one that does not parse.
  if (!reply->body) {
    co_return std::unexpected(EdgeError::velmor(texts::bad_json(texts::kPollTasks, reply->body.error().text())));
  }
  auto parsed = json::parse(*reply->body);
  // An empty body ends here too, so a 204 is an error and does not mean that there is no task.
  if (!parsed) co_return std::unexpected(EdgeError::velmor(texts::bad_json(texts::kPollTasks, parsed.error().to_string())));
  co_return task_from_poll_reply(*parsed);
}

// The flag and the two texts are written as given, with no check that they agree. With ok true and
// nothing else the body is {"error":null,"files_created":[],"ok":true,"result_text":null}.
std::string task_result_body(bool ok, const std::optional<std::string>& result_text,
                             const std::optional<std::string>& error, const std::vector<std::string>& files_created) {
  json::Array files(files_created.begin(), files_created.end());
  return json::to_string(json::Value(json::Object{
      {"error", text_or_null(error)},
      {"files_created", std::move(files)},
      {"ok", ok},
      {"result_text", text_or_null(result_text)},
  }));
}

asio::awaitable<std::expected<void, EdgeError>> post_task_result(const PlatformClient& client, std::string session,
                                                                 std::string task_id, bool ok,
                                                                 std::optional<std::string> result_text,
                                                                 std::optional<std::string> error,
                                                                 std::vector<std::string> files_created) {
  auto route = request::route_with(texts::kPostResult, "/edge/tasks/{}/result", task_id, "task id");
  // An empty id, "." or ".." ends the call here, before a request is made.
  if (!route) co_return std::unexpected(std::move(route.error()));
  request::Call call{texts::kPostResult, "POST", std::move(*route)};
  call.session = std::move(session);
  call.json = task_result_body(ok, result_text, error, files_created);
  co_return co_await post_json(client, std::move(call));
}

asio::awaitable<std::expected<void, EdgeError>> post_task_activity(const PlatformClient& client, std::string session,
                                                                   std::string task_id, std::string kind,
                                                                   std::string message) {
  auto route = request::route_with(texts::kPostActivity, "/edge/tasks/{}/activity", task_id, "task id");
  if (!route) co_return std::unexpected(std::move(route.error()));
  request::Call call{texts::kPostActivity, "POST", std::move(*route)};
  call.session = std::move(session);
  // The message is sent as a JSON string: if it holds JSON itself, that is escaped and not nested
  // as an object.
  call.json = json::to_string(json::Value(json::Object{{"kind", std::move(kind)}, {"message", std::move(message)}}));
  // Must be set for a 401 as well, since send() comes to this function when the operation has no
  // expired-session text.
  call.status_error = &activity_status_error;
  co_return co_await post_json(client, std::move(call));
}

}  // namespace edge::velmor

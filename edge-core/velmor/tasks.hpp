// The platform's task queue for this node: the long poll for the next task, and the reports of how a task
// goes (activity) and how it ended (result).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "edge-core/error.hpp"
#include "edge-core/records/task_start.hpp"
#include "edge-core/velmor/client.hpp"

namespace edge::velmor {

// Both loops that poll ask the platform to hold the request this long, below the client's 30 seconds.
inline constexpr std::uint64_t kTaskPollWaitSeconds = 25;

struct PolledTask {
  std::string id;
  std::string prompt;
  std::optional<std::string> agent_id;  // an empty string counts as present
  std::string kind = "agent";
  // The task to delegate to a personal runtime, when the member is present, not null and reads as one.
  std::optional<records::TaskStart> personal_runtime;

  friend bool operator==(const PolledTask&, const PolledTask&) = default;
};

// The task of a parsed poll reply: none when the reply is not an object or its "task" is absent or null.
// Members of another JSON type take their defaults; a "task" that is not an object gives every default.
std::optional<PolledTask> task_from_poll_reply(const base::json::Value& reply);

// POST "/edge/nodes/{node_key}/tasks/poll" with {"wait_seconds": wait}.
boost::asio::awaitable<std::expected<std::optional<PolledTask>, EdgeError>> poll_tasks(const PlatformClient& client,
                                                                                      std::string session,
                                                                                      std::string node_key,
                                                                                      std::uint64_t wait_seconds);

// {"error", "files_created", "ok", "result_text"}, absent texts as null.
std::string task_result_body(bool ok, const std::optional<std::string>& result_text,
                             const std::optional<std::string>& error, const std::vector<std::string>& files_created);

// POST "/edge/tasks/{task_id}/result". A 401 has no text of its own here.
boost::asio::awaitable<std::expected<void, EdgeError>> post_task_result(const PlatformClient& client,
                                                                        std::string session, std::string task_id,
                                                                        bool ok, std::optional<std::string> result_text,
                                                                        std::optional<std::string> error,
                                                                        std::vector<std::string> files_created);

// POST "/edge/tasks/{task_id}/activity" with {"kind": kind, "message": message}.
boost::asio::awaitable<std::expected<void, EdgeError>> post_task_activity(const PlatformClient& client,
                                                                          std::string session, std::string task_id,
                                                                          std::string kind, std::string message);

}  // namespace edge::velmor

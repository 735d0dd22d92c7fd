// Every text of the platform client. Failures reach users and logs as "velmor platform error: " followed by one
// of these, so tests pin them here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace edge::velmor::texts {

// Operation prefixes: every failure text of an operation begins with its prefix.
inline constexpr std::string_view kMe = "me";
inline constexpr std::string_view kRegisterNode = "register node";
inline constexpr std::string_view kPollTasks = "poll tasks";
inline constexpr std::string_view kPostResult = "post result";
inline constexpr std::string_view kPostActivity = "post activity";
inline constexpr std::string_view kRuntimeConfig = "runtime config";
inline constexpr std::string_view kRagSearch = "rag search";
inline constexpr std::string_view kPollPersonalModelRuns = "poll personal model runs";
inline constexpr std::string_view kPollPersonalModelControls = "poll personal model controls";
inline constexpr std::string_view kPostPersonalModelEvents = "post personal model events";

// The whole text on status 401 for the operations that have one; none for the others.
std::optional<std::string_view> session_expired(std::string_view prefix);

// "<prefix>: <transport error>"
std::string transport(std::string_view prefix, std::string_view error);
// "<prefix>: unexpected status 500 Internal Server Error"
std::string unexpected_status(std::string_view prefix, unsigned status);
// "<prefix>: bad json: <reader error>"
std::string bad_json(std::string_view prefix, std::string_view error);
// The session or node secret would travel in the clear.
std::string insecure_base(std::string_view prefix);
// An id that cannot stand as one path segment ("", ".", "..").
std::string bad_path_id(std::string_view prefix, std::string_view what);

// Activity posts show the status without the word "unexpected".
std::string activity_status(unsigned status);
// Runtime configuration names a failed body read and an unreadable body on their own.
std::string runtime_config_read_body(std::string_view error);
std::string runtime_config_bad_json(unsigned status, std::string_view error, std::string_view body);
std::string rag_bad_chunks(std::string_view error);

}  // namespace edge::velmor::texts

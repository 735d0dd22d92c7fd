// What the desktop and the page say on a chat socket whose turns this PC answers: the page's one request
// ("chat", "resume", and "stop" while a turn runs) and the desktop's typed frames, each one compact JSON object
// with its members in ascending order. A stored reply is shown as its content frame and its stored-ids frame,
// whose ids are the stored message id read as one 128-bit number, followed by "-0" and "-1"; a page that
// resumes names the last frame it already has and gets only what follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/uuid.hpp"
#include "desktop/records/runs.hpp"
#include "edge-core/run_records/chat.hpp"

namespace desktop::chat {

using LocalChatMessage = edge::run_records::ChatSocketMessage;

namespace text {
inline constexpr std::string_view kStopped = "Stopped.";
inline constexpr std::string_view kNotCompleted = "The task could not be completed.";
}  // namespace text

// A text frame of the page as its message; none for anything else (not JSON, not an object, no text
// "action", another action, a record that does not read, "action" or a member of the record given twice).
std::optional<LocalChatMessage> parse_local_chat_message(std::string_view frame);

// The sixteen bytes as one big-endian number, and that number in decimal without leading zeros.
unsigned __int128 frame_value(const base::text::Uuid& id);
std::string frame_number(const base::text::Uuid& id);
// Digits with an optional leading "+", up to 2^128 - 1 and up to 255.
std::optional<unsigned __int128> read_u128(std::string_view text);
std::optional<std::uint8_t> read_u8(std::string_view text);

std::string conversation_id_frame(const base::text::Uuid& conversation_id);
std::string reply_frame(std::string_view content, const std::optional<std::string>& id);
std::string error_frame(std::string_view error);
std::string done_frame();

// The frames that show a stored turn, in sending order, after the frame the page names with `last_id`.
std::vector<std::string> saved_turn_messages(const edge::run_records::SavedLocalTurn& turn,
                                             const std::optional<std::string>& last_id);

// The reply text of a finished local run.
std::string task_failed_text(const records::TaskRunResult& result, bool stop_requested);

}  // namespace desktop::chat

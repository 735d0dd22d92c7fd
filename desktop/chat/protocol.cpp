/*
 * Reads the page's JSON text into one of three messages and builds the JSON text that goes back.
 * Incoming text is parsed into a value to find its action, scanned again for a repeated action,
 * and then read as the record that the action names. On the way out, a stored message id becomes a
 * decimal number, and the frame ids built from it are matched against the id a resuming page
 * sends. The functions share no state, and bad input comes back as an empty optional.
 */
#include "desktop/chat/protocol.hpp"

#include <algorithm>
#include <limits>

#include "base/json/input.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/text/whitespace.hpp"
#include "edge-core/run_records/positional.hpp"

namespace desktop::chat {

namespace json = base::json;
namespace rr = edge::run_records;
using base::text::Uuid;

namespace {

// How often the top-level object of `frame` names `key`; none when it is no object.
std::optional<int> top_level_count(std::string_view frame, std::string_view key) {
  // Walks the raw text because a parsed object has already merged repeated keys. A scan that
  // breaks off gives no count, and no count also differs from 1, so the caller rejects the frame.
  json::TextInput input(frame);
  if (!input.begin_object()) return std::nullopt;
  int count = 0;
  for (;;) {
    std::string_view name;
    auto more = input.next_key(name);
    if (!more) return std::nullopt;
    if (!*more) break;
    if (name == key) ++count;
    if (!input.skip()) return std::nullopt;
  }
  return count;
}

std::string compact(json::Object members) { return json::to_string(json::Value(std::move(members))); }

// Digits come out lowest first and are reversed at the end: 257 pushes 7, 5, 2. Zero needs its own
// answer, since the loop would leave the text empty.
std::string decimal(unsigned __int128 n) {
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<LocalChatMessage> parse_local_chat_message(std::string_view frame) {
  auto value = json::parse(frame);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* action = value->find("action");
  if (!action || !action->is_string()) return std::nullopt;
  // The parsed value keeps the last of a repeated key; the text tells.
  if (top_level_count(frame, "action") != 1) return std::nullopt;
  const std::string& name = action->as_string();
  if (name == "chat") {
    if (auto request = json::read<rr::LocalChatRequest>(frame)) return LocalChatMessage(std::move(*request));
  } else if (name == "resume") {
    if (auto resume = json::read<rr::LocalChatResume>(frame)) return LocalChatMessage(std::move(*resume));
  } else if (name == "stop") {
    // A stop carries nothing else the relay needs, so its other members are not read and cannot
    // make it fail.
    return LocalChatMessage(rr::LocalChatStop{});
  }
  return std::nullopt;
}

unsigned __int128 frame_value(const Uuid& id) {
  unsigned __int128 n = 0;
  // The first byte ends up highest: final bytes 1 and 1 after zeros give (1 << 8) | 1 = 257.
  for (auto byte : id.bytes) n = (n << 8) | byte;
  return n;
}

std::string frame_number(const Uuid& id) { return decimal(frame_value(id)); }

std::optional<unsigned __int128> read_u128(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr auto max = std::numeric_limits<unsigned __int128>::max();
  unsigned __int128 n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. It holds exactly
    // when n * 10 + digit would pass the maximum: 25 then 6 would fit a limit of 256, 25 then 7
    // would not.
    if (n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::uint8_t> read_u8(std::string_view text) {
  auto n = read_u128(text);
  if (!n || *n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*n);
}

std::string conversation_id_frame(const Uuid& conversation_id) {
  return compact({{"conversation_id", conversation_id.to_string()}, {"type", "conversation_id"}});
}

std::string reply_frame(std::string_view content, const std::optional<std::string>& id) {
  json::Object members{{"content", std::string(content)}, {"type", "content"}};
  if (id) members = json::Object{{"content", std::string(content)}, {"id", *id}, {"type", "content"}};
  return compact(std::move(members));
}

std::string error_frame(std::string_view error) { return compact({{"error", std::string(error)}, {"type", "error"}}); }

std::string done_frame() { return compact({{"type", "done"}}); }

// Here k is the number of the last frame the page has. Without k the content, stored-ids and done
// frames go out; with k = 0 the content is left out; with a higher k just the done frame remains.
// A turn without a message id gets a content frame without an id, whatever last_id says.
std::vector<std::string> saved_turn_messages(const rr::SavedLocalTurn& turn, const std::optional<std::string>& last_id) {
  std::optional<std::string> n;
  std::optional<std::uint8_t> k;
  if (turn.message_id) {
    n = frame_number(*turn.message_id);
    const std::string prefix = *n + "-";
    // The prefix is compared as text, so "0257-1" does not match message 257. A foreign prefix or
    // an unreadable suffix leaves k empty, and the page gets the whole reply again.
    if (last_id && last_id->starts_with(prefix)) k = read_u8(std::string_view(*last_id).substr(prefix.size()));
  }
  std::vector<std::string> frames;
  if (!k) frames.push_back(reply_frame(turn.content.value_or(""), n ? std::optional(*n + "-0") : std::nullopt));
  if (n && (!k || *k == 0)) {
    frames.push_back(compact({{"id", *n + "-1"},
                              {"message_ids", json::Array{json::Value(turn.message_id->to_string())}},
                              {"type", "messages_persisted"}}));
  }
  frames.push_back(done_frame());
  return frames;
}

// The order of the tests decides: text the run produced wins even after a stop or failure, then a
// stop, then success with nothing to say, then the run's own error. Despite the name, successful
// runs pass through here too.
std::string task_failed_text(const records::TaskRunResult& result, bool stop_requested) {
  if (!base::text::is_blank(result.final_text)) return result.final_text;
  if (stop_requested) return std::string(text::kStopped);
  if (result.ok) return std::string();
  if (result.error) return *result.error;
  return std::string(text::kNotCompleted);
}

}  // namespace desktop::chat

// The records of local chats: the messages that the web UI sends on the chat socket, the platform's stored
// local turns and conversations, and one turn of a chat history.
//
// Records are read from an object (keys in any order, unknown keys skipped) or from an array of their values
// in declared order. Reading from text sees a repeated key ("duplicate field"); reading from a parsed value
// cannot, and refuses an array that is too long with "invalid length N, expected fewer elements in array".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/describe.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/text/uuid.hpp"

namespace edge::run_records {

// One turn of a chat history: who spoke (any text) and what was said.
struct ChatTurn {
  std::string role;
  std::string text;

  // The `turns` argument of the chat_run command: an array of turns, each an object or a two-element array.
  static base::json::Result<std::vector<ChatTurn>> list_from_value(const base::json::Value& value);

  friend bool operator==(const ChatTurn&, const ChatTurn&) = default;
};

struct SavedChatMessage {
  base::text::Uuid id;
  std::string role;
  std::string content;

  friend bool operator==(const SavedChatMessage&, const SavedChatMessage&) = default;
};

// A conversation as the platform stores it ("/api/conversations/{id}").
struct SavedChatConversation {
  base::text::Uuid id;
  base::text::Uuid agent_id;
  std::vector<SavedChatMessage> messages;  // in conversation order

  // A reply body: one record, then only white space.
  static base::json::Result<SavedChatConversation> from_json(std::string_view body);

  friend bool operator==(const SavedChatConversation&, const SavedChatConversation&) = default;
};

// The platform's stored form of one local turn, from its replies to the relay's local-turn requests.
struct SavedLocalTurn {
  base::text::Uuid conversation_id;
  bool should_run = false;
  bool completed = false;
  std::optional<std::string> content;
  std::optional<base::text::Uuid> message_id;
  std::vector<ChatTurn> turns;

  static base::json::Result<SavedLocalTurn> from_json(std::string_view body);

  friend bool operator==(const SavedLocalTurn&, const SavedLocalTurn&) = default;
};

// A "chat" message of the chat socket, and the body of a local-turn request.
struct LocalChatRequest {
  std::string query;
  std::optional<base::text::Uuid> conversation_id;  // none: a new conversation
  std::optional<base::text::Uuid> new_conversation_id;
  std::optional<base::text::Uuid> client_turn_id;

  static base::json::Result<LocalChatRequest> from_value(const base::json::Value& value);
  // Compact: `query`, then each id that is present, lower-case hyphenated.
  std::string to_json() const;

  friend bool operator==(const LocalChatRequest&, const LocalChatRequest&) = default;
};

// A "resume" message of the chat socket.
struct LocalChatResume {
  base::text::Uuid conversation_id;
  std::optional<std::string> last_id;  // the last frame that the page has seen

  static base::json::Result<LocalChatResume> from_value(const base::json::Value& value);

  friend bool operator==(const LocalChatResume&, const LocalChatResume&) = default;
};

// A "stop" message of the chat socket.
struct LocalChatStop {
  friend bool operator==(const LocalChatStop&, const LocalChatStop&) = default;
};

using ChatSocketMessage = std::variant<LocalChatRequest, LocalChatResume, LocalChatStop>;

// One text message of the chat socket: an object whose `action` is "chat", "resume" or "stop". Anything else
// (not JSON, not such an object, another action, a record that does not read) is none, for the relay to
// ignore.
std::optional<ChatSocketMessage> read_chat_socket_message(std::string_view text);

const base::json::Record<ChatTurn>& json_describe(base::json::Tag<ChatTurn>);
const base::json::Record<SavedChatMessage>& json_describe(base::json::Tag<SavedChatMessage>);
const base::json::Record<SavedChatConversation>& json_describe(base::json::Tag<SavedChatConversation>);

template <class T>
class StrictPositions;
const StrictPositions<SavedLocalTurn>& json_describe(base::json::Tag<SavedLocalTurn>);
const StrictPositions<LocalChatRequest>& json_describe(base::json::Tag<LocalChatRequest>);
const StrictPositions<LocalChatResume>& json_describe(base::json::Tag<LocalChatResume>);

}  // namespace edge::run_records

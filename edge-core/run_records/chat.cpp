/*
 * Maps chat records to and from JSON through one static field table per record type. The entry
 * points pass text to json::read or a parsed value to json::from_value, and json_describe supplies
 * the table for the type asked for. read_chat_socket_message parses a socket text once, chooses a
 * record by its `action` member and reads that record from the same parsed value. Each table is
 * built on the first call and lives until the program ends, so the returned references stay valid.
 */
#include "edge-core/run_records/chat.hpp"

#include "base/json/fields.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "edge-core/run_records/positional.hpp"

namespace edge::run_records {

namespace json = base::json;

const json::Record<ChatTurn>& json_describe(json::Tag<ChatTurn>) {
  static const json::Record<ChatTurn> r("ChatTurn", {
      json::field<&ChatTurn::role>("role"),
      json::field<&ChatTurn::text>("text"),
  });
  return r;
}

const json::Record<SavedChatMessage>& json_describe(json::Tag<SavedChatMessage>) {
  static const json::Record<SavedChatMessage> r("SavedChatMessage", {
      json::field<&SavedChatMessage::id>("id"),
      json::field<&SavedChatMessage::role>("role"),
      json::field<&SavedChatMessage::content>("content"),
  });
  return r;
}

const json::Record<SavedChatConversation>& json_describe(json::Tag<SavedChatConversation>) {
  // An absent `messages` reads as an empty list, also when it is left off the end of an array. The
  // default covers absence alone: an explicit null fails as "expected a sequence".
  static const json::Record<SavedChatConversation> r("SavedChatConversation", {
      json::field<&SavedChatConversation::id>("id"),
      json::field<&SavedChatConversation::agent_id>("agent_id"),
      json::field<&SavedChatConversation::messages>("messages").or_default(),
  });
  return r;
}

const StrictPositions<SavedLocalTurn>& json_describe(json::Tag<SavedLocalTurn>) {
  static const json::Record<SavedLocalTurn> r("SavedLocalTurn", {
      json::field<&SavedLocalTurn::conversation_id>("conversation_id"),
      json::field<&SavedLocalTurn::should_run>("should_run"),
      json::field<&SavedLocalTurn::completed>("completed"),
      json::field<&SavedLocalTurn::content>("content"),
      json::field<&SavedLocalTurn::message_id>("message_id"),
      json::field<&SavedLocalTurn::turns>("turns"),
  });
  // The empty list means that no position may be left off. An object may lack `content` and
  // `message_id`, but an array must hold all six values, with null for an empty one.
  static const StrictPositions<SavedLocalTurn> p(r, {});
  return p;
}

const StrictPositions<LocalChatRequest>& json_describe(json::Tag<LocalChatRequest>) {
  // omit_absent keeps an empty id out of the written JSON, where it would otherwise appear as
  // null.
  static const json::Record<LocalChatRequest> r("LocalChatRequest", {
      json::field<&LocalChatRequest::query>("query").or_default(),
      json::field<&LocalChatRequest::conversation_id>("conversation_id").omit_absent(),
      json::field<&LocalChatRequest::new_conversation_id>("new_conversation_id").omit_absent(),
      json::field<&LocalChatRequest::client_turn_id>("client_turn_id").omit_absent(),
  });
  // Only the query may be left off the end of an array.
  static const StrictPositions<LocalChatRequest> p(r, {0});
  return p;
}

const StrictPositions<LocalChatResume>& json_describe(json::Tag<LocalChatResume>) {
  static const json::Record<LocalChatResume> r("LocalChatResume", {
      json::field<&LocalChatResume::conversation_id>("conversation_id"),
      json::field<&LocalChatResume::last_id>("last_id"),
  });
  // Here too an array must be complete: ["<uuid>",null] reads, while ["<uuid>"] fails with length
  // 1.
  static const StrictPositions<LocalChatResume> p(r, {});
  return p;
}

json::Result<std::vector<ChatTurn>> ChatTurn::list_from_value(const json::Value& value) {
  return json::from_value<std::vector<ChatTurn>>(value);
}

json::Result<SavedChatConversation> SavedChatConversation::from_json(std::string_view body) {
  return json::read<SavedChatConversation>(body);
}

json::Result<SavedLocalTurn> SavedLocalTurn::from_json(std::string_view body) {
  return json::read<SavedLocalTurn>(body);
}

json::Result<LocalChatRequest> LocalChatRequest::from_value(const json::Value& value) {
  return json::from_value<LocalChatRequest>(value);
}

std::string LocalChatRequest::to_json() const {
  // Texts and UUIDs always have a JSON form.
  return json::write(*this).value();
}

json::Result<LocalChatResume> LocalChatResume::from_value(const json::Value& value) {
  return json::from_value<LocalChatResume>(value);
}

std::optional<ChatSocketMessage> read_chat_socket_message(std::string_view text) {
  auto value = json::parse(text);
  // The records themselves also accept arrays, but a socket message must be an object so that
  // `action` can be looked up by key.
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* action = value->find("action");
  if (!action || !action->is_string()) return std::nullopt;
  const std::string& name = action->as_string();
  if (name == "chat") {
    // `action` is not in the field table, so it is skipped as an unknown key. If the record does
    // not read, its error is dropped and control falls through to the final return.
    if (auto request = LocalChatRequest::from_value(*value)) return ChatSocketMessage(std::move(*request));
  } else if (name == "resume") {
    if (auto resume = LocalChatResume::from_value(*value)) return ChatSocketMessage(std::move(*resume));
  } else if (name == "stop") {
    // No other member is looked at, so a stop with a malformed `conversation_id` still counts.
    return ChatSocketMessage(LocalChatStop{});
  }
  return std::nullopt;
}

}  // namespace edge::run_records

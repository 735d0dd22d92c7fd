/*
 * Pins how the chat records read and write JSON, down to exact error texts and columns. Most tests
 * walk a table of inputs and expected outcomes: `sub` expands the marks ID and OT into full UUIDs
 * where a table uses them, the record is read, and the result is flattened into one string, either
 * "ok " with the record's JSON or the error message. Reads from text report a line and column,
 * while reads from a parsed value do not. Columns count the expanded input, in which each mark has
 * grown from 2 to 36 characters.
 */
#include "edge-core/run_records/chat.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/fields.hpp"
#include "edge-core/run_records/positional.hpp"
#include "edge-core/run_records/testdata/outcome.hpp"

namespace edge::run_records {
namespace {

namespace json = base::json;
using testing::from_text;
using testing::from_value;

// One table row. The outcome is compared as a whole string. In the tables that compare it
// unexpanded, a row whose outcome holds UUIDs calls `sub` itself.
struct Case {
  std::string input;
  std::string outcome;
};

// Both are in the lower-case hyphenated form that the records write, so they can stand in expected
// output. Inputs may spell the same ids with capitals, braces, a URN prefix or no hyphens.
constexpr std::string_view kId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
constexpr std::string_view kOther = "0e1d2c3b-4a59-4687-9a8b-7c6d5e4f3a2b";

// Each search restarts at the beginning of the text, and the loops end because neither UUID
// contains a capital ID or OT. The match ignores context: in "UUID parsing failed" it would
// replace the last two letters of "UUID", so outcomes with that message must not pass through
// here.
std::string sub(std::string text) {
  for (auto at = text.find("ID"); at != std::string::npos; at = text.find("ID")) text.replace(at, 2, kId);
  for (auto at = text.find("OT"); at != std::string::npos; at = text.find("OT")) text.replace(at, 2, kOther);
  return text;
}

TEST(SavedLocalTurn, ReadFromReplyBody) {
  // The expected text has one shape whatever the input looked like: turns come out as objects even
  // if they were read from arrays, so several rows can share it.
  const std::string full =
      sub(R"(ok {"conversation_id":"ID","should_run":true,"completed":false,"content":"done","message_id":"OT",)"
          R"("turns":[{"role":"user","text":"hi"},{"role":"Narrator","text":""}]})");
  // `content` and `message_id` are written as null when empty, because their fields are not marked
  // omit_absent. Inputs that leave them out and inputs that give null both end up here.
  const std::string bare =
      sub(R"(ok {"conversation_id":"ID","should_run":false,"completed":true,"content":null,"message_id":null,"turns":[]})");
  // Columns show where reading stopped. A missing field is noticed at the closing brace: the first
  // such row is 94 characters long once expanded, and the error is at column 94. A wrong value is
  // reported at its last character, a repeated key at the key's closing quote. An array that is
  // too long is reported at the first extra value, as trailing characters.
  const Case cases[] = {
      {R"({"conversation_id":"ID","should_run":true,"completed":false,"content":"done","message_id":"OT",)"
       R"("turns":[{"role":"user","text":"hi"},["Narrator",""]]})",
       full},
      {R"( {"turns":[],"completed":true,"should_run":false,"conversation_id":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"} )"
       "\n",
       bare},
      {R"({"conversation_id":"ID","should_run":false,"completed":true,"content":null,"message_id":null,"turns":[],)"
       R"("extra":{"deep":[[[{"x":null}]]]}})",
       bare},
      {R"(["ID",true,false,"done","OT",[["user","hi"],{"text":"","role":"Narrator"}]])", full},
      // Missing and wrong members.
      {R"({"conversation_id":"ID","should_run":false,"completed":true})", "missing field `turns` at line 1 column 94"},
      {R"({"conversation_id":"ID","should_run":1,"completed":true,"turns":[]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 72"},
      {R"({"conversation_id":"ID","completed":"true","should_run":true,"turns":[]})",
       "invalid type: string \"true\", expected a boolean at line 1 column 76"},
      {R"({"conversation_id":"ID","conversation_id":"ID","should_run":true,"completed":true,"turns":[]})",
       "duplicate field `conversation_id` at line 1 column 75"},
      {R"({"conversation_id":"ID","should_run":true,"completed":true,"turns":[{"role":"user"}]})",
       "missing field `text` at line 1 column 117"},
      {R"({"conversation_id":"ID","should_run":true,"completed":true,"turns":null})",
       "invalid type: null, expected a sequence at line 1 column 105"},
      {R"({"conversation_id":"ID","should_run":true,"completed":true,"message_id":"nope","turns":[]})",
       "UUID parsing failed: invalid character: expected a hexadecimal digit, found `n` at position 1 at line 1 "
       "column 112"},
      {R"("turn")", "invalid type: string \"turn\", expected struct SavedLocalTurn at line 1 column 6"},
      // The array form: the optional members may not be left off.
      {R"(["ID",true,false])", "invalid length 3, expected struct SavedLocalTurn with 6 elements at line 1 column 51"},
      {R"(["ID",true,false,null,null])",
       "invalid length 5, expected struct SavedLocalTurn with 6 elements at line 1 column 61"},
      {R"(["ID",true,false,null,null,[],1])", "trailing characters at line 1 column 65"},
      {R"(["ID",true,false,null,null,[],])", "trailing comma at line 1 column 65"},
      {R"({"conversation_id":"ID","should_run":true,"completed":true,"turns":[]} x)",
       "trailing characters at line 1 column 106"},
  };
  for (const auto& c : cases) {
    const std::string input = sub(c.input);
    // The expanded input is printed on failure, since that is the text in which the columns can be
    // counted.
    EXPECT_EQ(testing::written(SavedLocalTurn::from_json(input)), c.outcome) << input;
  }
}

TEST(SavedChatConversation, ReadFromReplyBody) {
  // This record is described without StrictPositions, so an array may stop after the two ids, but
  // not sooner: ["ID"] fails with length 1. A UUID error carries two places. In "m-1" the bad
  // letter is at position 1 of the id, while column 118 is the closing quote of that string in the
  // whole input.
  const Case cases[] = {
      {R"({"id":"ID","agent_id":"OT"})", sub(R"(ok {"id":"ID","agent_id":"OT","messages":[]})")},
      {R"(["ID","OT",[{"id":"OT","role":"assistant","content":"hello","seen":true},["ID","user","hi"]]])",
       sub(R"(ok {"id":"ID","agent_id":"OT","messages":[{"id":"OT","role":"assistant","content":"hello"},)"
           R"({"id":"ID","role":"user","content":"hi"}]})")},
      {R"(["ID","OT"])", sub(R"(ok {"id":"ID","agent_id":"OT","messages":[]})")},
      {R"(["ID"])", "invalid length 1, expected struct SavedChatConversation with 3 elements at line 1 column 40"},
      {R"({"id":"ID","agent_id":"OT","messages":null})", "invalid type: null, expected a sequence at line 1 column 110"},
      {R"({"id":"ID","agent_id":"OT","messages":[{"id":"m-1","role":"user","content":"hi"}]})",
       "UUID parsing failed: invalid character: expected a hexadecimal digit or `-`, found `m` at position 1 at "
       "line 1 column 118"},
      {R"({"id":"ID","agent_id":"OT","messages":[["ID","user"]]})",
       "invalid length 2, expected struct SavedChatMessage with 3 elements at line 1 column 154"},
  };
  for (const auto& c : cases) {
    const std::string input = sub(c.input);
    EXPECT_EQ(testing::written(SavedChatConversation::from_json(input)), c.outcome) << input;
  }
}

TEST(ChatTurn, ListFromCommandArgument) {
  // The form of each turn is chosen separately, so objects and arrays may be mixed in one list.
  // The outer value must be an array; a single turn on its own is refused as a map. A turn that is
  // too long is reported with its full length of 3.
  const Case cases[] = {
      {R"([{"role":"user","text":"hi","at":1},["assistant","hello"],{"text":"x","role":"anything"}])",
       R"(ok [{"role":"user","text":"hi"},{"role":"assistant","text":"hello"},{"role":"anything","text":"x"}])"},
      {"[]", "ok []"},
      {R"([{"role":"user"}])", "missing field `text`"},
      {R"([["user"]])", "invalid length 1, expected struct ChatTurn with 2 elements"},
      {R"([["user","hi","x"]])", "invalid length 3, expected fewer elements in array"},
      {R"([["user",5]])", "invalid type: integer `5`, expected a string"},
      {R"([5])", "invalid type: integer `5`, expected struct ChatTurn"},
      {"null", "invalid type: null, expected a sequence"},
      {R"({"role":"user","text":"hi"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.input);
    // Ends the test if the row is not valid JSON, because the next statement dereferences the
    // parsed value.
    ASSERT_TRUE(v) << c.input;
    EXPECT_EQ(testing::written(ChatTurn::list_from_value(*v)), c.outcome) << c.input;
  }
  // The failing element is named.
  auto failed = ChatTurn::list_from_value(*json::parse(R"([["a","b"],{"role":1,"text":""}])"));
  ASSERT_FALSE(failed);
  // The rows above compare the message without its path. Here the path is added in front: [1] is
  // the second turn, counted from zero, and .role is the member that failed.
  EXPECT_EQ(failed.error().to_string_with_path(), "[1].role: invalid type: integer `1`, expected a string");
}

TEST(LocalChatRecords, ReadFromValue) {
  // The resume record takes "hi" as its conversation id and fails on the first letter. That
  // happens before the length matters, so arrays of one, three, four and five elements all give
  // this same text.
  const std::string kNotUuid = "UUID parsing failed: invalid character: expected a hexadecimal digit, found `h` at position 1";
  struct ValueCase {
    std::string input;
    std::string request;
    std::string resume;
  };
  // Each input is read as both records. Elements are taken in order and the first failure wins: in
  // ["ID","f-9",1] the request stops at "f-9", which is no UUID, while the resume takes it as
  // `last_id` and then fails on the length. The empty array gives length 1 for the request because
  // `query` takes its default at position 0, and the missing id at position 1 is the first real
  // gap.
  const ValueCase cases[] = {
      // Only the query may be left off: the ids that follow it may not.
      {"[]", "invalid length 1, expected struct LocalChatRequest with 4 elements",
       "invalid length 0, expected struct LocalChatResume with 2 elements"},
      {R"(["hi"])", "invalid length 1, expected struct LocalChatRequest with 4 elements",
       kNotUuid},
      {R"(["hi",null,null])", "invalid length 3, expected struct LocalChatRequest with 4 elements",
       kNotUuid},
      {R"(["hi",null,"ID",null])", sub(R"(ok {"query":"hi","new_conversation_id":"ID"})"),
       kNotUuid},
      {R"(["hi",null,null,null,null])", "invalid length 5, expected fewer elements in array",
       kNotUuid},
      {R"(["ID"])", "invalid length 1, expected struct LocalChatRequest with 4 elements",
       "invalid length 1, expected struct LocalChatResume with 2 elements"},
      {R"(["ID",null])", "invalid length 2, expected struct LocalChatRequest with 4 elements",
       sub(R"(ok {"conversation_id":"ID","last_id":null})")},
      {R"(["ID","f-9",1])", "UUID parsing failed: invalid group count: expected 5, found 2",
       "invalid length 3, expected fewer elements in array"},
      {"{}", R"(ok {"query":""})", "missing field `conversation_id`"},
      {R"({"query":5})", "invalid type: integer `5`, expected a string", "missing field `conversation_id`"},
      {R"({"query":"q","conversation_id":5})", "invalid type: integer `5`, expected a formatted UUID string",
       "invalid type: integer `5`, expected a formatted UUID string"},
      {"5", "invalid type: integer `5`, expected struct LocalChatRequest",
       "invalid type: integer `5`, expected struct LocalChatResume"},
  };
  for (const auto& c : cases) {
    const std::string input = sub(c.input);
    // This is the testing helper, which takes JSON text and returns the outcome as a string, not
    // json::from_value, which takes a parsed value.
    EXPECT_EQ(from_value<LocalChatRequest>(input), c.request) << input;
    EXPECT_EQ(from_value<LocalChatResume>(input), c.resume) << input;
  }
}

TEST(LocalChatRequest, WritesQueryThenThePresentIds) {
  LocalChatRequest r;
  // `query` is written even when empty, unlike the ids.
  EXPECT_EQ(r.to_json(), R"({"query":""})");
  r.query = "say \"hi\"\n";
  r.client_turn_id = base::text::Uuid::parse(kOther).value();
  EXPECT_EQ(r.to_json(), sub(R"({"query":"say \"hi\"\n","client_turn_id":"OT"})"));
  // A URN in capitals and a plain run of 32 digits are both written back as kId. The ids are set
  // in a different order from the one expected below, which shows that the field table decides the
  // order of output.
  r.conversation_id = base::text::Uuid::parse("urn:uuid:6F9619FF-8B86-D011-B42D-00C04FC964FF").value();
  r.new_conversation_id = base::text::Uuid::parse("6f9619ff8b86d011b42d00c04fc964ff").value();
  EXPECT_EQ(r.to_json(), sub(R"({"query":"say \"hi\"\n","conversation_id":"ID","new_conversation_id":"ID","client_turn_id":"OT"})"));
  // What is written reads back the same.
  auto back = LocalChatRequest::from_value(*json::parse(r.to_json()));
  // The comparison below dereferences the result, so a failed read has to end the test here.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

// Gives each message a short text for the table. A chat goes through to_json, so those rows check
// writing as well. "(none)" tells an absent `last_id` from an empty one. "stop" is what remains
// after the other two alternatives, so a new message type needs its own branch before it.
std::string describe(const std::optional<ChatSocketMessage>& m) {
  if (!m) return "ignored";
  if (const auto* chat = std::get_if<LocalChatRequest>(&*m)) return "chat " + chat->to_json();
  if (const auto* resume = std::get_if<LocalChatResume>(&*m)) {
    return "resume " + resume->conversation_id.to_string() + " " + resume->last_id.value_or("(none)");
  }
  return "stop";
}

TEST(ChatSocket, Messages) {
  // Action names must match in case, so "Chat" is ignored. A null id reads as no id, but a null
  // `query` is not a string and loses the whole message, as does one malformed id. The array and
  // the bare string are valid JSON and are still ignored, because they are not objects.
  const Case cases[] = {
      {R"({"action":"chat","query":"hi","conversation_id":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"})",
       R"(chat {"query":"hi","conversation_id":"ID"})"},
      {R"({"query":"hi","action":"chat","conversation_id":"urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff",)"
       R"("new_conversation_id":"0E1D2C3B4A5946879A8B7C6D5E4F3A2B","client_turn_id":"ID"})",
       R"(chat {"query":"hi","conversation_id":"ID","new_conversation_id":"OT","client_turn_id":"ID"})"},
      {R"({"action":"chat","query":"hi"})", R"(chat {"query":"hi"})"},
      {R"({"action":"chat"})", R"(chat {"query":""})"},
      {R"({"action":"chat","query":"hi","conversation_id":null})", R"(chat {"query":"hi"})"},
      {R"({"action":"chat","query":"hi","agent_id":"a","model":{"x":1},"images":[1,2],"attachments":null})",
       R"(chat {"query":"hi"})"},
      {R"({"action":"chat","query":null})", "ignored"},
      {R"({"action":"chat","query":"hi","client_turn_id":"turn-1"})", "ignored"},
      {R"({"action":"Chat","query":"hi"})", "ignored"},
      {R"({"action":"resume","conversation_id":"ID"})", "resume ID (none)"},
      {R"({"action":"resume","conversation_id":"ID","last_id":"1712-0"})", "resume ID 1712-0"},
      {R"({"action":"resume","last_id":"1712-0"})", "ignored"},
      {R"({"action":"stop"})", "stop"},
      {R"({"action":"stop","conversation_id":5})", "stop"},
      {R"({"action":"interject","text":"also"})", "ignored"},
      {R"({"action":"interject_cancel"})", "ignored"},
      {R"({"query":"hi"})", "ignored"},
      {R"({"action":null})", "ignored"},
      {R"({"action":["chat"]})", "ignored"},
      {R"(["chat","hi"])", "ignored"},
      {R"("chat")", "ignored"},
      {R"({"action":"chat")", "ignored"},
      {"", "ignored"},
  };
  for (const auto& c : cases) {
    const std::string input = sub(c.input);
    // The outcome can be expanded in the loop here, because a message that does not read becomes
    // "ignored" and brings no UUID error text with it.
    EXPECT_EQ(describe(read_chat_socket_message(input)), sub(c.outcome)) << input;
  }
}

}  // namespace
}  // namespace edge::run_records

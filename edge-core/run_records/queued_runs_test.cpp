/*
 * Checks how poll responses, and the records inside them, read from JSON: which forms are
 * accepted, the exact error texts, and the values that end up in the members. The bodies come from
 * one template, kDispatch, which holds placeholder words such as RUN and AGENT. A test first edits
 * the template by text replacement, then batch_of wraps it in a batch and ids puts real UUIDs in
 * place of the placeholders. That order matters, because the edit patterns are written with the
 * placeholders. The later tests also read single records and enumerations directly, with error
 * positions included.
 */
#include "edge-core/run_records/queued_runs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/fields.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace edge::run_records {
namespace {

namespace json = base::json;
using base::text::Uuid;

// These UUIDs are in lower case with hyphens, the form to_string() gives, so the tests can compare
// against them directly.
constexpr std::string_view kRun = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
constexpr std::string_view kNode = "0e1d2c3b-4a59-4687-9a8b-7c6d5e4f3a2b";
constexpr std::string_view kConnection = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kAgent = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr std::string_view kUser = "12345678-9abc-4def-8123-456789abcdef";
constexpr std::string_view kSend = "fedcba98-7654-4321-8fed-cba987654321";

// Replaces each occurrence of a text, going on behind the inserted part so that a replacement
// containing the pattern is not replaced again. The pattern must not be empty, as an empty one
// matches at every position and the loop would not end. A pattern that is not found leaves the
// text as it was, so an edit with a mistyped pattern tests the unedited template.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Fills in the placeholders. They are upper case and the UUIDs lower case, so no inserted value
// can contain a placeholder, the order of the replacements does not matter, and a second pass
// changes nothing.
std::string ids(std::string text) {
  text = replace_all(std::move(text), "RUN", kRun);
  text = replace_all(std::move(text), "NODE", kNode);
  text = replace_all(std::move(text), "CONN", kConnection);
  text = replace_all(std::move(text), "AGENT", kAgent);
  text = replace_all(std::move(text), "USER", kUser);
  return replace_all(std::move(text), "SEND", kSend);
}

// Must stay above kDispatch: both are built at program start in the order of their definition, and
// kDispatch copies this text into itself.
const std::string kIntent =
    R"({"version":1,"surface":"agent","agent_id":"AGENT","node_key":"NODE","connection_id":"CONN",)"
    R"("conversation_id":"conv-1","request_text":"Summarise the file","client_send_id":"SEND",)"
    R"("auto_fallback":true,"fallback_model":"fallback-1"})";

// A dispatch with every key, in table order.
const std::string kDispatch =
    R"({"protocol_version":3,"run_id":"RUN","node_key":"NODE","connection_id":"CONN","surface":"agent",)"
    R"("conversation_id":"conv-1","agent_id":"AGENT","user_id":"USER","send_intent":)" + kIntent +
    R"(,"root_send_id":null,"root_scope":null,"input_context":null,)"
    R"("messages":[{"role":"user","content":"Summarise the file"}],"tools":[],"output_schema":null,)"
    R"("created_at":"2026-12-17T10:00:00+02:00"})";

// The placeholders are filled after joining, so text that a test put into the dispatch may use
// them too. An accepted body from here gives the outcome "ok 1 c-2".
std::string batch_of(std::string_view dispatch) {
  return ids(R"({"runs":[{"queue_id":"q-1","run":)" + std::string(dispatch) + R"(}],"next_cursor":"c-2"})");
}

// What a body reads as: the number of runs and the cursor, or the reader's message without its position.
std::string outcome(std::string_view body) {
  auto batch = PersonalModelRunBatch::from_json(body);
  if (!batch) return batch.error().message;
  return "ok " + std::to_string(batch->runs.size()) + " " + batch->next_cursor;
}

// The text to read and the exact outcome expected of it, either "ok" with a summary or the full
// error message.
struct Case {
  std::string body;
  std::string outcome;
};

// Runs a table of bodies through outcome(), most of them the template with one edit, so that a
// failure points to a single rule of the format.
TEST(PersonalModelRunBatch, Reads) {
  // The error for an unknown key lists the known ones in table order, so a member added to or
  // moved in the record's table must be changed here as well.
  const std::string dispatch_keys =
      "one of `protocol_version`, `run_id`, `node_key`, `connection_id`, `surface`, `conversation_id`, `agent_id`, "
      "`user_id`, `send_intent`, `root_send_id`, `root_scope`, `input_context`, `messages`, `tools`, "
      "`output_schema`, `created_at`";
  const std::string intent_keys =
      "one of `version`, `surface`, `agent_id`, `node_key`, `connection_id`, `conversation_id`, `request_text`, "
      "`client_send_id`, `auto_fallback`, `fallback_model`";
  // A pattern has to pick out one place in the template. Since surface and conversation_id occur
  // in both the dispatch and its send intent, the patterns include the following key:
  // "conversation_id" before "agent_id" is the dispatch's, before "request_text" the intent's.
  // Likewise "version" with its opening quote does not match inside "protocol_version".
  auto with = [](std::string_view from, std::string_view to) { return batch_of(replace_all(kDispatch, from, to)); };
  // Boundaries worth keeping: 4294967295 is the largest u32 and reads, 4294967296 fails, and 3.0
  // fails although its value is whole. The body ["c"] fails on its type and not on its length,
  // because the first position belongs to runs. Conversation_id may be null in the send intent but
  // not in the dispatch, where it is a plain string.
  const Case cases[] = {
      {batch_of(kDispatch), "ok 1 c-2"},
      {R"({"next_cursor":"c"})", "ok 0 c"},
      {R"( {"runs":[],"next_cursor":"c","more":{"x":[1]}} )" "\n", "ok 0 c"},
      {"{}", "missing field `next_cursor`"},
      {R"({"runs":null,"next_cursor":"c"})", "invalid type: null, expected a sequence"},
      {R"({"next_cursor":null})", "invalid type: null, expected a string"},
      {R"({"runs":[],"next_cursor":"c"} x)", "trailing characters"},
      {R"([[]])", "invalid length 1, expected struct PersonalModelRunBatch with 2 elements"},
      {R"(["c"])", "invalid type: string \"c\", expected a sequence"},
      {R"([[],"c"])", "ok 0 c"},
      {R"("c")", "invalid type: string \"c\", expected struct PersonalModelRunBatch"},
      // Unknown keys: skipped around a run, refused inside one.
      {ids(R"({"runs":[{"queue_id":"q","lease":5,"run":)" + kDispatch + "}],\"next_cursor\":\"c\"}"), "ok 1 c"},
      {with(R"("protocol_version":3,)", R"("protocol_version":3,"priority":1,)"),
       "unknown field `priority`, expected " + dispatch_keys},
      {with(R"("version":1,)", R"("version":1,"channel":"web",)"),
       "unknown field `channel`, expected " + intent_keys},
      {with(R"("root_scope":null)", R"("root_scope":{"agent_id":"AGENT","conversation_id":"c","x":1})"),
       "unknown field `x`, expected `agent_id` or `conversation_id`"},
      {with(R"("input_context":null)", R"("input_context":{"files":[]})"),
       "unknown field `files`, expected `text` or `images`"},
      {ids(R"({"runs":[{"run":)" + kDispatch + "}],\"next_cursor\":\"c\"}"), "missing field `queue_id`"},
      // Null against missing.
      {with(R"("root_send_id":null,"root_scope":null,"input_context":null,)", ""), "ok 1 c-2"},
      {with(R"(,"output_schema":null)", ""), "ok 1 c-2"},
      {with(R"("tools":[],)", ""), "ok 1 c-2"},
      {with(R"("tools":[])", R"("tools":null)"), "invalid type: null, expected a sequence"},
      {with(R"("messages":[{"role":"user","content":"Summarise the file"}])", R"("messages":[])"), "ok 1 c-2"},
      {with(R"("messages":[{"role":"user","content":"Summarise the file"}],)", ""), "missing field `messages`"},
      {with(R"("conversation_id":"conv-1","request_text")", R"("conversation_id":null,"request_text")"), "ok 1 c-2"},
      {with(R"("conversation_id":"conv-1","request_text")", R"("request_text")"), "ok 1 c-2"},
      {with(R"("conversation_id":"conv-1","agent_id")", R"("conversation_id":null,"agent_id")"),
       "invalid type: null, expected a string"},
      {with(R"("root_scope":null)", R"("root_scope":{"agent_id":"AGENT"})"), "missing field `conversation_id`"},
      {with(R"("input_context":null)", R"("input_context":{})"), "ok 1 c-2"},
      {with(R"("input_context":null)", R"("input_context":{"images":[{"mime_type":"image/png"}]})"),
       "missing field `data`"},
      // Surfaces.
      {with(R"("surface":"agent","conversation_id")", R"("surface":"Agent","conversation_id")"),
       "unknown variant `Agent`, expected `agent` or `builder`"},
      {with(R"("surface":"agent","conversation_id")", R"("surface":{"builder":null},"conversation_id")"), "ok 1 c-2"},
      {with(R"("surface":"agent","conversation_id")", R"("surface":{"builder":1},"conversation_id")"),
       "invalid type: integer `1`, expected unit"},
      {with(R"("surface":"agent","conversation_id")", R"("surface":5,"conversation_id")"), "expected value"},
      // Numbers, UUIDs and times.
      {with(R"("protocol_version":3,)", R"("protocol_version":4294967295,)"), "ok 1 c-2"},
      {with(R"("protocol_version":3,)", R"("protocol_version":3.0,)"),
       "invalid type: floating point `3.0`, expected u32"},
      {with(R"("protocol_version":3,)", R"("protocol_version":-3,)"), "invalid value: integer `-3`, expected u32"},
      {with(R"("protocol_version":3,)", R"("protocol_version":4294967296,)"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(R"("protocol_version":3,)", R"("protocol_version":"3",)"), "invalid type: string \"3\", expected u32"},
      {with(R"("run_id":"RUN")", R"("run_id":"6f9619ff-8b86-d011-b42d-00c04fc964f")"),
       "UUID parsing failed: invalid group length in group 5: expected 12, found 11"},
      {with(R"("run_id":"RUN")", R"("run_id":1)"), "invalid type: integer `1`, expected a formatted UUID string"},
      {with("+02:00", ""), "input is not enough for unique date and time"},
      {with("+02:00", "x"), "input contains invalid characters"},
      {with(R"("auto_fallback":true)", R"("auto_fallback":1)"), "invalid type: integer `1`, expected a boolean"},
      // A repeated key.
      {with(R"("user_id":"USER",)", R"("user_id":"USER","user_id":"USER",)"), "duplicate field `user_id`"},
      {with(R"("version":1,)", R"("version":1,"version":1,)"), "duplicate field `version`"},
  };
  // Bodies made by batch_of have their UUIDs already, and this pass leaves them alone. The body is
  // printed on failure because the table entries have no names.
  for (const auto& c : cases) EXPECT_EQ(outcome(ids(c.body)), c.outcome) << ids(c.body);
}

// Follows values into the members, using the less usual spellings on purpose: UUIDs in braces, as
// a URN and without hyphens, keys in another order, and an image given as an array.
TEST(PersonalModelRunBatch, FieldsOfARun) {
  std::string body = replace_all(kDispatch, R"("root_send_id":null,"root_scope":null,"input_context":null,)",
                                 R"("root_send_id":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}",)"
                                 R"("root_scope":{"conversation_id":"root-conv","agent_id":"urn:uuid:AGENT"},)"
                                 R"("input_context":{"text":"doc","images":[["image/png","AA=="]]},)");
  body = replace_all(body, R"("output_schema":null)", R"("output_schema":{"type":"object","required":["a"]})");
  // The longer pattern changes the dispatch's surface and leaves the send intent's at "agent". The
  // two then differ, so the checks below would notice if one were read into the other.
  body = replace_all(body, R"("surface":"agent","conversation_id":"conv-1","agent_id")",
                     R"("surface":{"builder":null},"conversation_id":"conv-1","agent_id")");
  body = replace_all(body, R"("user_id":"USER")", R"("user_id":"123456789ABC4DEF8123456789ABCDEF")");
  body = replace_all(body, R"("tools":[])",
                     R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":null}}])");
  auto batch = PersonalModelRunBatch::from_json(batch_of(body));
  // Stops the test here if the read failed, since the lines below dereference the batch.
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->runs.size(), 1u);
  EXPECT_EQ(batch->runs[0].queue_id, "q-1");
  const PersonalModelRunDispatch& run = batch->runs[0].run;
  EXPECT_EQ(run.protocol_version, 3u);
  EXPECT_EQ(run.run_id.to_string(), kRun);
  EXPECT_EQ(run.surface, PersonalModelSurface::builder);
  EXPECT_EQ(run.user_id.to_string(), kUser);
  EXPECT_EQ(run.send_intent.surface, PersonalModelSurface::agent);
  EXPECT_EQ(run.send_intent.client_send_id.to_string(), kSend);
  EXPECT_EQ(run.send_intent.conversation_id, "conv-1");
  EXPECT_TRUE(run.send_intent.auto_fallback);
  EXPECT_EQ(run.send_intent.fallback_model, "fallback-1");
  ASSERT_TRUE(run.root_send_id);
  // The input was the same UUID as kRun in capitals and braces; it comes back in the plain form.
  EXPECT_EQ(run.root_send_id->to_string(), kRun);
  ASSERT_TRUE(run.root_scope);
  EXPECT_EQ(run.root_scope->agent_id.to_string(), kAgent);
  EXPECT_EQ(run.root_scope->conversation_id, "root-conv");
  ASSERT_TRUE(run.input_context);
  EXPECT_EQ(run.input_context->text, "doc");
  // The image array had two values, so its third member stays unset.
  EXPECT_EQ(run.input_context->images, (std::vector<RuntimeToolImage>{{"image/png", "AA==", std::nullopt}}));
  ASSERT_EQ(run.messages.size(), 1u);
  EXPECT_EQ(run.messages[0].role, llm::MessageRole::user);
  ASSERT_EQ(run.tools.size(), 1u);
  // A null for the parameters is kept as a JSON null and does not fail the tool.
  EXPECT_TRUE(run.tools[0].function.parameters.is_null());
  ASSERT_TRUE(run.output_schema);
  // The schema was given with "type" first and is written with "required" first, so the expected
  // text must not follow the input's key order.
  EXPECT_EQ(json::to_string(*run.output_schema), R"({"required":["a"],"type":"object"})");
  // Ten o'clock at +02:00 is eight o'clock UTC.
  EXPECT_EQ(json::write(run.created_at).value(), R"("2026-12-17T08:00:00Z")");

  // None-able members read none whether null or missing.
  auto plain = PersonalModelRunBatch::from_json(batch_of(kDispatch));
  ASSERT_TRUE(plain);
  const PersonalModelRunDispatch& bare = plain->runs[0].run;
  // The template sends these four as null; the cases in Reads that drop the keys show only that
  // such a body is accepted.
  EXPECT_FALSE(bare.root_send_id || bare.root_scope || bare.input_context || bare.output_schema);
  auto empty_context = PersonalModelRunBatch::from_json(
      batch_of(replace_all(kDispatch, R"("input_context":null)", R"("input_context":{})")));
  ASSERT_TRUE(empty_context);
  // An empty optional never equals a value, so this also proves that {} gives a context that is
  // present, unlike null.
  EXPECT_EQ(empty_context->runs[0].run.input_context, PersonalModelInputContext{});
}

// Reads records from arrays, where position alone tells the members apart, and checks what happens
// when values are too few or too many.
TEST(PersonalModelRunBatch, PositionalForms) {
  // The intent says "builder" and the dispatch around it "agent", so a mix-up of the two surfaces
  // would show. Its null is the conversation_id.
  const std::string intent = ids(R"([1,"builder","AGENT","NODE","CONN",null,"text","SEND",false,"m"])");
  // One value per member in the dispatch's table order, counted from 0: the intent is at 8, the
  // input context at 11, messages at 12 and created_at at 15. A change to the table has to be made
  // here too.
  std::vector<std::string> values = {"3",       "\"RUN\"",  "\"NODE\"", "\"CONN\"", "\"agent\"", "\"conv\"",
                                     "\"AGENT\"", "\"USER\"", intent,     "null",      "null",      "[\"ctx\"]",
                                     "[]",      "[]",       "null",     "\"2026-12-17T08:00:00Z\""};
  // Joins the first n values into an array. The index is not checked, so n may be at most 16.
  auto array_of = [&](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + values[i];
    return ids(text + "]");
  };
  // Uses to_string() for the error, which adds the line and column that outcome() leaves out.
  auto dispatch = [](const std::string& text) {
    auto d = json::read<PersonalModelRunDispatch>(text);
    return d ? std::string("ok") : d.error().to_string();
  };
  auto full = json::read<PersonalModelRunDispatch>(array_of(16));
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->send_intent.surface, PersonalModelSurface::builder);
  // The null in sixth place reads as no conversation, not as an empty string.
  EXPECT_FALSE(full->send_intent.conversation_id);
  // An input context of one value has no images.
  EXPECT_EQ(full->input_context, (PersonalModelInputContext{"ctx", {}}));

  // A short array fails at its closing bracket.
  auto at_end = [](const std::string& text) { return " at line 1 column " + std::to_string(text.size()); };
  const std::string sixteen = "struct PersonalModelRunDispatch with 16 elements";
  // Only created_at is missing, and it has no default, so the length reported is the 15 values
  // given.
  EXPECT_EQ(dispatch(array_of(15)), "invalid length 15, expected " + sixteen + at_end(array_of(15)));
  // Nine values: the next three take their defaults, `messages` (position 12) is the first that may not.
  EXPECT_EQ(dispatch(array_of(9)), "invalid length 12, expected " + sixteen + at_end(array_of(9)));
  std::string seventeen = array_of(16);
  // Puts the extra value before the closing bracket. In a text of N characters the bracket is then
  // at column N and the surplus 1 at column N - 1, which is the column expected below.
  seventeen.insert(seventeen.size() - 1, ",1");
  // A long one at its first surplus value.
  EXPECT_EQ(dispatch(seventeen), "trailing characters at line 1 column " + std::to_string(seventeen.size() - 1));
  auto send = json::read<PersonalModelRunSendIntent>(ids(R"([1,"agent","AGENT","NODE","CONN"])"));
  ASSERT_FALSE(send);
  // Five values were given, yet the length reported is 6: conversation_id, the sixth member, reads
  // as none when absent, and request_text after it is the first that cannot.
  EXPECT_EQ(send.error().message, "invalid length 6, expected struct PersonalModelRunSendIntent with 10 elements");
  auto scope = json::read<PersonalModelRootScope>(ids(R"(["AGENT"])"));
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error().message, "invalid length 1, expected struct PersonalModelRootScope with 2 elements");
  auto queued = json::read<QueuedPersonalModelRun>(R"(["q"])");
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().message, "invalid length 1, expected struct QueuedPersonalModelRun with 2 elements");
  // Both members have defaults, so here even an array without values is complete.
  EXPECT_EQ(json::read<PersonalModelInputContext>("[]").value(), PersonalModelInputContext{});
}

TEST(PersonalModelRunBatch, NestingBeyondTheLimitFails) {
  // Opens and closes the same number of arrays, so the body is well formed at any depth and the
  // limit is the only thing that can make it fail.
  auto nested = [](int depth) {
    // The batch, its run list, the entry, the dispatch and the schema object are five levels; the reader
    // refuses the 128th.
    return batch_of(replace_all(kDispatch, R"("output_schema":null)",
                                R"("output_schema":{"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}"));
  };
  // With the five outer levels, 122 arrays reach level 127 and pass; one more reaches 128 and
  // fails.
  EXPECT_EQ(outcome(nested(122)), "ok 1 c-2");
  EXPECT_EQ(outcome(nested(123)), "recursion limit exceeded");
}

// Reads one enumeration value and writes it back. Writing gives the plain string, so
// {"builder":null} comes out as "builder". Errors keep their position.
template <class E>
std::string enum_outcome(std::string_view text) {
  auto e = json::read<E>(text);
  if (!e) return e.error().to_string();
  return "ok " + json::write(*e).value();
}

TEST(SurfaceAndRole, TheStringAndTheOneMemberObject) {
  // The columns show where the reader gave up. An unknown name is reported at its closing quote,
  // so "Agent" with quotes fails at column 7, and {"Builder":null} at column 10. A wrong value is
  // reported where it stands, as with the 1 in {"agent":1}, also column 10. Empty input gives
  // column 0.
  const Case surfaces[] = {
      {R"("agent")", R"(ok "agent")"},
      {" {\t\"builder\" :\nnull } ", R"(ok "builder")"},
      {R"("Agent")", "unknown variant `Agent`, expected `agent` or `builder` at line 1 column 7"},
      {R"({"Builder":null})", "unknown variant `Builder`, expected `agent` or `builder` at line 1 column 10"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {"{5:null}", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {"{", "EOF while parsing a value at line 1 column 1"},
      {R"({"agent" null})", "expected `:` at line 1 column 10"},
      {R"({"agent":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
  };
  for (const auto& c : surfaces) EXPECT_EQ(enum_outcome<PersonalModelSurface>(c.body), c.outcome) << c.body;
  // The message role follows the same rules as the surface. With four names the error says "one
  // of", where two names are joined by "or".
  const Case roles[] = {
      {R"("tool")", R"(ok "tool")"},
      {R"({"system":null})", R"(ok "system")"},
      {R"("Tool")", "unknown variant `Tool`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 6"},
      {"null", "expected value at line 1 column 1"},
  };
  for (const auto& c : roles) EXPECT_EQ(enum_outcome<llm::MessageRole>(c.body), c.outcome) << c.body;
}

}  // namespace
}  // namespace edge::run_records

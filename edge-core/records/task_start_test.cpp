/*
 * Checks how a TaskStart is read from a parsed value: the defaults, the alternative spellings and
 * the exact error texts. The cases start from one complete object, full_object(), and change a
 * single aspect of it through with(), without() or array_of(). Accepted forms are compared with
 * the record that the unchanged object gives, so a new field has to be added to the helpers as
 * well as to the mapping.
 */
#include "edge-core/records/task_start.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace edge::records {
namespace {

namespace json = base::json;

// The same UUID as in full_object(), in the lower-case hyphenated form that to_string() gives; the
// two have to be changed together.
constexpr const char* kConnection = "6f1c2a44-8b3e-4d5f-9a01-23456789abcd";

// Holds each field of the record, with a repeated capability and a deadline that is not in UTC, so
// that lost repeats or a skipped time conversion would be noticed. The parse result is
// dereferenced unchecked, so the literal must stay valid JSON.
json::Value full_object() {
  return *json::parse(R"({
    "protocol_version": 1, "task_id": "t-1", "agent_id": "a-1",
    "provider_connection_id": "6f1c2a44-8b3e-4d5f-9a01-23456789abcd", "device_id": "d-1",
    "task_class": "coding", "content": {"kind": "text", "text": "fix the build"},
    "local_workspace_capability_id": "ws-1", "allowed_tool_capabilities": ["read", "read", "write"],
    "policy_snapshot_hash": "h", "deadline": "2026-03-01T10:00:00+02:00", "cancellation_token": "c",
    "resume_provider_session_id": "s-1"})");
}

// Replaces the key if it exists and adds it otherwise, working on a fresh object, so cases do not
// influence each other.
json::Value with(std::string_view key, json::Value v) {
  json::Value o = full_object();
  o.as_object().insert_or_assign(std::string(key), std::move(v));
  return o;
}

json::Value without(std::initializer_list<std::string_view> keys) {
  json::Value o = full_object();
  for (auto k : keys) o.as_object().erase(k);
  return o;
}

// Gives the first `n` fields in positional form. Beyond the 13 known fields it appends the string
// "extra", so array_of(14) is one element too long.
json::Value array_of(std::size_t n) {
  json::Array a;
  const json::Value o = full_object();
  // Has to match the field order of the record mapping, and each name must exist in full_object(),
  // because the result of find() is dereferenced unchecked.
  const char* order[] = {"protocol_version", "task_id", "agent_id", "provider_connection_id", "device_id",
                         "task_class", "content", "local_workspace_capability_id", "allowed_tool_capabilities",
                         "policy_snapshot_hash", "deadline", "cancellation_token", "resume_provider_session_id"};
  for (std::size_t i = 0; i < n; ++i) a.push_back(i < 13 ? *o.find(order[i]) : json::Value("extra"));
  return a;
}

// The record read, or an empty one (which no case expects) after reporting the error.
TaskStart read_ok(const json::Value& v, std::string_view name = "") {
  auto t = TaskStart::from_value(v);
  EXPECT_TRUE(t) << name << ": " << (t ? "" : t.error().to_string());
  return t ? *t : TaskStart{};
}

TEST(TaskStart, ReadsObjectWithDefaultsAndConversions) {
  auto t = TaskStart::from_value(full_object());
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->provider_connection_id.to_string(), kConnection);
  EXPECT_EQ(t->task_class, TaskClass::coding);
  EXPECT_EQ(std::get<TaskContent::Text>(t->content.value).text, "fix the build");
  EXPECT_EQ(t->allowed_tool_capabilities, (std::vector<std::string>{"read", "read", "write"}));
  ASSERT_TRUE(t->deadline);
  // The input says 10:00 at offset +02:00, which is 08:00 in UTC.
  EXPECT_EQ(base::text::format_rfc3339(*t->deadline), "2026-03-01T08:00:00Z");
  EXPECT_EQ(t->resume_provider_session_id, "s-1");

  // Unknown keys change nothing.
  json::Value extra = full_object();
  // The unknown keys hold a nested array, a string and a number, so skipping has to work for
  // values of different shapes. A `kind` at this level is unknown too, since it has a meaning only
  // inside `content`.
  extra.as_object().insert_or_assign("id", json::Value(json::Array{json::Value(json::Array{})}));
  extra.as_object().insert_or_assign("prompt", "x");
  extra.as_object().insert_or_assign("kind", 3);
  EXPECT_EQ(read_ok(extra), *t);

  // Absent and null defaults.
  auto bare = TaskStart::from_value(without({"allowed_tool_capabilities", "deadline", "resume_provider_session_id"}));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->allowed_tool_capabilities.empty());
  EXPECT_FALSE(bare->deadline);
  EXPECT_FALSE(bare->resume_provider_session_id);
  json::Value nulls = with("deadline", nullptr);
  nulls.as_object().insert_or_assign("resume_provider_session_id", nullptr);
  // The capabilities get an empty array instead of null, because null is an error for them, unlike
  // for the two optional members.
  nulls.as_object().insert_or_assign("allowed_tool_capabilities", json::Value(json::Array{}));
  EXPECT_EQ(read_ok(nulls), *bare);
}

TEST(TaskStart, AcceptedAlternativeForms) {
  struct Case {
    const char* name;
    json::Value value;
  };
  // The UUID is accepted in upper case, without hyphens, in braces and as a URN. The class may be
  // a map with one key, and the content may have its `kind` last or be an array that starts with
  // it. Each form has to give the very same record as the full object.
  const Case cases[] = {
      {"uuid upper case", with("provider_connection_id", "6F1C2A44-8B3E-4D5F-9A01-23456789ABCD")},
      {"uuid simple", with("provider_connection_id", "6f1c2a448b3e4d5f9a0123456789abcd")},
      {"uuid braced", with("provider_connection_id", "{6f1c2a44-8b3e-4d5f-9a01-23456789abcd}")},
      {"uuid urn", with("provider_connection_id", "urn:uuid:6f1c2a44-8b3e-4d5f-9a01-23456789abcd")},
      {"class as map", with("task_class", json::Object{{"coding", nullptr}})},
      {"content text first", with("content", *json::parse(R"({"text": "fix the build", "kind": "text"})"))},
      {"content array", with("content", *json::parse(R"(["text", "fix the build"])"))},
      {"array of 13", array_of(13)},
  };
  const TaskStart expected = read_ok(full_object());
  for (const auto& c : cases) {
    EXPECT_EQ(read_ok(c.value, c.name), expected) << c.name;
  }
  // Twelve elements leave out only the last field, which is optional, so the shorter array is
  // still complete.
  auto twelve = TaskStart::from_value(array_of(12));
  ASSERT_TRUE(twelve);
  EXPECT_FALSE(twelve->resume_provider_session_id);
  auto reference = TaskStart::from_value(with("content", *json::parse(R"(["reference", "r-1"])")));
  ASSERT_TRUE(reference);
  EXPECT_EQ(std::get<TaskContent::Reference>(reference->content.value).reference, "r-1");
  auto interactive = TaskStart::from_value(with("task_class", json::Object{{"interactive_agent", nullptr}}));
  ASSERT_TRUE(interactive);
  EXPECT_EQ(interactive->task_class, TaskClass::interactive_agent);
  // The largest u32 is still accepted as a version; one more is an error in the table below.
  EXPECT_TRUE(TaskStart::from_value(with("protocol_version", 4294967295u)));
}

TEST(TaskStart, ErrorTable) {
  // Both members are wrong, and the error for `content` is expected although the mapping lists
  // `task_class` first. Errors in values therefore follow the key order of the object, while
  // missing fields are reported in the order of the mapping.
  json::Value content_and_class = with("content", 1);
  content_and_class.as_object().insert_or_assign("task_class", 2);
  struct Case {
    const char* name;
    json::Value value;
    const char* error;
  };
  // In the positional cases the reported length is the index of the first required field that is
  // missing, not always the array's size. With 8 elements, index 8 (the capabilities) falls back
  // to its default and index 9 (the policy hash) fails, giving 9. With 10 elements, the deadline
  // at index 10 may be absent and the cancellation token at 11 fails, giving 11. For `content` the
  // kind is not counted: `["text"]` has length 0 and `["text", "a", "b"]` has length 2.
  const Case cases[] = {
      {"not a record", json::Value("task"), "invalid type: string \"task\", expected struct TaskStart"},
      {"missing status fields in order", without({"task_id", "content"}), "missing field `task_id`"},
      {"missing token", without({"cancellation_token"}), "missing field `cancellation_token`"},
      {"version too large", with("protocol_version", 4294967296u),
       "invalid value: integer `4294967296`, expected u32"},
      {"version negative", with("protocol_version", -1), "invalid value: integer `-1`, expected u32"},
      {"version float", with("protocol_version", 1.0), "invalid type: floating point `1.0`, expected u32"},
      {"task id number", with("task_id", 7), "invalid type: integer `7`, expected a string"},
      {"uuid 35 characters", with("provider_connection_id", "6f1c2a44-8b3e-4d5f-9a01-23456789abc"),
       "UUID parsing failed: "},
      {"uuid number", with("provider_connection_id", 5),
       "invalid type: integer `5`, expected a formatted UUID string"},
      {"class number", with("task_class", 5), "invalid type: integer `5`, expected string or map"},
      {"class unknown", with("task_class", "review"),
       "unknown variant `review`, expected `coding` or `interactive_agent`"},
      {"class map of two", with("task_class", json::Object{{"coding", nullptr}, {"interactive_agent", nullptr}}),
       "invalid value: map, expected map with a single key"},
      {"content before class in key order", content_and_class,
       "invalid type: integer `1`, expected internally tagged enum TaskContent"},
      {"content kind unknown", with("content", *json::parse(R"({"kind": "image", "text": "x"})")),
       "unknown variant `image`, expected `text` or `reference`"},
      {"content without kind", with("content", *json::parse(R"({"text": "x"})")), "missing field `kind`"},
      {"content without its field", with("content", *json::parse(R"({"kind": "reference", "text": "x"})")),
       "missing field `reference`"},
      {"content text number", with("content", *json::parse(R"({"kind": "text", "text": 3})")),
       "invalid type: integer `3`, expected a string"},
      {"content array kind only", with("content", *json::parse(R"(["text"])")),
       "invalid length 0, expected struct variant TaskContent::Text with 1 element"},
      {"content array too long", with("content", *json::parse(R"(["text", "a", "b"])")),
       "invalid length 2, expected 1 element in sequence"},
      {"content empty array", with("content", json::Value(json::Array{})), "missing field `kind`"},
      {"capabilities null", with("allowed_tool_capabilities", nullptr),
       "invalid type: null, expected a sequence"},
      {"capabilities element", with("allowed_tool_capabilities", *json::parse(R"(["a", 1])")),
       "invalid type: integer `1`, expected a string"},
      {"deadline number", with("deadline", 5),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"deadline text", with("deadline", "2026-03-01"), "input is not enough for unique date and time"},
      {"array of 7", array_of(7), "invalid length 7, expected struct TaskStart with 13 elements"},
      {"array of 8", array_of(8), "invalid length 9, expected struct TaskStart with 13 elements"},
      {"array of 9", array_of(9), "invalid length 9, expected struct TaskStart with 13 elements"},
      {"array of 10", array_of(10), "invalid length 11, expected struct TaskStart with 13 elements"},
      {"array of 14", array_of(14), "invalid length 14, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto t = TaskStart::from_value(c.value);
    ASSERT_FALSE(t) << c.name;
    const std::string text = t.error().to_string();
    // For a malformed UUID only the start of the message is fixed here; the detail after it may
    // vary. The other cases must match in full.
    if (std::string_view(c.error) == "UUID parsing failed: ") {
      EXPECT_TRUE(text.starts_with(c.error)) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace edge::records

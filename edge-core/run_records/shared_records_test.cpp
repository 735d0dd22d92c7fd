// The JSON forms in which the desktop reads and writes records that other modules own, through each record's
// one mapping: agents and model references passed by invoke commands (read from parsed values), the provider
// and capability enumerations, the daemon's signed reply and the activity feed item.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "edge-core/activity/activity.hpp"
#include "edge-core/ipc/ipc.hpp"
#include "edge-core/personal_runtimes/store.hpp"
#include "edge-core/records/agent.hpp"
#include "edge-core/records/service.hpp"
#include "edge-core/run_records/testdata/outcome.hpp"

namespace edge::run_records {
namespace {

namespace json = base::json;
using testing::from_value;

// The JSON to read and the expected result: "ok" and the record written back as JSON, or the error
// message.
struct Case {
  std::string input;
  std::string outcome;
};

// In the form that to_string() and the writers give, so it can be pasted into expected output.
constexpr std::string_view kId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// Each input is read into an agent and written back, so one expected text shows both the values
// read and the defaults filled in. The errors here carry no line or column.
TEST(SharedRecords, AgentSpecFromAValue) {
  const std::string id = std::string(kId);
  // The first case leaves out max_turns and gets 24 in the output. Members without a value, such
  // as a null platform_id or base_url, are not written at all. In "agent-1" the a is a valid
  // hexadecimal digit, so the error names the g at position 2. For a model array, too few values
  // report the full size of 3, while a fourth value gives a message of its own.
  const Case cases[] = {
      {R"({"id":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}","name":"a","system_prompt":"p","model":{"provider":"anthropic","model":"m"}})",
       R"(ok {"id":")" + id + R"(","name":"a","system_prompt":"p","model":{"provider":"anthropic","model":"m"},"max_turns":24})"},
      {R"({"id":")" + id + R"(","name":"a","system_prompt":"p","model":["velmor","m",null],"platform_id":null,"tools_enabled":["fs_read"]})",
       R"(ok {"id":")" + id + R"(","name":"a","system_prompt":"p","model":{"provider":"velmor","model":"m"},"max_turns":24,"tools_enabled":["fs_read"]})"},
      {R"([")" + id + R"(","a","p",["open_ai_compat","m","http://127.0.0.1:9"],3,"plat-1"])",
       R"(ok {"id":")" + id + R"(","name":"a","system_prompt":"p","model":{"provider":"open_ai_compat","model":"m",)"
       R"("base_url":"http://127.0.0.1:9"},"max_turns":3,"platform_id":"plat-1"})"},
      {R"({"id":")" + id + R"(","name":"a","system_prompt":"p"})", "missing field `model`"},
      {R"({"id":"agent-1","name":"a","system_prompt":"p","model":["velmor","m"]})",
       "UUID parsing failed: invalid character: expected a hexadecimal digit or `-`, found `g` at position 2"},
      {R"({"id":")" + id + R"(","name":"a","system_prompt":"p","model":["velmor","m"],"max_turns":-1})",
       "invalid value: integer `-1`, expected u32"},
      // Model references in their array form.
      {R"({"id":")" + id + R"(","name":"a","system_prompt":"p","model":[]})",
       "invalid length 0, expected struct ModelRef with 3 elements"},
      {R"({"id":")" + id + R"(","name":"a","system_prompt":"p","model":["anthropic"]})",
       "invalid length 1, expected struct ModelRef with 3 elements"},
      {R"({"id":")" + id + R"(","name":"a","system_prompt":"p","model":["anthropic","m",null,null]})",
       "invalid length 4, expected fewer elements in array"},
      {R"({"id":")" + id + R"(","name":"a","system_prompt":"p","model":["anthropic",5]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":")" + id + R"(","name":"a","system_prompt":"p","model":[{"anthropic":null},"m",5]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":")" + id + R"(","name":"a","system_prompt":"p","model":["gemini","m"]})",
       "unknown variant `gemini`, expected one of `anthropic`, `open_ai_compat`, `velmor`"},
      {R"({"id":")" + id + R"(","name":"a","system_prompt":"p","model":[{"velmor":{"x":1}},"m"]})",
       "invalid type: map, expected unit"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value<records::AgentSpec>(c.input), c.outcome) << c.input;
  // The provider may be a one-key object inside the array form as well, and is written back as a
  // plain string.
  EXPECT_EQ(from_value<records::ModelRef>(R"([{"anthropic":null},"m"])"), R"(ok {"provider":"anthropic","model":"m"})");
}

// Pins the spelling of the capability and provider names in JSON, where a renamed entry would
// change what is read or written.
TEST(SharedRecords, UnitEnumerations) {
  // The first case holds the seven names that the unknown-variant error lists, in the same order.
  // The number in the last case gives "expected string or map", the wording for parsed values;
  // reading a surface from text reports "expected value" for a number.
  const Case capabilities[] = {
      {R"(["observe_windows","capture_window","observe_accessibility","invoke_control","pointer_click","type_text",)"
       R"("activate_window"])",
       R"(ok ["observe_windows","capture_window","observe_accessibility","invoke_control","pointer_click","type_text",)"
       R"("activate_window"])"},
      {R"([{"type_text":null}])", R"(ok ["type_text"])"},
      {R"(["Type_Text"])",
       "unknown variant `Type_Text`, expected one of `observe_windows`, `capture_window`, `observe_accessibility`, "
       "`invoke_control`, `pointer_click`, `type_text`, `activate_window`"},
      {R"([{"type_text":true}])", "invalid type: boolean `true`, expected unit"},
      {"[1]", "invalid type: integer `1`, expected string or map"},
  };
  for (const auto& c : capabilities) {
    EXPECT_EQ(from_value<std::vector<records::ComputerCapability>>(c.input), c.outcome) << c.input;
  }
  // Providers are checked in the writing direction only, so the list is built from the
  // enumerators.
  const std::vector<personal_runtimes::PersonalProvider> providers = {
      personal_runtimes::PersonalProvider::codex, personal_runtimes::PersonalProvider::grok,
      personal_runtimes::PersonalProvider::kimi, personal_runtimes::PersonalProvider::minimax};
  EXPECT_EQ(json::write(providers).value(), R"(["codex","grok","kimi","minimax"])");
}

// Reads the daemon's reply from text, first as an array and then in three faulty objects.
TEST(SharedRecords, DaemonReply) {
  // Includes the JSON quotes, so it can be joined into a body as a complete string value.
  const std::string nonce = "\"" + std::string(kId) + "\"";
  // The array order is version, request_nonce, body, mac. Any string will do as the last value
  // here, as this call checks the form of the reply.
  auto read = ipc::AuthenticatedResponse::from_json("[1," + nonce + R"(,{"ok":true,"result":{"n":1}},"mac"])");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->request_nonce.to_string(), kId);
  // With "ok" true, reply_outcome hands back what stands under "result", without the wrapper
  // around it.
  EXPECT_EQ(ipc::reply_outcome(read->body).value(), json::Value(json::Object{{"n", 1}}));
  // The columns follow from the input: a missing field is noticed at the closing brace, character
  // 35, and 65536, one more than a u16 holds, at its last digit, character 16. The UUID error has
  // two positions: position 1 inside the string, and column 32 for the string's closing quote in
  // the body.
  const Case cases[] = {
      {R"({"version":1,"body":null,"mac":"m"})", "missing field `request_nonce` at line 1 column 35"},
      {R"({"version":65536,"request_nonce":)" + nonce + R"(,"body":null,"mac":"m"})",
       "invalid value: integer `65536`, expected u16 at line 1 column 16"},
      {R"({"version":1,"request_nonce":"x","body":null,"mac":"m"})",
       "UUID parsing failed: invalid character: expected a hexadecimal digit, found `x` at position 1 at line 1 column 32"},
  };
  for (const auto& c : cases) {
    auto r = ipc::AuthenticatedResponse::from_json(c.input);
    // These cases are all expected to fail; should one read after all, the mismatch prints the
    // record that came out.
    EXPECT_EQ(r ? "ok " + r->to_json() : r.error().to_string(), c.outcome) << c.input;
  }
}

// Compares the whole text, so the order of the keys counts as well as their values.
TEST(SharedRecords, ActivityFeedItem) {
  // Both constants are well formed, so the results are dereferenced without a check.
  const auto id = *base::text::Uuid::parse(kId);
  const auto ts = *base::text::parse_rfc3339("2026-12-17T08:00:00Z");
  // A task source is written with its type, run_id and agent, and a plain kind adds nothing
  // besides its name.
  activity::ActivityEvent info{id, ts, activity::TaskSource{id, "writer"},
                               activity::ActivityKind::of(activity::ActivityKind::Type::info), "hello"};
  EXPECT_EQ(info.to_json(),
            R"({"id":")" + std::string(kId) + R"(","ts":"2026-12-17T08:00:00Z","source":{"type":"task","run_id":")" +
                std::string(kId) + R"(","agent":"writer"},"kind":"info","text":"hello"})");
  // A denied policy puts its rule next to "kind" in the event itself, not in a nested object, and
  // a system source consists of its type alone.
  activity::ActivityEvent denied{id, ts, activity::SystemSource{}, activity::ActivityKind::policy_denied("denylist"),
                                 "refused"};
  EXPECT_EQ(denied.to_json(), R"({"id":")" + std::string(kId) +
                                  R"(","ts":"2026-12-17T08:00:00Z","source":{"type":"system"},"kind":"policy_denied",)"
                                  R"("rule":"denylist","text":"refused"})");
}

}  // namespace
}  // namespace edge::run_records

/*
 * Table-driven checks of the functions that turn the runtime's JSON into turn outcomes, error
 * codes, usage windows, events, model lists and labels. Most tables pair a JSON text with an
 * expected string: a small helper parses the text, calls the function under test and flattens the
 * result back into one line. Comparing whole strings also pins the order of array elements and the
 * absence of extra fields. The tables share no state, and the failure message of a table row
 * includes the JSON that caused it.
 */
#include "edge-core/runtime_drivers/codex/events.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <fmt/format.h>

namespace edge::personal_runtimes::codex {
namespace {

namespace json = base::json;
using C = ProviderErrorCode;

// Text that is not JSON records a failure here and then yields a default value, so the remaining
// rows of the table still run. An ASSERT macro could not be used, because it needs a function that
// returns void.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// "{turn id} {code or -} {retryable} {interrupted} {message}", or "none".
std::string outcome_text(std::string_view method, std::string_view params) {
  auto parsed = parse_turn_completed(method, parse(params));
  if (!parsed) return "none";
  const auto& [id, o] = *parsed;
  // An outcome without a failure prints only three parts, so "t1 - true" reads as turn t1, no
  // error code, interrupted.
  if (!o.failure) return fmt::format("{} - {}", id, o.interrupted);
  return fmt::format("{} {} {} {} {}", id, name(o.failure->code), o.failure->retryable, o.interrupted,
                     o.failure->message);
}

// Two methods can end a turn: "turn/completed", and an "error" that the runtime will not retry. A
// "none" means the notification ends no turn, and the session pump then hands it on to
// map_item_notification.
TEST(CodexEvents, TurnCompletion) {
  struct Case {
    const char* method;
    const char* params;
    const char* expected;
  };
  // The "error" rows turn on two fields. With willRetry true the turn goes on, so t4 first gives
  // "none"; with it false or absent, as for t5, the error is final. Without a turnId there is no
  // turn to end. A turn id that is a number is refused, while a message that is a number (t3) is
  // only replaced by the default text. The t5 row also shows that key-like text is cut from the
  // message before it leaves the parser.
  const Case cases[] = {
      {"turn/completed", R"({"turn": {"id": "t1", "status": "completed"}})", "t1 - false"},
      {"turn/completed", R"({"turn": {"id": "t1", "status": "interrupted"}})", "t1 - true"},
      {"turn/completed", R"({"turn": {"id": "t1", "status": "failed"}})",
       "t1 unknown_provider_error false false the turn failed"},
      {"turn/completed",
       R"({"turn": {"id": "t2", "status": "failed", "error": {"message": "slow down", "codexErrorInfo": {"responseStreamDisconnected": {"httpStatusCode": 503}}}}})",
       "t2 provider_unavailable true false slow down"},
      {"turn/completed", R"({"turn": {"id": "t3", "status": "failed", "error": {"message": 7}}})",
       "t3 unknown_provider_error false false the turn failed"},
      {"turn/completed", R"({"turn": {"id": 5, "status": "completed"}})", "none"},
      {"turn/completed", R"({})", "none"},
      {"error", R"({"turnId": "t4", "willRetry": true, "error": {"message": "x"}})", "none"},
      {"error", R"({"willRetry": false, "error": {"message": "x"}})", "none"},
      {"error", R"({"turnId": "t4", "willRetry": false, "error": {"message": "no quota", "codexErrorInfo": "usageLimitExceeded"}})",
       "t4 quota_exhausted false false no quota"},
      {"error", R"({"turnId": "t5", "error": {"message": "bad key sk-abcdefghijklmnopqrstuvwx1234", "codexErrorInfo": "unauthorized"}})",
       "t5 invalid_credentials false false bad key [redacted]"},
      {"item/completed", R"({"turn": {"id": "t1", "status": "completed"}})", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_text(c.method, c.params), c.expected) << c.params;
}

// Error info comes as a bare string naming the error or as an object whose members may hold an
// HTTP status. Other JSON types, null and unlisted names give unknown_provider_error.
TEST(CodexEvents, ErrorInfoClassification) {
  struct Case {
    const char* info;  // nullptr: absent
    C expected;
  };
  // For objects the member name does not matter, only its httpStatusCode. Members are visited in
  // key order, not in written order: with b at 429 and a at 404, a decides and the result is
  // unknown_provider_error. A status of -1 is unusable and the search moves on, so b's 401 gives
  // invalid_credentials. When no member has a usable number, as with {} or the string "401", the
  // result is provider_unavailable.
  const Case cases[] = {
      {nullptr, C::unknown_provider_error},
      {R"("unauthorized")", C::invalid_credentials},
      {R"("sandboxError")", C::policy_denied},
      {R"("serverOverloaded")", C::provider_unavailable},
      {R"("usageLimitExceeded")", C::quota_exhausted},
      {R"("internalServerError")", C::provider_unavailable},
      {R"("contextWindowExceeded")", C::unknown_provider_error},
      {"12", C::unknown_provider_error},
      {"null", C::unknown_provider_error},
      {"{}", C::provider_unavailable},
      {R"({"a": {}})", C::provider_unavailable},
      {R"({"a": {"httpStatusCode": 401}})", C::invalid_credentials},
      {R"({"a": {"httpStatusCode": 403}})", C::plan_not_eligible},
      {R"({"a": {"httpStatusCode": 429}})", C::rate_limited},
      {R"({"a": {"httpStatusCode": 599}})", C::provider_unavailable},
      {R"({"b": {"httpStatusCode": 429}, "a": {"httpStatusCode": 404}})", C::unknown_provider_error},
      {R"({"a": {"httpStatusCode": -1}, "b": {"httpStatusCode": 401}})", C::invalid_credentials},
      {R"({"a": {"httpStatusCode": "401"}})", C::provider_unavailable},
  };
  for (const auto& c : cases) {
    // An absent value is a null pointer, which is a different input from the JSON text "null". It
    // needs its own branch because building a string_view from a null pointer is undefined.
    if (c.info == nullptr) {
      EXPECT_EQ(classify_error_info(nullptr), c.expected);
      continue;
    }
    // The value needs a name because the classifier takes a pointer, and the address of a
    // temporary cannot be taken.
    const json::Value info = parse(c.info);
    EXPECT_EQ(classify_error_info(&info), c.expected) << c.info;
  }
}

// The windows go into an array in the order the parser returned them, so a wrong order fails the
// comparison just as a wrong value does.
std::string windows_text(const std::vector<UsageWindow>& windows) {
  json::Array out;
  for (const auto& w : windows) out.push_back(w.to_value());
  return json::to_string(json::Value(std::move(out)));
}

// A window's id is a prefix plus "_primary" or "_secondary". The prefix is limitName if given,
// else limitId, else "codex", which is why the row with both "codex" and "plus" expects
// "plus_secondary".
TEST(CodexEvents, RateLimitWindows) {
  struct Case {
    const char* params;
    const char* expected;
  };
  // A bad usedPercent drops the whole window, as the string "12" does, while a bad optional field
  // drops only itself: 17.5 and -5 vanish and the 3 percent stays. A resetsAt of
  // 18446744073709551615 is too large to become a time and is left out, but -86400 is valid and
  // lands one day before 1970. With several limits the result follows the displayed names, so
  // "alpha" from key y precedes "zeta" from key x. An empty rateLimitsByLimitId falls back to
  // rateLimits.
  const Case cases[] = {
      {R"({"rateLimits": {"primary": {"usedPercent": 12}}})", R"([{"id":"codex_primary","used_percent":12.0}])"},
      {R"({"rateLimits": {"limitId": "codex", "limitName": "plus", "primary": null,
           "secondary": {"usedPercent": 40.5, "windowDurationMins": 10080, "resetsAt": 1767225600}}})",
       R"([{"id":"plus_secondary","resets_at":"2026-01-01T00:00:00Z","used_percent":40.5,"window_duration_mins":10080}])"},
      {R"({"rateLimits": {"limitId": "lim", "primary": {"usedPercent": 1}}})", R"([{"id":"lim_primary","used_percent":1.0}])"},
      {R"({"rateLimitsByLimitId": {"b": {"primary": {"usedPercent": 1}, "secondary": {"usedPercent": 2}},
                                   "a": {"primary": {"usedPercent": 3}, "secondary": {"usedPercent": 4}}}})",
       R"([{"id":"a_primary","used_percent":3.0},{"id":"a_secondary","used_percent":4.0},)"
       R"({"id":"b_primary","used_percent":1.0},{"id":"b_secondary","used_percent":2.0}])"},
      {R"({"rateLimitsByLimitId": {"x": {"limitName": "zeta", "primary": {"usedPercent": 1}},
                                   "y": {"limitName": "alpha", "primary": {"usedPercent": 2}}}})",
       R"([{"id":"alpha_primary","used_percent":2.0},{"id":"zeta_primary","used_percent":1.0}])"},
      {R"({"rateLimitsByLimitId": {}, "rateLimits": {"primary": {"usedPercent": 5}}})",
       R"([{"id":"codex_primary","used_percent":5.0}])"},
      {R"({"rateLimits": {"primary": {"usedPercent": "12"}, "secondary": {"usedPercent": 3, "resetsAt": 17.5,
           "windowDurationMins": -5}}})",
       R"([{"id":"codex_secondary","used_percent":3.0}])"},
      {R"({"rateLimits": {"primary": {"usedPercent": 3, "resetsAt": 18446744073709551615}}})",
       R"([{"id":"codex_primary","used_percent":3.0}])"},
      {R"({"rateLimits": {"primary": {"usedPercent": 3, "resetsAt": -86400}}})",
       R"([{"id":"codex_primary","resets_at":"1969-12-31T00:00:00Z","used_percent":3.0}])"},
      {R"({})", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_text(parse_rate_limits(parse(c.params))), c.expected) << c.params;
}

// One notification may map to no event, one or two, so the result is compared as an array and "[]"
// stands for a notification that is passed over.
std::string events_text(std::string_view method, std::string_view params) {
  json::Array out;
  for (const auto& e : map_item_notification(method, parse(params))) out.push_back(e.to_value());
  return json::to_string(json::Value(std::move(out)));
}

// These rows fix what listeners of a session see for each notification, including the default
// texts used when the runtime leaves a field out.
TEST(CodexEvents, ItemNotifications) {
  struct Case {
    const char* method;
    const char* params;
    const char* expected;
  };
  // A started command gives two events, the request first and then the start, both with the same
  // id. A missing id becomes "codex-item" and a missing status becomes "completed". In a file
  // change, entries without a string path are skipped, and if none remain there is no event at
  // all. Command results and diffs come out with their secrets replaced. The last two rows must
  // stay empty: turn ends belong to parse_turn_completed, and an event here would report them a
  // second time.
  const Case cases[] = {
      {"item/started", R"({"item": {"type": "commandExecution", "id": "c1", "command": "ls -la"}})",
       R"([{"args_summary":"ls -la","event":"tool_call_requested","id":"c1","risk":"execute","tool":"run command"},)"
       R"({"event":"tool_call_started","id":"c1"}])"},
      {"item/started", R"({"item": {"type": "commandExecution"}})",
       R"([{"args_summary":"","event":"tool_call_requested","id":"codex-item","risk":"execute","tool":"run command"},)"
       R"({"event":"tool_call_started","id":"codex-item"}])"},
      {"item/started", R"({"item": {"type": "agentMessage", "id": "m1"}})", "[]"},
      {"item/started", R"({})", "[]"},
      {"item/completed",
       R"({"item": {"type": "commandExecution", "id": "c1", "status": "failed", "aggregatedOutput": "token=abcdef123456"}})",
       R"([{"event":"tool_call_completed","id":"c1","result_summary":"token=[redacted]","status":"failed"}])"},
      {"item/completed", R"({"item": {"type": "commandExecution", "id": "c1"}})",
       R"([{"event":"tool_call_completed","id":"c1","result_summary":"","status":"completed"}])"},
      {"item/completed", R"({"item": {"type": "fileChange", "changes": [{"path": "a.txt"}, {"kind": 1}, {"path": "b/c.txt"}]}})",
       R"([{"event":"file_diff_updated","files":["a.txt","b/c.txt"],"patch_or_reference":"patch applied"}])"},
      {"item/completed", R"({"item": {"type": "fileChange", "changes": [{"path": 3}]}})", "[]"},
      {"item/fileChange/patchUpdated", R"({"changes": [{"path": "x"}]})",
       R"([{"event":"file_diff_updated","files":["x"],"patch_or_reference":"patch updated"}])"},
      {"turn/diff/updated", R"({"diff": "+api_key=sk-live-0123456789abcdef"})",
       R"([{"event":"file_diff_updated","files":[],"patch_or_reference":"+api_key=[redacted]"}])"},
      {"item/agentMessage/delta", R"({"delta": "token=abc "})", R"([{"event":"assistant_text_delta","text":"token=abc "}])"},
      {"item/reasoning/summaryTextDelta", R"({"delta": "thinking"})",
       R"([{"event":"reasoning_summary_delta","text":"thinking"}])"},
      {"item/commandExecution/outputDelta", R"({"delta": "out\n"})",
       R"([{"event":"tool_call_output_delta","id":"codex-item","stream":"stdout","text":"out\n"}])"},
      {"account/rateLimits/updated", R"({"rateLimits": {"primary": {"usedPercent": 50}}})",
       R"([{"buckets":[{"id":"codex_primary","used_percent":50.0}],"event":"quota_updated"}])"},
      {"account/rateLimits/updated", R"({"rateLimits": {}})", "[]"},
      {"thread/tokenUsage/updated", R"({"tokenUsage": {}})", "[]"},
      {"turn/completed", R"({"turn": {"id": "t"}})", "[]"},
      {"error", R"({"turnId": "t"})", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(events_text(c.method, c.params), c.expected) << c.method << " " << c.params;
}

TEST(CodexEvents, ToolOutputAndModelsAndLabels) {
  // An image needs both a type and data: the first lacks data, the second lacks a type, and both
  // are dropped. The text item is written even when empty, so this output still has one element.
  bridges::CloudToolResult result{"", {{"image/png", "", std::nullopt}, {"", "AAAA", std::nullopt}}, true};
  EXPECT_EQ(json::to_string(dynamic_tool_output(result)), R"([{"text":"","type":"inputText"}])");
  // Text comes first and the images follow in their given order as data URLs. Neither the file
  // name "a.png" nor the success flag shows up here; the session's tool call handler adds success
  // beside this list.
  result =
      bridges::CloudToolResult{"done", {{"image/png", "iVBO", "a.png"}, {"image/jpeg", "/9j/", std::nullopt}}, false};
  EXPECT_EQ(json::to_string(dynamic_tool_output(result)),
            R"([{"text":"done","type":"inputText"},{"imageUrl":"data:image/png;base64,iVBO","type":"inputImage"},)"
            R"({"imageUrl":"data:image/jpeg;base64,/9j/","type":"inputImage"}])");

  // The name is taken from "model", or from "id" only when "model" is absent: m3 has a null model
  // and is dropped rather than named by its id. Only the boolean true hides an entry or marks the
  // default, so m5 with "true" and "yes" is kept and is not the default. m4 is hidden, which wins
  // over its default mark. Without a displayName the name itself is shown, and an entry with no
  // name at all is left out.
  const json::Value entries = parse(R"([
      {"model": "m1", "id": "ignored", "displayName": "Model One", "isDefault": true},
      {"id": "m2", "hidden": false},
      {"model": null, "id": "m3"},
      {"id": "m4", "hidden": true, "isDefault": true},
      {"model": "m5", "isDefault": "yes", "hidden": "true"},
      {"displayName": "nameless"}])");
  const std::vector<CodexModel> expected = {{"m1", "Model One", true}, {"m2", "m2", false}, {"m5", "m5", false}};
  EXPECT_EQ(models_from_value(entries.as_array()), expected);
  EXPECT_TRUE(models_from_value({}).empty());

  struct Label {
    const char* account;
    std::optional<std::string> account_label;
    std::optional<std::string> plan_label;
  };
  // The email and the plan are used only for the "chatgpt" type. An API key account therefore
  // shows no plan even though its JSON carries "pro", and an unlisted type shows neither label
  // even with an email. A JSON null is an account that is not there.
  const Label labels[] = {
      {R"({"type": "chatgpt", "email": "a@b.c", "planType": "plus"})", "a@b.c", "plus"},
      {R"({"type": "chatgpt", "planType": "pro"})", std::nullopt, "pro"},
      {R"({"type": "apiKey", "planType": "pro"})", "API key", std::nullopt},
      {R"({"type": "amazonBedrock"})", "Amazon Bedrock", std::nullopt},
      {R"({"type": "other", "email": "a@b.c"})", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& l : labels) {
    const json::Value account = parse(l.account);
    EXPECT_EQ(account_label(&account), l.account_label) << l.account;
    EXPECT_EQ(plan_label(&account), l.plan_label) << l.account;
  }

  // In an array only the strings are joined, with single spaces, so the 5 disappears. A plain
  // string is used unchanged, and other JSON is written out as compact text with its keys sorted,
  // which puts "a" before "b".
  EXPECT_EQ(command_text(parse(R"(["git", 5, "status"])")), "git status");
  EXPECT_EQ(command_text(parse(R"("rm -rf x")")), "rm -rf x");
  EXPECT_EQ(command_text(parse(R"({"b": 1, "a": [true]})")), R"({"a":[true],"b":1})");
}

}  // namespace
}  // namespace edge::personal_runtimes::codex

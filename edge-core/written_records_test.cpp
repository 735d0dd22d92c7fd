// One line per record that the edge core builds as a JSON value: the compact text pins every member, its form
// and the key order in which the value prints.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "edge-core/computer/window_records.hpp"
#include "edge-core/llm/messages.hpp"
#include "edge-core/personal_runtimes/events.hpp"
#include "edge-core/runtime_drivers/model_run/model_run.hpp"
#include "edge-core/runtime_drivers/model_run/run_events.hpp"
#include "edge-core/bridges/transport.hpp"
#include "edge-core/to_value.hpp"
#include "edge-core/tools/sandbox_tools.hpp"
#include "edge-core/velmor/replies.hpp"
#include "tests/support/python_json.hpp"

namespace edge {
namespace {

namespace json = base::json;
namespace pr = personal_runtimes;
using base::text::Timestamp;

// 2026-01-02T08:15:30Z
constexpr std::int64_t kSecs = 1767341730;

// Unwraps a serializer's result for use inside the table. A failure is recorded with its error
// text and a default value is returned, so the test goes on and the remaining rows are still
// compared. The error is read only when the expectation fails, because the macro does not evaluate
// the streamed part otherwise.
json::Value ok(const json::Result<json::Value>& v) {
  EXPECT_TRUE(v) << v.error().to_string();
  return v ? *v : json::Value();
}

// Wraps a concrete event in the common event type, so the rows exercise the wrapper's to_value,
// which has to add the right "event" name for the alternative it holds.
pr::NormalizedProviderEvent ev(auto e) { return pr::NormalizedProviderEvent{e}; }

// A run event of protocol 3 as posted: the only element of its batch.
json::Value run_event(std::uint64_t sequence, std::uint32_t nanos, pr::PersonalModelRunEvent::Body body) {
  // The id is given in upper case on purpose to the expected rows' lower case: the texts pin that
  // a run id prints in lower case whatever its source looked like.
  const auto run = base::text::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF").value();
  // The nanoseconds decide how many digits the fraction of `emitted_at` has: 0 gives none,
  // 500'000'000 gives ".500", 1'000 gives ".000001" and 100 gives ".000000100". The fraction thus
  // takes three, six or nine digits, the fewest that lose nothing.
  const pr::PersonalModelRunEvent event{3, run, sequence, Timestamp{kSecs, nanos}, std::move(body)};
  // The span covers the single local event, so the batch writer is tested without building a
  // vector. It must not be kept beyond this function, where the event ends.
  auto events = pr::to_value_run_events(std::span(&event, 1));
  EXPECT_TRUE(events) << events.error().to_string();
  // The element is returned by value, so it does not depend on the batch, which is destroyed on
  // return. After a failed write a default value stands in, and the row's comparison then shows
  // which event was concerned.
  return events ? events->as_array().at(0) : json::Value();
}

// Builds the shared inputs first, then a table of name, value and expected text, and compares them
// in one loop. Keys print in sorted order, while arrays keep their own order. An unset member is
// written as null in some records and left out in others: a message prints "tool_calls":null, but
// a usage window without a reset time has no "resets_at" at all. Readers of these records can
// depend on that difference, so a changed row means a changed wire form.
TEST(WrittenRecords, GoldenTable) {
  using namespace pr::events;
  // JSON has no form for NaN or infinity. The rows that use these two expect null for the score
  // and for the used percentage, so one odd number does not spoil the whole record.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  // Only role and content are set; the four empty members must still appear, each as null.
  llm::ModelMessage text_message{llm::MessageRole::user, llm::MessageContent("hi"), {}, {}, {}, {}};
  // The counterpart with every member filled. Its first part has neither metadata nor a MIME type
  // and prints null for both, while the second carries an object. The tool call's arguments are a
  // string that happens to hold JSON: they must print as an escaped string, not as a nested
  // object.
  llm::ModelMessage parts_message{
      llm::MessageRole::assistant,
      llm::MessageContent(std::vector<llm::MessageContentPart>{
          {"text", "a", {}, {}}, {"image", "b64", "image/png", json::Value(json::Object{{"w", 2}})}}),
      "bot",
      "call-1",
      std::vector<llm::ModelToolCall>{{"call-1", "function", {"read", R"({"path":"a"})"}}},
      "think"};
  // An empty list of calls differs from no list: this message prints "tool_calls":[], where
  // text_message prints null. The absent content prints null too.
  llm::ModelMessage tool_message{llm::MessageRole::tool, std::nullopt, {}, "call-1",
                                 std::vector<llm::ModelToolCall>{}, {}};
  // With `strict` left unset the text must say null, not false, so that "not stated" stays
  // distinct from a refusal.
  const llm::ModelFunctionDefinition loose{"read", "Reads a file", json::Value(json::Object{{"type", "object"}}), {}};
  // The opposite mix: `strict` is set and the parameters are a null value, which prints as null
  // rather than being dropped.
  const llm::ModelToolDefinition tool{"function", {"read", "Reads", json::Value(), true}};
  const llm::ModelMessage system_message{llm::MessageRole::system, llm::MessageContent("be brief"), {}, {}, {}, {}};
  // The request context takes pointers to the messages, and likewise the addresses of the tool and
  // the schema. These locals must therefore live until the row that serializes the context has
  // been built.
  const llm::ModelMessage* system_refs[] = {&system_message};
  const json::Value schema(json::Object{{"type", "string"}});

  // This window is reused inside the accessibility tree row, so its form is pinned both alone and
  // nested.
  computer::WindowIdentity window{"win32:0x2a", "Notes", 4242, "/usr/bin/notes"};
  // The bounds are given as left, top, right, bottom. The negative values, from -1920 to -1800,
  // pin that coordinates are signed, as they are for a screen to the left of the main one.
  computer::AccessibilityNode node{"0/1", "OK", "ok", "button", true, false, false, true, {-1920, 0, -1800, 40},
                                   true};

  // The files are listed out of alphabetical order on purpose: "b.txt" must stay ahead of "a.txt",
  // since sorting applies to keys and not to list entries.
  bridges::TaskOutcome completed{bridges::TaskOutcome::Completed{1, "t-1", 7, "done", {"b.txt", "a.txt"}}};
  bridges::TaskOutcome failed{
      bridges::TaskOutcome::Failed{1, "t-1", 8, pr::ProviderErrorCode::rate_limited, "slow down", true}};

  // The name serves only the failure message. The value is owned by the row, and the two texts are
  // literals, so plain pointers are enough.
  struct Row {
    const char* name;
    json::Value value;
    const char* text;
  };
  // All values are made while this array is initialised, so a failure inside ok() or run_event()
  // is reported before the first comparison. Some rows sit at the edge of a type:
  // static_cast<std::uint32_t>(-1) must print as 4294967295, and 18446744073709551615, the largest
  // 64-bit count, would lose digits if it passed through a double. Others pin presence: a turn
  // with usage {0, 0} prints both zeros, a turn without usage has no "usage" key, and an accepted
  // run without a reset has no "context_reset_reason".
  const Row rows[] = {
      {"message text", llm::serialize(text_message),
       R"({"content":"hi","name":null,"reasoning_content":null,"role":"user","tool_call_id":null,"tool_calls":null})"},
      {"message parts", llm::serialize(parts_message),
       R"({"content":[{"content":"a","content_type":"text","metadata":null,"mime_type":null},)"
       R"({"content":"b64","content_type":"image","metadata":{"w":2},"mime_type":"image/png"}],"name":"bot",)"
       R"("reasoning_content":"think","role":"assistant","tool_call_id":"call-1","tool_calls":[{"function":)"
       R"({"arguments":"{\"path\":\"a\"}","name":"read"},"id":"call-1","type":"function"}]})"},
      {"message tool, empty calls", llm::serialize(tool_message),
       R"({"content":null,"name":null,"reasoning_content":null,"role":"tool","tool_call_id":"call-1","tool_calls":[]})"},
      {"function definition, strict unset", llm::serialize(loose),
       R"({"description":"Reads a file","name":"read","parameters":{"type":"object"},"strict":null})"},
      {"tool definition", llm::serialize(tool),
       R"({"function":{"description":"Reads","name":"read","parameters":null,"strict":true},"type":"function"})"},
      {"request context", pr::model_run::serialize_request_context({system_refs, {&tool, 1}, &schema}),
       R"({"output_schema":{"type":"string"},"system_messages":[{"content":"be brief","name":null,)"
       R"("reasoning_content":null,"role":"system","tool_call_id":null,"tool_calls":null}],"tools":[{"function":)"
       R"({"description":"Reads","name":"read","parameters":null,"strict":true},"type":"function"}]})"},
      {"request context, no schema", pr::model_run::serialize_request_context({}),
       R"({"output_schema":null,"system_messages":[],"tools":[]})"},
      {"rag chunk", velmor::RagChunk{"t", 3, "docs", {}}.serialize(),
       R"({"collection":"docs","filename":null,"score":3.0,"text":"t"})"},
      {"rag chunk, score not a number", velmor::RagChunk{"t", nan, "docs", "a.md"}.serialize(),
       R"({"collection":"docs","filename":"a.md","score":null,"text":"t"})"},
      {"sandbox result",
       tools::sandbox_tools::SandboxExecResult{static_cast<std::uint32_t>(-1), "out", "err", true, false, true, 0}
           .to_value(),
       R"({"appcontainer":true,"exit_code":4294967295,"network_capabilities":0,"output_truncated":false,)"
       R"("stderr":"err","stdout":"out","timed_out":true})"},
      {"window identity", ok(window.serialize()),
       R"({"executable":"/usr/bin/notes","process_id":4242,"title":"Notes","window_id":"win32:0x2a"})"},
      {"element bounds", node.bounds.serialize(), R"({"bottom":40,"left":-1920,"right":-1800,"top":0})"},
      {"accessibility node", node.serialize(),
       R"({"automation_id":"ok","bounds":{"bottom":40,"left":-1920,"right":-1800,"top":0},"can_invoke":true,)"
       R"("control_type":"button","enabled":true,"keyboard_focusable":true,"name":"OK","node_path":"0/1",)"
       R"("offscreen":false,"password":false})"},
      {"accessibility tree", ok(computer::AccessibilityTree{window, {}, true}.serialize()),
       R"({"nodes":[],"truncated":true,"window":{"executable":"/usr/bin/notes","process_id":4242,"title":"Notes",)"
       R"("window_id":"win32:0x2a"}})"},
      {"token usage", pr::TokenUsage{0, 18446744073709551615u}.to_value(),
       R"({"input_tokens":0,"output_tokens":18446744073709551615})"},
      {"usage window, all", pr::UsageWindow{"5h", 12.5, 300, Timestamp{kSecs, 250'000'000}}.to_value(),
       R"({"id":"5h","resets_at":"2026-01-02T08:15:30.250Z","used_percent":12.5,"window_duration_mins":300})"},
      {"usage window, bare", pr::UsageWindow{"week", inf, {}, {}}.to_value(), R"({"id":"week","used_percent":null})"},
      {"runtime_started", ev(RuntimeStarted{pr::PersonalProvider::kimi, {}}).to_value(),
       R"({"event":"runtime_started","provider":"kimi","runtime_version":null})"},
      {"session_created", ev(SessionCreated{"s-1"}).to_value(),
       R"({"event":"session_created","provider_session_id":"s-1"})"},
      {"turn_started", ev(TurnStarted{}).to_value(), R"({"event":"turn_started"})"},
      {"assistant_text_delta", ev(AssistantTextDelta{"Hel"}).to_value(),
       R"({"event":"assistant_text_delta","text":"Hel"})"},
      {"reasoning_summary_delta", ev(ReasoningSummaryDelta{"plan"}).to_value(),
       R"({"event":"reasoning_summary_delta","text":"plan"})"},
      {"tool_call_requested", ev(ToolCallRequested{"c", "shell", "ls", pr::RiskClass::execute}).to_value(),
       R"({"args_summary":"ls","event":"tool_call_requested","id":"c","risk":"execute","tool":"shell"})"},
      {"tool_call_started", ev(ToolCallStarted{"c"}).to_value(), R"({"event":"tool_call_started","id":"c"})"},
      {"tool_call_output_delta", ev(ToolCallOutputDelta{"c", pr::OutputStream::stderr_stream, "x"}).to_value(),
       R"({"event":"tool_call_output_delta","id":"c","stream":"stderr","text":"x"})"},
      {"tool_call_completed", ev(ToolCallCompleted{"c", "ok", "2 files"}).to_value(),
       R"({"event":"tool_call_completed","id":"c","result_summary":"2 files","status":"ok"})"},
      {"file_diff_updated", ev(FileDiffUpdated{{}, "ref"}).to_value(),
       R"({"event":"file_diff_updated","files":[],"patch_or_reference":"ref"})"},
      {"quota_updated", ev(QuotaUpdated{{pr::UsageWindow{"5h", 1, {}, {}}}}).to_value(),
       R"({"buckets":[{"id":"5h","used_percent":1.0}],"event":"quota_updated"})"},
      {"turn_completed, no usage", ev(TurnCompleted{pr::TurnStatus::max_tokens, {}}).to_value(),
       R"({"event":"turn_completed","status":"max_tokens"})"},
      {"turn_completed, usage", ev(TurnCompleted{pr::TurnStatus::completed, pr::TokenUsage{0, 0}}).to_value(),
       R"({"event":"turn_completed","status":"completed","usage":{"input_tokens":0,"output_tokens":0}})"},
      {"turn_failed", ev(TurnFailed{pr::ProviderErrorCode::quota_exhausted, "limit", false}).to_value(),
       R"({"code":"quota_exhausted","event":"turn_failed","retryable":false,"sanitized_message":"limit"})"},
      {"runtime_exited", ev(RuntimeExited{-1, false}).to_value(),
       R"({"event":"runtime_exited","exit_code":-1,"expected":false})"},
      {"runtime_exited, no code", ev(RuntimeExited{{}, true}).to_value(),
       R"({"event":"runtime_exited","exit_code":null,"expected":true})"},
      {"task accepted",
       bridges::transport::accepted_payload({1, "t-1", "dev", pr::PersonalProvider::codex, "s", {kSecs, 0}, false}),
       R"({"accepted_at":"2026-01-02T08:15:30Z","device_id":"dev","protocol_version":1,"provider":"codex",)"
       R"("provider_session_id":"s","rejoined":false,"task_id":"t-1"})"},
      {"task event", bridges::transport::event_payload({1, "t-1", 3, {kSecs, 123'456'700}, ev(TurnStarted{})}),
       R"({"emitted_at":"2026-01-02T08:15:30.123456700Z","event":{"event":"turn_started"},"protocol_version":1,)"
       R"("sequence":3,"task_id":"t-1"})"},
      {"task completed", bridges::transport::outcome_payload(completed),
       R"({"files_changed":["b.txt","a.txt"],"final_text":"done","message":"completed","protocol_version":1,)"
       R"("sequence":7,"task_id":"t-1"})"},
      {"task failed", bridges::transport::outcome_payload(failed),
       R"({"code":"rate_limited","message":"failed","protocol_version":1,"retryable":true,)"
       R"("sanitized_message":"slow down","sequence":8,"task_id":"t-1"})"},
      {"error code", pr::serialize(pr::ProviderErrorCode::unknown_provider_error), R"("unknown_provider_error")"},
      {"run accepted", run_event(0, 0, pr::run_events::Accepted{pr::PersonalProvider::kimi, false, std::nullopt}),
       R"({"context_reset":false,"emitted_at":"2026-01-02T08:15:30Z","protocol_version":3,"provider":"kimi",)"
       R"("run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","sequence":0,"type":"accepted"})"},
      {"run accepted, reset",
       run_event(1, 500'000'000,
                 pr::run_events::Accepted{pr::PersonalProvider::codex, true,
                                          pr::ContextResetReason::provider_resume_unsupported}),
       R"({"context_reset":true,"context_reset_reason":"provider_resume_unsupported",)"
       R"("emitted_at":"2026-01-02T08:15:30.500Z","protocol_version":3,"provider":"codex",)"
       R"("run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","sequence":1,"type":"accepted"})"},
      {"run assistant delta", run_event(2, 1'000, pr::run_events::AssistantDelta{"Hel\"lo"}),
       R"({"emitted_at":"2026-01-02T08:15:30.000001Z","protocol_version":3,)"
       R"("run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","sequence":2,"text":"Hel\"lo","type":"assistant_delta"})"},
      {"run reasoning delta", run_event(3, 100, pr::run_events::ReasoningDelta{""}),
       R"({"emitted_at":"2026-01-02T08:15:30.000000100Z","protocol_version":3,)"
       R"("run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","sequence":3,"text":"","type":"reasoning_delta"})"},
      {"run heartbeat", run_event(4, 0, pr::run_events::Heartbeat{}),
       R"({"emitted_at":"2026-01-02T08:15:30Z","protocol_version":3,)"
       R"("run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","sequence":4,"type":"heartbeat"})"},
      {"run tool call",
       run_event(5, 0,
                 pr::run_events::ToolCall{"c1", "read", json::Value(json::Object{{"z", 1}, {"a", json::Array{}}})}),
       R"({"arguments":{"a":[],"z":1},"call_id":"c1","emitted_at":"2026-01-02T08:15:30Z","name":"read",)"
       R"("protocol_version":3,"run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","sequence":5,"type":"tool_call"})"},
      {"run tool call, text arguments", run_event(5, 0, pr::run_events::ToolCall{"c1", "read", json::Value("x")}),
       R"({"arguments":"x","call_id":"c1","emitted_at":"2026-01-02T08:15:30Z","name":"read",)"
       R"("protocol_version":3,"run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","sequence":5,"type":"tool_call"})"},
      {"run usage, none", run_event(6, 0, pr::run_events::Usage{}),
       R"({"emitted_at":"2026-01-02T08:15:30Z","protocol_version":3,)"
       R"("run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","sequence":6,"type":"usage",)"
       R"("usage":{"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":null,"model":null,)"
       R"("prompt_tokens":null,"total_tokens":null}})"},
      {"run usage", run_event(6, 0, pr::run_events::Usage{{10, 2, 0, 5, 17, "gpt-5"}}),
       R"({"emitted_at":"2026-01-02T08:15:30Z","protocol_version":3,)"
       R"("run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","sequence":6,"type":"usage",)"
       R"("usage":{"cache_read_tokens":2,"cache_write_tokens":0,"completion_tokens":5,"model":"gpt-5",)"
       R"("prompt_tokens":10,"total_tokens":17}})"},
      {"run completed", run_event(7, 0, pr::run_events::Completed{"done"}),
       R"({"emitted_at":"2026-01-02T08:15:30Z","final_text":"done","protocol_version":3,)"
       R"("run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","sequence":7,"type":"completed"})"},
      {"run failed", run_event(8, 0, pr::run_events::Failed{pr::ProviderErrorCode::runtime_crashed, "gone", true}),
       R"({"code":"runtime_crashed","emitted_at":"2026-01-02T08:15:30Z","message":"gone","protocol_version":3,)"
       R"("retryable":true,"run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","sequence":8,"type":"failed"})"},
  };
  for (const auto& row : rows) {
    // An EXPECT rather than an ASSERT, so one run lists every row that differs, each by its name.
    EXPECT_EQ(json::to_string(row.value), row.text) << row.name;
  }
}

// Passes run events through Python and expects the same texts back. The golden rows pin single
// forms; this test checks that key order, escapes and non-ASCII text agree with a second JSON
// implementation.
TEST(WrittenRecords, RunEventsAgreeWithPython) {
  // The samples aim at places where two writers could part. The keys "é", "e" and "z" must come
  // out as e, z, é, because U+00E9 is greater than "z" by code point and by UTF-8 byte alike; a
  // locale's order would put é next to e. The nested object has its keys reversed, so sorting has
  // to reach inner levels. A quote inside the model name and the letters of "ünïcode" cover
  // escaping.
  const std::vector<std::string> texts = {
      json::to_string(run_event(1, 1'500, pr::run_events::ToolCall{"c", "n",
                                                                    json::Value(json::Object{{"é", 1}, {"e", 2}, {"z", json::Object{{"b", 1}, {"a", 2}}}})})),
      json::to_string(run_event(2, 0, pr::run_events::Usage{{1, std::nullopt, 2, std::nullopt, 3, "m\"1"}})),
      json::to_string(run_event(3, 120'000'000, pr::run_events::Accepted{pr::PersonalProvider::grok, true,
                                                                          pr::ContextResetReason::context_revision_changed})),
      json::to_string(run_event(4, 0, pr::run_events::Failed{pr::ProviderErrorCode::quota_exhausted, "ünïcode", false})),
  };
  const auto python = test_support::python_sorted_json(texts);
  // Must stop the test here, because the next line dereferences the result.
  ASSERT_TRUE(python) << "python3 failed";
  // Compares whole lists, so a missing, extra or misplaced text fails as well as a changed one.
  EXPECT_EQ(*python, texts);
}

// Pins the numeric position of three codes, the first, one in the middle and 21. A code inserted
// between positions 0 and 10 would shift both later ones, and one inserted between 10 and 21 would
// shift the last. A code appended after 21 passes unnoticed, as does a swap of two codes that are
// not named here.
TEST(WrittenRecords, ErrorCodePositionsAreFixed) {
  EXPECT_EQ(pr::name(static_cast<pr::ProviderErrorCode>(0)), "runtime_not_installed");
  EXPECT_EQ(pr::name(static_cast<pr::ProviderErrorCode>(10)), "rate_limited");
  EXPECT_EQ(pr::name(static_cast<pr::ProviderErrorCode>(21)), "unknown_provider_error");
}

// A path that is not valid UTF-8 has no JSON string form. The serializer must then report an error
// instead of replacing bytes, since a replaced path would name another file.
TEST(WrittenRecords, PathWithoutTextFailsTheWholeValue) {
  // The byte 0xff does not occur in valid UTF-8. The escape ends at the slash, which is not a
  // hexadecimal digit; a letter from a to f in that place would be read as part of it.
  computer::WindowIdentity window{"win32:1", "t", 1, std::filesystem::path(std::string("/opt/\xff/app"))};
  auto alone = window.serialize();
  // The error may be read only if there is one, so a success has to end the test here.
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().to_string(), "path contains invalid UTF-8 characters");
  // The tree has no nodes, so the failure can come only from its window: an inner error makes the
  // whole tree fail and leaves no partial value. The extra parentheses keep the macro from
  // splitting the braced list at its commas.
  EXPECT_FALSE((computer::AccessibilityTree{window, {}, false}.serialize()));
}

// Writes one object through the field helpers and checks it once at the end, so the expected text
// shows the keys sorted and not in the order of the calls.
TEST(WrittenRecords, FieldWriters) {
  json::Object o;
  // Midnight of the day in seconds plus 12 * 3600 gives a whole second, which prints without a
  // fraction.
  to_value::field_datetime(o, "noon", Timestamp{base::text::days_from_civil(2026, 1, 2) * 86400 + 12 * 3600, 0});
  // 5'000 nanoseconds are 5 microseconds, hence the six digits of ".000005".
  to_value::field_datetime(o, "micro", Timestamp{kSecs, 5'000});
  // A date before year 0 has negative seconds; the year must keep its sign and four digits,
  // "-0001".
  to_value::field_datetime(o, "far", Timestamp{base::text::days_from_civil(-1, 1, 1) * 86400, 0});
  to_value::field_i32(o, "neg", -1);
  to_value::field_u32(o, "u32", 4294967295u);
  // A whole number in a float field keeps its decimal point and prints as 1.0, so it stays
  // distinguishable from an integer field.
  to_value::field_float(o, "whole", 1);
  to_value::field_string_list(o, "empty", std::vector<std::string>{});
  to_value::field_string(o, "twice", "first");
  // Writing a name again replaces the earlier value: the text holds "twice" once, with "second".
  to_value::field_string(o, "twice", "second");
  EXPECT_EQ(json::to_string(json::Value(o)),
            R"({"empty":[],"far":"-0001-01-01T00:00:00Z","micro":"2026-01-02T08:15:30.000005Z","neg":-1,)"
            R"("noon":"2026-01-02T12:00:00Z","twice":"second","u32":4294967295,"whole":1.0})");
}

// Ties the history digest to an exact text, then checks the canonical writer itself. If the text
// changed by a single byte, digests stored or compared elsewhere would no longer match for the
// same history.
TEST(ModelRun, FingerprintsFollowTheCanonicalText) {
  using llm::MessageRole;
  const std::vector<llm::ModelMessage> history = {
      {MessageRole::user, llm::MessageContent("hi"), {}, {}, {}, {}},
      {MessageRole::assistant, llm::MessageContent("hello"), {}, {}, {}, {}},
  };
  const auto digest = pr::model_run::canonical_history_digest(history);
  // The canonical text is a compact array of the messages in conversation order, with sorted keys
  // and with null for unset members.
  const std::string expected_text =
      R"([{"content":"hi","name":null,"reasoning_content":null,"role":"user","tool_call_id":null,"tool_calls":null},)"
      R"({"content":"hello","name":null,"reasoning_content":null,"role":"assistant","tool_call_id":null,)"
      R"("tool_calls":null}])";
  // Hashing the literal separately proves that nothing else, such as a length or a trailing
  // newline, enters the digest.
  EXPECT_EQ(digest, base::crypto::sha256(expected_text));

  // Works on a copy, so `digest` still belongs to the unedited history.
  auto edited = history;
  edited[0].content = llm::MessageContent("hi!");
  // One added character in the first message is enough to give another digest.
  EXPECT_NE(pr::model_run::canonical_history_digest(edited), digest);

  // Members given in another order make the same canonical text.
  const json::Value a = *json::parse(R"({"b": {"y": 1, "x": [2, 1]}, "a": 1.0})");
  // Holds the same members as `a` in another order, both outside and inside "b". The array [2, 1]
  // is the same in both, because its order is part of the value.
  const json::Value b = *json::parse(R"({"a": 1.0, "b": {"x": [2, 1], "y": 1}})");
  EXPECT_EQ(pr::model_run::write_canonical(a), pr::model_run::write_canonical(b));
  // Equality alone would also hold if both came out wrong in the same way, so the text is pinned
  // too: keys sorted at both levels, the array left as 2, 1, and 1.0 not shortened to 1.
  EXPECT_EQ(pr::model_run::write_canonical(a), R"({"a":1.0,"b":{"x":[2,1],"y":1}})");
  // An empty context still writes its three keys, so it has a definite text of its own.
  EXPECT_EQ(pr::model_run::canonical_json({}), R"({"output_schema":null,"system_messages":[],"tools":[]})");
}

}  // namespace
}  // namespace edge

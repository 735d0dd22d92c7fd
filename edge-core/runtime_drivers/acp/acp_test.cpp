/*
 * Checks the protocol readers mainly through tables that pair a JSON text or a line of output with
 * the expected result. Small helpers parse the input and render structures or events as one
 * string, so that a single comparison covers number, order and content. Many rows hold wrong types
 * or missing keys, and so fix which input is skipped, which gets a default and which is refused.
 * The later tests cover redaction, the path from permission request to outcome, tool names and
 * sign-in hints.
 */
#include "edge-core/runtime_drivers/acp/acp.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace edge::personal_runtimes::acp {
namespace {

namespace json = base::json;

// A parse failure is recorded but does not stop the test; the default value returned lets the
// other rows run.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

std::string join(std::string_view blocks_json) {
  auto blocks = json::parse(blocks_json);
  EXPECT_TRUE(blocks.has_value() && blocks->is_array()) << blocks_json;
  // Needed although the check above has failed by then: EXPECT_TRUE goes on, and as_array needs a
  // parsed array.
  if (!blocks || !blocks->is_array()) return "(not an array)";
  return join_block_texts(blocks->as_array());
}

// Only a string "text" at a block's own level counts; the one nested under "resource" adds
// nothing, and neither do elements that are not objects.
TEST(JoinBlockTexts, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"([])", ""},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"text","text":3}])", "ab"},
      {R"([{"text":"line 1\n"},{"type":"image","data":"..."},{"text":"line 2"}])", "line 1\nline 2"},
      {R"([{"text":null},{"text":["x"]},"text",7,null,{"text":""}])", ""},
      {R"([{"type":"resource","resource":{"text":"nested"}},{"text":"top"}])", "top"},
  };
  for (const auto& [blocks, want] : cases) EXPECT_EQ(join(blocks), want) << blocks;
}

// "v{version} [capabilities] auth=[ids] default=... agent=..." or the failure's message.
std::string describe(const std::expected<AcpAgentInfo, ProviderFailure>& info) {
  if (!info) return std::string(name(info.error().code)) + ": " + info.error().message;
  std::string out = "v" + std::to_string(info->protocol_version) + " [";
  // No space goes right after the opening bracket. The capabilities are a std::set, so they print
  // sorted, not in the order the parser adds them.
  for (const auto& c : info->capabilities) out += (out.ends_with("[") ? "" : " ") + c;
  out += "] auth=[";
  for (const auto& id : info->auth_method_ids) out += (out.ends_with("[") ? "" : " ") + id;
  out += "]";
  if (info->default_auth_method_id) out += " default=" + *info->default_auth_method_id;
  if (info->agent_version) out += " agent=" + *info->agent_version;
  return out;
}

// Apart from the version rules, the rows fix where a key must stand: "loadSession" outside
// "agentCapabilities" and "defaultAuthMethodId" outside "_meta" change nothing. The string "true"
// and the number 1 do not switch a flag on, but "list" counts even when false.
TEST(ParseInitializeResponse, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({})", "v1 [prompt.text] auth=[]"},
      {R"({"protocolVersion":0})", "v0 [prompt.text] auth=[]"},
      {R"({"protocolVersion":-3})", "v1 [prompt.text] auth=[]"},
      {R"({"protocolVersion":"2"})", "v1 [prompt.text] auth=[]"},
      {R"({"protocolVersion":2})", "protocol_mismatch: runtime speaks ACP 2, this build speaks 1"},
      {R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,
           "promptCapabilities":{"image":true,"embeddedContext":true},"sessionCapabilities":{"list":{}}}})",
       "v1 [prompt.embedded_context prompt.image prompt.text session.list session.load] auth=[]"},
      {R"({"agentCapabilities":{"loadSession":"true","promptCapabilities":{"image":1},
           "sessionCapabilities":{"list":false}}})",
       "v1 [prompt.text session.list] auth=[]"},
      {R"({"promptCapabilities":{"image":true},"loadSession":true})", "v1 [prompt.text] auth=[]"},
      {R"({"authMethods":[{"id":"oauth"},{"name":"x"},{"id":7},{"id":"api-key"}]})",
       "v1 [prompt.text] auth=[oauth api-key]"},
      {R"({"authMethods":{"id":"x"},"defaultAuthMethodId":"top"})", "v1 [prompt.text] auth=[]"},
      {R"({"_meta":{"defaultAuthMethodId":"device","agentVersion":"0.12.1"}})",
       "v1 [prompt.text] auth=[] default=device agent=0.12.1"},
      {R"({"_meta":{"defaultAuthMethodId":3,"agentVersion":null}})", "v1 [prompt.text] auth=[]"},
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(describe(parse_initialize_response(parse(reply))), want) << reply;
}

TEST(IsAuthenticationFailure, CodesThenTheWordInAnyCase) {
  using enum ProviderErrorCode;
  // The first three messages lack the word, so the code alone decides them. The fourth code is not
  // an authentication code, so only the message can make that row true.
  const std::tuple<ProviderErrorCode, std::string_view, bool> cases[] = {
      {authentication_required, "x", true},
      {authentication_expired, "x", true},
      {invalid_credentials, "x", true},
      {provider_unavailable, "AUTHENTICATION needed", true},
      {unknown_provider_error, "please sign in", false},
      {quota_exhausted, "quota", false},
  };
  for (const auto& [code, message, want] : cases) {
    EXPECT_EQ(is_authentication_failure(ProviderFailure(code, message)), want) << message;
  }
}

TEST(ContentReaders, BlocksToolContentAndRisk) {
  EXPECT_EQ(content_block_text(parse(R"({"type":"text","text":"hi"})")), "hi");
  EXPECT_EQ(content_block_text(parse(R"([{"text":"a"},{"text":"b"}])")), "ab");
  EXPECT_EQ(content_block_text(parse(R"([{"type":"image"}])")), std::nullopt);
  EXPECT_EQ(content_block_text(parse(R"({"text":5})")), std::nullopt);
  // The first element gives "one", the diff has no content and is skipped, and the last joins "tw"
  // and "o" without a separator. The newline stands only between elements.
  EXPECT_EQ(content_text(parse(R"({"content":[{"content":{"text":"one"}},{"type":"diff"},
                                    {"content":[{"text":"tw"},{"text":"o"}]}]})")),
            "one\ntwo");
  EXPECT_EQ(content_text(parse(R"({"content":"text"})")), "");
  // Matching is exact, so "Read" falls to write just like "edit" and the empty kind.
  const std::pair<std::string_view, RiskClass> risks[] = {
      {"read", RiskClass::read},   {"think", RiskClass::read},       {"search", RiskClass::read},
      {"fetch", RiskClass::network}, {"execute", RiskClass::execute}, {"edit", RiskClass::write},
      {"Read", RiskClass::write},  {"", RiskClass::write},
  };
  for (const auto& [kind, risk] : risks) EXPECT_EQ(tool_kind_risk(kind), risk) << kind;
}

// Renders the events as one JSON array. Rows compare it as text, so the order of keys in the
// expected strings matters too.
std::string events_of(std::string_view params) {
  json::Array out;
  for (const auto& e : parse_session_update(parse(params))) out.push_back(e.to_value());
  return json::to_string(json::Value(std::move(out)));
}

// A block without text, an unlisted or non-string kind and a missing update give no events. A bare
// "tool_call" still appears, with the default name and write risk, followed by its start. In the
// completed row the summary "done\nuntyped" takes in the element without a type, while the output
// deltas leave it out; the terminal element yields nothing. The last row has empty strings for a
// missing id and path.
TEST(ParseSessionUpdate, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hel"}}})",
       R"([{"event":"assistant_text_delta","text":"Hel"}])"},
      {R"({"update":{"sessionUpdate":"agent_thought_chunk","content":[{"text":"hm"}]}})",
       R"([{"event":"reasoning_summary_delta","text":"hm"}])"},
      {R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image"}}})", "[]"},
      {R"({"update":{"sessionUpdate":"plan","entries":[]}})", "[]"},
      {R"({"update":{"sessionUpdate":"available_commands_update"}})", "[]"},
      {R"({"update":{"sessionUpdate":7}})", "[]"},
      {R"({"sessionId":"s"})", "[]"},
      {R"({"update":{"sessionUpdate":"tool_call","status":"in_progress"}})",
       R"([{"args_summary":"","event":"tool_call_requested","id":"","risk":"write","tool":"tool call"},)"
       R"({"event":"tool_call_started","id":""}])"},
      {R"({"update":{"sessionUpdate":"tool_call","toolCallId":"c1","title":"Read file","kind":"read",
           "locations":[{"path":"/w/a.txt"},{"line":3},{"path":"/w/b.txt"}],"status":"pending"}})",
       R"([{"args_summary":"/w/a.txt, /w/b.txt","event":"tool_call_requested","id":"c1","risk":"read",)"
       R"("tool":"Read file"}])"},
      {R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"pending",
           "content":[{"type":"content","content":{"text":"out 1"}},{"type":"content","content":{"text":"out 2"}}]}})",
       R"([{"event":"tool_call_output_delta","id":"c1","stream":"stdout","text":"out 1"},)"
       R"({"event":"tool_call_output_delta","id":"c1","stream":"stdout","text":"out 2"}])"},
      {R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed",
           "content":[{"type":"content","content":{"text":"done"}},{"type":"diff","path":"/w/a.txt"},
                      {"type":"terminal"},{"content":{"text":"untyped"}}]}})",
       R"([{"event":"tool_call_completed","id":"c1","result_summary":"done\nuntyped","status":"completed"},)"
       R"({"event":"tool_call_output_delta","id":"c1","stream":"stdout","text":"done"},)"
       R"({"event":"file_diff_updated","files":["/w/a.txt"],"patch_or_reference":""}])"},
      {R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"c2","status":"in_progress"}})",
       R"([{"event":"tool_call_started","id":"c2"}])"},
      {R"({"update":{"sessionUpdate":"tool_call_update","status":"failed","content":[{"type":"diff","newText":"x"}]}})",
       R"([{"event":"tool_call_completed","id":"","result_summary":"","status":"failed"},)"
       R"({"event":"file_diff_updated","files":[""],"patch_or_reference":"x"}])"},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(events_of(params), want) << params;
}

TEST(ParseSessionUpdate, RedactsToolTextsButNotAssistantText) {
  const std::string secret = "sk-abcdefghijklmnopqrstuvwxyz0123456789";
  // The secret would show up twice here, in the completed event's summary and in the output delta;
  // searching the whole rendered array covers both.
  const std::string tool = events_of(R"({"update":{"sessionUpdate":"tool_call_update","status":"completed",
      "content":[{"type":"content","content":{"text":"key )" + secret + R"("}}]}})");
  EXPECT_EQ(tool.find(secret), std::string::npos) << tool;
  const std::string text =
      events_of(R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"text":")" + secret + R"("}}})");
  // Message chunks leave the parser unredacted, so a consumer gets the text exactly as sent.
  EXPECT_NE(text.find(secret), std::string::npos) << text;
}

TEST(PermissionRequests, ReadingAndChoosingAnOption) {
  // The empty title wins over "read" as the tool's name, and the first path becomes the target.
  // The option with a numeric id is dropped; "plain" gets the default name and no kind.
  auto request = parse_permission_request(parse(R"({"sessionId":"s","toolCall":{"toolCallId":"t","title":"",
      "kind":"read","locations":[{"path":"/w/a"}]},"options":[{"optionId":"a","kind":"allow_once"},
      {"name":"No","optionId":"r","kind":"reject_once"},{"optionId":3},{"optionId":"plain"}]})"));
  EXPECT_EQ(request, (PermissionRequest{"", "/w/a", RiskClass::read,
                                        {{"a", "Allow", "allow_once"}, {"r", "No", "reject_once"}, {"plain", "Allow", {}}}}));
  EXPECT_EQ(parse_permission_request(parse(R"({"options":[]})")),
            (PermissionRequest{"tool call", "tool call", RiskClass::write, {}}));
  // Without a title the kind names the tool, and since the location has no path, the target stays
  // equal to the tool.
  EXPECT_EQ(parse_permission_request(parse(R"({"toolCall":{"kind":"execute","locations":[{"line":1}]}})")),
            (PermissionRequest{"execute", "execute", RiskClass::execute, {}}));

  struct Case {
    std::vector<PermissionOption> options;
    bool allowed;
    std::optional<std::string> want;
  };
  // The ids all differ, so the returned id alone tells which option was chosen.
  const PermissionOption once{"o", "Allow", "allow_once"}, always{"al", "Always", "allow_always"},
      bare{"b", "Allow", {}}, reject{"r", "No", "reject_once"}, never{"n", "Never", "reject_always"},
      other{"x", "Other", "ask"};
  // Kind outranks position: `once` wins from third place in the first row, and `reject` beats the
  // earlier `never` in the fifth. `other` has a kind, so it is not taken for an option without
  // one, and a refusal lands on neither `bare` nor `once`.
  const Case cases[] = {
      {{bare, always, once, reject}, true, "o"},
      {{always, reject}, true, "al"},
      {{other, bare}, true, "b"},
      {{other}, true, std::nullopt},
      {{never, reject}, false, "r"},
      {{never, once}, false, "n"},
      {{once}, false, std::nullopt},
      {{bare}, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_permission_option(c.options, c.allowed), c.want);
  EXPECT_EQ(json::to_string(permission_outcome("o")), R"({"outcome":{"optionId":"o","outcome":"selected"}})");
  EXPECT_EQ(json::to_string(permission_outcome(std::nullopt)), R"({"outcome":{"outcome":"cancelled"}})");
}

// A name has to match whole: another server's prefix, words before or after it, or a different
// case make it fail.
TEST(ToolNameMatches, OnlyTheNamesUnderWhichTheToolsAreOffered) {
  const std::vector<std::string> names = {"web_search", "create_task"};
  const std::pair<std::string_view, bool> cases[] = {
      {"web_search", true},
      {"  create_task\t", true},
      {"velmor__web_search", true},
      {"mcp__velmor__create_task", true},
      {"other__web_search", false},          // another server's tool of the same name
      {"delete everything_web_search", false},  // free text that merely ends in a name
      {"web_search now", false},
      {"Web_Search", false},
      {"   ", false},
      {"", false},
  };
  for (const auto& [candidate, want] : cases) EXPECT_EQ(tool_name_matches(candidate, names), want) << candidate;
  // The candidate is just the prefix, 8 characters long, and would equal prefix plus name if empty
  // names were not skipped.
  EXPECT_FALSE(tool_name_matches("velmor__", std::vector<std::string>{""}));
}

TEST(RecordOutputLine, FirstAddressAndCodeWin) {
  struct Case {
    std::vector<std::string_view> lines;
    std::optional<std::string> url;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {{R"(Open ("https://auth.example/device?x=1"), then enter ABCD-1234)"}, "https://auth.example/device?x=1",
       "ABCD-1234"},
      {{"code: abcdefgh", "short ABC12", "letters only in lower case"}, std::nullopt, std::nullopt},
      {{"12345678 is digits only", "WXYZ5678"}, std::nullopt, "WXYZ5678"},
      {{"http://first.example", "https://second.example ZZZZ9999"}, "http://first.example", "ZZZZ9999"},
      {{"TOOLONGCODE12345 no", "visit\u3000https://wide.example\u00a0now"}, "https://wide.example", std::nullopt},
      {{"A-B-C-1-2-3,"}, std::nullopt, "A-B-C-1-2-3"},
  };
  for (const auto& c : cases) {
    // New hints for each row, filled over its lines in turn, so the rows with two lines also test
    // what a later line may add or must leave alone.
    LoginHints hints;
    for (auto line : c.lines) record_output_line(line, hints);
    EXPECT_EQ(hints.url, c.url) << c.lines.front();
    EXPECT_EQ(hints.code, c.code) << c.lines.front();
  }
  EXPECT_EQ(trim_word_punctuation(R"(("x",))"), "x");
  // A word of nothing but punctuation becomes empty, and trimming has to stop there.
  EXPECT_EQ(trim_word_punctuation(R"(",)"), "");
}

}  // namespace
}  // namespace edge::personal_runtimes::acp

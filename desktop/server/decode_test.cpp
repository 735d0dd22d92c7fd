/*
 * Pins down how request bodies, forms, queries and path parameters turn into records, and the
 * exact status and text of each refusal. Every case runs a decoder, flattens its result to one
 * string through `shown`, and compares that with a literal, so a changed word, column, default or
 * field order fails a test. The JSON tests go through `json_body` and the table runner `check`;
 * the request test adds the content type and the outcome of reading the body. The form, query and
 * path tests call their readers directly. The cases share only constant message prefixes, so their
 * order does not matter.
 */
#include "desktop/server/decode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/record.hpp"
#include "desktop/records/inputs.hpp"

namespace desktop::server {
namespace {

namespace json = base::json;
using namespace records;

// "ok" and the record as written, or the refusal's status and body.
template <class T>
std::string shown(const Decoded<T>& d) {
  // Writing the record back out makes defaults visible: a field the input left out appears as the
  // decoder filled it, such as `"computer_consent":false`.
  if (d) return "ok " + json::write(*d).value();
  return std::to_string(d.error().status) + " " + d.error().body;
}

// Each instantiation has the same signature whatever T is, so its address fits `BodyCase::read`
// and one table can mix record types.
template <class T>
std::string json_body(std::string_view body) {
  return shown(read_json_body<T>(body));
}

struct BodyCase {
  // A plain function pointer, filled with the address of a `json_body` instantiation; this is what
  // selects the record type for the case.
  std::string (*read)(std::string_view);
  // Built from a C string literal, so a body with a NUL byte in it would be cut off there unless
  // it is given with its length.
  std::string body;
  std::string expected;
};

// Runs every case even after one fails, because EXPECT_EQ does not stop the test; the body is
// printed to identify the failing row.
void check(std::initializer_list<BodyCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.body;
}

// Prefix for JSON that is readable but does not fit the record. The rest of the message names the
// path to the fault, if there is one, then the position.
const std::string data = "422 Failed to deserialize the JSON body into the target type: ";
// Prefix for text refused as JSON. It also covers an array with more elements than the record has
// fields: the surplus element counts as trailing characters, not as a misfit, so it gives 400 and
// not 422.
const std::string syntax = "400 Failed to parse the request body as JSON: ";

// Only `task` is required. An unknown key is skipped, even when repeated, while a repeated known
// key is refused as soon as the key is read: in `{"task":"a","task":"a"}` column 18 is the closing
// quote of the second key, before its value. Keys are case-sensitive, so `Task` counts as unknown
// and `task` is then missing. A record may also come as an array, its elements taken in field
// order.
TEST(JsonBody, RunTaskBody) {
  const auto run = &json_body<RunTaskBody>;
  // Columns count from 1 and mostly point at the last character read. A missing field is noticed
  // at the closing brace, so `{}` gives column 2; a wrong scalar is reported at its end, so the
  // `null` filling columns 32 to 35 gives 35. Empty input has read nothing and gives column 0.
  // Whitespace after the value is accepted, but a byte order mark before it is not.
  check({
      {run, "{}", data + "missing field `task` at line 1 column 2"},
      {run, R"({"task":"t"})",
       R"(ok {"task":"t","computer_consent":false,"agent_name":null,"system_prompt":null,"tools_enabled":null})"},
      {run, R"({"task":"a","task":"a"})", data + "duplicate field `task` at line 1 column 18"},
      {run, R"({"Task":"t"})", data + "missing field `task` at line 1 column 12"},
      {run, R"({"task":"t","x":1,"x":[2]})",
       R"(ok {"task":"t","computer_consent":false,"agent_name":null,"system_prompt":null,"tools_enabled":null})"},
      {run, R"(["t",true])",
       R"(ok {"task":"t","computer_consent":true,"agent_name":null,"system_prompt":null,"tools_enabled":null})"},
      {run, "[]", data + "invalid length 0, expected struct RunTaskBody with 5 elements at line 1 column 2"},
      {run, R"(["t",false,null,null,null,1])", syntax + "trailing characters at line 1 column 27"},
      {run, R"(["t",false,null,null,null,])", syntax + "trailing comma at line 1 column 27"},
      {run, R"({"task":"t","computer_consent":null})",
       data + "computer_consent: invalid type: null, expected a boolean at line 1 column 35"},
      {run, R"({"task":"t","agent_name":null,"system_prompt":"s","tools_enabled":["a"]})",
       R"(ok {"task":"t","computer_consent":false,"agent_name":null,"system_prompt":"s","tools_enabled":["a"]})"},
      {run, R"({"task":"t","tools_enabled":["a",2]})",
       data + "tools_enabled[1]: invalid type: integer `2`, expected a string at line 1 column 34"},
      {run, R"({"task":"t","tools_enabled":"a"})",
       data + "tools_enabled: invalid type: string \"a\", expected a sequence at line 1 column 31"},
      {run, "{\"task\":\"t\"} \n\t\r\n",
       R"(ok {"task":"t","computer_consent":false,"agent_name":null,"system_prompt":null,"tools_enabled":null})"},
      {run, R"({"task":"t"} {})", syntax + "trailing characters at line 1 column 14"},
      {run, "\xEF\xBB\xBF{\"task\":\"t\"}", syntax + "expected value at line 1 column 1"},
      {run, "", syntax + "EOF while parsing a value at line 1 column 0"},
      {run, R"({"task":"t")", syntax + "EOF while parsing an object at line 1 column 11"},
      {run, "\"task\"", data + "invalid type: string \"task\", expected struct RunTaskBody at line 1 column 6"},
      // A fault inside the value of a key that the record does not name is still placed under that key.
      {run, R"({"junk":[1,],"task":"t"})", syntax + "junk: expected value at line 1 column 12"},
  });
}

// A default covers an absent field, not a null one: InstallRequest takes `{}` and `[]` as
// `confirmed` false, yet refuses `{"confirmed":null}`. Strings and numbers are not converted to
// booleans. Texts are kept as sent, so `" 1.0 "` keeps its blanks and an empty `feed` passes; any
// check of their content has to happen after decoding.
TEST(JsonBody, FlagsAndTexts) {
  check({
      {&json_body<FlagRequest>, R"({"enabled":"true"})",
       data + "enabled: invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {&json_body<FlagRequest>, R"({"enabled":false,"other":1})", R"(ok {"enabled":false})"},
      {&json_body<AutostartBody>, "[true]", R"(ok {"enabled":true})"},
      {&json_body<AutostartBody>, "{}", data + "missing field `enabled` at line 1 column 2"},
      {&json_body<AutoCheckBody>, "[]", data + "invalid length 0, expected struct AutoCheckBody with 1 element at line 1 column 2"},
      {&json_body<AutoCheckBody>, R"({"enabled":1})", data + "enabled: invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {&json_body<InstallRequest>, "{}", R"(ok {"confirmed":false})"},
      {&json_body<InstallRequest>, "[]", R"(ok {"confirmed":false})"},
      {&json_body<InstallRequest>, R"({"confirmed":null})",
       data + "confirmed: invalid type: null, expected a boolean at line 1 column 17"},
      {&json_body<InstallRequest>, "null", data + "invalid type: null, expected struct InstallRequest at line 1 column 4"},
      {&json_body<OpenExternalBody>, R"({"url":1})", data + "url: invalid type: integer `1`, expected a string at line 1 column 8"},
      {&json_body<OpenExternalBody>, R"({"url":null})", data + "url: invalid type: null, expected a string at line 1 column 11"},
      {&json_body<OpenExternalBody>, R"(["https://a.example/"])", R"(ok {"url":"https://a.example/"})"},
      {&json_body<DismissBody>, "{}", data + "missing field `version` at line 1 column 2"},
      {&json_body<DismissBody>, R"({"version":" 1.0 "})", R"(ok {"version":" 1.0 "})"},
      {&json_body<UpdateFeedBody>, R"({"feed":""})", R"(ok {"feed":""})"},
      {&json_body<UpdateFeedBody>, "[]", data + "invalid length 0, expected struct UpdateFeedBody with 1 element at line 1 column 2"},
  });
}

// For an optional field, absent and null give the same record. That also lets an array stop early:
// `["device"]` leaves `key` null, while `[]` fails because `flow` is required. The message still
// counts both fields. In `["device","k","x"]` the third element starts at column 15, which is
// where it is refused.
TEST(JsonBody, PersonalRuntimeBodies) {
  check({
      {&json_body<SetModelRequest>, "{}", R"(ok {"model":null})"},
      {&json_body<SetModelRequest>, R"({"model":null})", R"(ok {"model":null})"},
      {&json_body<SetModelRequest>, R"({"model":"gpt"})", R"(ok {"model":"gpt"})"},
      {&json_body<SetModelRequest>, R"({"model":5})", data + "model: invalid type: integer `5`, expected a string at line 1 column 10"},
      {&json_body<ConnectRequest>, "{}", data + "missing field `flow` at line 1 column 2"},
      {&json_body<ConnectRequest>, R"({"flow":"api_key","key":null})", R"(ok {"flow":"api_key","key":null})"},
      {&json_body<ConnectRequest>, R"(["device"])", R"(ok {"flow":"device","key":null})"},
      {&json_body<ConnectRequest>, "[]", data + "invalid length 0, expected struct ConnectRequest with 2 elements at line 1 column 2"},
      {&json_body<ConnectRequest>, R"(["device","k","x"])", syntax + "trailing characters at line 1 column 15"},
  });
}

// The path is built from the nesting, as in `applications[0].capabilities[2]`; a list at the top
// level has no field name, so its path starts with the index, `[1]`. A map where a list belongs is
// reported at the character before it: column 16, the colon, inside `{"applications":{}}`, and
// column 0 for a bare `{}`.
TEST(JsonBody, GrantBodiesNameTheFailingElement) {
  // Absent and empty must stay distinct for AddApplicationBody: without `capabilities` the field
  // is null, while `[]` stays an empty list. ApplicationGrantDto treats `display_name` differently
  // on output, leaving the key out when it has no value instead of writing null.
  check({
      {&json_body<AgentGrantsDto>, "{}", R"(ok {"applications":[]})"},
      {&json_body<AgentGrantsDto>, R"({"applications":[]})", R"(ok {"applications":[]})"},
      {&json_body<AgentGrantsDto>, R"({"applications":[{"executable":"/usr/bin/gedit"}]})",
       data + "applications[0]: missing field `capabilities` at line 1 column 48"},
      {&json_body<AgentGrantsDto>, R"({"applications":[["/x",["type_text"]]]})",
       R"(ok {"applications":[{"executable":"/x","capabilities":["type_text"]}]})"},
      {&json_body<AgentGrantsDto>, R"({"applications":[["/x"]]})",
       data + "applications[0]: invalid length 1, expected struct ApplicationGrantDto with 3 elements at line 1 column 23"},
      {&json_body<AgentGrantsDto>, R"({"applications":[{"executable":"/x","capabilities":["a","b",3]}]})",
       data + "applications[0].capabilities[2]: invalid type: integer `3`, expected a string at line 1 column 61"},
      {&json_body<AgentGrantsDto>, R"({"applications":[{"executable":"/x","capabilities":["opens_files"],"display_name":null}]})",
       R"(ok {"applications":[{"executable":"/x","capabilities":["opens_files"]}]})"},
      {&json_body<AgentGrantsDto>, R"({"applications":{}})",
       data + "applications: invalid type: map, expected a sequence at line 1 column 16"},
      {&json_body<ApplicationGrantList>, R"([{"executable":"/x","capabilities":[]},{"executable":"/y"}])",
       data + "[1]: missing field `capabilities` at line 1 column 58"},
      {&json_body<ApplicationGrantList>, R"([["/x",["type_text"]],["/y",[],"Y"]])",
       R"(ok [{"executable":"/x","capabilities":["type_text"]},{"executable":"/y","capabilities":[],"display_name":"Y"}])"},
      {&json_body<ApplicationGrantList>, "{}", data + "invalid type: map, expected a sequence at line 1 column 0"},
      {&json_body<AddApplicationBody>, R"({"executable":"/x"})",
       R"(ok {"executable":"/x","capabilities":null,"display_name":null})"},
      {&json_body<AddApplicationBody>, R"({"executable":"/x","capabilities":null,"display_name":null})",
       R"(ok {"executable":"/x","capabilities":null,"display_name":null})"},
      {&json_body<AddApplicationBody>, R"({"executable":"/x","capabilities":[]})",
       R"(ok {"executable":"/x","capabilities":[],"display_name":null})"},
      {&json_body<AddApplicationBody>, "[]",
       data + "invalid length 0, expected struct AddApplicationBody with 3 elements at line 1 column 2"},
  });
}

// These records have one required field each, so both `{}` and `[]` are refused, with different
// messages. RemoveBody ignores `capabilities`, so a body shaped like a whole grant is accepted and
// only its `executable` is kept.
TEST(JsonBody, EdgeRouteBodies) {
  check({
      {&json_body<KillBody>, R"({"paused":"true"})",
       data + "paused: invalid type: string \"true\", expected a boolean at line 1 column 16"},
      {&json_body<KillBody>, "{}", data + "missing field `paused` at line 1 column 2"},
      {&json_body<KillBody>, "[true]", R"(ok {"paused":true})"},
      {&json_body<KillBody>, "[]", data + "invalid length 0, expected struct KillBody with 1 element at line 1 column 2"},
      {&json_body<ShortcutBody>, R"({"shortcut":"Ctrl+Alt+K"})", R"(ok {"shortcut":"Ctrl+Alt+K"})"},
      {&json_body<ShortcutBody>, R"({"shortcut":null})",
       data + "shortcut: invalid type: null, expected a string at line 1 column 16"},
      {&json_body<ShortcutBody>, "7", data + "invalid type: integer `7`, expected struct ShortcutBody at line 1 column 1"},
      {&json_body<FirstRunStatus>, R"({"done":true})", R"(ok {"done":true})"},
      {&json_body<FirstRunStatus>, "{}", data + "missing field `done` at line 1 column 2"},
      {&json_body<FirstRunStatus>, "[]",
       data + "invalid length 0, expected struct FirstRunStatus with 1 element at line 1 column 2"},
      {&json_body<RemoveBody>, R"({"executable":"/usr/bin/gedit","capabilities":[]})", R"(ok {"executable":"/usr/bin/gedit"})"},
      {&json_body<RemoveBody>, "[]", data + "invalid length 0, expected struct RemoveBody with 1 element at line 1 column 2"},
  });
}

// The request around the body: content type, size and a failed read are refused before the body is parsed.
TEST(Request, Refusals) {
  const std::string json_type = "415 Expected request with `Content-Type: application/json`";
  const std::string form_type = "415 Form requests must have `Content-Type: application/x-www-form-urlencoded`";
  const std::string too_long = "413 Failed to buffer the request body: length limit exceeded";
  const std::string ok_task = R"(ok {"task":"t","computer_consent":false,"agent_name":null,"system_prompt":null,"tools_enabled":null})";
  // A body that decodes without error, so a refusal in a case that uses it can only come from the
  // content type.
  const ReadBody task = ReadBody::of(R"({"task":"t"})");
  struct Case {
    // The lambdas below convert to this pointer type only because they capture nothing; one that
    // captured a local would not compile here.
    std::string (*decode)(ContentType, const ReadBody&);
    // An absent header (`std::nullopt`) and an empty one (`""`) are different inputs, though the
    // JSON decoder refuses both with 415.
    ContentType content_type;
    ReadBody body;
    std::string expected;
  };
  const auto run = [](ContentType t, const ReadBody& b) { return shown(decode_json_request<RunTaskBody>(t, b)); };
  const auto kill = [](ContentType t, const ReadBody& b) { return shown(decode_json_request<KillBody>(t, b)); };
  // The result has two layers: the outer one tells success from refusal, the inner one whether
  // there was a record at all.
  const auto install = [](ContentType t, const ReadBody& b) {
    auto d = decode_optional_json_request<InstallRequest>(t, b);
    // Has to come before the next line, which dereferences both layers and would otherwise read an
    // empty optional.
    if (d && !*d) return std::string("none");
    if (d) return "ok " + json::write(**d).value();
    return std::to_string(d.error().status) + " " + d.error().body;
  };
  const auto form = [](ContentType t, const ReadBody& b) { return shown(decode_form_request<EdgeConnectForm>(t, b)); };
  // The content type is judged before the body: `text/plain` with an oversized body gives 415, not
  // 413. JSON types match without regard to case and include `+json` suffixes, whereas the form
  // type is matched case-sensitively; both allow parameters such as a charset. For the optional
  // body the missing header means "none", not the empty body: with `application/json` an empty
  // body is a parse error.
  const Case cases[] = {
      {run, std::nullopt, task, json_type},
      {run, "text/plain", task, json_type},
      {run, "", task, json_type},
      {run, "application/json", task, ok_task},
      {run, "application/json; charset=utf-8", task, ok_task},
      {run, "Application/Vnd.Velmor+JSON;v=1", task, ok_task},
      {run, "application/jsonp", task, json_type},
      {run, "application/ json", task, json_type},
      {run, "text/json", task, json_type},
      {run, "application/json; charset=\xC3\xA9", task, json_type},
      {run, "application/json", ReadBody::too_long(), too_long},
      {run, "text/plain", ReadBody::too_long(), json_type},
      {run, "application/json", ReadBody::failed("connection reset by peer"),
       "400 Failed to buffer the request body: connection reset by peer"},
      {run, "application/json", ReadBody::of(""),
       "400 Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {kill, "application/json", ReadBody::of(R"({"paused":"true"})"),
       data + "paused: invalid type: string \"true\", expected a boolean at line 1 column 16"},
      {install, std::nullopt, ReadBody::of(""), "none"},
      {install, "application/json", ReadBody::of(""),
       "400 Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {install, "application/json", ReadBody::of(R"({"confirmed":true})"), R"(ok {"confirmed":true})"},
      {install, "text/plain", ReadBody::of("{}"), json_type},
      {form, "application/x-www-form-urlencoded", ReadBody::of("server_url=a"), R"(ok {"server_url":"a","action":""})"},
      {form, "application/x-www-form-urlencoded; charset=UTF-8", ReadBody::of("server_url=a"),
       R"(ok {"server_url":"a","action":""})"},
      {form, "application/json", ReadBody::of("server_url=a"), form_type},
      {form, "Application/x-www-form-urlencoded", ReadBody::of("server_url=a"), form_type},
      {form, std::nullopt, ReadBody::of("server_url=a"), form_type},
      {form, "application/x-www-form-urlencoded", ReadBody::too_long(), too_long},
  };
  for (const auto& c : cases) {
    // Prints only the content type, which several rows share, so the expected text is needed to
    // find the failing one.
    EXPECT_EQ(c.decode(c.content_type, c.body), c.expected) << c.content_type.value_or("<no header>");
  }
}

// Form refusals carry no line or column. `+` and percent escapes are decoded, empty pieces between
// `&` are skipped, and a name without `=` reads as an empty value. `server_url` may be empty but
// not absent, and repeating it is refused even with equal values.
TEST(FormBody, EdgeConnectForm) {
  const std::string refused = "422 Failed to deserialize form body: ";
  // The expected text is an owning string because some rows build it by concatenation; a view of
  // that temporary would dangle.
  const std::pair<std::string_view, std::string> cases[] = {
      {"action=continue", refused + "missing field `server_url`"},
      {"server_url=http%3A%2F%2Fpc.example%2F", R"(ok {"server_url":"http://pc.example/","action":""})"},
      {"server_url=a+b&action=prod&other=1&&", R"(ok {"server_url":"a b","action":"prod"})"},
      {"server_url=&action", R"(ok {"server_url":"","action":""})"},
      {"server_url=a&server_url=a", refused + "duplicate field `server_url`"},
      {"", refused + "missing field `server_url`"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(shown(read_form_body<EdgeConnectForm>(body)), expected) << body;
}

// A misfit here is a 400, where the form gives 422. No query leaves `q` null but `q=` makes it an
// empty string, and unknown names such as `limit` are skipped. `%69` is `i`, so `text+ed%69t`
// becomes `text edit`.
TEST(QueryString, ApplicationQuery) {
  const std::string refused = "400 Failed to deserialize query string: ";
  const std::pair<std::string_view, std::string> cases[] = {
      {"", R"(ok {"q":null})"},
      {"q=", R"(ok {"q":""})"},
      {"limit=5&q=text+ed%69t", R"(ok {"q":"text edit"})"},
      {"q=a&q=b", refused + "duplicate field `q`"},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(shown(read_query<ApplicationQuery>(query)), expected) << query;
}

TEST(PathParams, AgentPath) {
  using Params = std::vector<std::pair<std::string_view, std::string_view>>;
  // The parameters arrive already split, so an encoded slash ends up inside the value and does not
  // start another segment.
  EXPECT_EQ(shown(read_path<AgentPath>(Params{{"agent_id", "A%2Fb"}})), R"(ok {"agent_id":"A/b"})");
  EXPECT_EQ(shown(read_path<AgentPath>(Params{})), "400 Invalid URL: missing field `agent_id`");
}

// Every parameter has to decode to valid UTF-8, even one the record does not name: `%FF` in
// `agent_id` refuses a RunPath that would only keep `run_id`. `%C3%28` fails because 0xC3 opens a
// two-byte sequence and 0x28 is no continuation byte. The letter case of a `run_id` is kept.
TEST(PathParams, RunPath) {
  using Params = std::vector<std::pair<std::string_view, std::string_view>>;
  const std::pair<Params, std::string> cases[] = {
      {{}, "400 Invalid URL: missing field `run_id`"},
      {{{"agent_id", "a"}}, "400 Invalid URL: missing field `run_id`"},
      {{{"run_id", "a"}, {"run_id", "b"}}, "400 Invalid URL: duplicate field `run_id`"},
      {{{"agent_id", "%FF"}, {"run_id", "abc%20d"}}, "400 Invalid URL: Invalid UTF-8 in `agent_id`"},
      {{{"agent_id", "x"}, {"run_id", "6F9619FF%2D8b86"}}, R"(ok {"run_id":"6F9619FF-8b86"})"},
      {{{"run_id", "%C3%28"}}, "400 Invalid URL: Invalid UTF-8 in `run_id`"},
  };
  // The parameter list has no stream operator, so a failure shows only the two texts and not the
  // input.
  for (const auto& [params, expected] : cases) EXPECT_EQ(shown(read_path<RunPath>(params)), expected);
}

}  // namespace
}  // namespace desktop::server

/*
 * Checks the JSON form of triggers and services by reading literal texts, comparing records and
 * writing them back. The tables pair an input with its expected output or exact error text, so a
 * change of wording or field order in the mappings shows up here. The service() helper supplies a
 * complete record around the trigger and grants under test.
 */
#include "edge-core/records/service.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/fields.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"

namespace edge::records {
namespace {

namespace json = base::json;

// Leaves out the optional members, so that the defaults of AgentSpec come into play in the tests
// that use it.
const std::string agent =
    R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"a","system_prompt":"p","model":{"provider":"velmor","model":"m"}})";

// The arguments are spliced in as raw JSON, so they must be valid JSON themselves unless a reading
// error is wanted. The id is in upper case here and comes back in lower case when written.
std::string service(std::string_view trigger, std::string_view grants = "{}") {
  return std::string(R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"s","enabled":true,"trigger":)") +
         std::string(trigger) + R"(,"agent":)" + agent + R"(,"grants":)" + std::string(grants) +
         R"(,"task_template":"do {text}"})";
}

// The written text is the normal form: `type` comes first wherever it stood in the input, a null
// `glob` disappears, unknown members are dropped, and a missing `debounce_ms` appears as 750. The
// array form, with the tag as its first element, ends up as an object too.
TEST(TriggerSpec, ReadAndWrittenBack) {
  struct Case {
    const char* input;
    const char* written;
  };
  const Case cases[] = {
      {R"({"type":"folder_watch","path":"/in"})", R"({"type":"folder_watch","path":"/in","debounce_ms":750})"},
      {R"({"type":"folder_watch","path":"/in","glob":null,"debounce_ms":0})",
       R"({"type":"folder_watch","path":"/in","debounce_ms":0})"},
      {R"({"path":"/in","glob":"*.pdf","type":"folder_watch"})",
       R"({"type":"folder_watch","path":"/in","glob":"*.pdf","debounce_ms":750})"},
      {R"({"type":"cloud_tasks","extra":[1,{"x":2}]})", R"({"type":"cloud_tasks"})"},
      {R"({"type":"telegram_bot","allowed_chat_ids":[]})", R"({"type":"telegram_bot","allowed_chat_ids":[]})"},
      {R"({"type":"telegram_bot","allowed_chat_ids":[-100123,9223372036854775807]})",
       R"({"type":"telegram_bot","allowed_chat_ids":[-100123,9223372036854775807]})"},
      {R"({"type":"schedule","cron":"0 9 * * 1-5"})", R"({"type":"schedule","cron":"0 9 * * 1-5"})"},
      {R"(["folder_watch","/in"])", R"({"type":"folder_watch","path":"/in","debounce_ms":750})"},
  };
  for (const auto& c : cases) {
    auto t = json::read<TriggerSpec>(c.input);
    ASSERT_TRUE(t) << c.input << ": " << t.error().to_string();
    EXPECT_EQ(json::write(*t).value(), c.written) << c.input;
    // The second route, through a parsed value, has to give the same trigger as reading the text
    // directly.
    auto v = json::parse(c.input).value();
    EXPECT_EQ(json::from_value<TriggerSpec>(v).value(), *t) << c.input;
  }
}

TEST(TriggerSpec, ReadingFailures) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Errors about the tag or the outer shape carry a position, such as column 14, the closing brace
  // of `{"path":"/in"}`, where the missing `type` is noticed. Errors from the members of the
  // chosen variant carry none. In `["schedule"]` the tag is not counted, hence length 0. The
  // number 9223372036854775808 is one more than an i64 can hold.
  const Case cases[] = {
      {R"({"path":"/in"})", "missing field `type` at line 1 column 14"},
      {R"({"type":"schedule","type":"schedule","cron":"x"})", "duplicate field `type` at line 1 column 25"},
      {R"({"type":"Schedule","cron":"x"})",
       "unknown variant `Schedule`, expected one of `telegram_bot`, `folder_watch`, `schedule`, `cloud_tasks` at line 1 column 18"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"("schedule")", "invalid type: string \"schedule\", expected internally tagged enum TriggerSpec at line 1 column 10"},
      {R"({"type":"telegram_bot"})", "missing field `allowed_chat_ids`"},
      {R"({"type":"telegram_bot","allowed_chat_ids":[9223372036854775808]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"folder_watch","path":"/in","debounce_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"folder_watch","path":"/in","debounce_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"(["schedule"])", "invalid length 0, expected struct variant TriggerSpec::Schedule with 1 element"},
      {R"([])", "missing field `type` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto t = json::read<TriggerSpec>(c.input);
    ASSERT_FALSE(t) << c.input;
    EXPECT_EQ(t.error().to_string(), c.error) << c.input;
  }
}

TEST(ServiceSpec, EmptyGrantsAreTheDefaultsAndWrittenWhole) {
  auto s = json::read<ServiceSpec>(service(R"({"type":"cloud_tasks"})"));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->grants, GrantSet{});
  // Shows which defaults are written: `max_turns` and the five grants are, while `platform_id` and
  // the empty `tools_enabled` are not.
  EXPECT_EQ(json::write(*s).value(),
            R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"s","enabled":true,"trigger":{"type":"cloud_tasks"},)"
            R"("agent":{"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"a","system_prompt":"p","model":)"
            R"({"provider":"velmor","model":"m"},"max_turns":24},"grants":{"folders":[],"allow_overwrite":false,)"
            R"("net_allowlist":[],"applications":[],"sandbox":[]},"task_template":"do {text}"})");
  // An empty array is a valid positional GrantSet because each of its members has a default.
  EXPECT_EQ(json::read<GrantSet>("[]").value(), GrantSet{});
}

// A capability may be given as a name or as an object with that name as its key and null as its
// value, and the two forms can be mixed in one list. The repeated `type_text` must survive, so the
// list does not act as a set. The run time of 4294967295 is the largest u32.
TEST(ServiceSpec, GrantsKeepOrderAndDuplicates) {
  auto s = json::read<ServiceSpec>(service(
      R"({"type":"cloud_tasks"})",
      R"({"folders":[{"path":"/d","read":true,"write":false}],"allow_overwrite":true,"net_allowlist":["a.test"],)"
      R"("applications":[{"executable":"/usr/bin/gedit","capabilities":["type_text",{"observe_windows":null},"type_text"]}],)"
      R"("sandbox":[{"executable":"/usr/bin/python3","max_runtime_secs":4294967295,"memory_limit_mb":512}]})"));
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(s->grants.applications.size(), 1u);
  EXPECT_EQ(s->grants.applications[0].capabilities,
            (std::vector<ComputerCapability>{ComputerCapability::type_text, ComputerCapability::observe_windows,
                                             ComputerCapability::type_text}));
  EXPECT_EQ(s->grants.sandbox[0].max_runtime_secs, 4294967295u);
  // The round trip through text would also reveal an order or a repeat lost in writing.
  EXPECT_EQ(json::read<ServiceSpec>(json::write(*s).value()).value(), *s);
}

TEST(ServiceSpec, ReadingFailures) {
  struct Case {
    std::string input;
    std::string error;
  };
  // The input `{"id":7,"name":"s"}` lacks most members, yet the bad id is reported, because
  // missing members are noticed only once the object has been read. The positional record with six
  // elements fails since the seventh, `task_template`, has no default. Inside `grants` the
  // folder's `write` is still required, and 4294967296 is one more than a u32 can hold.
  const Case cases[] = {
      {R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"s","trigger":{"type":"cloud_tasks"},"agent":)" + agent +
           R"(,"grants":{},"task_template":"t"})",
       "missing field `enabled`"},
      {R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"s","enabled":true,"trigger":{"type":"cloud_tasks"},"agent":)" +
           agent + R"(,"task_template":"t"})",
       "missing field `grants`"},
      {R"({"id":7,"name":"s"})", "invalid type: integer `7`, expected a formatted UUID string"},
      {R"(["6f9619ff-8b86-d011-b42d-00c04fc964ff","s",true,{"type":"cloud_tasks"},)" + agent + R"(,{}])",
       "invalid length 6, expected struct ServiceSpec with 7 elements"},
      {service(R"({"type":"cloud_tasks"})", R"({"folders":[{"path":"/d","read":true}]})"), "missing field `write`"},
      {service(R"({"type":"cloud_tasks"})", R"({"sandbox":[{"executable":"x","max_runtime_secs":4294967296,"memory_limit_mb":1}]})"),
       "invalid value: integer `4294967296`, expected u32"},
      {service(R"({"type":"cloud_tasks"})", R"({"applications":[{"executable":"x","capabilities":["click"]}]})"),
       "unknown variant `click`, expected one of `observe_windows`, `capture_window`, `observe_accessibility`, "
       "`invoke_control`, `pointer_click`, `type_text`, `activate_window`"},
      {service(R"({"type":"cloud_tasks"})", R"({"allow_overwrite":true,"allow_overwrite":false})"),
       "duplicate field `allow_overwrite`"},
      {"5", "invalid type: integer `5`, expected struct ServiceSpec"},
  };
  for (const auto& c : cases) {
    auto s = json::read<ServiceSpec>(c.input);
    ASSERT_FALSE(s) << c.input;
    // Compares the message alone, not the to_string() text, which ends in a position for some
    // errors.
    EXPECT_EQ(s.error().message, c.error) << c.input;
  }
  // A positional record of all seven members reads like the object.
  auto positional = json::read<ServiceSpec>(R"(["6f9619ff-8b86-d011-b42d-00c04fc964ff","s",true,{"type":"cloud_tasks"},)" +
                                            agent + R"(,{},"t"])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(positional->task_template, "t");
}

TEST(ServiceSpec, PathThatIsNotUnicodeCannotBeWritten) {
  auto s = json::read<ServiceSpec>(service(R"({"type":"folder_watch","path":"/in"})")).value();
  // The byte 0xFF never occurs in UTF-8. Setting the path on the record after reading leaves
  // writing as the only step that can meet it, and there the whole write fails instead of yielding
  // a text with an altered path.
  std::get<FolderWatch>(s.trigger).path = std::filesystem::path("/in/\xFF");
  auto written = json::write(s);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace edge::records

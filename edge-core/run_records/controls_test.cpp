/*
 * Feeds JSON text to PersonalModelControlBatch::from_json and compares a one-line rendering of the
 * result, or of the error, with an expected string. Whole response bodies go through outcome,
 * which keeps the error's line and column. Single controls go through one, which wraps the control
 * in a batch and keeps only the error's message. Both render what was read with describe, and ids
 * puts a well-formed run id in place of RUN before the text is parsed.
 */
#include "edge-core/run_records/controls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/json/fields.hpp"
#include "base/json/record.hpp"

namespace edge::run_records {
namespace {

namespace json = base::json;

// Takes the place of RUN in the inputs. It must not itself contain RUN, or the loop in ids would
// never end.
constexpr std::string_view kRun = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// Each search starts again at the beginning of the text. Text without RUN comes back unchanged, so
// running it twice over the same input does no harm.
std::string ids(std::string text) {
  for (auto at = text.find("RUN"); at != std::string::npos; at = text.find("RUN")) text.replace(at, 3, kRun);
  return text;
}

// One control as a line: its variant and members, or the reader's message with its position.
std::string describe(const PersonalModelRunControl& c) {
  // The run id is left out of the line for both variants: a passing case shows that the id was
  // accepted, not which value was stored.
  if (const auto* cancel = std::get_if<PersonalModelCancel>(&c)) {
    // The time is written back as JSON, so the line shows its quoted, written form: 10:00:00+02:00
    // in kCancel comes out as 08:00:00Z.
    return "cancel v" + std::to_string(cancel->protocol_version) + " #" + std::to_string(cancel->sequence) + " " +
           json::write(cancel->created_at).value();
  }
  // The variant has two alternatives, so after the cancel branch a tool result is what is left for
  // std::get.
  const auto& r = std::get<PersonalModelToolResult>(c);
  // The content is written as a JSON string, so its quotes show where it begins and ends within
  // the line.
  std::string line = "tool_result v" + std::to_string(r.protocol_version) + " #" + std::to_string(r.sequence) +
                     " " + r.call_id + " " + (r.success ? "ok" : "failed") + " " + json::write(r.content).value();
  // Images follow in list order. A missing list and an empty one both add nothing, so the two give
  // the same line.
  for (const auto& image : r.images) line += " " + json::write(image).value();
  return line;
}

std::string outcome(std::string_view body) {
  auto batch = PersonalModelControlBatch::from_json(body);
  // The text includes line and column, so editing an input of ReadsTheBatch usually means counting
  // its expected column again.
  if (!batch) return batch.error().to_string();
  std::string line = "next " + std::to_string(batch->next_sequence);
  for (const auto& c : batch->controls) line += "; " + describe(c);
  return line;
}

// A batch of the one control: what it reads as, or why the batch fails (the message, without its position).
std::string one(std::string_view control) {
  // The wrapper is valid by itself, so a failure comes from the control under test.
  auto batch = PersonalModelControlBatch::from_json(ids(R"({"next_sequence":9,"controls":[)" + std::string(control) + "]}"));
  // The wrapper and the run id, which is longer than RUN, shift the columns. A position would not
  // match the control as the case spells it.
  if (!batch) return batch.error().message;
  // Guards the index below and makes a wrong count show up as a readable mismatch.
  if (batch->controls.size() != 1) return "controls: " + std::to_string(batch->controls.size());
  return describe(batch->controls[0]);
}

// The outcome is compared as exact text, for successes and failures alike.
struct Case {
  std::string input;
  std::string outcome;
};

// The tag stands last here, after the members whose meaning it decides, and the time has an offset
// other than UTC.
constexpr std::string_view kCancel =
    R"({"protocol_version":3,"run_id":"RUN","sequence":7,"created_at":"2026-12-17T10:00:00+02:00","type":"cancel"})";

TEST(PersonalModelControlBatch, ReadsTheBatch) {
  // The largest u64, 18446744073709551615, must read without loss. Leaving out controls gives an
  // empty list, but null is refused. In the array form controls is position 0 and next_sequence
  // position 1. As controls may be missing, both [] and [[]] fail at the first required position
  // and report length 1. In the trailing text case the object takes 19 columns and two spaces
  // follow, so the x is at column 22.
  const Case cases[] = {
      {R"({"next_sequence":0})", "next 0"},
      {R"({"next_sequence":18446744073709551615,"controls":[],"more":[{}]})", "next 18446744073709551615"},
      {R"({"controls":[]})", "missing field `next_sequence` at line 1 column 15"},
      {R"({"next_sequence":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"({"next_sequence":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
      {R"({"next_sequence":1,"controls":null})", "invalid type: null, expected a sequence at line 1 column 34"},
      {R"({"next_sequence":1}  x)", "trailing characters at line 1 column 22"},
      {R"([[],4])", "next 4"},
      {"[[]]", "invalid length 1, expected struct PersonalModelControlBatch with 2 elements at line 1 column 4"},
      {"[]", "invalid length 1, expected struct PersonalModelControlBatch with 2 elements at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.outcome) << c.input;
}

TEST(PersonalModelRunControl, ReadsEachControl) {
  // The members shared by the tool result cases, without success and the tag. Each case adds those
  // itself, which lets one case leave success out and others give it a wrong type.
  const std::string result =
      R"("protocol_version":3,"run_id":"RUN","sequence":8,"created_at":"2026-12-17T08:00:00Z","call_id":"call-1",)"
      R"("content":"42 files")";
  // Lengths in the array form do not count the tag. A tool result has 8 members with success at
  // position 6, so an array that stops after content reports length 6; images, at position 7, may
  // be left off. A cancel that stops after sequence reports length 3 of 4, and one with an extra
  // null reports 5.
  const Case cases[] = {
      {std::string(kCancel), "cancel v3 #7 \"2026-12-17T08:00:00Z\""},
      // The tag may stand anywhere.
      {R"({"run_id":"RUN","type":"cancel","sequence":7,"protocol_version":3,"created_at":"2026-12-17T08:00:00Z"})",
       "cancel v3 #7 \"2026-12-17T08:00:00Z\""},
      {R"({"type":"cancel","protocol_version":3,"run_id":"RUN","sequence":7,"created_at":"2026-12-17T08:00:00Z",)"
       R"("call_id":"c","content":"x"})",
       "cancel v3 #7 \"2026-12-17T08:00:00Z\""},
      // Another run and another protocol version read; refusing them is not the reader's business.
      {R"({"type":"cancel","protocol_version":9,"run_id":"00000000-0000-0000-0000-000000000000","sequence":0,)"
       R"("created_at":"2026-12-17T08:00:00Z"})",
       "cancel v9 #0 \"2026-12-17T08:00:00Z\""},
      {"{" + result + R"(,"success":true,"type":"tool_result"})", "tool_result v3 #8 call-1 ok \"42 files\""},
      {R"({"type":"tool_result",)" + result + R"(,"success":false,"images":[{"mime_type":"image/png","data":"AA=="},)"
       R"(["image/gif","R0lG","a.gif"]]})",
       R"(tool_result v3 #8 call-1 failed "42 files" {"mime_type":"image/png","data":"AA==","filename":null} )"
       R"({"mime_type":"image/gif","data":"R0lG","filename":"a.gif"})"},
      // The array form: the tag, then the variant's members in order.
      {R"(["cancel",3,"RUN",7,"2026-12-17T08:00:00Z"])", "cancel v3 #7 \"2026-12-17T08:00:00Z\""},
      {R"(["tool_result",3,"RUN",8,"2026-12-17T08:00:00Z","c","x",true])", "tool_result v3 #8 c ok \"x\""},
      {R"(["tool_result",3,"RUN",8,"2026-12-17T08:00:00Z","c","x",true,[]])", "tool_result v3 #8 c ok \"x\""},
      // Tags.
      {R"({"type":"Cancel"})",
       "unknown variant `Cancel`, expected `tool_result` or `cancel`"},
      {R"({"protocol_version":3})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"cancel","type":"cancel"})", "duplicate field `type`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"("cancel")",
       "invalid type: string \"cancel\", expected internally tagged enum PersonalModelRunControl"},
      {"null", "invalid type: null, expected internally tagged enum PersonalModelRunControl"},
      // The variant's members.
      {"{" + result + R"(,"type":"tool_result"})", "missing field `success`"},
      {R"({"type":"tool_result","protocol_version":3,"run_id":"RUN","sequence":8,)"
       R"("created_at":"2026-12-17T08:00:00Z","call_id":"c"})",
       "missing field `content`"},
      {"{" + result + R"(,"success":1,"type":"tool_result"})",
       "invalid type: integer `1`, expected a boolean"},
      {"{" + result + R"(,"success":"true","type":"tool_result"})",
       "invalid type: string \"true\", expected a boolean"},
      {"{" + result + R"(,"success":true,"type":"tool_result","images":{}})",
       "invalid type: map, expected a sequence"},
      {"{" + result + R"(,"success":true,"type":"tool_result","images":[["image/png","AA==",null,1]]})",
       "invalid length 4, expected 3 elements in sequence"},
      {"{" + result + R"(,"success":true,"type":"tool_result","images":[["image/png"]]})",
       "invalid length 1, expected struct RuntimeToolImage with 3 elements"},
      {R"({"type":"cancel","protocol_version":3,"run_id":"RUN","run_id":"RUN","sequence":7,)"
       R"("created_at":"2026-12-17T08:00:00Z"})",
       "duplicate field `run_id`"},
      {R"({"type":"cancel","protocol_version":3.0,"run_id":"RUN","sequence":7,"created_at":"2026-12-17T08:00:00Z"})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"type":"cancel","protocol_version":3,"run_id":"RUN","sequence":7,"created_at":"yesterday"})",
       "input contains invalid characters"},
      {R"(["cancel",3,"RUN",7])",
       "invalid length 3, expected struct variant PersonalModelRunControl::Cancel with 4 elements"},
      {R"(["tool_result",3,"RUN",8,"2026-12-17T08:00:00Z","c","x"])",
       "invalid length 6, expected struct variant PersonalModelRunControl::ToolResult with 8 elements"},
      {R"(["cancel",3,"RUN",7,"2026-12-17T08:00:00Z",null])",
       "invalid length 5, expected 4 elements in sequence"},
  };
  // Inputs are expanded here and again inside one, where nothing is left to replace. A failing
  // case prints the input with RUN still in it, as the table spells it.
  for (const auto& c : cases) EXPECT_EQ(one(ids(c.input)), c.outcome) << c.input;
}

TEST(PersonalModelControlBatch, OneBadControlFailsTheBatch) {
  // A good control comes first, so the test shows that it is not returned on its own when the next
  // one fails.
  const std::string body = ids(R"({"next_sequence":9,"controls":[)" + std::string(kCancel) + R"(,{"type":"stop"}]})");
  auto batch = PersonalModelControlBatch::from_json(body);
  // Stops the test here if the batch was read, because the error is used below.
  ASSERT_FALSE(batch);
  // Indexes in the path count from zero, so the second control is controls[1].
  EXPECT_EQ(batch.error().path + ": " + batch.error().message,
            "controls[1]: unknown variant `stop`, expected `tool_result` or `cancel`");
}

}  // namespace
}  // namespace edge::run_records

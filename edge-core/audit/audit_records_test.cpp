/*
 * Pins the exact bytes of audit lines, hash texts and checkpoints, and what the readers accept or
 * refuse. Golden strings are compared with the writers' output and then read back, so a changed
 * member order or number form fails at once. Tables of cases pair an input with either the value
 * it reads as or the error it gives, and a variant's alternative picks the checks to run. Reading
 * into a reused record and taking a line as written are both measured against a plain
 * `AuditRecord::deserialize` of the same line.
 */
#include "edge-core/audit/audit_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>

#include "base/json/fields.hpp"
#include "base/json/record.hpp"
#include "tests/support/peer_process.hpp"

namespace edge::audit {
namespace {

namespace json = base::json;
using base::text::Timestamp;
using base::text::Uuid;

// A `std::string` copy, since a string view cannot be joined to strings with `+`. It must stay
// above the golden strings: globals of one source file are initialised in the order of their
// definition, and those strings are built from it.
const std::string zeros(genesis_hash);

// For literals known to parse: the result is unwrapped without a check, so a mistyped id is not
// reported as an ordinary failed expectation.
Uuid uuid(std::string_view text) { return Uuid::parse(text).value(); }

// The detail's keys go in as "z" and then "a", but the golden strings hold `{"a":"x","z":1}`. The
// sample thereby shows that members are written in key order and not in the order of insertion,
// which the hash depends on.
AuditEvent sample_event() {
  json::Object detail;
  detail.insert_or_assign("z", json::Value(1));
  detail.insert_or_assign("a", json::Value("x"));
  return AuditEvent{Actor::agent(uuid("6f9619ff-8b86-4d01-b42d-00c04fc964ff")), "tool.fs_write",
                    "/home/u/notes.txt", "allowed", json::Value(std::move(detail))};
}

constexpr Timestamp sample_ts{1714979289, 120'000'000};  // 2024-05-06T07:08:09.120Z

// Written out by hand instead of being built with the code under test. The five event members are
// nested under `event` here, while the stored line has them beside `seq` and `ts`; the record's
// own hash is absent, as it is computed from this text.
const std::string golden_hash_text =
    R"({"seq":1,"ts":"2024-05-06T07:08:09.120Z","event":{"actor":{"type":"agent",)"
    R"("run_id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff"},"action":"tool.fs_write","target":"/home/u/notes.txt",)"
    R"("outcome":"allowed","detail":{"a":"x","z":1}},"prev_hash":")" +
    zeros + R"("})";
// The digest of `golden_hash_text`, also embedded in `golden_line`. Any change to the sample
// event, its time or the text's form needs a new digest here, and such a change of form would
// break existing chains.
const std::string golden_hash = "0d0e813c6501b6234903e9f1786c0856379e4ed4b72647d07c0e0eb2502811ad";
const std::string golden_line =
    R"({"seq":1,"ts":"2024-05-06T07:08:09.120Z","actor":{"type":"agent",)"
    R"("run_id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff"},"action":"tool.fs_write","target":"/home/u/notes.txt",)"
    R"("outcome":"allowed","detail":{"a":"x","z":1},"prev_hash":")" +
    zeros + R"(","hash":")" + golden_hash + R"("})";

TEST(AuditRecords, GoldenLineAndHashText) {
  const AuditEvent event = sample_event();
  EXPECT_EQ(hash_text(1, sample_ts, event, genesis_hash), golden_hash_text);
  EXPECT_EQ(record_hash(1, sample_ts, event, genesis_hash), golden_hash);

  // The digest agrees with an independent SHA-256 over the same bytes.
  auto peer = test_support::run_peer({"sha256sum"}, golden_hash_text);
  ASSERT_TRUE(peer.has_value());
  // `sha256sum` prints the digest, two spaces, the input's name and a line feed. The name is `-`
  // when it reads standard input, hence the suffix.
  EXPECT_EQ(peer->out, golden_hash + "  -\n");

  // The fields are given in declaration order: sequence, time, event, previous hash, own hash. The
  // line must come out as the golden one and read back to an equal record, which checks both
  // directions.
  AuditRecord record{1, sample_ts, event, zeros, golden_hash};
  EXPECT_EQ(record.to_line(), golden_line);
  auto back = AuditRecord::deserialize(golden_line);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, record);
}

TEST(AuditRecords, ActorsAndTimesAsWritten) {
  AuditEvent event{Actor::user(), "a", "t", "o", json::Value()};
  struct Case {
    Actor actor;
    Timestamp ts;
    std::string actor_text;
    std::string ts_text;
  };
  // The fraction is written with the fewest groups of three digits that lose nothing: 0 ns gives
  // none, 120'500'000 ns gives `.120500` because `.120` would drop half a millisecond, and
  // 120'500'001 ns needs all nine digits. The service id is parsed from upper case in braces and
  // written in lower case without them.
  const Case cases[] = {
      {Actor::user(), {1714979289, 0}, R"({"type":"user"})", "2024-05-06T07:08:09Z"},
      {Actor::system(), {1714979289, 120'500'000}, R"({"type":"system"})", "2024-05-06T07:08:09.120500Z"},
      {Actor::service(uuid("{6F9619FF-8B86-4D01-B42D-00C04FC964FF}"), "mail \"bot\""), {1714979289, 120'500'001},
       R"({"type":"service","id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff","name":"mail \"bot\""})",
       "2024-05-06T07:08:09.120500001Z"},
  };
  for (const auto& c : cases) {
    // The line writes the actor as the shared mapping does.
    EXPECT_EQ(json::write(c.actor.value).value(), c.actor_text);
    event.actor = c.actor;
    // "p" and "h" are no digests. Reading and writing carry both hashes as plain strings; whether
    // they fit the record is not checked at this level.
    AuditRecord record{7, c.ts, event, "p", "h"};
    // What is written reads back as it was.
    EXPECT_EQ(AuditRecord::deserialize(record.to_line()), record) << record.to_line();
    EXPECT_EQ(record.to_line(), R"({"seq":7,"ts":")" + c.ts_text + R"(","actor":)" + c.actor_text +
                                    R"(,"action":"a","target":"t","outcome":"o","detail":null,"prev_hash":"p",)"
                                    R"("hash":"h"})");
    // The same fields as in the line, but with the event nested and `hash` left out.
    EXPECT_EQ(hash_text(7, c.ts, event, "p"),
              R"({"seq":7,"ts":")" + c.ts_text + R"(","event":{"actor":)" + c.actor_text +
                  R"(,"action":"a","target":"t","outcome":"o","detail":null},"prev_hash":"p"})");
  }
}

// A line with the given members between the record's own.
std::string line_with(const std::string& actor, const std::string& rest = R"("action":"a","target":"t","outcome":"o")") {
  // The text before the actor has 45 characters; the default `rest`, the comma before it and the
  // ending add 68, so a line is 113 characters plus the actor's length. The expected error columns
  // follow from this: `{"type":4}` has 10 characters, which gives column 123. The default leaves
  // `detail` out.
  return R"({"seq":3,"ts":"2024-05-06T07:08:09Z","actor":)" + actor + "," + rest + R"(,"prev_hash":"p","hash":"h"})";
}

TEST(AuditRecords, ReadingLines) {
  const Uuid id = uuid("6f9619ff-8b86-4d01-b42d-00c04fc964ff");
  struct Case {
    std::string line;
    std::variant<AuditEvent, std::string> expected;  // the event read, or the error's text
  };
  const AuditEvent user{Actor::user(), "a", "t", "o", json::Value()};
  // Errors in the event's members are placed at the end of the line, not where the value stands:
  // `"action":5` is reported at column 126, the full length. Errors in the record's own members
  // are placed where they are met: the second `seq` in `{"seq":1,"seq":2}` gives column 14, just
  // after the repeated key. `type` may also be an index, where 2 means service, and an actor may
  // be an array with its tag first.
  const Case cases[] = {
      // detail left out reads as null; unknown members are dropped
      {line_with(R"({"type":"user"})"), user},
      {line_with(R"({"type":"user","extra":[[[]]]})", R"("action":"a","x":{"y":1},"target":"t","outcome":"o")"),
       user},
      {line_with(R"({"type":2,"id":"6F9619FF8B864D01B42D00C04FC964FF","name":"n"})"),
       AuditEvent{Actor::service(id, "n"), "a", "t", "o", json::Value()}},
      {line_with(R"({"run_id":"6F9619FF-8B86-4D01-B42D-00C04FC964FF","type":"agent"})"),
       AuditEvent{Actor::agent(id), "a", "t", "o", json::Value()}},
      {line_with(R"(["agent","urn:uuid:6f9619ff-8b86-4d01-b42d-00c04fc964ff"])"),
       AuditEvent{Actor::agent(id), "a", "t", "o", json::Value()}},
      {line_with(R"({"type":"system"})", R"("detail":{"b":1,"a":-2},"action":"a","target":"t","outcome":"o")"),
       AuditEvent{Actor::system(), "a", "t", "o",
                  json::Value(json::Object{{"a", json::Value(-2)}, {"b", json::Value(1)}})}},
      {"[1,2]", "invalid type: sequence, expected struct AuditRecord at line 1 column 0"},
      {line_with(R"({"type":4})"), "invalid value: integer `4`, expected variant index 0 <= i < 4 at line 1 column 123"},
      {line_with(R"({"run_id":"x"})"), "missing field `type` at line 1 column 127"},
      {line_with(R"({"type":"robot"})"),
       "unknown variant `robot`, expected one of `user`, `agent`, `service`, `system` at line 1 column 129"},
      {line_with(R"("user")"), "invalid type: string \"user\", expected internally tagged enum Actor at line 1 column 119"},
      {line_with(R"({"type":"agent","run_id":"nope"})"), "UUID parsing failed: "},
      {line_with(R"({"type":"agent","run_id":7})"),
       "invalid type: integer `7`, expected a formatted UUID string at line 1 column 140"},
      {line_with(R"(["service","6f9619ff-8b86-4d01-b42d-00c04fc964ff"])"),
       "invalid length 1, expected struct variant Actor::Service with 2 elements at line 1 column 163"},
      {line_with(R"({"type":"user"})", R"("action":5,"target":"t","outcome":"o")"),
       "invalid type: integer `5`, expected a string at line 1 column 126"},
      {line_with(R"({"type":"user"})", R"("action":"a","target":"t")"), "missing field `outcome` at line 1 column 114"},
      {line_with(R"({"type":"user"})", R"("action":"a","action":"b","target":"t","outcome":"o")"),
       "duplicate field `action` at line 1 column 141"},
      {R"({"seq":1,"seq":2})", "duplicate field `seq` at line 1 column 14"},
      {R"({"seq":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"seq":5.0})", "invalid type: floating point `5.0`, expected u64 at line 1 column 10"},
      {R"({"seq":1,"ts":"yesterday"})", "input contains invalid characters at line 1 column 25"},
      {R"({"seq":1,"ts":"2024-05-06T07:08:09Z","hash":"h"})", "missing field `prev_hash` at line 1 column 48"},
      {R"({"action":"a"})", "missing field `seq` at line 1 column 14"},
      {line_with(R"({"type":"user"})") + " x", "trailing characters at line 1 column 130"},
      {line_with(R"({"type":"user"})").substr(0, 60), "EOF while parsing an object at line 1 column 60"},
  };
  for (const auto& c : cases) {
    auto got = AuditRecord::deserialize(c.line);
    if (const auto* event = std::get_if<AuditEvent>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error().to_string();
      EXPECT_EQ(got->event, *event) << c.line;
      // Holds for all the successful cases because each is built by `line_with`, which writes 3.
      EXPECT_EQ(got->seq, 3u);
    } else {
      const auto& text = std::get<std::string>(c.expected);
      ASSERT_FALSE(got.has_value()) << c.line;
      // An expected text ending in ": " is only a prefix, as for the UUID error, whose remaining
      // words are not pinned. Other errors must match in full, column included.
      if (text.ends_with(": ")) {
        EXPECT_TRUE(got.error().to_string().starts_with(text)) << got.error().to_string();
      } else {
        EXPECT_EQ(got.error().to_string(), text) << c.line;
      }
    }
  }
}

// 09:08:09.12 at +02:00 is 07:08:09.120 UTC, the time of `sample_ts`. Offset and letter case are
// not kept, so writing such a record gives other bytes than were read, and its hash text must come
// from the fields and not from the line.
TEST(AuditRecords, TimesWithAnOffsetReadAsUtcAndAnUpperCaseRunIdIsWrittenBackLower) {
  auto got = AuditRecord::deserialize(
      R"( {"seq":1,"ts":"2024-05-06T09:08:09.12+02:00","actor":{"type":"agent",)"
      R"("run_id":"6F9619FF-8B86-4D01-B42D-00C04FC964FF"},"action":"a","target":"t","outcome":"o","detail":null,)"
      R"("prev_hash":"p","hash":"h"}  )");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->ts, sample_ts);
  EXPECT_NE(got->to_line().find(R"("run_id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff")"), std::string::npos);
}

TEST(AuditRecords, ReadingLinesOneAfterAnotherIntoOneRecord) {
  // Each line reads into the record as it would into a new one, whatever the line before it left there.
  AuditEvent service{Actor::service(uuid("6f9619ff-8b86-4d01-b42d-00c04fc964ff"), "mail \"bot\""),
                     "a long action name", "/a/longer/target/than/fits/inline", "allowed", sample_event().detail};
  // The order matters. The first line fills the actor's name, long strings and a detail; the
  // second has none of these, so anything left over would show as a difference. The golden line
  // then brings a detail back. The failing lines stand last, and for them only the errors are
  // compared, since the record holds no particular value after a failure.
  const std::string lines[] = {
      AuditRecord{1, sample_ts, service, zeros, golden_hash}.to_line(),
      line_with(R"({"type":"user"})"),  // no detail
      line_with(R"({"run_id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff","type":"agent"})"),  // left to the exact reader
      golden_line,
      line_with(R"({"type":"user"})", R"("action":"a","target":"t")"),
      R"({"seq":1,"ts":"yesterday"})",
  };
  AuditRecord into;
  for (const auto& line : lines) {
    auto fresh = AuditRecord::deserialize(line);
    auto st = AuditRecord::deserialize_into(line, into);
    // Stops the test when the two readers disagree, so that the branches below may use the value
    // or the error of both.
    ASSERT_EQ(st.has_value(), fresh.has_value()) << line;
    if (fresh) {
      EXPECT_EQ(into, *fresh) << line;
    } else {
      EXPECT_EQ(st.error().to_string(), fresh.error().to_string()) << line;
    }
  }
}

TEST(AuditRecords, LinesInTheWrittenFormGiveTheirHashTextDirectly) {
  // A line taken as written must give the very hash text that reading it and writing it again gives; any line
  // in another form must be left to the reader, since its hash text differs from its own bytes.
  auto line = [](std::string_view detail, std::string_view ts = "2024-05-06T07:08:09.120Z",
                 std::string_view actor = R"({"type":"user"})", std::string_view action = "a") {
    // The defaults give a line in the written form, so each case below departs from it in one
    // argument, and a refusal can be traced to that argument.
    return std::string(R"({"seq":7,"ts":")") + std::string(ts) + R"(","actor":)" + std::string(actor) +
           R"(,"action":")" + std::string(action) + R"(","target":"t","outcome":"o","detail":)" +
           std::string(detail) + R"(,"prev_hash":")" + zeros + R"(","hash":"ab"})";
  };
  struct Case {
    std::string line;
    bool written;
  };
  const Case cases[] = {
      {golden_line, true},
      {line("null"), true},
      {line(R"({"a":[1,-2,0,true,false,null,"x"],"b":{},"c":[],"d":{"e":{"f":"g"}}})"), true},
      {line(R"({"d":1.5,"e":1e16,"f":1.5e-7,"g":-0.0,"h":1.0,"i":0.00001})"), true},
      {line(R"("q\"b\\n\nt\tc\u0001\u001fe é 😀 /")"), true},
      {line("\"\x7f\""), true},  // written as it is
      {line("18446744073709551615"), false},  // beyond the digits that surely fit: left to the reader
      {line("1"), true},
      {line("-9"), true},
      {line("[01]"), false},
      {line("-0"), false},   // reads as -0.0
      {line("1.50"), false},  // written 1.5
      {line("1E16"), false},
      {line("100000000000000000000000"), false},  // a double, written 1e23
      {line(R"({"b":1,"a":2})"), false},
      {line(R"({"a":1,"a":2})"), false},  // the later stays
      {line(R"({"\u0061":1})"), false},
      {line(R"("\/")"), false},
      {line(R"("\u0041")"), false},
      {line(R"("\u000a")"), false},
      {line(R"("\u001F")"), false},
      {line(R"({"a": 1})"), false},
      {line("[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"), false},
      {line("null", "2024-05-06T07:08:09.12Z"), false},
      {line("null", "2024-05-06T07:08:09.120+00:00"), false},
      {line("null", "2024-05-06T07:08:09Z"), true},
      {line("null", "2024-05-06T07:08:09.000Z"), false},
      {line("null", "2024-05-06T07:08:09.120500Z"), true},
      {line("null", "2024-05-06T07:08:09.120500001Z"), true},
      {line("null", "2024-05-06T07:08:09.120000Z"), false},
      {line("null", "2024-05-06T07:08:09.120z"), false},
      {line("null", "2016-12-31T23:59:60Z"), false},  // a leap second reads, but not here
      // Escapes past the first sixteen bytes of a string, and bytes beyond ASCII among plain ones.
      {line("null", "2024-05-06T07:08:09.120Z", R"({"type":"user"})", R"(a long action name, then \" and \n)"), true},
      {line("null", "2024-05-06T07:08:09.120Z", R"({"type":"user"})", R"(a long action name, then \u0041)"), false},
      {line("null", "2024-05-06T07:08:09.120Z", R"({"type":"user"})", R"(a long action name, then \u001f)"), true},
      {line("null", "2024-05-06T07:08:09.120Z", R"({"type":"user"})", R"(a long action name, then \u001F)"), false},
      {line("null", "2024-05-06T07:08:09.120Z", R"({"type":"user"})", R"(a long action name, then caf\u00e9)"), false},
      {line("null", "2024-05-06T07:08:09.120Z", R"({"type":"user"})", "a long action name, then caf\xC3\xA9 \\t"), true},
      {line("null", "2024-05-06T07:08:09.120Z",
            R"({"type":"service","id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff","name":"n\"x"})"),
       true},
      {line("null", "2024-05-06T07:08:09.120Z", R"({"type":"agent","run_id":"6F9619FF-8B86-4D01-B42D-00C04FC964FF"})"),
       false},
      {line("null", "2024-05-06T07:08:09.120Z", R"({"type":"agent","run_id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff"})"),
       true},
      {line("null", "2024-05-06T07:08:09.120Z", R"({"type":"agent","run_id":"6f9619ff8b86-4d01-b42d-00c04fc964ff0"})"),
       false},
      {line("null", "2024-05-06T07:08:09.120Z", R"({"run_id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff","type":"agent"})"),
       false},
      {line("null", "2024-05-06T07:08:09.120Z", R"({"type":"system"})", R"(\u0061)"), false},
      {line("null") + " ", false},
      {golden_line.substr(0, golden_line.size() - 1), false},
      {line_with(R"({"type":"user"})"), false},  // no detail
  };
  for (const auto& c : cases) {
    WrittenLine written;
    // The text starts non-empty to show that the hash text is appended and what was there before
    // stays.
    std::string text = "kept ";
    ASSERT_EQ(read_written_line(c.line, written, text), c.written) << c.line;
    auto record = AuditRecord::deserialize(c.line);
    // A refused line has nothing more to compare: its text holds no particular value, and the line
    // may not even be readable, as with `[01]`, since JSON forbids leading zeros.
    if (!c.written) continue;
    ASSERT_TRUE(record.has_value()) << c.line << ": " << record.error().to_string();
    // The central promise: the text taken straight from the line's bytes equals the one rebuilt
    // from the fields read. If they differed, a chain could be judged differently depending on
    // which way its lines were taken.
    EXPECT_EQ(text, "kept " + hash_text(record->seq, record->ts, record->event, record->prev_hash)) << c.line;
    EXPECT_EQ(written.seq, record->seq);
    EXPECT_EQ(written.prev_hash, record->prev_hash);
    EXPECT_EQ(written.hash, record->hash);
    // The cast is needed where `char` is signed: the byte 0xC3 would be -61 there, below 0x80, and
    // count as ASCII.
    EXPECT_EQ(written.ascii, std::ranges::all_of(c.line, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
        << c.line;
    // An accepted line must be just what the writer gives for its record, which catches a form
    // taken by mistake even if its hash text happened to agree.
    EXPECT_EQ(record->to_line(), c.line);
  }
}

TEST(AuditRecords, Checkpoint) {
  // Sequence 0 with the genesis hash stands for a log without records. The extra parentheses keep
  // the macro from splitting its argument at the comma inside the braces.
  EXPECT_EQ((AuditCheckpoint{0, zeros}).to_json(), R"({"seq":0,"hash":")" + zeros + R"("})");
  struct Case {
    std::string text;
    std::variant<AuditCheckpoint, std::string> expected;
  };
  // Unlike a record's line, a checkpoint may also be an array, with `seq` first and exactly two
  // elements. Members in another order and unknown ones are accepted, repeated ones are not.
  // Errors are placed where reading stops: in `[5,"abc",1]` the surplus element is the tenth
  // character, hence column 10.
  const Case cases[] = {
      {R"({"seq":5,"hash":"abc"})", AuditCheckpoint{5, "abc"}},
      {R"({"hash":"abc","seq":5,"other":[1]})", AuditCheckpoint{5, "abc"}},
      {R"([5,"abc"])", AuditCheckpoint{5, "abc"}},
      {R"({"seq":5})", "missing field `hash` at line 1 column 9"},
      {R"({})", "missing field `seq` at line 1 column 2"},
      {R"([5])", "invalid length 1, expected struct AuditCheckpoint with 2 elements at line 1 column 3"},
      {R"([5,"abc",1])", "trailing characters at line 1 column 10"},
      {R"("x")", "invalid type: string \"x\", expected struct AuditCheckpoint at line 1 column 3"},
      {R"({"seq":5,"seq":6,"hash":"a"})", "duplicate field `seq` at line 1 column 14"},
      {R"({"seq":5,"hash":"a"} {})", "trailing characters at line 1 column 22"},
  };
  for (const auto& c : cases) {
    auto got = AuditCheckpoint::from_json(c.text);
    if (const auto* cp = std::get_if<AuditCheckpoint>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, *cp);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().to_string(), std::get<std::string>(c.expected)) << c.text;
    }
  }
}

}  // namespace
}  // namespace edge::audit

/*
 * Tests the UUID, time and path fields by reading JSON text into one sample record and writing it
 * back. The helper outcome folds both steps into a single string, so one table can hold successes
 * and errors side by side. Two further tests cover a path that fails on writing and an error that
 * has no position.
 */
#include "base/json/fields.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json/reader.hpp"

namespace sample_fields {

namespace json = base::json;

struct Stamped {
  base::text::Uuid id;
  base::text::Timestamp at;
  std::optional<base::text::Timestamp> until;
  std::filesystem::path path;
  std::vector<base::text::Uuid> others;
};

const json::Record<Stamped>& json_describe(json::Tag<Stamped>) {
  // Built on the first call and shared by reference afterwards. Only until has the "+00:00"
  // writer, so one record covers both written forms of a time; or_default lets others be absent
  // and read as an empty list.
  static const json::Record<Stamped> r(
      "Stamped", {
                     json::field<&Stamped::id>("id"),
                     json::field<&Stamped::at>("at"),
                     json::field<&Stamped::until>("until").write_with(&json::write_optional_time_offset),
                     json::field<&Stamped::path>("path"),
                     json::field<&Stamped::others>("others").or_default(),
                 });
  return r;
}

}  // namespace sample_fields

namespace base::json {
namespace {

using sample_fields::Stamped;

// A success starts with "ok " ahead of the JSON written, which keeps it apart from an error text.
std::string outcome(std::string_view text) {
  auto r = read<Stamped>(text);
  if (!r) return r.error().to_string();
  auto w = write(*r);
  return w ? "ok " + *w : w.error().to_string();
}

TEST(Fields, UuidTimeAndPath) {
  // Completes an object whose opening brace and id come from the case. 10:00 at +02:00 is 08:00 in
  // UTC, hence the time in written; until and others are absent here and come back as null and [].
  const std::string tail = R"(,"at":"2026-03-01T10:00:00+02:00","path":"/tmp/a b"})";
  const std::string written =
      R"(ok {"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","at":"2026-03-01T08:00:00Z","until":null,"path":"/tmp/a b","others":[]})";
  struct Case {
    std::string input;
    std::string result;
    bool prefix = false;  // the rest is the UUID or date reader's own description of the fault
  };
  // A scalar of the wrong kind is reported at its last byte: the number 12 fills columns 51 and
  // 52, so the error says 52. Reading stops at the first fault, so the cases with a bad at can
  // leave out path.
  const Case cases[] = {
      {R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8")" + tail, written},
      {R"({"id":"67E5504410B1426F9247BB680E5FE0C8")" + tail, written},
      {R"({"id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}")" + tail, written},
      {R"({"id":"urn:uuid:67e55044-10B1-426f-9247-bb680e5fe0c8")" + tail, written},
      {R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","at":"2026-03-01T08:00:00.120Z","until":"2026-03-01T08:00:00Z","path":"","others":["00000000000000000000000000000000"]})",
       R"(ok {"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","at":"2026-03-01T08:00:00.120Z","until":"2026-03-01T08:00:00+00:00","path":"","others":["00000000-0000-0000-0000-000000000000"]})"},
      {R"({"id":7)" + tail, "invalid type: integer `7`, expected a formatted UUID string at line 1 column 7"},
      {R"({"id":"x")" + tail, "UUID parsing failed: ", true},
      {R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","at":12})",
       "invalid type: integer `12`, expected an RFC 3339 formatted date and time string at line 1 column 52"},
      {R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","at":"2026-03-01T10:00:00"})", "input is not enough for unique date and time", true},
      {R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","at":"2026-03-01T08:00:00Z","path":1})",
       "invalid type: integer `1`, expected path string at line 1 column 81"},
  };
  for (const auto& c : cases) {
    std::string got = outcome(c.input);
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.result)) << got;
      EXPECT_TRUE(got.contains(" at line 1 column ")) << got;
    } else {
      EXPECT_EQ(got, c.result) << c.input;
    }
  }
}

TEST(Fields, PathThatIsNotUtf8CannotBeWritten) {
  Stamped s{};
  // The byte 0xFF occurs in no valid UTF-8, so both write and to_value must refuse this path.
  s.path = std::filesystem::path(std::string("/tmp/\xFF"));
  auto w = write(s);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "path contains invalid UTF-8 characters");
  auto v = to_value(s);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "path contains invalid UTF-8 characters");
}

TEST(Fields, ReadFromValueHasNoPosition) {
  auto v = parse(R"({"id":"nope","at":"2026-03-01T08:00:00Z","path":"/"})");
  ASSERT_TRUE(v);
  // Reading from a Value uses an input that keeps the base class's locate, which returns the error
  // unplaced.
  auto r = from_value<Stamped>(*v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("UUID parsing failed: "));
  EXPECT_FALSE(r.error().has_position());
}

}  // namespace
}  // namespace base::json

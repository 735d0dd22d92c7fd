/*
 * Checks the RFC 3339 writer and reader, the canonical-form predicate and the calendar
 * conversions. The first tests walk tables of literal cases: instants are written and read back,
 * offsets are folded into UTC, and bad texts must give the expected fault. The canonical-form test
 * adds pseudo-random instants and alters their texts, using the reader and writer together as the
 * reference for the predicate. The remaining tests cover the current time, calendar fields and
 * clock conversions.
 */
#include "base/text/time.hpp"

#include <gtest/gtest.h>

namespace base::text {
namespace {

// 2024-02-29T12:34:56Z
constexpr std::int64_t kLeapDay = 1709210096;
// 2016-12-31T23:59:59Z, the second before the leap second at the end of 2016.
constexpr std::int64_t kBeforeLeap = 1483228799;

TEST(Rfc3339, Writing) {
  struct Case {
    Timestamp t;
    std::string_view z;
  };
  // The fraction width follows the nanos: 5'000 is a whole number of microseconds and takes six
  // digits, while 1'500 is not and takes nine. A leap second keeps the secs of 23:59:59 and adds
  // 1'000'000'000 to nanos. Before 1970 nanos still count forward from secs, so {-1, 999'000'000}
  // is one millisecond before the epoch.
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{kLeapDay, 0}, "2024-02-29T12:34:56Z"},
      {{kLeapDay, 120'000'000}, "2024-02-29T12:34:56.120Z"},
      {{kLeapDay, 250'000'000}, "2024-02-29T12:34:56.250Z"},
      {{kLeapDay, 5'000}, "2024-02-29T12:34:56.000005Z"},
      {{kLeapDay, 1'500}, "2024-02-29T12:34:56.000001500Z"},
      {{kLeapDay, 123'456'700}, "2024-02-29T12:34:56.123456700Z"},
      {{kLeapDay, 1}, "2024-02-29T12:34:56.000000001Z"},
      {{kBeforeLeap, 1'000'000'000}, "2016-12-31T23:59:60Z"},
      {{kBeforeLeap, 1'500'000'000}, "2016-12-31T23:59:60.500Z"},
      {{-1, 999'000'000}, "1969-12-31T23:59:59.999Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {{-62167219201, 0}, "-0001-12-31T23:59:59Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z"},
      {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
      // The widest years that read back: a sign and nine digits.
      {{days_from_civil(123456789, 1, 1) * 86'400, 0}, "+123456789-01-01T00:00:00Z"},
      {{days_from_civil(-123456789, 12, 31) * 86'400 + 86'399, 7'000}, "-123456789-12-31T23:59:59.000007Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.z);
    // Dropping the final Z leaves the part that both written forms share, so one expected text
    // serves for both.
    std::string offset(c.z.substr(0, c.z.size() - 1));
    EXPECT_EQ(format_rfc3339_offset(c.t), offset + "+00:00");
    // Everything written reads back to the same instant.
    EXPECT_EQ(parse_rfc3339(c.z), c.t) << c.z;
    EXPECT_EQ(parse_rfc3339(offset + "+00:00"), c.t) << offset;
  }
}

TEST(Rfc3339, ReadingConvertsToUtc) {
  struct Case {
    std::string_view text;
    Timestamp t;
  };
  // The offset is subtracted, which can move the date: 12:33:56+23:59 on March 1 is 12:34:56Z on
  // February 29. Digits after the ninth are accepted without adding to nanos. The leap second is
  // recognised after the offset is applied, as 00:59:60+01:00 is 23:59:60Z of the previous day.
  const Case cases[] = {
      {"2024-02-29T14:34:56+02:00", {kLeapDay, 0}},
      {"2024-02-29T12:04:56-00:30", {kLeapDay, 0}},
      {"2024-03-01T12:33:56+23:59", {kLeapDay, 0}},
      {"2024-02-28T12:35:56-23:59", {kLeapDay, 0}},
      {"2024-02-29t12:34:56z", {kLeapDay, 0}},
      {"2024-02-29 12:34:56Z", {kLeapDay, 0}},
      {"2024-02-29T12:34:56.1Z", {kLeapDay, 100'000'000}},
      {"2024-02-29T12:34:56.1234567891234Z", {kLeapDay, 123'456'789}},
      {"2017-01-01T00:59:60+01:00", {kBeforeLeap, 1'000'000'000}},
  };
  for (const auto& c : cases) {
    const auto t = parse_rfc3339(c.text);
    // Stops the test before a failed result is dereferenced; error() in the message is evaluated
    // only on failure.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
    EXPECT_EQ(*t, c.t) << c.text;
  }
}

TEST(Rfc3339, FaultTexts) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Close neighbours separate the faults: "+02" ends before its minutes and is too short, but
  // "+0200" has a digit where the colon is due. A missing offset is "not enough", while a bare "."
  // at the end is too short. Day 32 is out of range in any month, whereas April 31 is impossible.
  // A ten-digit year is out of range.
  const Case cases[] = {
      {"", time_errors::kTooShort},
      {"2024", time_errors::kTooShort},
      {"2024-02-29T12:3", time_errors::kTooShort},
      {"2024-02-29T12:34:56.", time_errors::kTooShort},
      {"2024-02-29T12:34:56+02", time_errors::kTooShort},
      {"2024-02-29T12:34:56+02:0", time_errors::kTooShort},
      {"x024-02-29T12:34:56Z", time_errors::kInvalid},
      {" 2024-02-29T12:34:56Z", time_errors::kInvalid},
      {"2024/02/29T12:34:56Z", time_errors::kInvalid},
      {"2024-02-29X12:34:56Z", time_errors::kInvalid},
      {"2024-02-29T12:34:56.xZ", time_errors::kInvalid},
      {"2024-02-29T12:34:56+0200", time_errors::kInvalid},
      {"2024-02-29T12:34:56UTC", time_errors::kInvalid},
      {"2024-02-29T12:34:56Z ", time_errors::kTooLong},
      {"2024-02-29T12:34:56+02:00:00", time_errors::kTooLong},
      {"2024-13-01T00:00:00Z", time_errors::kOutOfRange},
      {"2024-00-01T00:00:00Z", time_errors::kOutOfRange},
      {"2024-01-32T00:00:00Z", time_errors::kOutOfRange},
      {"2024-01-01T24:00:00Z", time_errors::kOutOfRange},
      {"2024-01-01T00:60:00Z", time_errors::kOutOfRange},
      {"2024-01-01T00:00:61Z", time_errors::kOutOfRange},
      {"2024-01-01T00:00:00+24:00", time_errors::kOutOfRange},
      {"+1000000000-01-01T00:00:00Z", time_errors::kOutOfRange},
      {"2023-02-29T00:00:00Z", time_errors::kImpossible},
      {"2024-04-31T00:00:00Z", time_errors::kImpossible},
      {"2024-02-29", time_errors::kNotEnough},
      {"2024-02-29T12:34:56", time_errors::kNotEnough},
      {"2024-02-29T12:34:56.250", time_errors::kNotEnough},
  };
  for (const auto& c : cases) {
    const auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error(), c.error) << c.text;
  }
}

// The canonical form is exactly what the writer gives for the years 0000 to 9999 outside leap seconds: every
// text it accepts reads and is written back unchanged, and every such text that reads back unchanged is accepted.
TEST(Rfc3339, CanonicalFormIsWhatTheWriterWrites) {
  struct Case {
    std::string_view text;
    bool canonical;
  };
  // The bytes '/' and ':' stand just before '0' and just after '9' in ASCII, so those cases catch
  // a digit check that is off by one at either end. 1900 is no leap year because it divides by 100
  // but not by 400.
  const Case cases[] = {
      {"2024-02-29T12:34:56Z", true},
      {"2024-02-29T12:34:56.120Z", true},
      {"2024-02-29T12:34:56.120500Z", true},
      {"2024-02-29T12:34:56.120500001Z", true},
      {"0000-02-29T00:00:00Z", true},  // year 0 is a leap year
      {"9999-12-31T23:59:59.999999999Z", true},
      {"2000-02-29T00:00:00Z", true},
      {"1900-02-29T00:00:00Z", false},
      {"2023-02-29T00:00:00Z", false},
      {"2024-04-31T00:00:00Z", false},
      {"2024-02-29T12:34:56.000Z", false},  // written without a fraction
      {"2024-02-29T12:34:56.12Z", false},
      {"2024-02-29T12:34:56.120000Z", false},  // written .120
      {"2024-02-29T12:34:56.120500000Z", false},
      {"2024-02-29T12:34:56.1205Z", false},
      {"2016-12-31T23:59:60Z", false},  // a leap second: read and written in full
      {"2024-02-29t12:34:56Z", false},
      {"2024-02-29 12:34:56Z", false},
      {"2024-02-29T12:34:56z", false},
      {"2024-02-29T12:34:56+00:00", false},
      {"+10000-01-01T00:00:00Z", false},
      {"2024-13-01T00:00:00Z", false},
      {"2024-00-01T00:00:00Z", false},
      {"2024-01-00T00:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T00:60:00Z", false},
      {"2O24-01-01T00:00:00Z", false},
      {"2024-01-01T00:00:0/Z", false},
      {"2024-01-01T00:00:00.12:Z", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_canonical_rfc3339(c.text), c.canonical) << c.text;

  // What the canonical form must accept: a text that reads and is written back unchanged, but a leap second.
  auto round_trips = [](const std::string& text) {
    const auto t = parse_rfc3339(text);
    // The comparison runs last because compare throws when its start lies past the end; a text
    // that has round-tripped is long enough. Offset 17 holds the seconds only with a four-digit
    // year, which the texts below have.
    return t && format_rfc3339(*t) == text && text.compare(17, 2, "60") != 0;
  };
  // Instants over the whole range, then every one-byte change of their texts to a byte that could matter.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  // A xorshift generator: its state must start non-zero, since zero would stay zero, and the
  // constant seed makes each run repeat the same cases.
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  constexpr std::int64_t first = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t last = 253402300799;   // 9999-12-31T23:59:59Z
  // Written with 0, 3, 6, 9, 9 and 6 fraction digits in turn. The index below takes i % 6, so the
  // divisor must follow the length of this array.
  const std::uint32_t fractions[] = {0, 120'000'000, 120'500'000, 120'500'001, 999'999'999, 1'000};
  const std::string_view replacements = "0123456789:-.TtZz+ ";
  for (int i = 0; i < 2000; ++i) {
    // The + 1 makes both ends of the range reachable.
    const Timestamp t{first + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(last - first + 1)),
                      fractions[i % 6]};
    const std::string text = format_rfc3339(t);
    ASSERT_TRUE(is_canonical_rfc3339(text)) << text;
    for (std::size_t at = 0; at < text.size(); ++at) {
      std::string changed = text;
      // The drawn byte may equal the old one or give another good text, so the check compares two
      // verdicts and does not expect a rejection.
      changed[at] = replacements[next() % replacements.size()];
      ASSERT_EQ(is_canonical_rfc3339(changed), round_trips(changed)) << changed;
    }
    // Days that months lack, and fractions of every width.
    std::string day = text;
    // Gives 28 to 31, always two digits, so the length stays the same and the month alone decides
    // whether the day exists.
    day.replace(8, 2, std::to_string(28 + next() % 4));
    ASSERT_EQ(is_canonical_rfc3339(day), round_trips(day)) << day;
    // Keeps the 19 bytes up to the seconds and adds one to nine digits. With digits of only 0 and
    // 1, groups of trailing zeros are common: .100 is canonical, .100000 and .10 are not.
    std::string fraction = text.substr(0, 19) + "." + std::string(1 + next() % 9, '0');
    for (std::size_t k = 20; k < fraction.size(); ++k) fraction[k] = static_cast<char>('0' + next() % 2);
    fraction += 'Z';
    ASSERT_EQ(is_canonical_rfc3339(fraction), round_trips(fraction)) << fraction;
  }
}

TEST(Rfc3339, NowIsRecentAndWellFormed) {
  const Timestamp t = now_utc();
  // This bound lies in November 2023, so a machine whose clock is set earlier fails here.
  EXPECT_GT(t.secs, 1'700'000'000);
  EXPECT_LT(t.nanos, 1'000'000'000u);
  EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
}

TEST(Civil, CalendarFieldsAndConversions) {
  const CivilTime c = to_civil({kLeapDay, 7});
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.hour, 12);
  EXPECT_EQ(c.minute, 34);
  EXPECT_EQ(c.second, 56);
  EXPECT_EQ(c.nanos, 7u);
  // 1970-01-01 was a Thursday and this date is 19,782 days later, exactly 2,826 weeks.
  EXPECT_EQ(c.weekday, 4);                      // a Thursday
  EXPECT_EQ(to_civil({-86400, 0}).weekday, 3);  // 1969-12-31, a Wednesday
  // The division drops the 45,296 seconds of 12:34:56; truncation equals flooring here because the
  // value is positive.
  EXPECT_EQ(days_from_civil(2024, 2, 29), kLeapDay / 86400);

  // Milliseconds are cut, not rounded: 120'999'999 ns gives 120. A negative count must floor to
  // the second before, so that nanos stays non-negative.
  EXPECT_EQ(unix_millis({kLeapDay, 120'999'999}), kLeapDay * 1000 + 120);
  EXPECT_EQ(from_unix_millis(-1), (Timestamp{-1, 999'000'000}));
  const Timestamp t{kLeapDay, 123'456'789};
  // Equality down to the last nanosecond needs a system_clock that ticks in nanoseconds, as in
  // libstdc++.
  EXPECT_EQ(from_time_point(to_time_point(t)), t);
}

}  // namespace
}  // namespace base::text

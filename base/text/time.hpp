// Points in time in UTC and their RFC 3339 text.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base::text {

// A point in time in UTC. nanos is 0..999'999'999, or 1'000'000'000..1'999'999'999 inside a leap second
// (the second written as 60).
struct Timestamp {
  std::int64_t secs = 0;  // seconds since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// RFC 3339 in UTC: a four-digit year (a sign and at least four digits outside 0..9999), no fraction when the
// sub-second part is zero, else the fewest of 3, 6 or 9 digits that are exact.
std::string format_rfc3339(Timestamp t);         // "...Z"
std::string format_rfc3339_offset(Timestamp t);  // "...+00:00"
void append_rfc3339(std::string& out, Timestamp t);  // format_rfc3339(t) appended to out

// Whether `text` is exactly what append_rfc3339 writes for an instant of the years 0000 to 9999 outside a leap
// second, so that reading it and writing it again gives it back byte for byte. Tells so from the text alone,
// without the calendar arithmetic of reading and writing: a log checks every record's time this way.
bool is_canonical_rfc3339(std::string_view text);

// Reads RFC 3339 with any offset within +/-86,399 seconds and gives the same instant in UTC. A failure is one of
// the texts in time_errors.
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

Timestamp now_utc();

// The reader's fault texts:
//   kInvalid     a character where another was due ("2024/01/01...", "+0200" without its colon, " 2024-...")
//   kTooShort    the text ends inside a field or right after a separator ("", "2024-01-01T10:0", "...56.")
//   kTooLong     anything after the offset ("...Z ", "...+02:00:00")
//   kOutOfRange  a field outside its range (month 13, day 32, hour 24, minute 60, second 61, offset hour 24)
//   kImpossible  a day that its month lacks ("2023-02-29", "2024-04-31")
//   kNotEnough   a date without a time, or a time without an offset ("2024-01-01", "2024-01-01T10:00:00")
namespace time_errors {
inline constexpr std::string_view kInvalid = "input contains invalid characters";
inline constexpr std::string_view kTooShort = "premature end of input";
inline constexpr std::string_view kTooLong = "trailing input";
inline constexpr std::string_view kOutOfRange = "input is out of range";
inline constexpr std::string_view kImpossible = "no possible date and time matching input";
inline constexpr std::string_view kNotEnough = "input is not enough for unique date and time";
}  // namespace time_errors

// Calendar fields of a Timestamp in UTC (proleptic Gregorian calendar).
struct CivilTime {
  std::int64_t year = 1970;
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;     // 0..23
  int minute = 0;   // 0..59
  int second = 0;   // 0..60, 60 inside a leap second
  std::uint32_t nanos = 0;  // 0..999'999'999
  int weekday = 4;  // 0 = Sunday .. 6 = Saturday
};
CivilTime to_civil(Timestamp t);

// Days since 1970-01-01 of a calendar date, and back.
std::int64_t days_from_civil(std::int64_t year, int month, int day);
void civil_from_days(std::int64_t days, std::int64_t& year, int& month, int& day);

// Conversions to and from the standard clock and milliseconds since the epoch (leap seconds fold into :59).
Timestamp from_time_point(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point to_time_point(Timestamp t);
std::int64_t unix_millis(Timestamp t);
Timestamp from_unix_millis(std::int64_t ms);

}  // namespace base::text

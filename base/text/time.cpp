#include "base/text/time.hpp"

#include <cassert>
#include <ctime>

namespace base::text {

namespace {

constexpr std::int64_t kSecsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Writes `v` as exactly `width` decimal digits (v < 10^width) ending just before `end`; returns the start.
char* put_digits(char* end, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

// The text is written into a fixed buffer with a small digit writer: this runs for every audit line that is
// written or verified, and a general formatter costs several times the rest of the work.
void append_with(std::string& out, Timestamp t, std::string_view suffix) {
  assert(t.nanos < 2 * kNanosPerSec);
  const CivilTime c = to_civil(t);
  char buf[64];
  char* o = buf;
  if (c.year >= 0 && c.year <= 9999) {
    put_digits(o + 4, static_cast<std::uint64_t>(c.year), 4);
    o += 4;
  } else {
    *o++ = c.year < 0 ? '-' : '+';
    std::uint64_t y = c.year < 0 ? -static_cast<std::uint64_t>(c.year) : static_cast<std::uint64_t>(c.year);
    int width = 4;  // at least four digits, more when the year needs them
    for (std::uint64_t rest = y / 10'000; rest != 0; rest /= 10) ++width;
    put_digits(o + width, y, width);
    o += width;
  }
  auto two = [&o](char sep, int v) {
    *o++ = sep;
    o = put_digits(o + 2, static_cast<std::uint64_t>(v), 2) + 2;
  };
  two('-', c.month);
  two('-', c.day);
  two('T', c.hour);
  two(':', c.minute);
  two(':', c.second);
  if (c.nanos != 0) {
    *o++ = '.';
    if (c.nanos % 1'000'000 == 0) {
      o = put_digits(o + 3, c.nanos / 1'000'000, 3) + 3;
    } else if (c.nanos % 1'000 == 0) {
      o = put_digits(o + 6, c.nanos / 1'000, 6) + 6;
    } else {
      o = put_digits(o + 9, c.nanos, 9) + 9;
    }
  }
  out.append(buf, o);
  out += suffix;
}

std::string format_with(Timestamp t, std::string_view suffix) {
  std::string out;
  out.reserve(36);
  append_with(out, t, suffix);
  return out;
}

// A cursor over the text. The first fault sticks: later steps do nothing, so a parse reads as a straight
// sequence of steps with one check where a value is needed.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool failed() const { return !error_.empty(); }
  std::string_view error() const { return error_; }
  void fail(std::string_view why) {
    if (error_.empty()) error_ = why;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // Whether the next character is one of `set`, without taking it.
  bool next_is(std::string_view set) const {
    if (failed() || at_end()) return false;
    // The sets are a few characters long: a plain loop beats a library search here.
    for (const char c : set) {
      if (c == text_[pos_]) return true;
    }
    return false;
  }
  bool next_is_digit() const { return !failed() && !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

  // Exactly `n` digits.
  std::int64_t digits(std::size_t n) {
    std::int64_t v = 0;
    for (std::size_t i = 0; i < n && !failed(); ++i) {
      if (at_end()) {
        fail(time_errors::kTooShort);
      } else if (!next_is_digit()) {
        fail(time_errors::kInvalid);
      } else {
        v = v * 10 + (text_[pos_++] - '0');
      }
    }
    return v;
  }

  // One of the characters of `set`.
  char one_of(std::string_view set) {
    if (failed()) return 0;
    if (at_end()) {
      fail(time_errors::kTooShort);
      return 0;
    }
    if (!next_is(set)) {
      fail(time_errors::kInvalid);
      return 0;
    }
    return text_[pos_++];
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view error_;
};

}  // namespace

std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

void civil_from_days(std::int64_t z, std::int64_t& year, int& month, int& day) {
  z += 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

CivilTime to_civil(Timestamp t) {
  CivilTime c;
  const std::int64_t days = floor_div(t.secs, kSecsPerDay);
  const std::int64_t sod = t.secs - days * kSecsPerDay;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanos = t.nanos;
  if (t.nanos >= kNanosPerSec) {
    c.second += 1;
    c.nanos -= kNanosPerSec;
  }
  // 1970-01-01 was a Thursday.
  c.weekday = static_cast<int>(days + 4 - floor_div(days + 4, 7) * 7);
  return c;
}

std::string format_rfc3339(Timestamp t) { return format_with(t, "Z"); }

void append_rfc3339(std::string& out, Timestamp t) { append_with(out, t, "Z"); }

std::string format_rfc3339_offset(Timestamp t) { return format_with(t, "+00:00"); }

bool is_canonical_rfc3339(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS", then nothing or a point with 3, 6 or 9 digits, then "Z".
  const std::size_t n = text.size();
  if (n != 20 && n != 24 && n != 27 && n != 30) return false;
  const char* p = text.data();
  // A byte that is not a digit gives a value above 9.
  auto digit = [p](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(p[i]) - '0'); };
  auto two = [&digit](std::size_t i) { return digit(i) > 9 || digit(i + 1) > 9 ? 100u : digit(i) * 10 + digit(i + 1); };
  if (p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':' || p[n - 1] != 'Z') return false;
  const unsigned century = two(0), year_in = two(2), month = two(5), day = two(8);
  if (century > 99 || year_in > 99 || month < 1 || month > 12 || day < 1) return false;
  if (two(11) > 23 || two(14) > 59 || two(17) > 59) return false;
  if (static_cast<int>(day) > days_in_month(century * 100 + year_in, static_cast<int>(month))) return false;
  if (n == 20) return true;
  if (p[19] != '.') return false;
  for (std::size_t i = 20; i + 1 < n; ++i) {
    if (digit(i) > 9) return false;
  }
  // The fewest digits that are exact: the last three are never all zero.
  return !(p[n - 4] == '0' && p[n - 3] == '0' && p[n - 2] == '0');
}

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  Reader r(text);
  const auto fault = [](std::string_view why) { return std::unexpected(std::string(why)); };

  // The year: four digits as RFC 3339 has it, or a sign and four to nine digits, the form our writer uses for
  // years outside 0..9999, so that everything written can be read back.
  std::int64_t year = 0;
  if (r.next_is("+-")) {
    const bool negative = r.one_of("+-") == '-';
    year = r.digits(4);
    for (int extra = 0; r.next_is_digit(); ++extra) {
      if (extra == 5) return fault(time_errors::kOutOfRange);
      year = year * 10 + r.digits(1);
    }
    if (negative) year = -year;
  } else {
    year = r.digits(4);
  }
  r.one_of("-");
  const auto month = r.digits(2);
  r.one_of("-");
  const auto day = r.digits(2);
  if (r.failed()) return fault(r.error());
  if (month < 1 || month > 12 || day < 1 || day > 31) return fault(time_errors::kOutOfRange);
  // A date alone names a whole day, not an instant.
  if (r.at_end()) return fault(time_errors::kNotEnough);

  r.one_of("Tt ");
  const auto hour = r.digits(2);
  r.one_of(":");
  const auto minute = r.digits(2);
  r.one_of(":");
  auto second = r.digits(2);
  if (r.failed()) return fault(r.error());
  if (hour > 23 || minute > 59 || second > 60) return fault(time_errors::kOutOfRange);

  std::uint32_t nanos = 0;
  if (r.next_is(".")) {
    r.one_of(".");
    if (!r.at_end() && !r.next_is_digit()) return fault(time_errors::kInvalid);
    std::uint32_t scale = 100'000'000;
    do {
      // Digits beyond nanoseconds are read and dropped.
      nanos += static_cast<std::uint32_t>(r.digits(1)) * scale;
      scale /= 10;
    } while (r.next_is_digit());
    if (r.failed()) return fault(r.error());
  }
  // A local time without an offset matches a different instant in every time zone.
  if (r.at_end()) return fault(time_errors::kNotEnough);

  std::int64_t offset = 0;
  const char zone = r.one_of("Zz+-");
  if (zone == '+' || zone == '-') {
    const auto oh = r.digits(2);
    r.one_of(":");
    const auto om = r.digits(2);
    if (r.failed()) return fault(r.error());
    if (oh > 23 || om > 59) return fault(time_errors::kOutOfRange);
    offset = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
  }
  if (r.failed()) return fault(r.error());
  if (!r.at_end()) return fault(time_errors::kTooLong);
  if (day > days_in_month(year, static_cast<int>(month))) return fault(time_errors::kImpossible);

  // A leap second is held as second 59 with the extra second in the nanoseconds.
  if (second == 60) {
    second = 59;
    nanos += kNanosPerSec;
  }
  const std::int64_t days = days_from_civil(year, static_cast<int>(month), static_cast<int>(day));
  return Timestamp{days * kSecsPerDay + hour * 3600 + minute * 60 + second - offset, nanos};
}

Timestamp now_utc() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

Timestamp from_time_point(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  const std::int64_t secs = floor_div(ns, kNanosPerSec);
  return Timestamp{secs, static_cast<std::uint32_t>(ns - secs * kNanosPerSec)};
}

std::chrono::system_clock::time_point to_time_point(Timestamp t) {
  const std::uint32_t nanos = t.nanos >= kNanosPerSec ? kNanosPerSec - 1 : t.nanos;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.secs) + std::chrono::nanoseconds(nanos)));
}

std::int64_t unix_millis(Timestamp t) {
  const std::uint32_t nanos = t.nanos >= kNanosPerSec ? kNanosPerSec - 1 : t.nanos;
  return t.secs * 1000 + nanos / 1'000'000;
}

Timestamp from_unix_millis(std::int64_t ms) {
  const std::int64_t secs = floor_div(ms, 1000);
  return Timestamp{secs, static_cast<std::uint32_t>((ms - secs * 1000) * 1'000'000)};
}

}  // namespace base::text

/*
 * Turns a cron expression into sets of permitted minutes, hours, days, months and weekdays, and
 * finds the next UTC minute that fits them. Parsing lowers the text, splits it into five fields
 * and merges the comma-separated items of each; markers that depend on the month are kept aside
 * and worked out per date in day_matches. The search moves a calendar position forward until all
 * fields agree or the year limit is passed. The trigger repeats search, sleep and event until it
 * is cancelled, the search fails or its event can't be delivered.
 */
#include "edge-core/services/schedule.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <optional>

#include "base/rt/clock.hpp"
#include "base/rt/select.hpp"
#include "base/text/ascii.hpp"
#include "edge-core/services/texts.hpp"

namespace edge::services::schedule {

namespace rt = base::rt;
namespace text = base::text;

namespace {

// The search gives up once it passes this year.
constexpr std::int64_t kLastYear = 4999;

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct Nickname {
  std::string_view name;
  std::string_view expression;
};
constexpr std::array<Nickname, 6> kNicknames = {{
    {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
    {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
}};

enum class Field { minute, hour, day, month, weekday };

// Both bounds are inclusive. The weekday maximum is 7 because Sunday may be written as 0 or 7;
// set_item folds 7 into 0.
struct FieldInfo {
  std::string_view name;
  int min;
  int max;
};

FieldInfo info(Field field) {
  switch (field) {
    case Field::minute: return {"minute", 0, 59};
    case Field::hour: return {"hour", 0, 23};
    case Field::day: return {"day of month", 1, 31};
    case Field::month: return {"month", 1, 12};
    case Field::weekday: return {"day of week", 0, 7};
  }
  return {"", 0, 0};
}

std::string invalid(std::string_view message) { return fmt::format(fmt::runtime(texts::cron_invalid_pattern), message); }

std::string field_error(Field field, std::string_view item, std::string_view problem) {
  return invalid(fmt::format("{} field: '{}' {}", info(field).name, item, problem));
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A number or, in the month and weekday fields, a name.
std::optional<int> value_of(Field field, std::string_view s) {
  if (is_digits(s)) {
    // Four digits always fit an int, so from_chars can't overflow. The range is left to the
    // callers: 9999 passes here and is refused there.
    if (s.size() > 4) return std::nullopt;
    int v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  }
  if (field == Field::month) {
    for (std::size_t i = 0; i < kMonthNames.size(); ++i)
      if (s == kMonthNames[i]) return static_cast<int>(i) + 1;
  }
  if (field == Field::weekday) {
    for (std::size_t i = 0; i < kDayNames.size(); ++i)
      if (s == kDayNames[i]) return static_cast<int>(i);
  }
  return std::nullopt;
}

// Yields at least one item and keeps empty ones: "1,,2" gives "1", "" and "2", and set_item then
// refuses the empty item. The views point into the caller's string.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> fields_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Sets the values of one plain list item (`*`, a value, a range, each with an optional step) in `bits`.
template <std::size_t N>
std::expected<void, std::string> set_item(Field field, std::string_view item, std::bitset<N>& bits) {
  const FieldInfo f = info(field);
  std::string_view base = item;
  int step = 1;
  const bool stepped = item.find('/') != std::string_view::npos;
  // "10-40/15" becomes the base "10-40" and the step 15, which sets 10, 25 and 40. In "1/2/3" the
  // step text is "2/3", which is not a number and is refused.
  if (stepped) {
    const auto slash = item.find('/');
    base = item.substr(0, slash);
    const std::string_view step_text = item.substr(slash + 1);
    if (!is_digits(step_text) || step_text.size() > 4) return std::unexpected(field_error(field, item, "has an invalid step"));
    std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
    // The loop at the end would not advance with a step of zero.
    if (step == 0) return std::unexpected(field_error(field, item, "has a step of zero"));
  }
  int low = f.min;
  int high = f.max;
  if (base == "*" || base == "?") {
    if (field == Field::weekday) high = 6;
  } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
    auto a = value_of(field, base.substr(0, dash));
    auto b = value_of(field, base.substr(dash + 1));
    if (!a || !b) return std::unexpected(field_error(field, item, "is not a valid range"));
    low = *a;
    high = *b;
  } else {
    auto v = value_of(field, base);
    if (!v) return std::unexpected(field_error(field, item, "is not a valid value"));
    low = *v;
    // A single value with a step runs to the end of the field: minute "5/20" sets 5, 25 and 45.
    // Weekdays end at 6, because "1/2" would otherwise reach 7 and add Sunday to 1, 3 and 5.
    high = stepped ? (field == Field::weekday ? 6 : f.max) : *v;
  }
  // This must come before any bit is set, since value_of lets numbers up to 9999 through and
  // bitset::set throws for a position beyond its size.
  if (low < f.min || low > f.max || high < f.min || high > f.max) {
    return std::unexpected(field_error(field, item, fmt::format("is outside {}-{}", f.min, f.max)));
  }
  if (low > high) return std::unexpected(field_error(field, item, "has a range that ends before it starts"));
  // Bits are only added, so the items of a list combine. Weekday range "5-7" sets 5, 6 and 0.
  for (int v = low; v <= high; v += step) bits.set(field == Field::weekday && v == 7 ? 0 : static_cast<std::size_t>(v));
  return {};
}

bool unrestricted(std::string_view field) { return field == "*" || field == "?"; }

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

int weekday_of(std::int64_t y, int m, int d) {
  const std::int64_t days = text::days_from_civil(y, m, d);
  // The remainder lies between -6 and 6 for dates on either side of 1970, and adding 11, which is
  // 4 plus 7, keeps the sum positive. Day 0 gives 4; day -1 gives 10 % 7 = 3, a Wednesday.
  return static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
}

}  // namespace

std::expected<CronSchedule, std::string> parse_cron_pattern(std::string_view expression) {
  // The field views point into this string, so it must live until parsing ends. Lowering it also
  // makes names, nicknames and markers independent of case.
  std::string lowered = text::to_ascii_lower(expression);
  std::vector<std::string_view> fields = fields_of(lowered);
  if (fields.empty()) return std::unexpected(invalid(texts::cron_empty));
  if (fields.size() == 1 && fields[0].starts_with('@')) {
    for (const auto& nick : kNicknames) {
      if (fields[0] == nick.name) return parse_cron_pattern(nick.expression);
    }
    return std::unexpected(invalid(fmt::format("unknown nickname '{}'", fields[0])));
  }
  if (fields.size() == 6) return std::unexpected(invalid(texts::cron_six_fields));
  if (fields.size() != 5) return std::unexpected(invalid(texts::cron_field_count));

  CronSchedule cron;
  for (std::string_view item : split(fields[0], ',')) {
    if (auto set = set_item(Field::minute, item, cron.minutes_); !set) return std::unexpected(set.error());
  }
  for (std::string_view item : split(fields[1], ',')) {
    if (auto set = set_item(Field::hour, item, cron.hours_); !set) return std::unexpected(set.error());
  }
  for (std::string_view item : split(fields[2], ',')) {
    // The exact markers are tested before the "w" suffix, because "lw" ends in "w" too. A lone "w"
    // falls through to set_item and is refused as a value.
    if (item == "l") {
      cron.last_day_ = true;
    } else if (item == "lw") {
      cron.last_weekday_ = true;
    } else if (item.size() > 1 && item.back() == 'w') {
      auto day = value_of(Field::day, item.substr(0, item.size() - 1));
      if (!day || *day < 1 || *day > 31) return std::unexpected(field_error(Field::day, item, "is not a valid weekday marker"));
      cron.nearest_weekday_.push_back(*day);
    } else if (auto set = set_item(Field::day, item, cron.days_); !set) {
      return std::unexpected(set.error());
    }
  }
  for (std::string_view item : split(fields[3], ',')) {
    if (auto set = set_item(Field::month, item, cron.months_); !set) return std::unexpected(set.error());
  }
  for (std::string_view item : split(fields[4], ',')) {
    if (auto hash = item.find('#'); hash != std::string_view::npos) {
      auto day = value_of(Field::weekday, item.substr(0, hash));
      auto nth = value_of(Field::weekday, item.substr(hash + 1));
      const std::string_view nth_text = item.substr(hash + 1);
      // value_of would also accept a day name after the "#", so the digits test is what refuses
      // "fri#mon". "fri#2" is stored as (5, 2), and "7#1" as (0, 1).
      if (!day || *day > 7 || !is_digits(nth_text) || !nth || *nth < 1 || *nth > 5) {
        return std::unexpected(field_error(Field::weekday, item, "is not a valid nth-weekday marker"));
      }
      cron.nth_weekday_.emplace_back(*day % 7, *nth);
    } else if (item.size() > 1 && item.back() == 'l') {
      auto day = value_of(Field::weekday, item.substr(0, item.size() - 1));
      if (!day || *day > 7) return std::unexpected(field_error(Field::weekday, item, "is not a valid last-weekday marker"));
      cron.last_of_weekday_.push_back(*day % 7);
    } else if (auto set = set_item(Field::weekday, item, cron.weekdays_); !set) {
      return std::unexpected(set.error());
    }
  }
  cron.days_restricted_ = !unrestricted(fields[2]);
  cron.weekdays_restricted_ = !unrestricted(fields[4]);
  return cron;
}

bool CronSchedule::day_matches(std::int64_t year, int month, int day) const {
  const int last = days_in_month(year, month);
  const int weekday = weekday_of(year, month, day);
  auto by_day = [&] {
    if (days_.test(static_cast<std::size_t>(day))) return true;
    if (last_day_ && day == last) return true;
    if (last_weekday_) {
      // Steps back over a weekend at the end of the month, at most two days: if the 31st is a
      // Sunday, the result is Friday the 29th.
      int d = last;
      while (weekday_of(year, month, d) == 0 || weekday_of(year, month, d) == 6) --d;
      if (day == d) return true;
    }
    for (int wanted : nearest_weekday_) {
      if (wanted > last) continue;
      int d = wanted;
      const int wd = weekday_of(year, month, wanted);
      if (wd == 6) d = wanted == 1 ? 3 : wanted - 1;          // Saturday: the Friday before, or the Monday after the 1st
      if (wd == 0) d = wanted == last ? wanted - 2 : wanted + 1;  // Sunday: the Monday after, or the Friday before the end
      if (day == d) return true;
    }
    return false;
  };
  auto by_weekday = [&] {
    if (weekdays_.test(static_cast<std::size_t>(weekday))) return true;
    // Days 1 to 7 give 1, days 8 to 14 give 2, and days 29 to 31 give 5, so a fifth weekday
    // matches only in months that have one.
    for (auto [wanted, nth] : nth_weekday_)
      if (weekday == wanted && (day - 1) / 7 + 1 == nth) return true;
    for (int wanted : last_of_weekday_)
      if (weekday == wanted && day + 7 > last) return true;
    return false;
  };
  // With both fields restricted, either one is enough, as is usual for cron: "0 0 13 * 5" fires on
  // each 13th and on each Friday.
  if (days_restricted_ && weekdays_restricted_) return by_day() || by_weekday();
  if (days_restricted_) return by_day();
  if (weekdays_restricted_) return by_weekday();
  return true;
}

std::expected<text::Timestamp, std::string> CronSchedule::next_after(text::Timestamp after) const {
  // The first whole minute at or after one second past `after`.
  std::int64_t start = after.secs + 1;
  // Adding 60 keeps the remainder non-negative for times before 1970. From second 120, start is
  // 121 and moves up to 180; from 179 it is already 180 and stays. The result is therefore later
  // than `after`.
  if (const std::int64_t into = ((start % 60) + 60) % 60; into != 0) start += 60 - into;
  const text::CivilTime c = text::to_civil(text::Timestamp{start, 0});
  std::int64_t year = c.year;
  int month = c.month;
  int day = c.day;
  int hour = c.hour;
  int minute = c.minute;

  auto next_month = [&] {
    day = 1, hour = 0, minute = 0;
    if (++month > 12) month = 1, ++year;
  };
  auto next_day = [&] {
    hour = 0, minute = 0;
    if (++day > days_in_month(year, month)) {
      day = 1;
      if (++month > 12) month = 1, ++year;
    }
  };
  auto next_hour = [&] {
    minute = 0;
    if (++hour > 23) next_day();
  };
  // Checks go from month down to minute, and each move resets the smaller units, so no earlier
  // match is skipped. After a move all checks run again, because a carry may have entered a month
  // or day that is not permitted. For 30 February no day matches, and the search moves from one
  // February to the next until the year limit ends it.
  for (;;) {
    if (year > kLastYear) return std::unexpected(std::string(texts::cron_search_limit));
    if (!months_.test(static_cast<std::size_t>(month))) {
      next_month();
    } else if (!day_matches(year, month, day)) {
      next_day();
    } else if (!hours_.test(static_cast<std::size_t>(hour))) {
      next_hour();
    } else if (!minutes_.test(static_cast<std::size_t>(minute))) {
      if (++minute > 59) next_hour();
    } else {
      const std::int64_t days = text::days_from_civil(year, month, day);
      return text::Timestamp{days * 86400 + hour * 3600 + minute * 60, 0};
    }
  }
}

std::expected<CronSchedule, EdgeError> parse_cron(std::string_view expression) {
  auto parsed = parse_cron_pattern(expression);
  if (!parsed) {
    return std::unexpected(EdgeError::config(fmt::format(fmt::runtime(texts::invalid_cron), expression, parsed.error())));
  }
  return std::move(*parsed);
}

std::string scheduled_run_text(text::Timestamp at) {
  const text::CivilTime c = text::to_civil(at);
  return fmt::format(fmt::runtime(texts::scheduled_run),
                     fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", c.year, c.month, c.day, c.hour, c.minute,
                                 c.second));
}

// Returns an error for an expression that can't be parsed or has no next time, both before any
// sleep. Cancellation ends it with success, so a stop doesn't look like a failed trigger.
rt::Task<std::expected<void, EdgeError>> ScheduleTrigger::run(supervisor::EventSender events,
                                                              rt::CancellationToken cancel) const {
  auto cron = parse_cron(cron_);
  if (!cron) co_return std::unexpected(std::move(cron.error()));
  auto clock = co_await rt::current_clock();
  for (;;) {
    const auto wall = clock->wall_now();
    const text::Timestamp now{text::from_time_point(wall).secs, 0};
    auto next = cron->next_after(now);
    if (!next) {
      co_return std::unexpected(
          EdgeError::config(fmt::format(fmt::runtime(texts::cron_no_next), cron_, next.error())));
    }
    // Measured from the unrounded wall time: at 12:00:30.4 the wait for 12:01 is 29.6 s. Each
    // round starts from the current time, so minutes that pass while an event is being delivered
    // are skipped, not made up.
    const auto wait = std::max(rt::Duration::zero(),
                               std::chrono::duration_cast<rt::Duration>(text::to_time_point(*next) - wall));
    auto timer = rt::sleep(wait);
    auto stop = cancel.cancelled();
    // The argument order sets the index: 0 is the timer, 1 the cancellation.
    auto woke = co_await rt::race(std::move(timer), std::move(stop));
    if (woke.index() == 1) co_return std::expected<void, EdgeError>{};

    supervisor::TriggerEvent event;
    event.text = scheduled_run_text(*next);
    // Takes the planned minute, not the moment of waking, so a late wake-up doesn't change the
    // reported time.
    event.variables.emplace("time", text::format_rfc3339_offset(*next));
    auto sent = co_await supervisor::emit_event(events, std::move(event));
    if (!sent) co_return std::expected<void, EdgeError>{};
  }
}

}  // namespace edge::services::schedule

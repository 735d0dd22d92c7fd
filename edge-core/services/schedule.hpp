// The schedule trigger: a five-field cron expression evaluated in UTC, and the trigger that waits for each time
// it names and reports it.
//
//   auto cron = schedule::parse_cron("0 9 * * mon-fri");           // Config error "invalid cron '...': ..."
//   auto next = cron->next_after(base::text::now_utc());           // strictly after, second 0
//
// The dialect: minute, hour, day of month, month, day of week (0 and 7 are Sunday), each a `*` (or `?`), a
// value, a range `a-b`, a step `x/n` or a comma list of those; month names jan..dec and weekday names sun..sat;
// in the day of month `L` (last day), `LW` (last weekday) and `nW` (the weekday nearest to day n, within the
// month); in the day of week `nL` (the last weekday n of the month) and `n#k` (the k-th weekday n). When both
// day fields are restricted a day matches either. Letter case does not matter; `@yearly`, `@annually`,
// `@monthly`, `@weekly`, `@daily` and `@hourly` stand for their usual expressions. There is no seconds field.
#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text/time.hpp"
#include "edge-core/error.hpp"
#include "edge-core/services/trigger.hpp"

namespace edge::services::schedule {

// A parsed expression.
class CronSchedule {
 public:
  // The first time that matches and lies strictly after `after`, at second 0. Fails with the parser's message
  // once the search passes the year 4999 (a day that never comes, such as 30 February).
  std::expected<base::text::Timestamp, std::string> next_after(base::text::Timestamp after) const;

 private:
  friend std::expected<CronSchedule, std::string> parse_cron_pattern(std::string_view expression);
  bool day_matches(std::int64_t year, int month, int day) const;

  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;      // 1..31
  std::bitset<13> months_;    // 1..12
  std::bitset<7> weekdays_;   // 0 = Sunday
  bool last_day_ = false;                          // L
  bool last_weekday_ = false;                      // LW
  std::vector<int> nearest_weekday_;               // nW
  std::vector<int> last_of_weekday_;               // nL
  std::vector<std::pair<int, int>> nth_weekday_;   // n#k: weekday, k
  bool days_restricted_ = false;
  bool weekdays_restricted_ = false;
};

// The expression read in the dialect above, or the parser's own message ("Invalid pattern: ...").
std::expected<CronSchedule, std::string> parse_cron_pattern(std::string_view expression);

// parse_cron_pattern, failing with the Config error "invalid cron '{expression}': {message}".
std::expected<CronSchedule, EdgeError> parse_cron(std::string_view expression);

// "Scheduled run at 2025-03-01 10:00:00 UTC".
std::string scheduled_run_text(base::text::Timestamp at);

// Fires at every time its expression names, on the runtime's clock: each event carries the planned time as
// its text and as "time" (RFC 3339 with +00:00). The next time is always computed afresh from the clock after
// an event has been handed over, so times passed while the channel was full are skipped.
class ScheduleTrigger final : public supervisor::TriggerSource {
 public:
  explicit ScheduleTrigger(std::string cron) : cron_(std::move(cron)) {}

  base::rt::Task<std::expected<void, EdgeError>> run(supervisor::EventSender events,
                                                     base::rt::CancellationToken cancel) const override;

 private:
  std::string cron_;
};

}  // namespace edge::services::schedule

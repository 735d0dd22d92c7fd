/*
 * Checks the cron dialect and the trigger built on it. Expressions go through parse_cron and
 * next_after, and the results are compared either with what croniter gives in a separate Python
 * process or with fixed tables of times and error texts. The trigger tests run on a ManualClock
 * that starts at 2025-03-01 09:03:27 UTC, so hours and days pass in virtual time. They read the
 * trigger's events from the other end of its channel and compare the planned times. They also
 * cover how a run ends: by cancellation, by a closed channel, or with an error from its
 * expression.
 */
#include "edge-core/services/schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "base/rt/clock.hpp"
#include "base/rt/runtime.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::services::schedule {
namespace {

namespace rt = base::rt;
namespace text = base::text;
using namespace std::chrono_literals;

// Uses EXPECT because gtest's ASSERT macros return without a value and so fit only void functions.
// A bad literal marks the test as failed and carries on with a default Timestamp.
text::Timestamp at(std::string_view rfc3339) {
  auto t = text::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(text::Timestamp{});
}

// Folds the three outcomes into one string, a formatted time, the parse error or the search error,
// so that a table of cases can hold any of them in the same column.
std::string next_of(std::string_view expression, std::string_view after) {
  auto cron = parse_cron(expression);
  if (!cron) return cron.error().display();
  auto next = cron->next_after(at(after));
  return next ? text::format_rfc3339(*next) : next.error();
}

// Plain expressions, each from several starting times, five steps on: our times against the reference
// implementation of the field, run under the system python that carries it.
TEST(CronTest, NextTimesOfPlainExpressionsAgreeWithTheReferenceImplementation) {
  // With the four starts below these 18 expressions give 72 lines of five times. The rare ones
  // reach far: `0 0 29 2 *` from March 2025 goes through 2028, 2032, 2036 and 2040 to 2044.
  const std::vector<std::string> expressions = {
      "* * * * *",        "*/15 * * * *",      "0 * * * *",          "5,35 */3 * * *",   "0 9-17 * * 1-5",
      "30 2 1,15 * *",    "0 0 1 */2 *",       "0 12 * jan,jul sun", "15 10 * * 7",      "0 0 13 * 5",
      "59 23 31 12 *",    "0 0 29 2 *",        "10-20/5 4 * * *",    "0 0 * * mon-fri",  "0 6 1-7 * 1",
      "0 0 31 * *",       "0 22 * * 6,0",      "1/20 * * * *"};
  // The starts sit on awkward edges: inside a minute, one second before a leap day, and exactly on
  // the last minute of a year. From that last one `59 23 31 12 *` must give 2024-12-31, since the
  // start itself does not count. Keep them in whole seconds with a Z, because the script's
  // strptime format takes no fraction.
  const std::vector<std::string> starts = {"2025-03-01T09:03:27Z", "2024-02-28T23:59:59Z", "2023-12-31T23:59:00Z",
                                           "2025-06-15T12:00:00Z"};
  std::ostringstream script_input;
  std::vector<std::string> ours;
  for (const auto& expression : expressions) {
    for (const auto& start : starts) {
      // A tab parts the two columns because the expression itself contains spaces.
      script_input << expression << '\t' << start << '\n';
      auto cron = parse_cron(expression);
      ASSERT_TRUE(cron) << expression;
      text::Timestamp t = at(start);
      std::string line;
      for (int i = 0; i < 5; ++i) {
        auto next = cron->next_after(t);
        ASSERT_TRUE(next) << expression;
        // Each result is the next starting point, so the strictly-after rule is also tried from
        // times that match exactly; without it the loop would stand still.
        t = *next;
        line += (i ? " " : "") + text::format_rfc3339(t);
      }
      // The line opens with its expression and start, so a mismatch names its case. The script
      // prints the same layout, and any change to one side has to be made to the other.
      ours.push_back(expression + " @ " + start + ": " + line);
    }
  }
  const std::string script = R"(
import sys, datetime
from croniter import croniter
for line in sys.stdin:
    expr, start = line.rstrip("\n").split("\t")
    t = datetime.datetime.strptime(start, "%Y-%m-%dT%H:%M:%SZ")
    it = croniter(expr, t)
    times = [it.get_next(datetime.datetime).strftime("%Y-%m-%dT%H:%M:%SZ") for _ in range(5)]
    print(expr + " @ " + start + ": " + " ".join(times))
)";
  // The whole input is handed over at once and the script answers one line per input line in the
  // same order, which lets the two vectors be compared position by position.
  auto reference = test_support::run_peer({"/usr/bin/python3", "-c", script}, script_input.str());
  ASSERT_TRUE(reference) << "/usr/bin/python3 cannot be started";
  // A Python without croniter ends up here: the import fails, the exit code is not 0, and the
  // child's error output is shown.
  ASSERT_EQ(reference->exit_code, 0) << reference->err;
  std::vector<std::string> theirs;
  std::istringstream lines(reference->out);
  for (std::string line; std::getline(lines, line);) theirs.push_back(line);
  EXPECT_EQ(ours, theirs);
}

TEST(CronTest, NextTimesOfNicknamesMarkersAndTheStrictlyAfterRule) {
  struct Case {
    std::string expression;
    std::string after;
    std::string next;
  };
  // For the weekday markers: the Fridays of March 2025 fall on the 7th and 14th, so `5#2` gives
  // the 14th, and its last Monday is the 31st. `1W` moves forward to Monday the 3rd because the
  // Friday before lies in February. `13 * fri` gives 6 June, a Friday that comes before the 13th.
  // The last case parses and has a next day, but that day is in the year 5000, past the search
  // limit.
  const std::vector<Case> cases = {
      {"0 * * * *", "2025-03-01T09:03:27Z", "2025-03-01T10:00:00Z"},
      {"0 * * * *", "2025-03-01T10:00:00Z", "2025-03-01T11:00:00Z"},  // strictly after
      {"0 * * * *", "2025-03-01T09:59:59.999Z", "2025-03-01T10:00:00Z"},
      {"@DAILY", "2025-03-01T09:03:27Z", "2025-03-02T00:00:00Z"},
      {"@yearly", "2025-03-01T09:03:27Z", "2026-01-01T00:00:00Z"},
      {"@Annually", "2025-03-01T09:03:27Z", "2026-01-01T00:00:00Z"},
      {"@monthly", "2025-03-01T09:03:27Z", "2025-04-01T00:00:00Z"},
      {"@weekly", "2025-03-01T09:03:27Z", "2025-03-02T00:00:00Z"},  // 1 March 2025 was a Saturday
      {"@hourly", "2025-03-01T09:03:27Z", "2025-03-01T10:00:00Z"},
      {"0 0 ? * ?", "2025-03-01T09:03:27Z", "2025-03-02T00:00:00Z"},
      {"0 12 ? MAR Mon", "2025-03-01T09:03:27Z", "2025-03-03T12:00:00Z"},
      {"0 0 L 2 *", "2024-01-10T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"0 0 LW 8 *", "2025-01-01T00:00:00Z", "2025-08-29T00:00:00Z"},  // 31 August 2025 is a Sunday
      {"0 0 15W * *", "2025-03-01T00:00:00Z", "2025-03-14T00:00:00Z"},  // the 15th is a Saturday
      {"0 0 1W * *", "2025-02-28T00:00:00Z", "2025-03-03T00:00:00Z"},   // the 1st is a Saturday
      {"0 0 * * 5#2", "2025-03-01T00:00:00Z", "2025-03-14T00:00:00Z"},
      {"0 0 * * 1L", "2025-03-01T00:00:00Z", "2025-03-31T00:00:00Z"},
      {"0 0 13 * fri", "2025-06-01T00:00:00Z", "2025-06-06T00:00:00Z"},  // either day field
      {"0 0 30 2 *", "2025-03-01T00:00:00Z", "Time search limit exceeded"},
      {"0 0 * * *", "4999-12-31T00:00:00Z", "Time search limit exceeded"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_of(c.expression, c.after), c.next) << c.expression << " @ " << c.after;
}

TEST(CronTest, RefusesWhatTheDialectDoesNotHoldWithTheParsersTexts) {
  struct Case {
    std::string expression;
    std::string error;
  };
  const std::string prefix = "config error: invalid cron '";
  // Each error starts with the expression as it was given, blanks included, followed by the
  // closing quote that the prefix leaves open. Six fields get the message about seconds, while
  // four or seven get the one about the count. Range and value errors quote only the offending
  // item, which is the empty string for `1,,2`.
  const std::vector<Case> cases = {
      {"0 0 * * * *", "0 0 * * * *': Invalid pattern: Pattern must consist of five fields, seconds are not allowed by "
                      "configuration."},
      {"* * * *", "* * * *': Invalid pattern: Pattern must consist of five or six fields (minute, hour, day, month, "
                  "day of week, and optional second)."},
      {"* * * * * * *", "* * * * * * *': Invalid pattern: Pattern must consist of five or six fields (minute, hour, "
                        "day, month, day of week, and optional second)."},
      {"", "': Invalid pattern: Pattern must not be empty."},
      {"   ", "   ': Invalid pattern: Pattern must not be empty."},
      {"60 * * * *", "60 * * * *': Invalid pattern: minute field: '60' is outside 0-59"},
      {"* 24 * * *", "* 24 * * *': Invalid pattern: hour field: '24' is outside 0-23"},
      {"* * 0 * *", "* * 0 * *': Invalid pattern: day of month field: '0' is outside 1-31"},
      {"* * * 13 *", "* * * 13 *': Invalid pattern: month field: '13' is outside 1-12"},
      {"* * * * 8", "* * * * 8': Invalid pattern: day of week field: '8' is outside 0-7"},
      {"*/0 * * * *", "*/0 * * * *': Invalid pattern: minute field: '*/0' has a step of zero"},
      {"5-1 * * * *", "5-1 * * * *': Invalid pattern: minute field: '5-1' has a range that ends before it starts"},
      {"x * * * *", "x * * * *': Invalid pattern: minute field: 'x' is not a valid value"},
      {"* * * foo *", "* * * foo *': Invalid pattern: month field: 'foo' is not a valid value"},
      {"1,,2 * * * *", "1,,2 * * * *': Invalid pattern: minute field: '' is not a valid value"},
      {"@often", "@often': Invalid pattern: unknown nickname '@often'"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_cron(c.expression);
    ASSERT_FALSE(parsed) << c.expression;
    EXPECT_EQ(parsed.error().kind(), EdgeError::Kind::config);
    EXPECT_EQ(parsed.error().display(), prefix + c.error);
  }
}

class ScheduleTriggerTest : public ::testing::Test {
 protected:
  // The clock must be declared before the runtime, whose initializer uses it. gtest builds a new
  // fixture for each test, so elapsed() counts from zero every time.
  std::shared_ptr<rt::ManualClock> clock =
      std::make_shared<rt::ManualClock>(text::to_time_point(at("2025-03-01T09:03:27Z")));
  rt::Runtime runtime = rt::Runtime::current_thread(clock);
};

TEST_F(ScheduleTriggerTest, FiresOnTheHourInVirtualTimeWithThePlannedTimeAndEndsWhenStopped) {
  // Declared outside the coroutine because the spawned run is a member coroutine of this object,
  // which therefore has to outlive it.
  ScheduleTrigger trigger("0 * * * *");
  std::vector<std::string> seen;
  auto done = runtime.block_on([&]() -> rt::Task<void> {
    auto [events, receiver] = supervisor::event_channel();
    rt::CancellationToken cancel;
    auto task = rt::spawn(trigger.run(events, cancel));
    for (int i = 0; i < 3; ++i) {
      auto event = co_await receiver.recv();
      // A plain ASSERT_TRUE contains a return statement, which a coroutine may not have.
      CO_ASSERT_TRUE(event.has_value());
      // Joins the text, the planned time and the virtual seconds since the start, so one
      // comparison covers both what was reported and when. From 09:03:27 to 10:00:00 is 56 min 33
      // s, or 3393 s, and each later event adds 3600.
      seen.push_back(event->text + " | " + event->variables.at("time") + " | " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock->elapsed()).count()));
      EXPECT_EQ(event->variables.size(), 1u);
      EXPECT_FALSE(event->task);
    }
    // Moves on to 12:10, between two firing times, so the cancellation meets a trigger that is
    // waiting for 13:00. The elapsed time below then shows that the join did not sit out that
    // wait.
    co_await rt::sleep(10min);
    cancel.cancel();
    auto ended = co_await task.join();
    CO_ASSERT_TRUE(ended.has_value());
    // The outer result tells whether the task could be joined, the inner one is what run returned.
    // Cancellation counts as a normal end, not as an error.
    EXPECT_TRUE(ended->has_value());
    EXPECT_EQ(clock->elapsed(), 3h - 3min - 27s + 10min);  // nothing fired after the third
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Scheduled run at 2025-03-01 10:00:00 UTC | 2025-03-01T10:00:00+00:00 | 3393",
                      "Scheduled run at 2025-03-01 11:00:00 UTC | 2025-03-01T11:00:00+00:00 | 6993",
                      "Scheduled run at 2025-03-01 12:00:00 UTC | 2025-03-01T12:00:00+00:00 | 10593",
                  }));
}

TEST_F(ScheduleTriggerTest, FullChannelSkipsThePassedTimesAndAClosedChannelEndsTheRun) {
  ScheduleTrigger trigger("*/10 * * * *");
  auto done = runtime.block_on([&]() -> rt::Task<void> {
    auto [events, receiver] = supervisor::event_channel();
    rt::CancellationToken cancel;
    auto task = rt::spawn(trigger.run(events, cancel));
    // Nobody takes events for two days: 16 wait, the 17th emit waits for room.
    co_await rt::sleep(48h);
    std::vector<std::string> times;
    // Takes the 16 queued events and the one whose emit was waiting. Their times run from 09:10 in
    // steps of ten minutes, so the 17th is 160 minutes later, at 11:50.
    for (int i = 0; i < 17; ++i) {
      auto event = co_await receiver.recv();
      CO_ASSERT_TRUE(event.has_value());
      times.push_back(event->variables.at("time"));
    }
    EXPECT_EQ(times.front(), "2025-03-01T09:10:00+00:00");
    EXPECT_EQ(times[16], "2025-03-01T11:50:00+00:00");  // the one that waited for room keeps its planned time
    auto after = co_await receiver.recv();                  // computed afresh from the clock
    CO_ASSERT_TRUE(after.has_value());
    // The clock stands at 09:03:27 two days after the start, so the next match is 09:10 on 3
    // March. Counting on from the last planned time would have given 12:00 on 1 March.
    EXPECT_EQ(after->variables.at("time"), "2025-03-03T09:10:00+00:00");
    {
      // Moving the receiver into this block destroys it at the closing brace, which closes the
      // channel. The token is never cancelled in this test, so the closed channel alone has to end
      // the run, and without an error.
      auto gone = std::move(receiver);
    }
    auto ended = co_await task.join();
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value());
  });
  ASSERT_TRUE(done);
}

TEST_F(ScheduleTriggerTest, ARunFailsOnAnExpressionThatNeverComesOrDoesNotParse) {
  auto done = runtime.block_on([&]() -> rt::Task<void> {
    auto [events, receiver] = supervisor::event_channel();
    rt::CancellationToken cancel;
    // The temporary trigger lives until the end of the full expression, so it outlasts the run
    // awaited within it. This expression parses and fails only in the search, which is why the
    // error says "cron" and not "invalid cron".
    auto never = co_await ScheduleTrigger("0 0 30 2 *").run(events, cancel);
    CO_ASSERT_TRUE(!never.has_value());
    EXPECT_EQ(never.error().display(), "config error: cron '0 0 30 2 *': Time search limit exceeded");
    auto bad = co_await ScheduleTrigger("0 0 * *").run(events, cancel);
    CO_ASSERT_TRUE(!bad.has_value());
    // Only the start is compared, as the full message for a wrong number of fields is pinned in
    // the parser test above.
    EXPECT_TRUE(bad.error().display().starts_with("config error: invalid cron '0 0 * *': Invalid pattern: "));
  });
  ASSERT_TRUE(done);
}

}  // namespace
}  // namespace edge::services::schedule

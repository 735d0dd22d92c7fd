/*
 * Tests the timing rules twice: first the decision alone, with hand-written readings on both sides
 * of each limit, then the whole task on a manual clock with a stub in place of the real check. The
 * task test gives the boot clock a jump that the runtime's clock lacks, which is how a suspend
 * looks to the loop. The stub fails once, then succeeds, and ends the task by cancelling the
 * shared state's shutdown.
 */
#include "desktop/updates/background.hpp"

#include <gtest/gtest.h>

#include "base/rt/clock.hpp"
#include "base/rt/runtime.hpp"
#include "platform/ui/headless/headless.hpp"

namespace desktop::updates {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using R = UpdateCheckReason;

// Takes fractions, so a case can sit a tenth of a second from a limit, such as 29.9 against 30.
BootDuration at(double secs) { return std::chrono::duration_cast<BootDuration>(std::chrono::duration<double>(secs)); }

TEST(BackgroundDecisionTest, WhichPassesCheckAndWhy) {
  struct Case {
    std::string name;
    BackgroundReadings readings;
    double now;
    bool automatic;
    std::optional<R> reason;
  };
  // The readings stand in the order of the struct: task start, last success, last failure,
  // previous pass.
  const Case cases[] = {
      {"automatic checks off", {at(0), std::nullopt, std::nullopt, at(60)}, 120, false, std::nullopt},
      {"before 30 s", {at(0), std::nullopt, std::nullopt, at(0)}, 29.9, true, std::nullopt},
      {"at 30 s", {at(0), std::nullopt, std::nullopt, at(0)}, 30, true, R::Startup},
      {"a failure 599.9 s ago", {at(0), std::nullopt, at(60), at(600)}, 659.9, true, std::nullopt},
      {"a failure 600 s ago", {at(0), std::nullopt, at(60), at(600)}, 660, true, R::Startup},
      {"a long gap before any success", {at(0), std::nullopt, std::nullopt, at(0)}, 5000, true, R::Startup},
      {"61 s after a success", {at(0), at(60), std::nullopt, at(60)}, 121, true, std::nullopt},
      {"a gap of exactly 180 s", {at(0), at(60), std::nullopt, at(60)}, 240, true, std::nullopt},
      {"a gap of 180.1 s", {at(0), at(60), std::nullopt, at(60)}, 240.1, true, R::Resume},
      {"six hours less a moment", {at(0), at(60), std::nullopt, at(21600)}, 21659.9, true, std::nullopt},
      {"six hours", {at(0), at(60), std::nullopt, at(21600)}, 21660, true, R::Periodic},
      {"a failed periodic check, 600 s on", {at(0), at(60), at(21660), at(22200)}, 22260, true, R::Periodic},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_background_check(c.readings, at(c.now), c.automatic), c.reason) << c.name;
}

TEST(BackgroundTaskTest, PassesRunInVirtualTimeAndASuspendGapOnTheBootClockMeansResume) {
  auto clock = std::make_shared<base::rt::ManualClock>();
  auto runtime = base::rt::Runtime::current_thread(clock);
  auto app = platform::ui::headless::HeadlessApp::create({});
  auto state = std::make_shared<state::EdgeState>(edge::config::NodeConfig{});
  app->manage(state);

  struct Call {
    R reason;
    std::int64_t runtime_secs;
  };
  std::vector<Call> calls;
  BackgroundOptions options;
  // The PC sleeps for 1000 s once the runtime's clock has passed 690 s: the boot clock counts it, the runtime's
  // does not.
  options.clock = [clock] {
    const auto elapsed = clock->elapsed();
    // The pass at 660 s reads 660 and the one at 720 s reads 1720: a gap of 1060 s, above the 180
    // s limit.
    return elapsed + (elapsed >= seconds(690) ? BootDuration(seconds(1000)) : BootDuration(0));
  };
  // The pass at 0 s is too early for a check, so this failure falls on the pass at 60 s.
  int failures_left = 1;
  options.check = [&](std::shared_ptr<platform::ui::Application>, std::shared_ptr<state::EdgeState> s, R reason)
      -> base::rt::Task<std::expected<std::optional<records::UpdateInfo>, std::string>> {
    calls.push_back({reason, std::chrono::duration_cast<seconds>(clock->elapsed()).count()});
    if (failures_left-- > 0) co_return std::unexpected(std::string("offline"));
    // Records an available version as the real check would, so the task has something to announce;
    // its own return value counts just as a success.
    UpdateStatus(*s).apply_check_result(records::UpdateInfo{"0.3.0", "0.4.0", {}, {}}, reason, "");
    // The task sees the cancellation at the start of its next pass and returns, which lets
    // block_on finish.
    if (calls.size() == 3) s->shutdown.cancel();
    co_return std::nullopt;
  };
  ASSERT_TRUE(runtime.block_on(background_check_task(app, options)));
  // The first check, on the second pass, fails; the next comes 600 s later; the pass after the sleep resumes.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].reason, R::Startup);
  EXPECT_EQ(calls[0].runtime_secs, 60);
  EXPECT_EQ(calls[1].reason, R::Startup);
  // The failure at 60 s plus the 600 s pause; still Startup, as no check has succeeded yet.
  EXPECT_EQ(calls[1].runtime_secs, 660);
  EXPECT_EQ(calls[2].reason, R::Resume);
  EXPECT_EQ(calls[2].runtime_secs, 720);
  // The task claimed the announcement of the new version.
  EXPECT_FALSE(UpdateStatus(*state).take_unannounced_available());
}

}  // namespace
}  // namespace desktop::updates

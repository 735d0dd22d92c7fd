/*
 * Runs a loop that on each pass reads the boot clock, asks a pure function whether a check is due
 * and awaits the check it names. The loop keeps its readings in a local record and hands them over
 * as arguments, so the timing rules can be tested without a task. A check's outcome goes back into
 * that record and steers later passes.
 */
#include "desktop/updates/background.hpp"

#include <time.h>

#include "base/rt/clock.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/updates/check.hpp"
#include "platform/ui/app.hpp"

namespace desktop::updates {

BootDuration boot_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::optional<UpdateCheckReason> decide_background_check(const BackgroundReadings& r, BootDuration now,
                                                         bool auto_update_check) {
  if (!auto_update_check) return std::nullopt;
  // Stands before the other rules, so a failure holds back start-up, resume and periodic checks
  // alike: at 599.9 s nothing runs, at 600 s the rules below decide again.
  if (r.last_failure && now - *r.last_failure < kFailurePause) return std::nullopt;
  // Until a first success the only reason is Startup, even after a long gap or a retry.
  if (!r.last_success) {
    if (r.task_start && now - *r.task_start >= kStartupDelay) return UpdateCheckReason::Startup;
    return std::nullopt;
  }
  // Passes come about a minute apart: a longer gap means the PC slept (or a pass was held up).
  if (r.previous_pass && now - *r.previous_pass > kResumeGap) return UpdateCheckReason::Resume;
  if (now - *r.last_success >= kPeriodicInterval) return UpdateCheckReason::Periodic;
  return std::nullopt;
}

base::rt::Task<void> background_check_task(std::weak_ptr<platform::ui::Application> weak, BackgroundOptions options) {
  if (!options.check) options.check = commands::check_for_update;
  BackgroundReadings readings;
  for (;;) {
    {
      // Locked anew on each pass and released before the sleep, so a waiting task does not keep
      // the application alive.
      auto app = weak.lock();
      auto state = app ? app->try_state<state::EdgeState>() : nullptr;
      if (!state || state->shutdown.is_cancelled()) co_return;
      const auto now = options.clock();
      if (!readings.task_start) readings.task_start = now;
      bool automatic = true;
      {
        // Held just for this read: check_for_update locks the same config itself.
        auto config = co_await state->config.lock();
        automatic = config->current.settings.auto_update_check;
      }
      if (auto reason = decide_background_check(readings, now, automatic)) {
        auto checked = co_await options.check(app, state, *reason);
        if (!checked) {
          readings.last_failure = now;
        } else {
          // `now` was read before the check, so the intervals count from the pass's start, not
          // from the answer.
          readings.last_success = now;
          readings.last_failure.reset();
          if (UpdateStatus(*state).take_unannounced_available()) state::announce_update_status(*state);
        }
      }
      readings.previous_pass = now;
    }
    co_await base::rt::sleep(kPassInterval);
  }
}

void spawn_background_check(base::rt::Runtime& runtime, std::shared_ptr<platform::ui::Application> app) {
  (void)runtime.spawn(background_check_task(app));
}

}  // namespace desktop::updates

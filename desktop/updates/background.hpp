// The background update checks: shortly after start-up, after the PC wakes from sleep and every six hours, never
// while automatic checks are off and never sooner than ten minutes after a failed check.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/rt/task.hpp"
#include "desktop/records/updates.hpp"
#include "desktop/state/edge_state.hpp"
#include "desktop/updates/status.hpp"

namespace base::rt {
class Runtime;
}
namespace platform::ui {
class Application;
}

namespace desktop::updates {

using BootDuration = std::chrono::nanoseconds;
// Time since boot, suspended time included (a steady clock stops in suspend and would never show a wake-up).
using BootClock = std::function<BootDuration()>;
BootDuration boot_time();

inline constexpr std::chrono::seconds kPassInterval{60};
inline constexpr std::chrono::seconds kStartupDelay{30};
inline constexpr std::chrono::seconds kResumeGap{180};
inline constexpr std::chrono::seconds kFailurePause{600};
inline constexpr std::chrono::seconds kPeriodicInterval{21600};

// The task's readings of the boot clock.
struct BackgroundReadings {
  std::optional<BootDuration> task_start;
  std::optional<BootDuration> last_success;
  std::optional<BootDuration> last_failure;
  std::optional<BootDuration> previous_pass;
};

// The check one pass runs, or none.
std::optional<UpdateCheckReason> decide_background_check(const BackgroundReadings& readings, BootDuration now,
                                                         bool auto_update_check);

using CheckFunction = std::function<base::rt::Task<std::expected<std::optional<records::UpdateInfo>, std::string>>(
    std::shared_ptr<platform::ui::Application>, std::shared_ptr<state::EdgeState>, UpdateCheckReason)>;

struct BackgroundOptions {
  BootClock clock = boot_time;
  // The product's update check unless a test gives another.
  CheckFunction check;
};

// Passes every 60 s of the runtime's clock until the shared state is gone or shutting down.
base::rt::Task<void> background_check_task(std::weak_ptr<platform::ui::Application> app,
                                           BackgroundOptions options = {});
void spawn_background_check(base::rt::Runtime& runtime, std::shared_ptr<platform::ui::Application> app);

}  // namespace desktop::updates

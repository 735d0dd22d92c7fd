// The two invoke commands of the application's own update: `update_check` asks the feed once and answers the
// offer (or null); `update_install` runs the whole road to the installed version (null on success).
#pragma once

#include "base/rt/task.hpp"
#include "desktop/commands/command.hpp"
#include "platform/ui/invoke.hpp"

namespace desktop::updates {

base::rt::Task<platform::ui::InvokeResult> update_check_command(commands::CommandCall call);
base::rt::Task<platform::ui::InvokeResult> update_install_command(commands::CommandCall call);

}  // namespace desktop::updates

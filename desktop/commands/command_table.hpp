// The window's invoke commands by name, each reading its arguments in the order it lists them and stopping at
// the first that does not fit, before anything is touched, then running its body and writing the reply.
#pragma once

#include "desktop/shell/dispatcher.hpp"

namespace desktop::commands {

// Every command the desktop answers (the update commands join it with the updater).
shell::CommandTable command_table();

}  // namespace desktop::commands

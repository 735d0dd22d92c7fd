// The window's invoke commands by name, each reading its arguments in the order it lists them and stopping at
// the first that does not fit, before anything is touched, then running its body and writing the reply.
#pragma once

#include "desktop/commands/command.hpp"

namespace desktop::commands {

// Every command the desktop answers but the application's own update, whose two the shell joins to it.
CommandTable command_table();

}  // namespace desktop::commands

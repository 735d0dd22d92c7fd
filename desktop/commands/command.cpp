/*
 * Builds the error texts and looks up the values for the argument readers in command.hpp. Both
 * error functions end in invalid_args, so each message names the key and the command.
 */
#include "desktop/commands/command.hpp"

#include <fmt/format.h>

namespace desktop::commands {

namespace detail {

std::string argument_error(const CommandCall& call, std::string_view key, std::string_view detail) {
  return platform::ui::invalid_args(key, call.command, detail);
}

std::string bytes_payload_error(const CommandCall& call, std::string_view key) {
  return argument_error(call, key,
                        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    call.command, key));
}

// Arguments that are not an object count as having no keys.
const base::json::Value* argument_value(const CommandCall& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  return call.args.as_object().find(key);
}

}  // namespace detail

}  // namespace desktop::commands

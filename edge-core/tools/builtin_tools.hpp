// The built-in tool set: the file tools, the eight computer tools over one backend and one shared state, and the
// sandboxed execution tool (the registry builds it, registry.hpp).
#pragma once

#include <string_view>

namespace edge::tools {

// The computer tools, in their order in the built-in set.
inline constexpr std::string_view kComputerToolNames[] = {
    "computer_windows",       "computer_activate_window", "computer_capture_window", "computer_accessibility_tree",
    "computer_invoke_control", "computer_click_control",   "computer_type_text",      "computer",
};

}  // namespace edge::tools

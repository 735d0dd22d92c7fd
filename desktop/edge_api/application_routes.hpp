// The file dialog of the application picker, as the framework is asked to show it.
#pragma once

#include <string_view>

#include "platform/ui/dialogs.hpp"

namespace desktop::edge_api {

inline constexpr std::string_view kPickerTitle = "Allow an app";
inline constexpr std::string_view kPickerFilter = "Applications";

// One file to open, no starting folder, no parent window, one filter of programs and scripts.
platform::ui::FileDialog pick_application_dialog();

}  // namespace desktop::edge_api

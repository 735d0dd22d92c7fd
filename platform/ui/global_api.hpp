// The scripts the layer adds to the start-up scripts of every web view: the first creates the global API object
// window.__VELMOR_SHELL__, each of the others attaches one plugin's namespace to it (read-only) when it exists.
// Every function calls the bridge as "plugin:" + group + "|" + command through core.invoke.
#pragma once

#include <span>
#include <string_view>

namespace platform::ui {

// Seven texts: core, autostart, deep-link, dialog, global-shortcut, opener, updater.
std::span<const std::string_view> global_api_scripts();

}  // namespace platform::ui

// The tray icon: a StatusNotifierItem of our own on the session bus, its menu exported with libdbusmenu, which
// registers with the StatusNotifierWatcher whenever one runs; where none does, an XEmbed icon with the same
// menu, left click and tooltip stands in.
#pragma once

#include "platform/ui/tray.hpp"

#include <functional>
#include <memory>

namespace platform::ui::gtk {

// Main thread. `post` runs a closure on the main thread: changes made from other threads go through it.
std::expected<std::shared_ptr<TrayIcon>, std::string> make_tray(TrayOptions options,
                                                                 std::function<void(std::function<void()>)> post);

}  // namespace platform::ui::gtk

// Message dialogs (GtkMessageDialog) and the file picker (GtkFileChooserNative), neither of them modal.
// Internal to the backend.
#pragma once

#include "platform/ui/dialogs.hpp"

#include <functional>
#include <memory>
#include <string_view>

#include <gtk/gtk.h>

namespace platform::ui::gtk {

class GtkApp;

// `post` runs a closure on the main thread; `parent` answers the GtkWindow of a window label, or null.
std::unique_ptr<Dialogs> make_dialogs(std::function<void(std::function<void()>)> post,
                                      std::function<GtkWindow*(std::string_view label)> parent);

}  // namespace platform::ui::gtk

// The GTK backend of the framework layer: GTK 3 on X11 with one WebKitGTK web view per window, the invoke
// bridge in a script world of its own, the layer's own origin as a URI scheme of the web context, message
// dialogs and the file picker. Linked by app/ only; this header names no GTK or WebKit type.
#pragma once

#include "platform/ui/backend.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace platform::ui::gtk {

// Opens the display (GDK's X11 backend, whatever GDK_BACKEND says) on the calling thread, which becomes the
// main thread: run() must be called there. Fails with the reason when there is no display to open. The
// application claims the single instance and, once it has, makes this executable the velmor scheme's handler.
std::expected<std::shared_ptr<Application>, std::string> make_application(AppSetup setup);

// Whether the web engine should draw into shared memory rather than through its DMA-BUF renderer: when the
// machine has no GPU render node in `dri_dir` ("/dev/dri"), the DMA-BUF renderer runs on software GL, which costs
// each window's web process about 90 MiB more and delays its first paint.
bool prefers_shared_memory_rendering(const std::filesystem::path& dri_dir);

// Whether a new window on `url` shares the web process of an open window showing `open_url`: both pages are on
// one http(s) origin. Each web process costs its own copy of the engine's and the software GL's relocated data
// (about 75 MiB without a GPU), and pages of one origin gain nothing from being apart.
bool shares_web_process(std::string_view url, std::string_view open_url);

// Readies the process environment for the web engine; call it before any other thread exists, since it may set
// a variable of the environment. A choice the user made there stays.
void prepare_environment();

// Prints build_failed(reason) and a line break to standard error; answers the status the process ends with
// (101).
int report_build_failure(std::string_view reason);

}  // namespace platform::ui::gtk

// The `main` window on the local server: the server started, then `main` created right after it listens, on
// its origin with the boot token (or on the failure page when the server could not start), hidden, then shown
// and focused, with the heads-up window of computer use beside it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/cancel.hpp"
#include "base/rt/task.hpp"
#include "desktop/server/start.hpp"

namespace platform::ui {
class Application;
struct WindowContent;
}  // namespace platform::ui

namespace desktop::shell {

namespace text {
inline constexpr std::string_view kEmbeddedFailed = "embedded server failed: {}";
inline constexpr std::string_view kMainFailed = "main window failed: {}";
inline constexpr std::string_view kRemoteDebugging = "enabling WebView2 remote debugging for e2e";
}  // namespace text

inline constexpr std::string_view kMainTitle = "Velmor Desktop";

// The set-up step of the local server: starts it (a restart request of the managed state joins `setup`), then
// opens `main` on it.
base::rt::Task<void> serve_and_open_main(std::shared_ptr<platform::ui::Application> app,
                                         base::rt::CancellationToken shutdown, server::LocalServerSetup setup);

// The page `main` shows when the server could not start.
std::string ui_failed_page(std::string_view error);

// The remote-debugging arguments for a `VELMOR_CDP_PORT` value: none when it is unset or blank.
std::vector<std::string> cdp_browser_args(std::optional<std::string_view> value);

// Creates `main` on the main loop, hidden, then shows and focuses it.
void open_main_window(std::shared_ptr<platform::ui::Application> app, platform::ui::WindowContent content,
                      std::string shell_origin, std::string boot_token);

}  // namespace desktop::shell

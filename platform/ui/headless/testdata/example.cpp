// A tiny desktop program on the headless backend, for the tests that start it as a process: its main window's
// title shows the links of the last start, a window "pid-<pid>" tells which process runs, and the tray's
// "restart" entry restarts it.
#include "platform/ui/headless/headless.hpp"

#include <unistd.h>

#include <cstdio>

namespace ui = platform::ui;

int main(int argc, char** argv) {
  ui::AppSetup setup;
  setup.args.assign(argv, argv + argc);
  auto made = ui::headless::make_application(std::move(setup));
  if (!made) {
    std::fprintf(stderr, "%s\n", ui::build_failed(made.error()).c_str());
    return 101;
  }
  auto app = *made;
  return app->run(
      [](ui::Application& a) -> std::expected<void, std::string> {
        std::string links = "none";
        if (auto current = a.deep_links().current()) links = current->front();
        auto main = a.create_window({.label = "main", .content = ui::WindowContent::from_url("about:blank"), .title = links});
        if (!main) return std::unexpected(main.error());
        a.deep_links().on_open_url([&a](const std::string& payload) {
          if (auto w = a.window("main")) (void)w->set_title(payload);
        });
        auto pid = a.create_window({.label = "pid-" + std::to_string(::getpid()),
                                    .content = ui::WindowContent::from_url("about:blank"),
                                    .flags = {.visible = false}});
        if (!pid) return std::unexpected(pid.error());
        ui::TrayOptions tray{.id = "main", .menu = {{"restart", "Restart", true}}};
        tray.on_menu = [&a](const std::string& id) {
          if (id == "restart") a.restart();
        };
        if (auto t = a.create_tray(std::move(tray)); !t) return std::unexpected(t.error());
        return {};
      },
      nullptr);
}

/*
 * Starts the program with the session by writing, deleting or looking for one desktop entry file.
 * The file is the only record of the setting: nothing is cached, and each call works out the path
 * anew from xdg_config_home. The stored executable and name matter only when enabling.
 */
#include "platform/ui/autostart.hpp"

#include "base/fs/files.hpp"
#include "platform/ui/detached.hpp"

#include <system_error>

namespace platform::ui {
namespace {

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path executable, std::string name)
      : executable_(std::move(executable)), name_(std::move(name)) {}

  std::expected<void, std::string> enable() override {
    const auto file = entry();
    // The folder may not exist yet, and the entry cannot be written without it.
    if (auto made = base::fs::create_private_dirs(file.parent_path()); !made)
      return std::unexpected("could not create " + made.error().message());
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + name_ +
                             "\nExec=" + desktop_exec_quote(executable_.string()) +
                             "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
    if (auto written = base::fs::replace_file(file, text); !written)
      return std::unexpected("could not write " + written.error().message());
    return {};
  }

  std::expected<void, std::string> disable() override {
    std::error_code ec;
    // Removing a file that is not there is no error, so disabling twice succeeds.
    std::filesystem::remove(entry(), ec);
    if (ec) return std::unexpected("could not remove " + entry().string() + ": " + ec.message());
    return {};
  }

  std::expected<bool, std::string> is_enabled() const override {
    std::error_code ec;
    // A missing file gives false with ec clear; ec is set only when the lookup itself fails.
    const bool there = std::filesystem::exists(entry(), ec);
    if (ec) return std::unexpected(ec.message());
    return there;
  }

 private:
  static std::filesystem::path entry() { return xdg_config_home() / "autostart" / "velmor-desktop.desktop"; }
  std::filesystem::path executable_;
  std::string name_;
};

}  // namespace

std::shared_ptr<Autostart> make_xdg_autostart(std::filesystem::path executable, std::string product_name) {
  return std::make_shared<XdgAutostart>(std::move(executable), std::move(product_name));
}

}  // namespace platform::ui

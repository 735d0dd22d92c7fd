// The application context: everything fixed when the program is built, from which the framework layer creates
// the desktop application. Built once, then read-only; the bulky parts (assets, icon pixels, scripts) refer to
// constant data of the program.
#pragma once

#include "base/json/value.hpp"
#include "base/text/semver.hpp"
#include "platform/ui/assets.hpp"
#include "platform/ui/permissions.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

// A window the configuration declares up front. The desktop declares none; its shell makes every window.
struct WindowConfig {
  std::string label;
  std::string url;
};

struct AppConfiguration {
  std::string product_name;
  std::string identifier;
  std::optional<std::string> version;  // none: the package's version applies
  std::vector<WindowConfig> windows;
  std::string csp;  // one text; the layer adds the script sources of the pages it serves itself
  bool global_api = false;
  std::string web_ui_folder;
  std::vector<std::string> bundle_icons;
  std::map<std::string, base::json::Value, std::less<>> plugins;  // plugin name to its configuration
};

struct PackageMetadata {
  std::string name;
  base::text::SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// 8-bit RGBA, alpha not premultiplied, rows top to bottom.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// The permission table and the lists resolved from the application's capability.
struct PermissionState {
  PermissionTable table;
  ResolvedPermissions resolved;
};

// How pages reach the back end: straight over the invoke bridge, with no isolation frame.
enum class AppPattern : std::uint8_t { brownfield };

struct Context {
  AppConfiguration configuration;
  PackageMetadata package;
  WindowIcon window_icon;
  PermissionState permissions;
  std::shared_ptr<const AssetProvider> assets;
  std::vector<std::string_view> global_api_scripts;
  AppPattern pattern = AppPattern::brownfield;
};

}  // namespace platform::ui

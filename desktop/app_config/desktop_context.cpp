/*
 * Puts the application context together from constants, build settings and the permission table.
 * The public function calls one helper each for configuration, package and permissions, and the
 * last two end the process when a fixed value does not parse or resolve. A caller therefore gets a
 * complete context or none, and has no error to handle.
 */
#include "desktop/app_config/desktop_context.hpp"

#include "desktop/app_config/build_settings.hpp"
#include "desktop/app_config/permissions.hpp"
#include "edge-core/version.hpp"
#include "platform/ui/global_api.hpp"

#include <cstdio>
#include <cstdlib>

namespace desktop::app_config {
namespace {

namespace ui = platform::ui;
using base::json::Array;
using base::json::Object;

// The fixed values parse; if one ever did not, there is no context to run with.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "velmor-desktop: the application context could not be created: %s\n", why.c_str());
  std::fflush(stderr);
  // Ends the process without running static destructors or atexit handlers, and need not flush
  // stdio itself, so the message is flushed first.
  std::_Exit(101);
}

ui::AppConfiguration configuration() {
  ui::AppConfiguration c;
  c.product_name = "Velmor Desktop";
  c.identifier = kIdentifier;
  c.csp = kCsp;
  c.global_api = true;
  c.web_ui_folder = web_ui_folder();
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  Array schemes{"velmor"};
  // The plugin value comes out as {"desktop": {"schemes": ["velmor"]}}.
  Object desktop{{"schemes", std::move(schemes)}};
  c.plugins.emplace("deep-link", Object{{"desktop", std::move(desktop)}});
  Object updater{{"pubkey", updater_pubkey()}};
  updater.insert_or_assign("windows", Object{{"installMode", "passive"}});
  c.plugins.emplace("updater", std::move(updater));
  return c;
}

ui::PackageMetadata package() {
  auto version = base::text::SemVer::parse(edge::program_version());
  if (!version) fail(version.error());
  // Filled by position: name, version, authors (empty), description, package name. The three
  // escaped bytes are one UTF-8 dash; the space after them also ends the last hex escape.
  return {"Velmor Desktop", std::move(*version), "", "Velmor Desktop \xE2\x80\x94 local agent-execution node with UI",
          "velmor-desktop"};
}

ui::PermissionState permissions() {
  ui::PermissionState state{permission_table(), {}};
  auto resolved = ui::resolve(state.table, capability());
  if (!resolved) fail(resolved.error());
  state.resolved = std::move(*resolved);
  // Must follow the assignment above, which replaces the whole resolved object and the flag with
  // it.
  state.resolved.own_commands_checked = true;
  return state;
}

}  // namespace

platform::ui::Context build_context(std::shared_ptr<const platform::ui::AssetProvider> assets) {
  ui::Context context;
  context.configuration = configuration();
  // The pointer is stored without being looked at, so null is accepted and stays null in the
  // context.
  context.assets = std::move(assets);
  context.package = package();
  context.window_icon = {32, 32, window_icon_rgba()};
  context.permissions = permissions();
  const auto scripts = ui::global_api_scripts();
  context.global_api_scripts.assign(scripts.begin(), scripts.end());
  context.pattern = ui::AppPattern::brownfield;
  return context;
}

}  // namespace desktop::app_config

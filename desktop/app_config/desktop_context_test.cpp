/*
 * Checks the finished context field by field against literal values, so a changed constant has to
 * be changed here as well. The tests read one shared context, built on first use over an asset
 * provider that holds nothing. Expected values are spelled out rather than taken from the header,
 * except for the updater key, which is compared with the key file of the build.
 */
#include "desktop/app_config/desktop_context.hpp"

#include "base/fs/files.hpp"
#include "base/text/base64.hpp"
#include "tests/support/build_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace desktop::app_config {
namespace {

namespace ui = platform::ui;

// An asset provider with no content: lookups find nothing, iteration visits nothing and there are
// no policy hashes. It gives the context a non-null provider without needing the embedded web UI.
class NoAssets final : public ui::AssetProvider {
 public:
  void setup() const override {}
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
  void iterate(const std::function<void(std::string_view)>&) const override {}
  std::vector<ui::PolicyHash> csp_hashes(std::string_view) const override { return {}; }
};

// Built by the first test that asks and then shared as const, so the tests do not depend on their
// order. If building fails, the process exits and no test result is reported for it.
const ui::Context& context() {
  static const ui::Context c = build_context(std::make_shared<NoAssets>());
  return c;
}

TEST(AppContext, Configuration) {
  const auto& c = context().configuration;
  EXPECT_EQ(c.product_name, "Velmor Desktop");
  EXPECT_EQ(c.identifier, "app.velmor.edge");
  EXPECT_EQ(c.identifier.size(), 15u);
  // The configuration carries no version; the package metadata does.
  EXPECT_FALSE(c.version.has_value());
  // An application built from the context opens no window by itself.
  EXPECT_TRUE(c.windows.empty());
  EXPECT_TRUE(c.global_api);
  EXPECT_EQ(c.web_ui_folder, "web");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
  // The three PNGs of the bundle are in the tree; the other two are names only.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(std::filesystem::is_regular_file(std::string(VELMOR_SOURCE_DIR) + "/app/" + c.bundle_icons[i]))
        << c.bundle_icons[i];
}

TEST(AppContext, PolicyIsOneTextWithoutScriptSources) {
  const auto& csp = context().configuration.csp;
  EXPECT_EQ(csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost");
  EXPECT_EQ(csp.size(), 149u);
  // With no script-src directive, scripts fall under default-src 'self'.
  EXPECT_EQ(csp.find("script-src"), std::string::npos);
}

TEST(AppContext, Plugins) {
  const auto& plugins = context().configuration.plugins;
  // Fatal on mismatch, so that the lookups by name below are not tried on an incomplete set.
  ASSERT_EQ(plugins.size(), 2u);
  const auto& deep_link = plugins.at("deep-link");
  EXPECT_EQ(deep_link, (base::json::Value(base::json::Object{
                           {"desktop", base::json::Object{{"schemes", base::json::Array{"velmor"}}}}})));
  const auto& updater = plugins.at("updater").as_object();
  ASSERT_EQ(updater.size(), 2u);
  EXPECT_EQ(updater.find("endpoints"), nullptr);
  EXPECT_EQ(*updater.find("windows"), base::json::Value(base::json::Object{{"installMode", "passive"}}));
  const auto& pubkey = updater.find("pubkey")->as_string();
  // 152 base64 characters are 38 groups of four, which decode to 112 to 114 bytes depending on
  // padding.
  EXPECT_EQ(pubkey.size(), 152u);
  // The base64 of the key file the build was given (or made).
  const auto file = base::fs::read_file(VELMOR_UPDATER_PUBKEY_FILE);
  ASSERT_TRUE(file.has_value());
  // The setting encodes the whole file, its leading comment line included, not just the key inside
  // it.
  EXPECT_EQ(base::text::base64_decode(pubkey), *file);
  EXPECT_TRUE(file->starts_with("untrusted comment: "));
}

TEST(AppContext, Package) {
  const auto& p = context().package;
  EXPECT_EQ(p.name, "Velmor Desktop");
  EXPECT_EQ(p.package_name, "velmor-desktop");
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "Velmor Desktop \xE2\x80\x94 local agent-execution node with UI");
  // Bytes, not characters: the dash takes three, so 51 characters make 53.
  EXPECT_EQ(p.description.size(), 53u);
  const auto at = [](std::string_view text) { return base::text::SemVer::parse(text).value(); };
  EXPECT_EQ(p.version, at("0.3.0"));
  EXPECT_TRUE(p.version.pre_release.empty() && p.version.build.empty());
  EXPECT_LT(p.version, at("0.3.1"));
  EXPECT_LT(p.version, at("0.4.0"));
}

TEST(AppContext, WindowIconIsTheLogoOnATransparentBackground) {
  const auto& icon = context().window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 * 32 pixels of four bytes each; fatal, because the lambda below indexes without a bounds
  // check.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Pixels are stored row by row with alpha as the fourth byte: (16, 4) reads byte (4 * 32 + 16) *
  // 4 + 3 = 579, and (31, 31) reads 4095, the last one.
  const auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 4), 255);
  EXPECT_EQ(alpha(4, 16), 255);
}

TEST(AppContext, GlobalApiScriptsAndPattern) {
  const auto& c = context();
  ASSERT_EQ(c.global_api_scripts.size(), 7u);
  // The core first (it makes the object), then the plugins by name, each attaching its namespace.
  EXPECT_NE(c.global_api_scripts[0].find("'__VELMOR_SHELL__'"), std::string_view::npos);
  const std::string_view namespaces[] = {"autostart", "deepLink", "dialog", "globalShortcut", "opener", "updater"};
  for (int i = 0; i < 6; ++i) {
    // Offset by one to skip the core script. The guard searched for makes a plugin script return
    // when the shell object does not exist yet, which is why the core has to come first.
    const auto script = c.global_api_scripts[i + 1];
    EXPECT_NE(script.find("if (!shell || '" + std::string(namespaces[i]) + "' in shell) return;"),
              std::string_view::npos)
        << namespaces[i];
  }
  EXPECT_EQ(c.pattern, ui::AppPattern::brownfield);
  ASSERT_NE(c.assets, nullptr);
}

}  // namespace
}  // namespace desktop::app_config

// The accessibility backend and the application catalog against a real X server, a session bus with the
// accessibility bus behind it, and a GTK window run by the system's python. Runs under
// tests/desktop-session.sh (the test command's desktop step), which sets VELMOR_TEST_X11; skipped elsewhere.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "edge-core/computer/accessibility_tree.hpp"
#include "edge-core/computer/app_catalog.hpp"
#include "edge-core/computer/desktop_backend.hpp"
#include "edge-core/computer/texts.hpp"
#include "platform/computer/atspi_accessibility.hpp"
#include "platform/computer/x11_desktop.hpp"
#include "platform/process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/gtk_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace edge::computer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test_support::eventually;
using test_support::GtkFixture;

class X11Accessibility : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VELMOR_TEST_X11")) GTEST_SKIP() << "needs tests/desktop-session.sh";
  }

  std::string unique(std::string_view what) {
    static int n = 0;
    return fmt::format("velmor {} {}-{}", what, ::getpid(), ++n);
  }

  std::optional<WindowIdentity> listed(ComputerBackend& backend, std::string_view title) {
    std::optional<WindowIdentity> found;
    eventually([&] {
      auto all = backend.list_windows();
      if (!all) return false;
      for (auto& w : *all) {
        if (w.title == title) found = w;
      }
      return found.has_value();
    });
    return found;
  }

  static const UiaNode* find(const UiaTree& tree, std::string_view name) {
    for (const auto& n : tree.nodes) {
      if (n.name == name) return &n;
    }
    return nullptr;
  }

  std::shared_ptr<ComputerBackend> backend_ = std::make_shared<DesktopComputerBackend>(
      platform::computer::open_x11_desktop(), platform::computer::open_atspi_accessibility());
};

TEST_F(X11Accessibility, TreeInvokeAndTypeReachTheApplication) {
  GtkFixture app(unique("accessibility"));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.saw("ready")) << app.events();
  auto window = listed(*backend_, app.title());
  ASSERT_TRUE(window) << "the fixture window was never listed";
  EXPECT_EQ(window->process_id, app.pid());

  // The application registers on the accessibility bus on its own time.
  std::optional<UiaTree> tree;
  std::string last_error;
  eventually([&] {
    auto t = backend_->uia_control_tree(*window);
    if (!t) {
      last_error = t.error();
      return false;
    }
    tree = std::move(*t);
    return find(*tree, "Press me") != nullptr;
  });
  ASSERT_TRUE(tree) << last_error;
  EXPECT_FALSE(tree->truncated);
  EXPECT_EQ(tree->nodes[0].node_path, "0");
  EXPECT_EQ(tree->nodes[0].control_type, "window");
  EXPECT_EQ(tree->nodes[0].name, app.title());

  const auto* button = find(*tree, "Press me");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->control_type, "button");
  EXPECT_TRUE(button->can_invoke);
  EXPECT_TRUE(button->enabled);
  EXPECT_FALSE(button->offscreen);
  EXPECT_LT(button->bounds.left, button->bounds.right);
  const auto* field = find(*tree, "Name field");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->control_type, "edit");
  EXPECT_TRUE(field->keyboard_focusable);
  const UiaNode* secret = nullptr;
  for (const auto& n : tree->nodes) {
    if (n.password) secret = &n;
  }
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(secret->name, texts::kProtectedName);
  EXPECT_FALSE(secret->can_invoke);
  auto json = tree->serialize();
  ASSERT_TRUE(json);
  EXPECT_EQ(base::json::to_string(*json).find("Secret"), std::string::npos);

  // The node found again at its path is the same node.
  auto again = backend_->uia_resolve_node(*window, button->node_path);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(windows::same_node(*again, *button));

  auto invoked = backend_->uia_invoke(*window, *button);
  ASSERT_TRUE(invoked) << invoked.error();
  EXPECT_TRUE(app.saw("clicked")) << app.events();

  auto typed = backend_->uia_type_into_control(*window, *field, "Hi there");
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_TRUE(app.saw("text Hi there")) << app.events();

  EXPECT_EQ(backend_->uia_type_into_control(*window, *secret, "x").error(), texts::kKeyboardOnPassword);
  EXPECT_EQ(backend_->uia_invoke(*window, *secret).error(), texts::kActionOnPassword);
}

TEST_F(X11Accessibility, ClickControlPressesTheButton) {
  GtkFixture app(unique("click"));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.saw("ready")) << app.events();
  auto window = listed(*backend_, app.title());
  ASSERT_TRUE(window);
  std::optional<UiaNode> button;
  eventually([&] {
    auto t = backend_->uia_control_tree(*window);
    if (!t) return false;
    if (const auto* b = find(*t, "Press me")) button = *b;
    return button.has_value();
  });
  ASSERT_TRUE(button);
  auto clicked = backend_->uia_click_control(*window, *button);
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_TRUE(app.saw("clicked")) << app.events();
}

TEST_F(X11Accessibility, CatalogListsTheRunningWindowFirst) {
  test_support::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "data/applications");
  for (int i = 0; i < 450; ++i) {
    const auto program = dir / fmt::format("bin/tool{:03}", i);
    test_support::write_text(program, "#!/bin/sh\n");
    ::chmod(program.c_str(), 0755);
    test_support::write_text(dir / fmt::format("data/applications/tool{:03}.desktop", i),
                             fmt::format("[Desktop Entry]\nType=Application\nName=Tool {:03}\nExec=tool{:03} %F\n", i, i));
  }
  GtkFixture app(unique("catalog"));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.saw("ready")) << app.events();
  ASSERT_TRUE(listed(*backend_, app.title()));

  app_catalog::Sources sources;
  sources.desktop = platform::computer::open_x11_desktop();
  sources.application_dirs = {dir / "data/applications"};
  sources.search_path = (dir / "bin").native();
  const auto all = app_catalog::installed_applications(std::nullopt, sources);
  ASSERT_EQ(all.size(), app_catalog::kMaxEntries);
  const auto mine = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.window_title == app.title(); });
  ASSERT_NE(mine, all.end());
  EXPECT_EQ(mine->source, "running");
  EXPECT_EQ(mine->process_id, app.pid());
  EXPECT_EQ(mine->executable, fs::read_symlink(fmt::format("/proc/{}/exe", app.pid())).native());
  std::size_t running = 0;
  while (running < all.size() && all[running].source == "running") ++running;
  ASSERT_LT(running, all.size());
  EXPECT_EQ(all[running].display_name, "Tool 000");
  EXPECT_EQ(all[running].executable, fs::canonical(dir / "bin/tool000").native());

  const auto by_title = app_catalog::installed_applications(app.title(), sources);
  ASSERT_EQ(by_title.size(), 1u);
  EXPECT_EQ(by_title[0].source, "running");
  const auto by_name = app_catalog::installed_applications("TOOL 44", sources);
  EXPECT_EQ(by_name.size(), 10u);
}

}  // namespace
}  // namespace edge::computer

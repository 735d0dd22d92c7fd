#include "edge-core/computer/accessibility_tree.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "edge-core/computer/desktop_backend.hpp"
#include "edge-core/computer/input.hpp"
#include "edge-core/computer/texts.hpp"
#include "edge-core/computer/windows.hpp"
#include "platform/computer/fake_accessibility.hpp"
#include "platform/computer/fake_desktop.hpp"
#include "tests/support/computer_desktop.hpp"

namespace edge::computer {
namespace {

using platform::computer::AccessibleStates;
using platform::computer::Error;
using platform::computer::FakeAccessibility;
using platform::computer::FakeDesktop;
using platform::computer::FakeElement;
using platform::computer::FakeWindow;
using platform::computer::InputEvent;
using platform::computer::KeyEvent;
using platform::computer::MouseEvent;
using platform::computer::Rect;

constexpr std::uint32_t kPid = 4242;

using test_support::element;

// A login window: a frame holding a filler with a button, a text entry, a password entry and a label.
FakeElement login_frame() {
  auto button = element("push button", "Sign in", Rect{10, 20, 31, 41}, 1);
  button.accessible_id = "sign-in";
  return element("frame", "Login", Rect{100, 50, 900, 650}, 0, false,
                 {element("filler", "", Rect{100, 70, 900, 650}, 0, false,
                          {button, element("text", "User", Rect{110, 100, 400, 130}, 1, true),
                           element("password text", "Secret", Rect{110, 140, 400, 170}, 1, true,
                                   {element("label", "inside", Rect{111, 141, 120, 150})}),
                           element("label", "Hello", Rect{110, 180, 400, 200})})});
}

class Accessibility : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeWindow w;
    w.handle = 0x1a2b;
    w.title = "Login";
    w.process_id = kPid;
    w.executable = "/usr/bin/login-app";
    w.rect = Rect{100, 50, 900, 650};
    desktop_->add_window(w);
    desktop_->set_foreground(0x1a2b);
    bus_->add_application(kPid, "login-app", {login_frame()});
  }

  WindowIdentity window() const { return WindowIdentity{"win32:1a2b", "Login", kPid, "/usr/bin/login-app"}; }

  UiaNode node(std::string_view path) {
    auto n = backend_.uia_resolve_node(window(), path);
    EXPECT_TRUE(n.has_value()) << n.error();
    return n.value_or(UiaNode{});
  }

  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeAccessibility> bus_ = std::make_shared<FakeAccessibility>();
  DesktopComputerBackend backend_{desktop_, bus_};
};

TEST(AccessibilityRoles, ControlTypeNames) {
  struct Case {
    std::string_view role, type;
  };
  const Case cases[] = {
      {"push button", "button"},     {"toggle button", "button"},  {"check box", "checkbox"},
      {"combo box", "combobox"},     {"text", "edit"},             {"entry", "edit"},
      {"password text", "edit"},     {"link", "hyperlink"},        {"menu item", "menu_item"},
      {"check menu item", "menu_item"}, {"label", "text"},         {"frame", "window"},
      {"window", "window"},          {"dialog", "window"},         {"panel", "control_type_50033"},
      {"filler", "control_type_50033"}, {"list item", "control_type_50007"},
      {"page tab", "control_type_50019"}, {"table cell", "control_type_50029"},
      {"separator", "control_type_50038"}, {"a role of tomorrow", "control_type_50025"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows::control_type_name(windows::control_type_of_role(c.role)), c.type) << c.role;
  }
}

TEST(AccessibilityPaths, ComponentsOfANodePath) {
  using V = std::vector<std::uint64_t>;
  struct Case {
    std::string_view path;
    std::optional<V> parts;
  };
  const Case cases[] = {
      {"0", V{0}},
      {"0/2/0", V{0, 2, 0}},
      {"0/+2", V{0, 2}},
      {"+0/18446744073709551615", V{0, UINT64_MAX}},
      {"0/0/0/0/0/0/0/0/0/0/0/0/0", V(13, 0)},
      {"", std::nullopt},
      {"0/", std::nullopt},
      {"0//1", std::nullopt},
      {"/0", std::nullopt},
      {"1/0", std::nullopt},
      {"0/a", std::nullopt},
      {"0/-1", std::nullopt},
      {"0/+", std::nullopt},
      {"0/++1", std::nullopt},
      {"0/1 ", std::nullopt},
      {"0/18446744073709551616", std::nullopt},
      {"0/0/0/0/0/0/0/0/0/0/0/0/0/0", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = windows::parse_node_path(c.path);
    if (c.parts) {
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(*got, *c.parts) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error(), texts::kInvalidNodePath) << c.path;
    }
  }
}

TEST(AccessibilityNodes, SameNodeComparesEveryField) {
  UiaNode base;
  base.node_path = "0/1";
  base.name = "OK";
  base.automation_id = "ok";
  base.control_type = "button";
  base.enabled = true;
  base.keyboard_focusable = true;
  base.bounds = ElementBounds{1, 2, 3, 4};
  base.can_invoke = true;
  const std::function<void(UiaNode&)> changes[] = {
      [](UiaNode& n) { n.node_path = "0/+1"; },      [](UiaNode& n) { n.name = "Ok"; },
      [](UiaNode& n) { n.automation_id = ""; },     [](UiaNode& n) { n.control_type = "edit"; },
      [](UiaNode& n) { n.enabled = false; },        [](UiaNode& n) { n.offscreen = true; },
      [](UiaNode& n) { n.password = true; },        [](UiaNode& n) { n.keyboard_focusable = false; },
      [](UiaNode& n) { n.bounds.left = 0; },        [](UiaNode& n) { n.bounds.top = 0; },
      [](UiaNode& n) { n.bounds.right = 0; },       [](UiaNode& n) { n.bounds.bottom = 0; },
      [](UiaNode& n) { n.can_invoke = false; },
  };
  EXPECT_TRUE(windows::same_node(base, base));
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    auto other = base;
    changes[i](other);
    EXPECT_FALSE(windows::same_node(base, other)) << i;
  }
}

TEST_F(Accessibility, TreeListsElementsDepthFirstAndProtectsPasswords) {
  auto tree = backend_.uia_control_tree(window());
  ASSERT_TRUE(tree.has_value()) << tree.error();
  EXPECT_FALSE(tree->truncated);
  std::vector<std::string> rows;
  for (const auto& n : tree->nodes) {
    rows.push_back(fmt::format("{} {} {} invoke={} password={}", n.node_path, n.control_type, n.name, n.can_invoke,
                               n.password));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "0 window Login invoke=false password=false",
                      "0/0 control_type_50033  invoke=false password=false",
                      "0/0/0 button Sign in invoke=true password=false",
                      "0/0/1 edit User invoke=true password=false",
                      "0/0/2 edit [protected] invoke=false password=true",
                      "0/0/2/0 text inside invoke=false password=false",
                      "0/0/3 text Hello invoke=false password=false",
                  }));
  // The name of a password element is never read at all.
  EXPECT_EQ(tree->nodes[4].bounds.left, 110);
  EXPECT_TRUE(tree->nodes[4].keyboard_focusable);
  EXPECT_EQ(base::json::to_string(tree->nodes[2].serialize()),
            R"({"automation_id":"sign-in","bounds":{"bottom":41,"left":10,"right":31,"top":20},"can_invoke":true,)"
            R"("control_type":"button","enabled":true,"keyboard_focusable":false,"name":"Sign in",)"
            R"("node_path":"0/0/0","offscreen":false,"password":false})");
}

TEST_F(Accessibility, OffscreenUnlessShowingAndVisible) {
  struct Case {
    bool showing, visible, offscreen;
  };
  for (const auto& c : {Case{true, true, false}, Case{true, false, true}, Case{false, true, true},
                        Case{false, false, true}}) {
    bus_->update(kPid, {0, 0, 3}, [&](FakeElement& e) { e.states = AccessibleStates{true, c.showing, c.visible, false}; });
    EXPECT_EQ(node("0/0/3").offscreen, c.offscreen) << c.showing << c.visible;
  }
}

TEST_F(Accessibility, UnreadablePropertiesTakeTheirDefaults) {
  bus_->update(kPid, {0, 0, 0}, [](FakeElement& e) {
    e.failing = {"name", "accessible_id", "role", "extents", "states", "action_count"};
  });
  const auto n = node("0/0/0");
  EXPECT_EQ(n.name, "");
  EXPECT_EQ(n.automation_id, "");
  EXPECT_EQ(n.control_type, "unknown");
  EXPECT_FALSE(n.enabled);
  EXPECT_TRUE(n.offscreen);
  EXPECT_FALSE(n.password);
  EXPECT_FALSE(n.keyboard_focusable);
  EXPECT_EQ(n.bounds.right, 0);
  EXPECT_FALSE(n.can_invoke);
  EXPECT_EQ(n.node_path, "0/0/0");
  // Invalid UTF-8 in a name arrives replaced.
  bus_->update(kPid, {0, 0, 3}, [](FakeElement& e) { e.name = "a\xff"; });
  EXPECT_EQ(node("0/0/3").name, "a\xEF\xBF\xBD");
}

// A chain of `depth` elements below the window, each the only child of the one before.
FakeElement chain(std::size_t depth) {
  auto frame = element("frame", "Deep", Rect{0, 0, 10, 10});
  FakeElement* at = &frame;
  for (std::size_t i = 0; i < depth; ++i) {
    at->children.push_back(element("panel", fmt::format("level {}", i + 1), Rect{0, 0, 10, 10}));
    at = &at->children.back();
  }
  return frame;
}

// A window with `count` elements in all, its own included: one panel holding the rest.
FakeElement wide(std::size_t count) {
  auto frame = element("frame", "Deep", Rect{0, 0, 10, 10});
  if (count < 2) return frame;
  frame.children.push_back(element("panel", "holder", Rect{0, 0, 10, 10}));
  for (std::size_t i = 2; i < count; ++i) {
    frame.children[0].children.push_back(element("label", fmt::format("item {}", i), Rect{0, 0, 10, 10}));
  }
  return frame;
}

TEST_F(Accessibility, TreeLimitsOfNodesAndLevels) {
  struct Case {
    FakeElement frame;
    std::size_t nodes;
    bool truncated;
    std::string last_path;
  };
  std::string path12 = "0";
  for (int i = 0; i < 12; ++i) path12 += "/0";
  const Case cases[] = {
      {element("frame", "Deep", Rect{0, 0, 10, 10}), 1, false, "0"},
      {chain(11), 12, false, path12.substr(0, path12.size() - 2)},
      {chain(12), 13, true, path12},
      {chain(14), 13, true, path12},
      {wide(499), 499, false, "0/0/496"},
      {wide(500), 500, true, "0/0/497"},
      {wide(501), 500, true, "0/0/497"},
      {wide(900), 500, true, "0/0/497"},
  };
  FakeWindow w = *desktop_->window(0x1a2b);
  w.handle = 0x77;
  w.title = "Deep";
  w.process_id = 99;
  w.executable = "/usr/bin/deep";
  desktop_->add_window(w);
  const WindowIdentity deep{"win32:77", "Deep", 99, "/usr/bin/deep"};
  for (const auto& c : cases) {
    bus_->remove_application(99);
    bus_->add_application(99, "deep", {c.frame});
    auto tree = backend_.uia_control_tree(deep);
    ASSERT_TRUE(tree.has_value()) << tree.error();
    EXPECT_EQ(tree->nodes.size(), c.nodes) << c.last_path;
    EXPECT_EQ(tree->truncated, c.truncated) << c.last_path;
    EXPECT_EQ(tree->nodes.back().node_path, c.last_path);
  }
}

TEST_F(Accessibility, WindowElementByProcessTitleAndExtents) {
  // A second frame of the same title far away, listed first, and a dialog of another title.
  auto decoy = login_frame();
  decoy.extents = Rect{2000, 2000, 2100, 2100};
  decoy.children.clear();
  bus_->remove_application(kPid);
  bus_->add_application(kPid, "login-app", {element("dialog", "About", Rect{100, 50, 900, 650}), decoy, login_frame()});
  EXPECT_EQ(node("0").bounds.left, 100);
  EXPECT_EQ(node("0/0").control_type, "control_type_50033");

  bus_->remove_application(kPid);
  bus_->add_application(kPid, "login-app", {element("dialog", "About", Rect{100, 50, 900, 650})});
  EXPECT_EQ(backend_.uia_control_tree(window()).error(),
            "ElementFromHandle: the application has no accessible window titled \"Login\" (0x80040201)");
  bus_->remove_application(kPid);
  EXPECT_EQ(backend_.uia_control_tree(window()).error(),
            "ElementFromHandle: no application on the accessibility bus has process 4242 (0x80040201)");
  bus_->fail_applications(Error{"atspi_init", "the accessibility bus could not be reached", 0});
  EXPECT_EQ(backend_.uia_control_tree(window()).error(),
            "ElementFromHandle: the accessibility bus could not be reached (0x00000000)");
}

TEST_F(Accessibility, ResolvingPaths) {
  EXPECT_EQ(node("0").name, "Login");
  const auto plus = node("0/+0/+1");
  EXPECT_EQ(plus.name, "User");
  EXPECT_EQ(plus.node_path, "0/+0/+1");
  EXPECT_EQ(backend_.uia_resolve_node(window(), "0/7").error(), texts::kTargetGone);
  EXPECT_EQ(backend_.uia_resolve_node(window(), "0/0/0/0").error(), texts::kTargetGone);
  EXPECT_EQ(backend_.uia_resolve_node(window(), "1/0").error(), texts::kInvalidNodePath);
  bus_->update(kPid, {0}, [](FakeElement& e) { e.failing = {"child_count"}; });
  EXPECT_EQ(backend_.uia_resolve_node(window(), "0/0").error(), texts::kTargetGone);
}

TEST_F(Accessibility, IdentityIsCheckedAroundEveryOperation) {
  auto moved = window();
  moved.title = "Other";
  EXPECT_EQ(backend_.uia_control_tree(moved).error(), texts::kIdentityChangedDuringUia);
  EXPECT_EQ(backend_.uia_resolve_node(moved, "0").error(), texts::kIdentityChangedDuringUia);
  auto gone = window();
  gone.window_id = "win32:99";
  EXPECT_EQ(backend_.uia_control_tree(gone).error(), texts::kWindowGone);
  EXPECT_EQ(backend_.uia_invoke(WindowIdentity{"bogus", "Login", kPid, "/usr/bin/login-app"}, node("0/0/0")).error(),
            texts::kInvalidWindowId);
}

TEST_F(Accessibility, InvokeLookupIsTheFirstAction) {
  auto apps = bus_->applications();
  ASSERT_TRUE(apps.has_value());
  auto frame = (*apps)[0]->child_at(0);
  ASSERT_TRUE(frame.has_value());
  auto button = windows::element_at_node_path(*frame, "0/0/0");
  auto label = windows::element_at_node_path(*frame, "0/0/3");
  ASSERT_TRUE(button && label);
  EXPECT_EQ(windows::get_invoke_pattern(**button), 0u);
  EXPECT_EQ(windows::get_invoke_pattern(**label).error().code, 0x80040204);
  bus_->update(kPid, {0, 0, 0}, [](FakeElement& e) { e.failing = {"action_count"}; });
  EXPECT_EQ(windows::get_invoke_pattern(**button).error().message, "action_count failed");
}

TEST_F(Accessibility, InvokeRunsTheFirstActionWithoutActivating) {
  desktop_->set_foreground(std::nullopt);
  const auto button = node("0/0/0");
  ASSERT_TRUE(backend_.uia_invoke(window(), button).has_value());
  EXPECT_EQ(bus_->log(), (std::vector<std::string>{"action 0 4242:0/0/0"}));
  EXPECT_TRUE(desktop_->activation_log().empty());
  EXPECT_TRUE(desktop_->batches().empty());
}

TEST_F(Accessibility, InvokeRefusals) {
  const auto button = node("0/0/0");
  struct Case {
    std::string_view what;
    std::function<void(FakeElement&)> change;
    std::string_view path;
    std::string error;
  };
  const Case cases[] = {
      {"renamed", [](FakeElement& e) { e.name = "Sign out"; }, "0/0/0", std::string(texts::kTargetChanged)},
      {"moved", [](FakeElement& e) { e.extents.left += 1; }, "0/0/0", std::string(texts::kTargetChanged)},
      {"failing", [](FakeElement& e) { e.failing = {"do_action"}; }, "0/0/0",
       "UIA Invoke: do_action failed (0x00000005)"},
  };
  for (const auto& c : cases) {
    const auto saved = *bus_->element(kPid, {0, 0, 0});
    bus_->update(kPid, {0, 0, 0}, c.change);
    EXPECT_EQ(backend_.uia_invoke(window(), button).error(), c.error) << c.what;
    bus_->update(kPid, {0, 0, 0}, [&](FakeElement& e) { e = saved; });
  }
  EXPECT_TRUE(bus_->log().empty());

  EXPECT_EQ(backend_.uia_invoke(window(), node("0/0/2")).error(), texts::kActionOnPassword);
  // Read as it is now: a label offers nothing to invoke; a disabled button is not invokable either.
  EXPECT_EQ(backend_.uia_invoke(window(), node("0/0/3")).error(), texts::kNotInvokable);
  bus_->update(kPid, {0, 0, 0}, [](FakeElement& e) { e.states.enabled = false; });
  EXPECT_EQ(backend_.uia_invoke(window(), node("0/0/0")).error(), texts::kNotInvokable);
  EXPECT_TRUE(bus_->log().empty());
  // A window that changes under the action: the input went out, the operation fails.
  bus_->update(kPid, {0, 0, 0}, [](FakeElement& e) { e.states.enabled = true; });
  bus_->on_action([&](FakeAccessibility&, std::uint32_t, const std::vector<std::size_t>&) {
    desktop_->update_window(0x1a2b, [](FakeWindow& w) { w.title = "Welcome"; });
  });
  EXPECT_EQ(backend_.uia_invoke(window(), node("0/0/0")).error(), texts::kIdentityChangedDuringUia);
  EXPECT_EQ(bus_->log().size(), 1u);
}

TEST_F(Accessibility, ClickAimsAtTheCentre) {
  const auto button = node("0/0/0");
  ASSERT_TRUE(backend_.uia_click_control(window(), button).has_value());
  const auto point = windows::normalize_in(Rect{0, 0, 1920, 1080}, 20, 30);
  ASSERT_EQ(desktop_->batches().size(), 1u);
  EXPECT_EQ(desktop_->batches()[0], (std::vector<InputEvent>{MouseEvent{point.x, point.y, 0, 0xC001},
                                                             MouseEvent{0, 0, 0, 0x0002}, MouseEvent{0, 0, 0, 0x0004}}));
}

TEST_F(Accessibility, ClickAndTypeRefusals) {
  const auto button = node("0/0/0");
  const auto user = node("0/0/1");
  const auto secret = node("0/0/2");
  auto offscreen = button;
  offscreen.offscreen = true;
  auto disabled = button;
  disabled.enabled = false;
  auto empty = button;
  empty.bounds.right = empty.bounds.left;
  auto flat = user;
  flat.bounds.bottom = flat.bounds.top - 1;
  auto moved = button;
  moved.bounds.left -= 1;
  EXPECT_EQ(backend_.uia_click_control(window(), offscreen).error(), texts::kNotActionable);
  EXPECT_EQ(backend_.uia_click_control(window(), disabled).error(), texts::kNotActionable);
  EXPECT_EQ(backend_.uia_click_control(window(), empty).error(), texts::kInvalidBounds);
  EXPECT_EQ(backend_.uia_click_control(window(), secret).error(), texts::kPointerOnPassword);
  EXPECT_EQ(backend_.uia_click_control(window(), moved).error(), texts::kTargetChanged);
  EXPECT_EQ(backend_.uia_type_into_control(window(), flat, "x").error(), texts::kInvalidBounds);
  EXPECT_EQ(backend_.uia_type_into_control(window(), secret, "x").error(), texts::kKeyboardOnPassword);
  EXPECT_EQ(backend_.uia_type_into_control(window(), button, "x").error(), texts::kNotFocusable);
  bus_->update(kPid, {0, 0, 1}, [](FakeElement& e) { e.name = "Email"; });
  EXPECT_EQ(backend_.uia_type_into_control(window(), user, "x").error(), texts::kTargetChanged);
  bus_->update(kPid, {0, 0, 1}, [](FakeElement& e) {
    e.name = "User";
    e.failing = {"grab_focus"};
  });
  EXPECT_EQ(backend_.uia_type_into_control(window(), user, "x").error(), "UIA SetFocus: grab_focus failed (0x00000005)");
  EXPECT_TRUE(desktop_->batches().empty());
  EXPECT_TRUE(bus_->log().empty());
}

TEST_F(Accessibility, TypingFocusesAndSendsEveryUnitInOneBatch) {
  const auto user = node("0/0/1");
  ASSERT_TRUE(backend_.uia_type_into_control(window(), user, "a\U0001F600").has_value());
  EXPECT_EQ(bus_->log(), (std::vector<std::string>{"focus 4242:0/0/1"}));
  ASSERT_EQ(desktop_->batches().size(), 1u);
  std::vector<InputEvent> expected;
  for (const char16_t unit : {u'a', char16_t(0xD83D), char16_t(0xDE00)}) {
    for (const auto& e : windows::unit_events(unit)) expected.push_back(e);
  }
  EXPECT_EQ(desktop_->batches()[0], expected);
  EXPECT_TRUE(desktop_->pauses().empty());
  // Nothing to type: focused, nothing sent.
  ASSERT_TRUE(backend_.uia_type_into_control(window(), user, "").has_value());
  EXPECT_EQ(desktop_->batches().size(), 1u);
}

TEST_F(Accessibility, LockedDesktopAndMissingBus) {
  desktop_->set_locked(true);
  EXPECT_EQ(backend_.uia_control_tree(window()).error(), texts::kDesktopLocked);
  desktop_->set_locked(false);
  DesktopComputerBackend without_bus{desktop_};
  EXPECT_EQ(without_bus.uia_control_tree(window()).error(), texts::kAccessibilityUnavailable);
  EXPECT_EQ(without_bus.uia_invoke(window(), UiaNode{}).error(), texts::kAccessibilityUnavailable);
}

}  // namespace
}  // namespace edge::computer

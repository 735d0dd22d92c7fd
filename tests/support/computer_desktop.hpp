// A desktop for tests of the computer tools: the fake desktop with three windows (two granted applications and
// one that is not), the fake accessibility bus with a login form in the first, the real backend over both, and a
// tool context whose grants name the two applications (real files in the fixture's folder).
//
//   test_support::ComputerDesktop d;
//   auto r = d.call(tool, Object{{"window_id", d.editor}});
//   EXPECT_EQ(d.backend->calls("capture_window"), 1u);
//
// The backend counts every call by operation name; a test can make capture_window return a PNG of a given
// size. Header-only, so that test-support itself needs no edge core.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "edge-core/computer/desktop_backend.hpp"
#include "edge-core/tools/computer_control.hpp"
#include "platform/computer/fake_accessibility.hpp"
#include "platform/computer/fake_desktop.hpp"
#include "tests/support/tool_context.hpp"

namespace test_support {

// The real backend over the fakes, counting calls.
class CountingBackend final : public edge::computer::ComputerBackend {
 private:
  template <typename F>
  std::invoke_result_t<F> run(std::string_view operation, F&& f) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      ++calls_[std::string(operation)];
      if (auto it = hooks_.find(std::string(operation)); it != hooks_.end()) hook = it->second;
    }
    auto result = f();
    if (hook) hook();
    return result;
  }

 public:
  template <typename T>
  using Result = edge::computer::Result<T>;
  using WindowIdentity = edge::computer::WindowIdentity;
  using UiaNode = edge::computer::UiaNode;

  explicit CountingBackend(std::shared_ptr<edge::computer::ComputerBackend> inner) : inner_(std::move(inner)) {}

  std::size_t calls(std::string_view operation) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(std::string(operation));
    return it == calls_.end() ? 0 : it->second;
  }
  std::size_t total_calls() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [name, count] : calls_) n += count;
    return n;
  }
  // From now on capture_window returns the real capture's geometry with `bytes` bytes of picture data.
  void capture_size(std::optional<std::size_t> bytes) {
    std::lock_guard lock(mutex_);
    capture_bytes_ = bytes;
  }

  Result<std::vector<WindowIdentity>> list_windows() override { return run("list_windows", [&] { return inner_->list_windows(); }); }
  Result<WindowIdentity> resolve_window(std::string_view id) override {
    return run("resolve_window", [&] { return inner_->resolve_window(id); });
  }
  Result<WindowIdentity> activate_window(const WindowIdentity& w) override {
    return run("activate_window", [&] { return inner_->activate_window(w); });
  }
  Result<edge::computer::WindowCapture> capture_window(const WindowIdentity& w) override {
    return run("capture_window", [&] {
      auto capture = inner_->capture_window(w);
      std::lock_guard lock(mutex_);
      if (capture && capture_bytes_) capture->bytes.assign(*capture_bytes_, 0x5a);
      return capture;
    });
  }
  Result<edge::computer::UiaTree> uia_control_tree(const WindowIdentity& w) override {
    return run("uia_control_tree", [&] { return inner_->uia_control_tree(w); });
  }
  Result<UiaNode> uia_resolve_node(const WindowIdentity& w, std::string_view path) override {
    return run("uia_resolve_node", [&] { return inner_->uia_resolve_node(w, path); });
  }
  Result<void> uia_invoke(const WindowIdentity& w, const UiaNode& n) override {
    return run("uia_invoke", [&] { return inner_->uia_invoke(w, n); });
  }
  Result<void> uia_click_control(const WindowIdentity& w, const UiaNode& n) override {
    return run("uia_click_control", [&] { return inner_->uia_click_control(w, n); });
  }
  Result<void> uia_type_into_control(const WindowIdentity& w, const UiaNode& n, std::string_view text) override {
    return run("uia_type_into_control", [&] { return inner_->uia_type_into_control(w, n, text); });
  }
  Result<edge::computer::DesktopStatus> desktop_status() override {
    return run("desktop_status", [&] {
      std::lock_guard lock(mutex_);
      return status_ ? *status_ : inner_->desktop_status();
    });
  }
  Result<void> click_at(const WindowIdentity& w, std::int32_t x, std::int32_t y, edge::computer::MouseButton button,
                        std::uint32_t clicks) override {
    return run("click_at", [&] { return inner_->click_at(w, x, y, button, clicks); });
  }
  Result<void> move_pointer(const WindowIdentity& w, std::int32_t x, std::int32_t y) override {
    return run("move_pointer", [&] { return inner_->move_pointer(w, x, y); });
  }
  Result<void> drag(const WindowIdentity& w, std::int32_t x1, std::int32_t y1, std::int32_t x2,
                    std::int32_t y2) override {
    return run("drag", [&] { return inner_->drag(w, x1, y1, x2, y2); });
  }
  Result<void> scroll(const WindowIdentity& w, std::int32_t x, std::int32_t y,
                      edge::computer::ScrollDirection direction, std::uint32_t amount) override {
    return run("scroll", [&] { return inner_->scroll(w, x, y, direction, amount); });
  }
  Result<void> type_text(const WindowIdentity& w, std::string_view text) override {
    return run("type_text", [&] { return inner_->type_text(w, text); });
  }
  Result<void> press_keys(const WindowIdentity& w, std::string_view combination) override {
    return run("press_keys", [&] { return inner_->press_keys(w, combination); });
  }
  bool x11_windows_only() const override { return inner_->x11_windows_only(); }

 // From now on desktop_status answers `status` instead of asking the desktop.
  void answer_desktop_status(Result<edge::computer::DesktopStatus> status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
  }
  // Runs `hook` after every call of `operation`.
  void after(std::string operation, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hooks_[std::move(operation)] = std::move(hook);
  }

 private:
  std::shared_ptr<edge::computer::ComputerBackend> inner_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> calls_;
  std::optional<std::size_t> capture_bytes_;
  std::optional<Result<edge::computer::DesktopStatus>> status_;
  std::map<std::string, std::function<void()>> hooks_;
};

// A fake accessible element with the fields the computer tools look at.
inline platform::computer::FakeElement element(std::string role, std::string name, platform::computer::Rect extents,
                                              std::size_t actions = 0, bool focusable = false,
                                              std::vector<platform::computer::FakeElement> children = {}) {
  platform::computer::FakeElement e;
  e.role = std::move(role);
  e.name = std::move(name);
  e.extents = extents;
  e.actions = actions;
  e.states.focusable = focusable;
  e.children = std::move(children);
  return e;
}

class ComputerDesktop : public ToolContextFixture {
 public:
  using FakeElement = platform::computer::FakeElement;
  using Rect = platform::computer::Rect;
  using Capability = edge::records::ComputerCapability;

  static constexpr std::uint32_t kEditorPid = 100;
  static constexpr std::uint32_t kNotesPid = 200;
  static constexpr std::uint32_t kOtherPid = 300;
  const std::string editor = "win32:1a";  // granted everything; holds the login form
  const std::string notes = "win32:2b";   // granted observe_windows and capture_window only
  const std::string other = "win32:3c";   // not granted

  ComputerDesktop() {
    std::filesystem::create_directories(apps());
    for (auto name : {"editor", "notes", "other"}) std::ofstream(apps() / name) << "#!/bin/sh\n";
    add_window(0x1a, "Login", kEditorPid, apps() / "editor", Rect{100, 50, 900, 650});
    add_window(0x2b, "Notes", kNotesPid, apps() / "notes", Rect{0, 0, 400, 300});
    add_window(0x3c, "Other", kOtherPid, apps() / "other", Rect{500, 500, 700, 700});
    desktop->set_foreground(0x1a);
    bus->add_application(kEditorPid, "editor", {login_frame()});

    edge::records::GrantSet grants;
    grants.applications = {
        {apps() / "editor",
         {Capability::observe_windows, Capability::capture_window, Capability::observe_accessibility,
          Capability::invoke_control, Capability::pointer_click, Capability::type_text, Capability::activate_window}},
        {apps() / "notes", {Capability::observe_windows, Capability::capture_window}},
    };
    context.grants = validated(grants);
  }

  std::filesystem::path apps() const { return dir / "apps"; }

  // Node paths: "0" the window, "0/0" a filler, below it "0/0/0" the button, "0/0/1" the text entry,
  // "0/0/2" the password entry, "0/0/3" a label.
  static FakeElement login_frame() {
    auto button = element("push button", "Sign in", Rect{110, 60, 200, 90}, 1);
    button.accessible_id = "sign-in";
    return element("frame", "Login", Rect{100, 50, 900, 650}, 0, false,
                   {element("filler", "", Rect{100, 70, 900, 650}, 0, false,
                            {button, element("text", "User", Rect{110, 100, 400, 130}, 1, true),
                             element("password text", "Secret", Rect{110, 140, 400, 170}, 1, true),
                             element("label", "Hello", Rect{110, 180, 400, 200})})});
  }

  void add_window(platform::computer::WindowHandle handle, std::string title, std::uint32_t pid,
                  std::filesystem::path exe, Rect rect) {
    platform::computer::FakeWindow w;
    w.handle = handle;
    w.title = std::move(title);
    w.process_id = pid;
    w.executable = std::move(exe);
    w.rect = rect;
    w.colour = 0x336699;
    desktop->add_window(w);
  }

  // "action target outcome detail" of every record, oldest first.
  std::vector<std::string> audit_lines() const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      out.push_back(r.event.action + " " + r.event.target + " " + r.event.outcome + " " +
                    base::json::to_string(r.event.detail));
    }
    return out;
  }

  std::shared_ptr<platform::computer::FakeDesktop> desktop = std::make_shared<platform::computer::FakeDesktop>();
  std::shared_ptr<platform::computer::FakeAccessibility> bus = std::make_shared<platform::computer::FakeAccessibility>();
  std::shared_ptr<CountingBackend> backend =
      std::make_shared<CountingBackend>(std::make_shared<edge::computer::DesktopComputerBackend>(desktop, bus));
  std::shared_ptr<edge::tools::ComputerToolState> state = std::make_shared<edge::tools::ComputerToolState>();
};

// One call of one tool on a fresh desktop, and what it left behind.
struct ToolCase {
  std::string name;
  std::string tool;
  std::string args;
  std::string want;  // the compact result, or "error: " and the error text; a final "*" matches any rest
  std::vector<std::string> audit;
  std::function<void(ComputerDesktop&)> setup = {};
  std::vector<std::pair<std::string, std::size_t>> calls = {};
  std::function<void(ComputerDesktop&)> after = {};
};

namespace detail {
inline bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// Whether `text` holds a lowercase hyphenated UUID at `at`.
inline bool uuid_at(std::string_view text, std::size_t at) {
  if (at + 36 > text.size()) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[at + i] != '-' : !is_hex(text[at + i])) return false;
  }
  return true;
}
// Whether `text` holds a quoted run of 64 hexadecimal digits at `at`.
inline bool digest_at(std::string_view text, std::size_t at) {
  if (at + 66 > text.size() || text[at] != '"' || text[at + 65] != '"') return false;
  for (std::size_t i = 1; i <= 64; ++i) {
    if (!is_hex(text[at + i])) return false;
  }
  return true;
}
}  // namespace detail

// Paths, action ids, digests and pictures differ from run to run; everything else is compared as it stands.
inline std::string normalized(const ComputerDesktop& d, std::string text) {
  const auto apps = std::filesystem::canonical(d.apps()).string();
  for (auto at = text.find(apps); at != std::string::npos; at = text.find(apps)) text.replace(at, apps.size(), "$APPS");
  constexpr std::string_view image = "\"_image_base64\":\"";
  if (auto at = text.find(image); at != std::string::npos) {
    const auto start = at + image.size();
    text.replace(start, text.find('"', start) - start, "$PNG");
  }
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (detail::uuid_at(text, i)) {
      out += "$ID";
      i += 36;
    } else if (detail::digest_at(text, i)) {
      out += "\"$SHA\"";
      i += 66;
    } else {
      out += text[i++];
    }
  }
  return out;
}

inline void run_tool_cases(
    std::span<const ToolCase> cases,
    const std::function<std::shared_ptr<const edge::tools::Tool>(const ComputerDesktop&, std::string_view)>& make_tool) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComputerDesktop d;
    if (c.setup) c.setup(d);
    auto tool = make_tool(d, c.tool);
    ASSERT_NE(tool, nullptr) << c.tool;
    auto args = base::json::parse(c.args);
    ASSERT_TRUE(args) << c.args;
    auto r = d.call(*tool, std::move(*args));
    const auto got = normalized(d, r ? base::json::to_string(*r) : "error: " + r.error());
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    std::vector<std::string> audit;
    for (const auto& line : d.audit_lines()) audit.push_back(normalized(d, line));
    EXPECT_EQ(audit, c.audit);
    for (const auto& [operation, n] : c.calls) EXPECT_EQ(d.backend->calls(operation), n) << operation;
    if (c.after) c.after(d);
    EXPECT_TRUE(d.chain_verifies() || audit.empty() || c.want.starts_with("error: audit failed"));
  }
}

}  // namespace test_support

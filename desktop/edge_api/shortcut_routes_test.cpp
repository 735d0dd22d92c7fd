// The emergency shortcut routes over the headless key grab, with a fault injected at each step of a change:
// the reply, what stays registered, the choice in memory and in "node.json", and the one warning.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs/files.hpp"
#include "desktop/edge_api/test_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace desktop::edge_api {
namespace {

namespace fs = std::filesystem;
using testing::EdgeServer;

// The tail of a status reply when there is no refusal to report. It has no closing brace, so each
// expectation adds one.
constexpr std::string_view kChoices =
    R"("choices":["Ctrl+Alt+K","Ctrl+Shift+F12","Ctrl+Alt+F12"],"unavailable_reason":null)";
// registered() walks this list, so its result is in this order and not in the order of
// registration.
const std::vector<std::string> kAll = {"Ctrl+Alt+K", "Ctrl+Shift+F12", "Ctrl+Alt+F12"};

// The server is declared first because the initialisers of both paths read its account. A test
// that constructs this starts with Ctrl+Alt+K registered.
struct ShortcutDesktop {
  EdgeServer server;
  fs::path file = server.account.folder() / "node.json";
  fs::path kept = server.account.home / "node.json.kept";

  ShortcutDesktop() { EXPECT_TRUE(shortcuts().register_shortcut("Ctrl+Alt+K")); }
  platform::ui::GlobalShortcuts& shortcuts() { return server.account.app->shortcuts(); }
  std::vector<std::string> registered() {
    std::vector<std::string> out;
    for (const auto& s : kAll)
      if (shortcuts().is_registered(s)) out.push_back(s);
    return out;
  }
  std::string in_memory() {
    // The state is a parameter and not a capture: a coroutine keeps its parameters in its own
    // frame, while captures live in the lambda object.
    return server.run([](state::EdgeState& s) -> base::rt::Task<std::string> {
      auto config = co_await s.config.lock();
      co_return config->current.emergency_shortcut;
    }(*server.state));
  }
  // "node.json" that cannot be replaced, and back.
  void break_saves() {
    // A directory under the file's name makes replacing the file fail without touching
    // permissions. The original is moved and not copied, so mending brings back the same file.
    fs::rename(file, kept);
    fs::create_directory(file);
  }
  void mend_saves() {
    // The directory has to go first, since a file cannot be renamed over one. Removal works only
    // while it is empty, so a save that left something inside would show up here as an exception.
    fs::remove(file);
    fs::rename(kept, file);
  }
  // The shortcut is put into the JSON without escaping, so it must not contain quotes or
  // backslashes.
  testing::Reply put(std::string_view shortcut) {
    return server.put("/edge/emergency-shortcut", R"({"shortcut":")" + std::string(shortcut) + R"("})");
  }
};

// One desktop goes through the whole sequence, and each step starts from what the step before it
// left registered and saved; moving a step changes what the later ones should expect.
TEST(ShortcutRoutes, StatusAndAChange) {
  ShortcutDesktop d;
  EXPECT_EQ(d.server.get("/edge/emergency-shortcut").body,
            R"({"configured":"Ctrl+Alt+K","active_shortcuts":["Ctrl+Alt+K"],)" + std::string(kChoices) + "}");
  auto changed = d.put("Ctrl+Shift+F12");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body,
            R"({"configured":"Ctrl+Shift+F12","active_shortcuts":["Ctrl+Shift+F12"],)" + std::string(kChoices) + "}");
  EXPECT_EQ(d.server.account.saved_config().emergency_shortcut, "Ctrl+Shift+F12");
  // The active one again, with another also registered: that one goes, and the choice is saved again.
  ASSERT_TRUE(d.shortcuts().register_shortcut("Ctrl+Alt+K"));
  // The saved choice is the same before and after this request, so only the write time can show
  // that a save took place.
  const auto before = fs::last_write_time(d.file);
  EXPECT_EQ(d.put("Ctrl+Shift+F12").status, 200);
  EXPECT_EQ(d.registered(), std::vector<std::string>{"Ctrl+Shift+F12"});
  EXPECT_NE(fs::last_write_time(d.file), before);
  // None active: the status still names the saved choice.
  ASSERT_TRUE(d.shortcuts().unregister_shortcut("Ctrl+Shift+F12"));
  EXPECT_EQ(d.server.get("/edge/emergency-shortcut").body,
            R"({"configured":"Ctrl+Shift+F12","active_shortcuts":[],)" + std::string(kChoices) + "}");
  // A refused registration is the reason while that shortcut is the saved one and inactive; registered, it goes.
  d.server.account.app->hold_elsewhere("Ctrl+Shift+F12");
  EXPECT_EQ(d.put("Ctrl+Shift+F12").status, 409);
  EXPECT_EQ(d.server.get("/edge/emergency-shortcut").body,
            R"({"configured":"Ctrl+Shift+F12","active_shortcuts":[],)"
            R"("choices":["Ctrl+Alt+K","Ctrl+Shift+F12","Ctrl+Alt+F12"],)"
            R"("unavailable_reason":"Ctrl+Shift+F12 is held by another program"})");
  // Ctrl+Shift+F12 is still held elsewhere, but the reason is null again because the saved
  // shortcut is now a different one and is active.
  auto other = d.put("Ctrl+Alt+F12");
  EXPECT_EQ(other.body,
            R"({"configured":"Ctrl+Alt+F12","active_shortcuts":["Ctrl+Alt+F12"],)" + std::string(kChoices) + "}");
  ASSERT_TRUE(d.shortcuts().unregister_shortcut("Ctrl+Alt+F12"));
  // Without the cookie the request is refused with 403. Everything was unregistered just before,
  // so an empty list afterwards shows that the refused request registered nothing.
  auto denied = d.server.send({.method = "PUT", .target = "/edge/emergency-shortcut",
                               .body = R"({"shortcut":"Ctrl+Alt+K"})", .cookie = {}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_TRUE(d.registered().empty());
}

// Each row runs on a fresh desktop, so a fault cannot leak into the next one. Whatever fails, the
// status is 409, and memory and file must end as they began.
TEST(ShortcutRoutes, AFailedChangePutsBackWhatItChanged) {
  const std::string io = "io error at ";
  struct Case {
    std::string name;
    // Run after Ctrl+Alt+K is registered and just before the PUT. Empty for the rows where the
    // shortcut itself is the error.
    std::function<void(ShortcutDesktop&)> fault;
    std::string shortcut;
    std::string reply;  // its start when it ends with "…"
    std::vector<std::string> registered;
    // True when the fault replaced the file with a directory, which must be undone before the file
    // can be read and compared.
    bool saves_broken = false;
  } cases[] = {
      {"lower case", {}, "ctrl+alt+k", "Choose one of the supported emergency shortcuts", {"Ctrl+Alt+K"}},
      {"leading space", {}, " Ctrl+Alt+K", "Choose one of the supported emergency shortcuts", {"Ctrl+Alt+K"}},
      {"register", [](ShortcutDesktop& d) { d.server.account.app->hold_elsewhere("Ctrl+Shift+F12"); },
       "Ctrl+Shift+F12", "Ctrl+Shift+F12 is held by another program", {"Ctrl+Alt+K"}},
      {"release", [](ShortcutDesktop& d) { d.server.account.app->fail_release("Ctrl+Alt+K"); }, "Ctrl+Shift+F12",
       "Ctrl+Alt+K could not be released", {"Ctrl+Alt+K"}},
      {"save", [](ShortcutDesktop& d) { d.break_saves(); }, "Ctrl+Shift+F12", io + "…", {"Ctrl+Alt+K"}, true},
      {"save, old not back",
       [](ShortcutDesktop& d) {
         // Two faults are needed to reach the kept new shortcut: the save fails after Ctrl+Alt+K
         // has been released, and then registering it again is refused. Ctrl+Shift+F12 stays,
         // since releasing it would leave none.
         d.break_saves();
         d.server.account.app->hold_elsewhere("Ctrl+Alt+K");
       },
       "Ctrl+Shift+F12", io + "…; could not restore Ctrl+Alt+K: Ctrl+Alt+K is held by another program",
       {"Ctrl+Shift+F12"}, true},
      {"save, none active before",
       [](ShortcutDesktop& d) {
         // With nothing active beforehand, the rollback has nothing to restore and releases the
         // new shortcut, so the expected list is empty.
         d.break_saves();
         ASSERT_TRUE(d.shortcuts().unregister_shortcut("Ctrl+Alt+K"));
       },
       "Ctrl+Shift+F12", io + "…", {}, true},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log;
    ShortcutDesktop d;
    // Read before the fault, because break_saves moves the file away.
    const auto file_before = base::fs::read_file(d.file).value();
    if (c.fault) c.fault(d);
    auto r = d.put(c.shortcut);
    EXPECT_EQ(r.status, 409) << c.name;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    // The mark stands for a part of the message that varies. It takes three bytes in UTF-8, hence
    // the 3 below: "io error at …; could not" is checked as a start of "io error at " and an end
    // of "; could not". When nothing follows the mark, the end is empty and matches any reply.
    if (const auto at = c.reply.find("…"); at != std::string::npos) {
      EXPECT_TRUE(r.body.starts_with(c.reply.substr(0, at))) << c.name << ": " << r.body;
      EXPECT_TRUE(r.body.ends_with(c.reply.substr(at + 3))) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
    EXPECT_EQ(d.registered(), c.registered) << c.name;
    EXPECT_EQ(d.in_memory(), "") << c.name;
    // Until this runs the path is a directory and cannot be read as a file.
    if (c.saves_broken) d.mend_saves();
    EXPECT_EQ(base::fs::read_file(d.file).value(), file_before) << c.name;
    const auto logged = log.text();
    // Counted and not just searched for, so that a failure logged twice, for instance once for the
    // save and once for the rollback, would fail the test.
    std::size_t warnings = 0;
    for (auto at = logged.find("could not change emergency shortcut"); at != std::string::npos;
         at = logged.find("could not change emergency shortcut", at + 1))
      ++warnings;
    EXPECT_EQ(warnings, 1u) << c.name;
    EXPECT_NE(logged.find("velmor_desktop_lib::edge_api"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace desktop::edge_api

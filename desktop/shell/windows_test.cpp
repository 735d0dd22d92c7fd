/*
 * Checks the window callbacks, partly as plain functions on strings and partly through an
 * application that the fixture runs. The target, path and heads-up tests call the functions
 * directly. The `WindowGuards` tests open `main` with its callbacks attached, make it navigate or
 * open pop-ups, and then read the application's list of navigations, the state of its windows and
 * the log. Redirects and title changes take effect after the callback has answered, so those tests
 * pump or run pending work before they look.
 */
#include "desktop/shell/windows.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/window_test_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace desktop::shell {
namespace {

namespace ui = platform::ui;
// Written without a trailing slash, since an origin serialises that way and the tests append paths
// to it.
constexpr std::string_view kOrigin = "http://127.0.0.1:4100";

TEST(WindowTargets, WhereAWindowMayGo) {
  struct Case {
    std::string_view target;
    bool allowed;
    bool allowed_without_server;
  };
  const Case cases[] = {
      {"about:blank", true, true},
      {"about:blank#x", false, false},
      {"about:srcdoc", false, false},
      {"https://example.org/anything?q#f", true, true},
      {"https://127.0.0.1:4101/", true, true},
      {"http://127.0.0.1:4100/", true, false},
      {"http://127.0.0.1:4100/desktop?boot=x#f", true, false},
      {"http://127.0.0.1:4100", true, false},
      {"http://127.0.0.1:4101/", false, false},
      {"http://localhost:4100/", false, false},
      {"http://example.org/", false, false},
      {"ws://127.0.0.1:4100/", false, false},
      {"file:///etc/passwd", false, false},
      {"data:text/html,<p>x</p>", false, false},
      {"velmor://agent/3f2504e0-4f89-41d3-9a0c-0305e82c3301", false, false},
      {"javascript:alert(1)", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_target(c.target, kOrigin), c.allowed) << c.target;
    EXPECT_EQ(is_allowed_target(c.target, ""), c.allowed_without_server) << c.target;
  }
}

// The variable segments of the agent path must each be one non-empty segment: "a1" and "s1" pass,
// an empty one or "a/b" fails. A trailing slash also makes a path a different one.
TEST(WindowTargets, PublicCallBackPaths) {
  const std::pair<std::string_view, bool> cases[] = {
      {"/auth/google/callback", true},
      {"/auth/github/callback", true},
      {"/auth/microsoft/callback", true},
      {"/api/integrations/google/oauth/callback", true},
      {"/api/mcp-oauth/callback", true},
      {"/api/agents/a1/skills/s1/oauth/callback", true},
      {"/api/agents//skills/s1/oauth/callback", false},
      {"/api/agents/a1/skills//oauth/callback", false},
      {"/api/agents/a/b/skills/s/oauth/callback", false},
      {"/auth/google/callback/", false},
      {"/auth/google", false},
      {"/", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_public_callback_path(path), expected) << path;
}

struct WindowGuards : ::testing::Test {
  testing::WindowFixture fx;

  WindowContext context(std::string origin = std::string(kOrigin)) {
    return {fx.app, &fx.runtime, std::move(origin)};
  }
  // Returns nothing because a fatal gtest assertion needs a void function. The application must be
  // started before the window is created, and an empty `origin` stands for a local server that did
  // not start.
  void start_main(std::string origin = std::string(kOrigin)) {
    fx.start();
    ui::WindowOptions main;
    main.label = "main";
    main.content = ui::WindowContent::from_url(origin + "/");
    attach_main_window_callbacks(main, context(origin));
    ASSERT_TRUE(fx.app->create_window(std::move(main)));
  }
  // The allowed navigations of one window, in the order of the application's list. Refused ones
  // are left out, so a cancelled call-back shows up here by its redirect alone.
  std::vector<std::string> allowed_urls(std::string_view window) const {
    std::vector<std::string> out;
    for (const auto& n : fx.app->navigations())
      if (n.window == window && n.allowed) out.push_back(n.url);
    return out;
  }
};

// A redirect keeps the path and query, even a bare "?", and drops the fragment:
// "...callback?code=1&state=2#frag" comes back as "...callback?code=1&state=2". A call-back
// already on the local origin passes without a redirect, which would otherwise loop. The rows with
// an empty agent segment are no call-backs, so the ordinary rule decides: HTTPS passes, HTTP does
// not.
TEST_F(WindowGuards, CallBacksFromOutsideComeBackToTheLocalServer) {
  start_main();
  struct Case {
    std::string target;
    bool allowed;
    std::optional<std::string> redirected;
  };
  const Case cases[] = {
      {"https://accounts.example/auth/google/callback?code=1&state=2#frag", false,
       std::string(kOrigin) + "/auth/google/callback?code=1&state=2"},
      {"https://accounts.example/auth/github/callback", false, std::string(kOrigin) + "/auth/github/callback"},
      {"https://idp.example/auth/microsoft/callback?", false, std::string(kOrigin) + "/auth/microsoft/callback?"},
      {"http://127.0.0.1:4101/api/mcp-oauth/callback?x=1", false, std::string(kOrigin) + "/api/mcp-oauth/callback?x=1"},
      {std::string(kOrigin) + "/auth/google/callback?code=1", true, std::nullopt},
      {"https://idp.example/api/agents//skills/s/oauth/callback", true, std::nullopt},
      {"http://idp.example/api/agents//skills/s/oauth/callback", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The list grows from case to case, so each case compares against its own starting count.
    const auto before = allowed_urls("main").size();
    auto allowed = fx.app->page_navigate("main", c.target);
    ASSERT_TRUE(allowed);
    EXPECT_EQ(*allowed, c.allowed) << c.target;
    if (!c.redirected) {
      fx.app->run_pending();
      EXPECT_EQ(allowed_urls("main").size(), before + (c.allowed ? 1 : 0)) << c.target;
      continue;
    }
    // The guard only cancels; the redirect is a task of its own, so the test pumps until one more
    // allowed navigation appears.
    ASSERT_TRUE(fx.pump_until([&] { return allowed_urls("main").size() == before + 1; })) << c.target;
    EXPECT_EQ(allowed_urls("main").back(), *c.redirected);
  }
}

TEST_F(WindowGuards, PopUpsAreNumberedSizedAndGuarded) {
  test_support::LogCapture log;
  start_main();
  ui::NewWindowFeatures features;
  features.position = ui::Position{40, 50};
  features.size = ui::Size{300, 200};
  auto first = fx.app->window_open("main", "https://example.org/login", features);
  ASSERT_TRUE(first) << first.error();
  auto second = fx.app->window_open("main", "about:blank");
  ASSERT_TRUE(second) << second.error();
  auto third = fx.app->window_open("main", std::string(kOrigin) + "/desktop");
  ASSERT_TRUE(third) << third.error();
  // Numbers run for the whole process, so another test may have used some already. The first is
  // read from the label after the six characters of "popup-": if it is 3, the next two must be 4
  // and 5.
  ASSERT_TRUE(first->starts_with("popup-"));
  const auto n = std::stoull(first->substr(6));
  EXPECT_EQ(*second, "popup-" + std::to_string(n + 1));
  EXPECT_EQ(*third, "popup-" + std::to_string(n + 2));

  const auto popup = fx.window_state(*first);
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->title, "Velmor");
  // The page's request counts for the position but not for the size: 300 by 200 was asked for and
  // 520 by 720 is given.
  EXPECT_EQ(popup->size, (ui::Size{520, 720}));
  EXPECT_EQ(popup->position, (ui::Position{40, 50}));
  EXPECT_EQ(popup->url, "https://example.org/login");
  // The title follows the page's.
  ASSERT_TRUE(fx.app->page_title(*first, "Sign in"));
  fx.app->run_pending();
  EXPECT_EQ(fx.window_state(*first)->title, "Sign in");

  for (const std::string target : {"http://example.org/", "http://127.0.0.1:4101/", "file:///etc/passwd"}) {
    EXPECT_FALSE(fx.app->window_open("main", target)) << target;
    EXPECT_NE(log.text().find("refused window.open target"), std::string::npos);
    // The log keeps the lines of earlier rounds, so it is the target that ties a refusal to this
    // round.
    EXPECT_NE(log.text().find(target), std::string::npos) << target;
  }
  // A pop-up has the same guard, call-backs included, and opens nothing itself.
  EXPECT_FALSE(*fx.app->page_navigate(*first, "http://example.org/"));
  EXPECT_FALSE(*fx.app->page_navigate(*first, "https://idp.example/auth/google/callback?c=1#x"));
  // Two allowed entries are the opening URL and the redirect; the two cancelled navigations do not
  // count.
  ASSERT_TRUE(fx.pump_until([&] { return allowed_urls(*first).size() == 2; }));
  EXPECT_EQ(allowed_urls(*first).back(), std::string(kOrigin) + "/auth/google/callback?c=1");
  EXPECT_FALSE(fx.app->window_open(*first, "https://example.org/"));
}

TEST_F(WindowGuards, WithoutTheServerOnlyBlankAndHttpsPass) {
  start_main("");
  EXPECT_TRUE(*fx.app->page_navigate("main", "about:blank"));
  EXPECT_TRUE(*fx.app->page_navigate("main", "https://example.org/"));
  EXPECT_FALSE(*fx.app->page_navigate("main", "http://127.0.0.1:4100/"));
  // A call-back has nowhere to go back to: cancelled, and nothing follows.
  EXPECT_FALSE(*fx.app->page_navigate("main", "https://idp.example/auth/google/callback"));
  fx.app->run_pending();
  // The HTTPS page is still the last allowed one, which shows that the cancelled call-back led to
  // no navigation.
  EXPECT_EQ(allowed_urls("main").back(), "https://example.org/");
}

// Query and fragment are ignored, but origin and path must match exactly, so a trailing slash is
// refused. The general HTTPS and "about:blank" allowances do not hold here.
TEST(HudGuard, OnlyItsOwnPageWithAnyQuery) {
  const auto guard = hud_navigation_guard(std::string(kOrigin));
  const std::pair<std::string, bool> cases[] = {
      {std::string(kOrigin) + "/desktop/computer-hud?boot=abc", true},
      {std::string(kOrigin) + "/desktop/computer-hud", true},
      {std::string(kOrigin) + "/desktop/computer-hud?x=1#y", true},
      {std::string(kOrigin) + "/desktop/computer-hud/", false},
      {std::string(kOrigin) + "/desktop", false},
      {"http://127.0.0.1:4101/desktop/computer-hud", false},
      {"https://example.org/desktop/computer-hud", false},
      {"https://example.org/auth/google/callback", false},
      {"about:blank", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(guard(url), allowed) << url;
  // With an empty origin, joining origin and path gives the bare path itself, and that must not
  // pass as a match.
  EXPECT_FALSE(hud_navigation_guard("")("/desktop/computer-hud"));
  EXPECT_EQ(hud_new_window_refusal()("https://example.org/", {}), nullptr);
}

}  // namespace
}  // namespace desktop::shell

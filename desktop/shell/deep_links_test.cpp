/*
 * Checks deep links in three steps: which texts parse, how the opening address is written, and how
 * a link travels from arrival to a navigation of the main window. The first two are tables and
 * exact strings. The flow tests register the links on a WindowFixture, create a main window,
 * report finished page loads by hand and then count the navigations recorded. The window's own
 * first address is one of these, so a count of one means that no link has opened yet.
 */
#include "desktop/shell/deep_links.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/window_test_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace desktop::shell::deep_links {
namespace {

// Written in the lower-case, hyphenated form that to_string gives, because parsed ids are compared
// with this text.
constexpr std::string_view kAgent = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kAgentLink = "velmor://agent/" + std::string(kAgent);

std::string run_link(std::string_view query) { return "velmor://run?" + std::string(query); }
// The link made `size` bytes long with "&" at its end.
std::string pad(std::string link, std::size_t size) { return link + std::string(size - link.size(), '&'); }

TEST(DeepLinks, WhichLinksAreValid) {
  // One task exactly at the byte limit and one a byte over it, to fix the limit as inclusive.
  const std::string task4096(4096, 'x');
  const std::string task4097(4097, 'x');
  const std::string agent = "agent=" + std::string(kAgent);
  struct Case {
    std::string url;
    std::optional<std::string> task;  // the link's task when valid
    bool valid;
  };
  // Each refused entry departs from a valid link in one respect where possible, so a failure
  // points to the rule concerned. The accepted ids include upper case without hyphens, braces and
  // the URN form.
  const Case cases[] = {
      {kAgentLink, std::nullopt, true},
      {"velmor://agent/3F2504E04F8941D39A0C0305E82C3301", std::nullopt, true},
      {"velmor://agent/{3f2504e0-4f89-41d3-9a0c-0305e82c3301}", std::nullopt, true},
      {"velmor://agent/urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301", std::nullopt, true},
      {"VELMOR://agent/" + std::string(kAgent), std::nullopt, true},  // the parser lower-cases the scheme
      {kAgentLink + "/", std::nullopt, false},
      {kAgentLink + "?", std::nullopt, false},
      {kAgentLink + "?x=1", std::nullopt, false},
      {"velmor://agent:9/" + std::string(kAgent), std::nullopt, false},
      {"velmor://u@agent/" + std::string(kAgent), std::nullopt, false},
      {"velmor://u:p@agent/" + std::string(kAgent), std::nullopt, false},
      {kAgentLink + "#f", std::nullopt, false},
      {"velmor://Agent/" + std::string(kAgent), std::nullopt, false},  // an opaque host keeps its case
      {"velmor://agent/not-a-uuid", std::nullopt, false},
      {"velmor://agent", std::nullopt, false},
      {"velmor:agent/" + std::string(kAgent), std::nullopt, false},
      {"https://agent/" + std::string(kAgent), std::nullopt, false},
      {"velmor://other/" + std::string(kAgent), std::nullopt, false},
      {run_link(agent + "&task=Fix+it"), "Fix it", true},
      {run_link("task=Fix%20it&" + agent), "Fix it", true},  // either order
      {"velmor://run/?" + agent + "&task=x", "x", true},
      {run_link(agent + "&task=+a+"), " a ", true},  // white space kept
      {run_link(agent + "&task=" + task4096), task4096, true},
      {run_link(agent + "&task=" + task4097), std::nullopt, false},
      {run_link(agent + "&task=+++"), std::nullopt, false},
      {run_link(agent + "&task=%20%09%E2%80%83"), std::nullopt, false},  // Unicode white space only
      {run_link(agent + "&task="), std::nullopt, false},
      {run_link(agent), std::nullopt, false},
      {run_link("task=x"), std::nullopt, false},
      {run_link(agent + "&" + agent + "&task=x"), std::nullopt, false},
      {run_link(agent + "&task=x&task=y"), std::nullopt, false},
      {run_link(agent + "&task=x&other=1"), std::nullopt, false},
      {run_link("agent=nope&task=x"), std::nullopt, false},
      {"velmor://run/x?" + agent + "&task=x", std::nullopt, false},
      {"velmor://run?" + agent + "&task=x#f", std::nullopt, false},
      {"velmor://run:1?" + agent + "&task=x", std::nullopt, false},
      // Empty pieces of the query are skipped, so only the length limit tells these two apart.
      {pad(run_link(agent + "&task=x"), 16384), "x", true},
      {pad(run_link(agent + "&task=x"), 16385), std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto link = parse_link(c.url);
    EXPECT_EQ(link.has_value(), c.valid) << c.url;
    // A refused link has no fields to compare.
    if (!link) continue;
    // Whatever form the id was written in, it must come out as the same canonical text.
    EXPECT_EQ(link->agent.to_string(), kAgent) << c.url;
    EXPECT_EQ(link->task, c.task) << c.url;
  }
}

TEST(DeepLinks, TheOpeningUrlListsAgentRequestAndTaskFormEncoded) {
  // The trailing slash must not show up doubled in the result, since only the origin of the base
  // is used.
  const auto base = *base::net::Url::parse("http://127.0.0.1:4100/");
  const auto request = *base::text::Uuid::parse("00000000-0000-4000-8000-000000000001");
  const auto agent = *base::text::Uuid::parse("{3F2504E0-4F89-41D3-9A0C-0305E82C3301}");
  // Form encoding turns the spaces into "+", the "&" into "%26" so that it does not end the task,
  // and "ü" into its two UTF-8 bytes, "%C3%BC".
  EXPECT_EQ(opening_url(base, {agent, "Fix it & ship ü"}, request),
            "http://127.0.0.1:4100/desktop/open?agent=3f2504e0-4f89-41d3-9a0c-0305e82c3301"
            "&request=00000000-0000-4000-8000-000000000001&task=Fix+it+%26+ship+%C3%BC");
  // Without a task the parameter is left out altogether, not sent empty.
  EXPECT_EQ(opening_url(base, {agent, std::nullopt}, request),
            "http://127.0.0.1:4100/desktop/open?agent=3f2504e0-4f89-41d3-9a0c-0305e82c3301"
            "&request=00000000-0000-4000-8000-000000000001");
}

struct DeepLinkFlow : ::testing::Test {
  testing::WindowFixture fx;
  const std::string origin = "http://127.0.0.1:4100";

  // The links are registered while the application starts, before a main window exists. The
  // window's address carries a boot token, as the first page does.
  void start_with_main() {
    fx.start([](platform::ui::Application& app) { register_links(app); });
    platform::ui::WindowOptions main;
    main.label = "main";
    main.content = platform::ui::WindowContent::from_url(origin + "/?boot=t0k");
    ASSERT_TRUE(fx.app->create_window(std::move(main)));
  }
  std::vector<std::string> main_navigations() const {
    std::vector<std::string> out;
    // Navigations of other windows are left out, so the counts below concern the main window
    // alone.
    for (const auto& n : fx.app->navigations())
      if (n.window == "main") out.push_back(n.url);
    return out;
  }
  // Plays the part of a finished page load, then runs queued work so that a navigation it caused
  // is already recorded when the test looks.
  void loaded(std::string url) {
    open_startup_links(*fx.app, origin, url);
    fx.app->run_pending();
  }
};

TEST_F(DeepLinkFlow, ALinkWaitsForTheInterfaceAndOnlyTheLastOneOpens) {
  start_with_main();
  handle_urls(*fx.app, {run_link("agent=" + std::string(kAgent) + "&task=first")});
  // The first valid link of the batch wins: the broken text is skipped and the agent link after
  // "second" is not looked at. It also replaces "first", which was still waiting.
  handle_urls(*fx.app, {"not a link", run_link("agent=" + std::string(kAgent) + "&task=second"), kAgentLink});
  loaded(origin + "/?boot=t0k");  // the first page still carries its boot token
  loaded("http://127.0.0.1:4101/");  // another port is not the interface
  fx.app->run_pending();
  // The one navigation is the window's own first address; neither load above made the interface
  // ready.
  EXPECT_EQ(main_navigations().size(), 1u);
  // Same origin and no boot token, so the interface becomes ready and the waiting link opens
  // within this call.
  loaded(origin + "/");
  const auto navigations = main_navigations();
  ASSERT_EQ(navigations.size(), 2u);
  const auto opened = base::net::Url::parse(navigations[1]);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->path(), "/desktop/open");
  const auto pairs = base::net::parse_form_urlencoded(*opened->query());
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"agent", std::string(kAgent)}));
  EXPECT_EQ(pairs[1].first, "request");
  // Parsing the id and writing it back must give the same text, which shows that it is a UUID in
  // canonical form without knowing its random value.
  EXPECT_EQ(base::text::Uuid::parse(pairs[1].second)->to_string(), pairs[1].second);
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"task", "second"}));
  EXPECT_TRUE(fx.window_state("main")->visible);
  // Nothing stays pending; once ready, a later link opens at once, with a new request id.
  loaded(origin + "/other");
  // The load marks the interface ready again, but the link was already taken, so no navigation is
  // added.
  EXPECT_EQ(main_navigations().size(), 2u);
  handle_urls(*fx.app, {run_link("agent=" + std::string(kAgent) + "&task=second")});
  fx.app->run_pending();
  const auto again = main_navigations();
  ASSERT_EQ(again.size(), 3u);
  // Agent and task are the same as before; only the new request id makes the two addresses differ.
  EXPECT_NE(again[2], again[1]);
  EXPECT_EQ(base::net::parse_form_urlencoded(*base::net::Url::parse(again[2])->query())[2].second, "second");
}

TEST_F(DeepLinkFlow, WithoutTheLocalServerLinksStayPending) {
  start_with_main();
  handle_urls(*fx.app, {kAgentLink});
  // The page itself would do, but an empty local origin does not parse, so the interface never
  // becomes ready. The blank page after it has an opaque origin besides.
  open_startup_links(*fx.app, "", origin + "/");
  open_startup_links(*fx.app, "", "about:blank");
  fx.app->run_pending();
  EXPECT_EQ(main_navigations().size(), 1u);
}

TEST_F(DeepLinkFlow, InvalidBatchesWarnOnceAndStartLinksAreHandled) {
  test_support::LogCapture log;
  // A fixture of its own, because the link has to be among the start's arguments before the
  // application starts.
  testing::WindowFixture started({"/usr/bin/velmor-desktop", kAgentLink});
  // Registration handles the start's link at once. It is valid, so it adds no warning to the count
  // below.
  started.start([](platform::ui::Application& app) { register_links(app); });
  platform::ui::WindowOptions main;
  main.label = "main";
  main.content = platform::ui::WindowContent::from_url(origin + "/");
  ASSERT_TRUE(started.app->create_window(std::move(main)));
  // A later start's links arrive as one JSON list; one that is no list is dropped.
  started.app->second_start({{"/usr/bin/velmor-desktop", "velmor://run?task=x", "velmor://nope"}, "/"});
  started.app->run_pending();
  // An empty list holds no valid link either and gives the second warning.
  handle_urls(*started.app, {});
  EXPECT_EQ(log.text().find("ignored invalid Velmor desktop link") != std::string::npos, true);
  std::size_t warnings = 0;
  // Each search begins one character after the last hit, so every occurrence is counted once.
  for (auto at = log.text().find("ignored invalid Velmor desktop link"); at != std::string::npos;
       at = log.text().find("ignored invalid Velmor desktop link", at + 1))
    ++warnings;
  // One for the later start, though it brought two bad links, and one for the empty list.
  EXPECT_EQ(warnings, 2u);
  // The start's own link was kept and opens with the interface.
  open_startup_links(*started.app, origin, origin + "/");
  started.app->run_pending();
  const auto navigations = started.app->navigations();
  // The window's first address and the opening of the start's link. The invalid batches in between
  // did not displace that link.
  ASSERT_EQ(navigations.size(), 2u);
  // The request id is random, so the comparison stops just before its value.
  EXPECT_TRUE(navigations[1].url.starts_with(origin + "/desktop/open?agent=" + std::string(kAgent) + "&request="));
}

}  // namespace
}  // namespace desktop::shell::deep_links

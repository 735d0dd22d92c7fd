/*
 * Drives HeadlessApp from the outside: the tests play the user, the page and the system, then
 * check the events, callbacks and records that come back. The fixture starts an app whose event
 * handler stores each event and answers with the current verdict, so a test sets verdict before
 * the step that raises the event. Work queued for the main loop takes effect when the test's own
 * thread calls run_pending, so checks on it come after that call. The tests at the end call run
 * instead, which turns the loop itself and returns the exit status.
 */
#include "platform/ui/headless/headless.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace platform::ui::headless {
namespace {

using base::json::Object;
using base::json::Value;

// Reports success without opening anything, so a test run leaves the desktop it runs on alone.
struct RecordingOpener final : Opener {
  std::vector<std::string> urls;
  std::expected<void, std::string> open_url(std::string_view url) override {
    // Makes an owned copy, since the viewed text need not outlive the call.
    urls.emplace_back(url);
    return {};
  }
  std::expected<void, std::string> reveal_items(const std::vector<std::string>&) override { return {}; }
};

struct HeadlessTest : testing::Test {
  // Grows over the whole test, so a test that makes a second app has to clear it first.
  std::vector<RunEvent> events;
  // Read by the handler when an event arrives, not when the call that causes it is made; set it
  // before run_pending if the event comes from queued work.
  EventVerdict verdict = EventVerdict::proceed;
  // Declared last so that the fixture lets go of the app before events and verdict, which the
  // app's handler uses, are destroyed.
  std::shared_ptr<HeadlessApp> app;

  // Overwrites any args in the given setup. The second argument is a deep link, which the deep
  // link test expects to find as the current one.
  std::shared_ptr<HeadlessApp> make(AppSetup setup = {}) {
    setup.args = {"/usr/bin/velmor-desktop", "velmor://agent/1"};
    Options options;
    options.opener = std::make_shared<RecordingOpener>();
    app = HeadlessApp::create(std::move(setup), options);
    // EXPECT is used because the ASSERT macros return void and do not compile in a function that
    // returns a value.
    EXPECT_TRUE(app->start(nullptr, [this](Application&, const RunEvent& e) {
      events.push_back(e);
      return verdict;
    }));
    return app;
  }

  // A failed creation is recorded with its error text and gives null, so the calling test carries
  // on.
  std::shared_ptr<Window> window(WindowOptions o) {
    auto w = app->create_window(std::move(o));
    EXPECT_TRUE(w) << (w ? "" : w.error());
    return w ? *w : nullptr;
  }
};

// A hold applies to one request only: the second exit asks the handler again, which gives two
// events and two exit records, the first marked as held.
TEST_F(HeadlessTest, AnExitGoesThroughTheHandlerWhichMayHoldIt) {
  struct Case {
    std::optional<int> code;
    int status;
  };
  // An exit without a code ends with status 0, but its event still carries nullopt, so a handler
  // can tell it from exit(0).
  for (const auto& c : {Case{3, 3}, Case{std::nullopt, 0}}) {
    events.clear();
    make();
    verdict = EventVerdict::hold;
    app->exit(c.code);
    app->run_pending();
    // A held exit leaves no status behind, so the app still counts as running.
    EXPECT_FALSE(app->exit_status());
    verdict = EventVerdict::proceed;
    app->exit(c.code);
    app->run_pending();
    EXPECT_EQ(app->exit_status(), c.status);
    ASSERT_EQ(events.size(), 2u);
    const auto& request = std::get<ExitRequested>(events[0]);
    EXPECT_EQ(request.code, c.code);
    EXPECT_TRUE(request.can_hold);
    const auto exits = app->exits();
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_TRUE(exits[0].held);
    EXPECT_FALSE(exits[1].held);
  }
}

// The handler is told of a restart but has no say in it: can_hold is false and its hold verdict
// has no effect.
TEST_F(HeadlessTest, ARestartCannotBeHeld) {
  make();
  verdict = EventVerdict::hold;
  app->restart();
  app->run_pending();
  ASSERT_EQ(events.size(), 1u);
  const auto& request = std::get<ExitRequested>(events[0]);
  EXPECT_EQ(request.code, kRestartExitCode);
  EXPECT_FALSE(request.can_hold);
  // The code in the event and the final status are separate values; the status of a restart is 0.
  EXPECT_EQ(app->exit_status(), 0);
  EXPECT_EQ(app->restarts(), 1u);
}

TEST_F(HeadlessTest, ACloseRequestHeldKeepsTheWindow) {
  make();
  window({.label = "main", .content = WindowContent::from_url("http://127.0.0.1:1/")});
  window({.label = "popup-1", .content = WindowContent::from_url("https://example.org/")});
  verdict = EventVerdict::hold;
  // True means that the request reached a window, not that the window closed; this one is held and
  // stays.
  ASSERT_TRUE(app->request_close("main"));
  verdict = EventVerdict::proceed;
  ASSERT_TRUE(app->request_close("popup-1"));
  // No run_pending is needed before this check: request_close has asked the handler and acted on
  // the verdict by the time it returns.
  EXPECT_TRUE(app->window("main"));
  EXPECT_FALSE(app->window("popup-1"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<CloseRequested>(events[0]).label, "main");
  // The label went away with its window, so there is nothing left to ask.
  EXPECT_FALSE(app->request_close("popup-1"));
}

// The guard is asked about the first document, about moves the page makes and about moves the
// application makes, in the order they happen.
TEST_F(HeadlessTest, TheGuardSeesEveryTopDocumentNavigation) {
  make();
  std::vector<std::string> asked;
  WindowOptions o{.label = "main", .content = WindowContent::from_html("<p>server down</p>")};
  o.on_navigation = [&](const std::string& url) {
    asked.push_back(url);
    return url == "about:blank" || url.starts_with("https://");
  };
  auto w = window(std::move(o));
  // Content given as HTML has no address of its own, so both the guard and url() see about:blank.
  EXPECT_EQ(w->url(), "about:blank");
  // page_navigate gives the guard's verdict directly, while navigate below only reports that the
  // request was taken; its verdict falls later.
  EXPECT_EQ(app->page_navigate("main", "https://example.org/"), true);
  EXPECT_EQ(app->page_navigate("main", "http://example.org/"), false);
  // Succeeds although the guard refuses the address once it is asked.
  ASSERT_TRUE(w->navigate("file:///etc/passwd"));
  ASSERT_TRUE(w->navigate("https://example.com/"));
  app->run_pending();
  EXPECT_EQ(asked, (std::vector<std::string>{"about:blank", "https://example.org/", "http://example.org/",
                                             "file:///etc/passwd", "https://example.com/"}));
  EXPECT_EQ(w->url(), "https://example.com/");
  const auto nav = app->navigations();
  ASSERT_EQ(nav.size(), 5u);
  // Refused navigations are recorded too, in the order asked, so index 3 is the file address.
  EXPECT_FALSE(nav[3].allowed);
}

TEST_F(HeadlessTest, PageEventsReachTheirHandlers) {
  make();
  std::vector<std::string> seen;
  WindowOptions o{.label = "main", .content = WindowContent::from_url("http://127.0.0.1:7/?boot=t")};
  o.on_page_load = [&](Window& w, const std::string& url, PageLoadEvent e) {
    seen.push_back(w.label() + (e == PageLoadEvent::started ? " started " : " finished ") + url);
  };
  // The window's title changes here because the handler passes the page's title on.
  o.on_title = [&](Window& w, const std::string& title) { (void)w.set_title(title); };
  window(std::move(o));
  ASSERT_TRUE(app->page_loaded("main", "http://127.0.0.1:7/"));
  ASSERT_TRUE(app->page_title("main", "Home"));
  app->run_pending();
  // The started event carries the address the window was created with, the finished one the
  // address given to page_loaded. Here the page has dropped its boot query in between, and url()
  // follows the later address.
  EXPECT_EQ(seen, (std::vector<std::string>{"main started http://127.0.0.1:7/?boot=t", "main finished http://127.0.0.1:7/"}));
  EXPECT_EQ(app->window("main")->title(), "Home");
  EXPECT_EQ(app->window("main")->url(), "http://127.0.0.1:7/");
}

TEST_F(HeadlessTest, WindowOpenMakesWhatTheHandlerBuilds) {
  make();
  WindowOptions o{.label = "main", .content = WindowContent::from_url("http://127.0.0.1:7/")};
  int n = 0;
  // Returning null refuses the popup; otherwise window_open reports the label of the returned
  // window. The return type is spelled out because nullptr and a shared_ptr would not deduce to
  // one type.
  o.on_new_window = [&](const std::string& url, const NewWindowFeatures& f) -> std::shared_ptr<Window> {
    if (!url.starts_with("https://")) return nullptr;
    WindowOptions p{.label = "popup-" + std::to_string(++n), .content = WindowContent::from_url(url)};
    p.features = f;
    // An explicit size wins over the one in the features: the page asks for 100 by 100 and gets
    // 520 by 720, while the position 40, 50 is kept.
    p.inner_size = Size{520, 720};
    auto made = app->create_window(std::move(p));
    return made ? *made : nullptr;
  };
  window(std::move(o));
  NewWindowFeatures features{Position{40, 50}, Size{100, 100}, nullptr};
  EXPECT_EQ(app->window_open("main", "https://example.org/", features), "popup-1");
  // The handler returns before it counts n up, so a refused popup uses no label.
  EXPECT_FALSE(app->window_open("main", "http://example.org/"));
  const auto states = app->window_states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].position, (Position{40, 50}));
  EXPECT_EQ(states[1].size, (Size{520, 720}));
  EXPECT_EQ(states[1].url, "https://example.org/");
}

TEST_F(HeadlessTest, WindowWorkFromOtherThreadsRunsOnTheMainLoopInOrder) {
  make();
  std::vector<int> order;
  std::thread::id ran_on;
  // Starts as an error because a default-built expected would hold a null pointer and still count
  // as success.
  std::expected<std::shared_ptr<Window>, std::string> made = std::unexpected(std::string("not yet"));
  std::atomic<bool> done{false};
  // order and ran_on are touched only by the posted work on the test's thread, and made is read
  // after the join, so only done has to be atomic.
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) app->post([&, i] { order.push_back(i); ran_on = std::this_thread::get_id(); });
    made = app->create_window({.label = "main", .content = WindowContent::from_url("about:blank")});
    done = true;
  });
  // The loop has to turn while the worker is busy: create_window is carried out here, so joining
  // first could leave both threads waiting for each other.
  while (!done) {
    // The time limit lets the loop look at done again even when nothing more is posted.
    app->wait_posted(std::chrono::milliseconds(50));
    app->run_pending();
  }
  worker.join();
  EXPECT_TRUE(made);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(app->window("main"));
}

TEST_F(HeadlessTest, VisibilityAndFocusFollowTheOperations) {
  make();
  auto main = window({.label = "main", .content = WindowContent::from_url("about:blank")});
  // Created hidden and without focus, so the main window made before it keeps the focus.
  auto hud = window({.label = "computer-hud",
                     .content = WindowContent::from_url("about:blank"),
                     .flags = {.visible = false, .focus = false, .focusable = false}});
  EXPECT_TRUE(main->is_focused());
  EXPECT_FALSE(hud->is_visible());
  (void)main->hide();
  (void)hud->show();
  (void)hud->set_position({10, 20});
  (void)hud->set_size({630, 405});
  EXPECT_FALSE(hud->is_visible());  // not before the main loop ran them
  app->run_pending();
  EXPECT_FALSE(main->is_visible());
  EXPECT_FALSE(main->is_focused());
  EXPECT_TRUE(hud->is_visible());
  EXPECT_EQ(hud->outer_position(), (Position{10, 20}));
  EXPECT_EQ(hud->inner_size(), (Size{630, 405}));
  (void)main->show();
  (void)main->set_focus();
  (void)main->emit("activity", Object{{"n", 1}});
  (void)main->close();
  // Runs the four calls above. The emit comes before the close, so it is on record although its
  // window is gone.
  app->run_pending();
  EXPECT_FALSE(app->window("main"));
  // The shared pointer outlives the window; an operation on a closed window returns an error.
  EXPECT_FALSE(main->show());
  ASSERT_EQ(app->emits().size(), 1u);
  EXPECT_EQ(app->emits()[0].event, "activity");
}

// message returns as soon as the dialog is open, and the callback runs when answer_dialog supplies
// the choice.
TEST_F(HeadlessTest, DialogsAreAnsweredLater) {
  make();
  std::vector<std::optional<std::string>> answers;
  ASSERT_TRUE(app->dialogs().message({"Updates", "Install?", MessageKind::info, {"Install", "Later"}, std::nullopt},
                                     [&](std::optional<std::string> b) { answers.push_back(b); }));
  ASSERT_TRUE(app->dialogs().message({"Updates", "Up to date.", MessageKind::error, {"OK"}, std::nullopt},
                                     [&](std::optional<std::string> b) { answers.push_back(b); }));
  const auto open = app->dialog_records();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].kind, "info");
  EXPECT_EQ(open[1].kind, "error");
  // A text that is none of the dialog's buttons is refused and leaves the dialog open, so the next
  // answer still counts.
  EXPECT_FALSE(app->answer_dialog(open[0].id, "Maybe"));
  ASSERT_TRUE(app->answer_dialog(open[0].id, "Install"));
  // nullopt is accepted though it names no button: it stands for a dialog ended without a choice.
  ASSERT_TRUE(app->answer_dialog(open[1].id, std::nullopt));
  // A dialog takes one answer; a second is refused and its callback does not run again.
  EXPECT_FALSE(app->answer_dialog(open[1].id, "OK"));
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{"Install", std::nullopt}));
}

TEST_F(HeadlessTest, TrayClicksAndMenuFollowTheEntries) {
  make();
  std::vector<std::string> menu;
  std::vector<TrayEvent> clicks;
  // The update entry starts disabled. The separator takes a place in the list as well, so quit is
  // at index 3.
  TrayOptions o{.id = "main", .tooltip = "tip", .menu = {{"show", "Open", true}, {"update", "Update available", false},
                                                         MenuEntry::separator(), {"quit", "Quit", true}}};
  o.on_menu = [&](const std::string& id) { menu.push_back(id); };
  o.on_event = [&](const TrayEvent& e) { clicks.push_back(e); };
  auto tray = app->create_tray(std::move(o));
  ASSERT_TRUE(tray);
  EXPECT_FALSE(app->create_tray({.id = "main"}));
  // A click on a disabled entry fails and does not reach on_menu, which is why menu later holds
  // just two ids.
  EXPECT_FALSE(app->tray_menu_click("main", "update"));
  TrayMenuItem update{*tray, "update"};
  ASSERT_TRUE(update.set_enabled(true));
  ASSERT_TRUE(update.set_text("Restart to update (1.2.3)"));
  EXPECT_FALSE((*tray)->set_item_text("nope", "x"));
  ASSERT_TRUE((*tray)->set_tooltip("Velmor Desktop — Restart to update (1.2.3)"));
  app->run_pending();
  ASSERT_TRUE(app->tray_menu_click("main", "update"));
  ASSERT_TRUE(app->tray_menu_click("main", "quit"));
  ASSERT_TRUE(app->tray_activate("main"));
  EXPECT_EQ(menu, (std::vector<std::string>{"update", "quit"}));
  // One activation yields two events, the left button going down and then up; menu clicks add none
  // here.
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].state, ButtonState::down);
  EXPECT_EQ(clicks[1].state, ButtonState::up);
  EXPECT_EQ(clicks[1].button, MouseButton::left);
  const auto record = app->trays().at(0);
  EXPECT_EQ(record.tooltip, "Velmor Desktop — Restart to update (1.2.3)");
  EXPECT_EQ(record.items[1].text, "Restart to update (1.2.3)");
}

TEST_F(HeadlessTest, ShortcutsHeldElsewhereCannotBeRegistered) {
  std::vector<std::pair<std::string, ShortcutState>> pressed;
  AppSetup setup;
  setup.on_shortcut = [&](const std::string& a, ShortcutState s) { pressed.emplace_back(a, s); };
  make(std::move(setup));
  // Plays another program that already owns the combination, so registering it here must fail.
  app->hold_elsewhere("Ctrl+Alt+K");
  EXPECT_FALSE(app->shortcuts().register_shortcut("Ctrl+Alt+K"));
  EXPECT_FALSE(app->shortcuts().register_shortcut("Ctrl++"));
  ASSERT_TRUE(app->shortcuts().register_shortcut("Ctrl+Shift+F12"));
  // Registering twice is an error, and the first registration stays in force.
  EXPECT_FALSE(app->shortcuts().register_shortcut("Ctrl+Shift+F12"));
  EXPECT_TRUE(app->shortcuts().is_registered("Ctrl+Shift+F12"));
  EXPECT_FALSE(app->press_shortcut("Ctrl+Alt+K"));
  ASSERT_TRUE(app->press_shortcut("Ctrl+Shift+F12"));
  // A single press_shortcut reports both halves, pressed and then released, under the text used to
  // register it.
  EXPECT_EQ(pressed, (std::vector<std::pair<std::string, ShortcutState>>{{"Ctrl+Shift+F12", ShortcutState::pressed},
                                                                         {"Ctrl+Shift+F12", ShortcutState::released}}));
  ASSERT_TRUE(app->shortcuts().unregister_shortcut("Ctrl+Shift+F12"));
  EXPECT_FALSE(app->press_shortcut("Ctrl+Shift+F12"));
}

TEST_F(HeadlessTest, ASecondStartsLinksAreOneOpenUrlEvent) {
  std::vector<SecondStart> starts;
  AppSetup setup;
  setup.on_second_start = [&](Application&, const SecondStart& s) { starts.push_back(s); };
  make(std::move(setup));
  // Comes from the arguments set in make; the program path before the link is left out.
  EXPECT_EQ(app->deep_links().current(), (std::vector<std::string>{"velmor://agent/1"}));
  std::vector<std::string> payloads;
  app->deep_links().on_open_url([&](const std::string& p) { payloads.push_back(p); });
  // Of the four arguments two are links, and they arrive together as one JSON array in argument
  // order.
  app->second_start({{"exe", "velmor://run?task=a", "--flag", "velmor://agent/2"}, "/tmp"});
  // A start without links raises no open-url event but is still reported to on_second_start.
  app->second_start({{"exe"}, "/"});
  EXPECT_EQ(payloads, (std::vector<std::string>{R"(["velmor://run?task=a","velmor://agent/2"])"}));
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].cwd, "/tmp");
}

TEST_F(HeadlessTest, InvokesCarryTheirPageAndAnswerThroughTheMainLoop) {
  AppSetup setup;
  auto& p = setup.context.permissions.resolved;
  // Grants the command to the window labelled main, for pages on any port of 127.0.0.1. Having a
  // remote pattern, it matches only calls that carry a page URL.
  p.allowed["denylist"].push_back(CommandGrant{{"main"}, {}, *UrlPattern::parse("http://127.0.0.1:*"), std::nullopt});
  std::vector<InvokeRequest> requests;
  setup.dispatch = [&](InvokeRequest r, std::shared_ptr<InvokeResponder> responder) {
    requests.push_back(r);
    // Replies from another thread to show that the answer still returns through the main loop. The
    // lambda's copy keeps the responder alive after the dispatcher returns.
    std::thread([responder] { responder->reply(Value("done")); }).detach();
    return true;
  };
  make(std::move(setup));
  window({.label = "main", .content = WindowContent::from_url("http://127.0.0.1:9/"), .local_origin = "http://127.0.0.1:9"});
  // No grant lists this command, so check_invoke refuses it with the ACL text.
  auto refused = app->invoke("main", "http://127.0.0.1:9/", "get_settings", Object{});
  // The command is granted, but the page is not of the window's local origin, so it is told that
  // it has no bridge.
  auto outside = app->invoke("main", "https://example.org/", "denylist", Object{});
  EXPECT_FALSE(refused->result());  // answers reach the page through the main loop
  app->run_pending();
  ASSERT_TRUE(refused->result());
  EXPECT_EQ(*refused->result(), InvokeResult(std::unexpected(std::string("Command get_settings not allowed by ACL"))));
  EXPECT_EQ(*outside->result(), InvokeResult(std::unexpected(std::string(kNoBridge))));
  auto ok = app->invoke("main", "http://127.0.0.1:9/x", "denylist", Object{{"a", 1}});
  // The reply may come at any moment from the detached thread, so the loop turns until it has
  // arrived.
  while (!ok->result()) {
    app->wait_posted(std::chrono::milliseconds(50));
    app->run_pending();
  }
  EXPECT_EQ(*ok->result(), InvokeResult(Value("done")));
  // The two refused calls never reached the dispatcher.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].page_url, "http://127.0.0.1:9/x");
  EXPECT_EQ(requests[0].args, Value(Object{{"a", 1}}));
}

// Holds a single page, so every other key is a miss and becomes a 404.
struct OnePage final : AssetProvider {
  void setup() const override {}
  std::optional<std::string> get(std::string_view key) const override {
    if (key == "/index.html") return std::string("<p>offline</p>");
    return std::nullopt;
  }
  void iterate(const std::function<void(std::string_view)>& visit) const override { visit("/index.html"); }
  std::vector<PolicyHash> csp_hashes(std::string_view) const override { return {}; }
};

TEST_F(HeadlessTest, PagesOfTheLayersOwnOriginAreServedWithTheirPolicy) {
  AppSetup setup;
  setup.context.configuration.csp = "default-src 'self'";
  setup.context.assets = std::make_shared<OnePage>();
  make(std::move(setup));
  auto w = window({.label = "main", .content = WindowContent::from_url("velmor-app://localhost/?x=1")});
  (void)w->navigate("velmor-app://localhost/nothing.js");
  (void)w->navigate("https://example.org/");
  app->run_pending();
  const auto loads = app->loads();
  // Three addresses were visited but two loads recorded: example.org is outside the layer's own
  // origin and is not served from the assets.
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].status, 200);
  // The configured policy has no script-src; the served one gains it.
  EXPECT_EQ(loads[0].policy, "default-src 'self'; script-src 'self'");
  EXPECT_EQ(loads[1].status, 404);
}

TEST(HeadlessRun, ASetupErrorEndsTheStartWith101) {
  auto app = HeadlessApp::create({}, {});
  // Has to start before run, which writes the message while it fails.
  testing::internal::CaptureStderr();
  const int status = app->run([](Application&) -> std::expected<void, std::string> { return std::unexpected(std::string("audit chain broken")); },
                              nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to setup app: audit chain broken\n");
  EXPECT_EQ(status, 101);
}

TEST(HeadlessRun, TheLoopRunsUntilAnExitGoesAhead) {
  auto app = HeadlessApp::create({}, {});
  const int status = app->run(
      [](Application& a) -> std::expected<void, std::string> {
        // run keeps the test's thread busy, so the exit comes from a second one. With no event
        // handler to hold it, it goes ahead and run returns 4.
        std::thread([&a] { a.exit(4); }).detach();
        return {};
      },
      nullptr);
  EXPECT_EQ(status, 4);
}

}  // namespace
}  // namespace platform::ui::headless

// The GTK backend under a real X server, window manager and session bus (tests/support/ui-session.sh), with
// python3's http.server as the pages' peer and a recording xdg-open on PATH.
#include "platform/ui/gtk/gtk_backend.hpp"

#include "desktop/app_config/desktop_context.hpp"
#include "desktop/app_config/web_ui.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"
#include "platform/ui/app_origin.hpp"
#include "platform/ui/gtk/application.hpp"
#include "platform/ui/gtk/web_window.hpp"
#include "platform/ui/single_instance.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// Runs the main loop (this test's thread owns it) until `done` holds or `limit` has passed.
template <typename F>
bool spin_until(F&& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Handles every event that is ready without blocking, then looks at the condition again and
  // sleeps only when it still fails. The limit is checked between those rounds, and a condition
  // that already holds returns true without running the loop.
  while (!done()) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void spin_for(std::chrono::milliseconds span) {
  // The condition never holds, so the main loop is served for the whole span. A plain sleep would
  // hold up the very events whose absence the tests want to see.
  spin_until([] { return false; }, span);
}

std::filesystem::path testdata() { return std::filesystem::path(VELMOR_SOURCE_DIR) / "platform/ui/gtk/testdata"; }

// testdata/pages.py on a free loopback port.
class PageServer {
 public:
  // A constructor cannot report failure, so a spawn that fails or a port file that does not appear
  // within 10 seconds leaves port_ empty, and started() answers false.
  PageServer() {
    platform::process::Command command;
    command.program = "/usr/bin/python3";
    command.args = {(testdata() / "pages.py").string(), (testdata() / "www").string(), (dir_ / "port").string()};
    command.stdin_stream = platform::process::Stdio::null();
    command.stdout_stream = platform::process::Stdio::null();
    command.stderr_stream = platform::process::Stdio::inherit();
    auto child = platform::process::Child::spawn(command);
    if (!child) return;
    child_.emplace(std::move(*child));
    // The child is told where to write its port, and the file's appearance is the sign that it can
    // be used.
    spin_until([&] { return std::filesystem::exists(dir_ / "port"); }, 10s);
    if (std::filesystem::exists(dir_ / "port")) port_ = read_text(dir_ / "port");
  }
  bool started() const { return !port_.empty(); }
  const std::string& port() const { return port_; }
  // Has no slash at the end, so it serves both as an origin to compare and as a prefix for paths
  // that start with one.
  std::string origin() const { return "http://127.0.0.1:" + port_; }

 private:
  // Members are destroyed in reverse order, so the child object goes before the folder its port
  // file is in.
  TempDir dir_;
  std::optional<platform::process::Child> child_;
  std::string port_;
};

// The desktop's own context (its permission table and web UI), no dispatcher.
ui::AppSetup desktop_setup() {
  ui::AppSetup setup;
  setup.context =
      desktop::app_config::build_context(ui::make_asset_provider(desktop::app_config::embedded_web_ui().assets));
  setup.args = {"velmor-desktop"};
  return setup;
}

// An application without the single-instance socket and the relaunch, which belong to the program.
std::shared_ptr<ui::gtk::GtkApp> make_app() {
  // ASSERT macros work only in functions returning void, so the failure is recorded and null
  // returned. Callers must check the pointer before using it.
  if (auto opened = ui::gtk::open_display(); !opened) {
    ADD_FAILURE() << opened.error();
    return nullptr;
  }
  return std::make_shared<ui::gtk::GtkApp>(desktop_setup(), ui::gtk::GtkApp::Options{});
}

// Runs `expression` in the page and answers "ok:" and its JSON, or "err:" and the rejection's text, which the
// page reports through its title.
std::string page_result(ui::Window& window, const std::string& expression) {
  // Each call gets a tag of its own, so a title left by an earlier call, or one the page set
  // itself, is not taken for this answer. The third call would wait for a title such as
  // "result3:ok:true" and return "ok:true".
  static int calls = 0;
  const std::string tag = "result" + std::to_string(++calls) + ":";
  (void)window.evaluate_script("Promise.resolve().then(() => (" + expression + ")).then(" +
                               "(v) => { document.title = '" + tag + "ok:' + JSON.stringify(v === undefined ? null : v); }, " +
                               "(e) => { document.title = '" + tag + "err:' + String(e); });");
  std::string title;
  // The title reaches this process through the main loop, so it is polled while the loop runs. On
  // a timeout the last title seen is returned, which shows up in the failed comparison.
  if (!spin_until([&] {
        title = window.title();
        return title.starts_with(tag);
      }))
    return "timed out; title " + title;
  return title.substr(tag.size());
}

// The visible part of the window's page as a PNG in the build folder's artifacts, for whoever looks at a run.
void snapshot(ui::Window& window, const std::string& name) {
  auto* web = dynamic_cast<ui::gtk::WebWindow*>(&window);
  // ASSERT leaves only this helper, not the test that called it, though the test is still marked
  // as failed.
  ASSERT_NE(web, nullptr);
  const auto shot = std::filesystem::path(VELMOR_BINARY_DIR) / "artifacts" / name;
  std::filesystem::create_directories(shot.parent_path());
  // Written beside its place and renamed into it, so that runs side by side never see each other's half.
  const auto part = std::filesystem::path(shot.string() + "." + std::to_string(::getpid()));
  // Handed to the asynchronous callback as a plain pointer to this stack frame, which is why the
  // function waits for written before going on.
  struct Target {
    std::string path;
    std::atomic<bool> written = false;
  } target{part.string()};
  webkit_web_view_get_snapshot(
      web->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        auto* t = static_cast<Target*>(data);
        if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
          cairo_surface_write_to_png(surface, t->path.c_str());
          cairo_surface_destroy(surface);
        }
        // Set even when no surface came back, so that the wait ends. The check for the file then
        // reports the failure.
        t->written = true;
      },
      &target);
  ASSERT_TRUE(spin_until([&] { return target.written.load(); }));
  ASSERT_TRUE(std::filesystem::exists(part));
  // Both names lie in the same folder, so the rename replaces an earlier picture in one step.
  std::filesystem::rename(part, shot);
}

// Runs xdotool to its end while the main loop goes on; true when it succeeded.
bool xdotool(std::vector<std::string> args) {
  platform::process::Command command;
  command.program = "xdotool";
  command.args = std::move(args);
  command.stdin_stream = platform::process::Stdio::null();
  command.stdout_stream = platform::process::Stdio::null();
  command.stderr_stream = platform::process::Stdio::inherit();
  auto child = platform::process::Child::spawn(command);
  std::optional<platform::process::ExitStatus> status;
  // The child is polled and not waited for, because the windows xdotool acts on belong to this
  // thread and need its main loop to respond. If the spawn fails or 10 seconds pass, status stays
  // empty and the answer is false.
  if (child) spin_until([&] { return (status = child->try_wait()).has_value(); }, 10s);
  return status && status->success();
}

// Waits for the visible window of that exact title and makes it the active one. xdotool walks the window tree
// while the toolkit may still create and destroy windows of its own, and a window gone in between ends that walk
// with BadWindow, so the search is tried again.
bool activate_window(const std::string& title) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The name is matched as a regular expression, anchored at both ends so that a longer title
    // does not match. The title must therefore hold no special characters of its own.
    if (xdotool({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$", "windowactivate", "--sync"}))
      return true;
    spin_for(200ms);
  }
  return false;
}

// Gives two type names: ["object","object"] in a page that has the bridge,
// ["undefined","undefined"] in one that has not. The chain of && stops at the first missing
// object, so the probe does not throw where window.webkit is absent.
constexpr const char* kBridgeProbe =
    "[typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.invoke), "
    "typeof window.__VELMOR_SHELL__]";

// Shares one application and two page servers among all its tests. Windows take the first server's
// origin as their local one unless told otherwise, and the second server stands for a foreign
// origin that differs only in its port.
class GtkBackend : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = make_app();
    ASSERT_TRUE(app_);
    server_ = new PageServer();
    other_server_ = new PageServer();
  }
  // The application goes last and is reset here explicitly, so that it does not live on until the
  // static objects are destroyed at exit.
  static void TearDownTestSuite() {
    delete server_;
    delete other_server_;
    app_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(server_->started() && other_server_->started()) << "the page server did not start";
  }
  // No window outlives its test: their callbacks hold what the test kept on its stack.
  void TearDown() override {
    for (const auto& w : app_->windows()) (void)w->close();
    // Closing takes effect through the main loop, so the list is polled until it is empty. The
    // next test can then use the same labels again.
    EXPECT_TRUE(spin_until([] { return app_->windows().empty(); }, 5s));
  }

  // A window on `url` whose local origin is the page server's, once its page has finished loading.
  std::shared_ptr<ui::Window> open(const std::string& label, const std::string& url,
                                   ui::NavigationGuard guard = nullptr, std::string local_origin = "") {
    // Held by shared pointer because the load callback stays with the window, which goes on living
    // after this function has returned and may load further pages.
    auto loaded = std::make_shared<std::atomic<int>>(0);
    ui::WindowOptions options;
    options.label = label;
    options.content = ui::WindowContent::from_url(url);
    // The local origin does not follow from the URL. A test opens a foreign page by passing
    // another server's URL and leaving this at the first server's origin.
    options.local_origin = local_origin.empty() ? server_->origin() : local_origin;
    options.title = label;
    options.inner_size = ui::Size{640, 420};
    options.on_navigation = std::move(guard);
    options.on_page_load = [loaded](ui::Window&, const std::string&, ui::PageLoadEvent event) {
      if (event == ui::PageLoadEvent::finished) ++*loaded;
    };
    auto window = app_->create_window(std::move(options));
    EXPECT_TRUE(window) << (window ? "" : window.error());
    if (!window) return nullptr;
    // A load that does not finish is recorded as a failure, but the window is still returned, so
    // the test goes on and can show more.
    EXPECT_TRUE(spin_until([&] { return *loaded > 0; })) << "no page load finished for " << url;
    return *window;
  }

  static inline std::shared_ptr<ui::gtk::GtkApp> app_;
  static inline PageServer* server_ = nullptr;
  static inline PageServer* other_server_ = nullptr;
};

TEST(GtkRendering, SharedMemoryOnlyWithoutARenderNode) {
  test_support::TempDir dir;
  struct Case {
    std::vector<std::string> entries;
    bool shared_memory;
  };
  const Case cases[] = {{{}, true}, {{"card0"}, true}, {{"card0", "renderD128"}, false}};
  for (const auto& c : cases) {
    // The folder is named after the number of entries (dri0, dri1, dri2), so each case needs a
    // different count to start from an empty folder of its own.
    const auto dri = dir / ("dri" + std::to_string(c.entries.size()));
    std::filesystem::create_directories(dri);
    for (const auto& e : c.entries) test_support::write_text(dri / e, "");
    EXPECT_EQ(ui::gtk::prefers_shared_memory_rendering(dri), c.shared_memory) << c.entries.size();
  }
  // A folder that does not exist counts as one without a render node.
  EXPECT_TRUE(ui::gtk::prefers_shared_memory_rendering(dir / "missing"));
}

TEST(GtkProcesses, PagesOfOneWebOriginShareAProcess) {
  struct Case {
    const char* url;
    const char* open_url;
    bool shared;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4000/desktop/computer-hud?boot=a", "http://127.0.0.1:4000/", true},
      {"https://app.example/x", "https://app.example:443/y#z", true},
      {"http://127.0.0.1:4000/", "http://127.0.0.1:4001/", false},
      {"http://localhost:4000/", "http://127.0.0.1:4000/", false},
      {"https://app.example/", "http://app.example/", false},
      {"http://127.0.0.1:4000/", "about:blank", false},
      {"about:blank", "about:blank", false},
      {"velmor-app://localhost/", "velmor-app://localhost/", false},
      {"not a url", "not a url", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ui::gtk::shares_web_process(c.url, c.open_url), c.shared) << c.url << " beside " << c.open_url;
}

TEST_F(GtkBackend, BridgeChecksEveryCallOfTheLocalPage) {
  TempDir bin;
  const auto record = bin / "opened";
  write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$VELMOR_TEST_OPEN_RECORD\"\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = bin.path().string() + ":" + std::getenv("PATH");
  test_support::ScopedEnv on_path("PATH", path.c_str());
  test_support::ScopedEnv recording("VELMOR_TEST_OPEN_RECORD", record.c_str());

  // The desktop's capability grants the opener to its main window.
  auto window = open("main", server_->origin() + "/local.html");
  ASSERT_TRUE(window);
  EXPECT_EQ(page_result(*window, kBridgeProbe), R"(ok:["object","object"])");

  struct Case {
    std::string call;
    std::string answer;
    std::string opened;  // what the recording xdg-open has got by then
  };
  // The last column accumulates, since the record is not cleared between cases. The refused file
  // URL must therefore leave exactly the one line the https URL wrote before it.
  const Case cases[] = {
      {"window.__VELMOR_SHELL__.core.invoke('get_settings')", "err:Command get_settings not allowed by ACL", ""},
      {"window.__VELMOR_SHELL__.opener.openUrl('https://example.org/')", "ok:null", "https://example.org/\n"},
      // Outside the opener's URL scope: refused, and nothing more is started.
      {"window.__VELMOR_SHELL__.opener.openUrl('file:///etc/passwd')", "err:", "https://example.org/\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string answer = page_result(*window, c.call);
    // A bare "err:" accepts any rejection, for the case whose wording is not pinned down here.
    if (c.answer == "err:")
      EXPECT_THAT(answer, testing::StartsWith("err:"));
    else
      EXPECT_EQ(answer, c.answer);
    // An allowed call starts its program asynchronously, so the record may appear after the page
    // has its answer. In the last case the file is already there and this returns at once.
    if (!c.opened.empty()) spin_until([&] { return std::filesystem::exists(record); }, 5s);
    spin_for(150ms);  // a refused call would have started its program by now
    EXPECT_EQ(std::filesystem::exists(record) ? read_text(record) : "", c.opened);
  }

  (void)window->evaluate_script("document.getElementById('out').textContent = 'bridge answered every call'");
  snapshot(*window, "ui-gtk-bridge.png");
  (void)window->close();
}

TEST_F(GtkBackend, OtherPagesFindNoBridge) {
  struct Case {
    const char* what;
    std::string url;
  };
  // The first page differs from the local origin only in its port, which the engine's allow-list
  // cannot express, so the origin check inside the scripts has to keep the bridge out. The second
  // is the local server itself under another host name.
  const Case cases[] = {
      {"another loopback port", other_server_->origin() + "/other.html"},
      {"another host", "http://localhost:" + server_->port() + "/other.html"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto window = open("nobridge-" + std::to_string(++n), c.url);
    ASSERT_TRUE(window);
    EXPECT_EQ(page_result(*window, kBridgeProbe), R"(ok:["undefined","undefined"])");
    (void)window->close();
  }
}

TEST_F(GtkBackend, GuardJudgesTheTopDocumentNeverItsFrames) {
  // Guards the record, so the test does not depend on which thread calls the guard.
  std::mutex mutex;
  std::vector<std::string> judged;
  const std::string local = server_->origin();
  auto guard = [&](const std::string& url) {
    std::lock_guard lock(mutex);
    judged.push_back(url);
    // The slash closes the origin. Without it, a local port 4000 would also admit an address on
    // port 40001.
    return url.starts_with(local + "/");
  };
  const auto saw = [&](const std::string& url) {
    std::lock_guard lock(mutex);
    return std::find(judged.begin(), judged.end(), url) != judged.end();
  };
  // A generated frame's host: plain http, three labels below localhost, which the guard would refuse.
  const std::string frame = "http://gen.frames.test.localhost:" + server_->port() + "/frame.html";
  const std::string start = local + "/local.html?frame=" + frame;
  auto window = open("guarded", start, guard);
  ASSERT_TRUE(window);
  // The promise settles only once the frame has set frameReady in this page, so the frame has
  // really loaded by the time the guard's record is checked for it.
  EXPECT_EQ(page_result(*window, "new Promise((r) => { const t = () => window.frameReady ? r(true) : "
                                 "setTimeout(t, 20); t(); })"),
            "ok:true");
  EXPECT_TRUE(saw(start));
  // The guard would have refused this address. That the frame loaded and is missing from the
  // record shows that frames do not pass through the guard.
  EXPECT_FALSE(saw(frame));
  snapshot(*window, "ui-gtk-frame.png");

  const std::string outside = other_server_->origin() + "/other.html";
  struct Case {
    const char* what;
    std::string script;  // empty: the program's own navigate
    std::string judged;
  };
  // Each target carries a text of its own, such as "?page", because the record is kept across
  // cases. In the chain, the local server decodes its parameter once, turning %253F into %3F, and
  // redirects to the other server's /redirect. The guard must refuse that hop, although following
  // it would lead back to a local page the guard accepts.
  const Case cases[] = {
      {"the page's own navigation", "location.href = '" + outside + "?page'; true", outside + "?page"},
      {"a server redirect", "location.href = '/redirect?to=" + outside + "?redirect'; true", outside + "?redirect"},
      {"the program's navigate", "", outside + "?program"},
      {"a redirect through a refused target back to the local origin",
       "location.href = '/redirect?to=" + other_server_->origin() + "/redirect%3Fto%3D" + local +
           "/local.html%253Fchain'; true",
       other_server_->origin() + "/redirect?to=" + local + "/local.html%3Fchain"},
      {"a data URL", "location.href = 'data:text/html,<title>data</title>'; true", "data:text/html,<title>data</title>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // navigate reports success even for a target the guard refuses. The refusal shows only in the
    // window staying where it was.
    if (c.script.empty())
      ASSERT_TRUE(window->navigate(c.judged));
    else
      (void)window->evaluate_script(c.script);
    EXPECT_TRUE(spin_until([&] { return saw(c.judged); }, 10s));
    spin_for(150ms);  // a wrongly allowed page would have committed by now
    // Both the window's idea of its address and the page's own are checked, so neither may have
    // moved to the refused target.
    EXPECT_EQ(window->url(), start);
    EXPECT_EQ(page_result(*window, "location.href"), "ok:\"" + start + "\"");
  }
  (void)window->close();
}

TEST_F(GtkBackend, PopUpShowsItsPageAndKeepsItsOpener) {
  // Filled by the callback below while the main loop runs. It is declared before the options that
  // capture it by reference, and it keeps the pop-up in reach of the test.
  std::shared_ptr<ui::Window> popup;
  ui::WindowOptions options;
  options.label = "opener";
  options.content = ui::WindowContent::from_url(server_->origin() + "/local.html");
  options.local_origin = server_->origin();
  options.on_new_window = [&](const std::string& url, const ui::NewWindowFeatures& features) {
    ui::WindowOptions p;
    p.label = "popup-1";
    p.content = ui::WindowContent::from_url(url);
    p.local_origin = server_->origin();
    p.title = "Velmor";
    p.inner_size = ui::Size{520, 720};
    // Passes on what the page asked for in window.open. The size set above is expected to win over
    // the requested 300 by 200.
    p.features = features;
    auto built = app_->create_window(std::move(p));
    popup = built ? *built : nullptr;
    return popup;
  };
  auto created = app_->create_window(std::move(options));
  ASSERT_TRUE(created);
  auto window = *created;
  // The test page sets this title, so waiting for it makes sure the document is there before a
  // script is run in it.
  ASSERT_TRUE(spin_until([&] { return window->title() == "local"; }));
  // The handle is kept in window.child so that the later script can reach the pop-up, and
  // comparing it with null shows that the pop-up was not refused.
  EXPECT_EQ(page_result(*window, "(window.child = window.open('/other.html', '', "
                                 "'left=200,top=20,width=300,height=200')) !== null"),
            "ok:true");
  // popup is tested first, as it stays null until the callback has built the window.
  ASSERT_TRUE(spin_until([&] { return popup && popup->title() == "other"; }));
  EXPECT_EQ(popup->url(), server_->origin() + "/other.html");
  // The position the page asked for is taken (one the window manager keeps the 720-high window on the screen at);
  // its size gives way to the window's own.
  EXPECT_TRUE(spin_until([&] { return popup->is_visible() && popup->inner_size() == ui::Size{520, 720}; }, 5s))
      << popup->inner_size().width << "x" << popup->inner_size().height;
  EXPECT_EQ(popup->outer_position(), (ui::Position{200, 20}));
  // The opening page reaches the pop-up's document through the handle window.open gave it.
  EXPECT_EQ(page_result(*window, "window.child.document.title"), "ok:\"other\"");
  snapshot(*window, "popup-opener.png");
  snapshot(*popup, "popup.png");
  (void)popup->close();
  (void)window->close();
}

TEST_F(GtkBackend, WindowMadeAndDrivenFromAnotherThread) {
  // The outer optional is empty until the worker has its result, and the expected inside tells a
  // window from an error.
  std::optional<std::expected<std::shared_ptr<ui::Window>, std::string>> made;
  std::atomic<bool> returned = false;
  std::thread worker([&] {
    ui::WindowOptions options;
    options.label = "state";
    options.content = ui::WindowContent::from_html("<title>from text</title><p>text</p>");
    options.local_origin = "";
    options.title = "Velmor state";
    options.inner_size = ui::Size{500, 300};
    options.position = ui::Position{120, 90};
    made = app_->create_window(std::move(options));
    // Set after made is written. The atomic store makes the finished result visible to the main
    // thread once it reads true.
    returned = true;
  });
  // The main loop has to run while the worker is inside create_window, so that work meant for the
  // main thread can be done. Joining straight away would block that loop.
  ASSERT_TRUE(spin_until([&] { return returned.load(); }));
  worker.join();
  ASSERT_TRUE(*made) << made->error();
  auto window = **made;
  ASSERT_TRUE(spin_until([&] { return window->title() == "from text" && window->is_visible(); }));
  // Content given as text has no address of its own.
  EXPECT_EQ(window->url(), "about:blank");
  EXPECT_TRUE(spin_until([&] { return window->inner_size() == ui::Size{500, 300}; }, 5s));

  struct Step {
    const char* what;
    std::function<std::expected<void, std::string>()> act;
    std::function<bool()> reached;
  };
  // Each step pairs an operation with the state it should lead to. The order matters: show undoes
  // the hide before it, and the focus step needs a visible window.
  const Step steps[] = {
      {"resize", [&] { return window->set_size({640, 360}); },
       [&] { return window->inner_size() == ui::Size{640, 360}; }},
      {"hide", [&] { return window->hide(); }, [&] { return !window->is_visible(); }},
      {"show", [&] { return window->show(); }, [&] { return window->is_visible(); }},
      {"focus", [&] { return window->set_focus(); }, [&] { return window->is_focused(); }},
      {"title", [&] { return window->set_title("renamed"); }, [&] { return window->title() == "renamed"; }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    std::optional<std::expected<void, std::string>> done;
    std::thread from([&] { done = step.act(); });
    // This blocks the main thread, so the operation has to return without waiting for the main
    // loop. Its effect is then looked for while the loop runs.
    from.join();
    ASSERT_TRUE(*done) << done->error();
    EXPECT_TRUE(spin_until(step.reached, 5s));
  }
  (void)window->close();
  // Waits for the label to be gone, since the operation tried below must meet a window that has
  // really closed, not one still closing.
  EXPECT_TRUE(spin_until([&] { return app_->window("state") == nullptr; }, 5s));
  EXPECT_FALSE(window->show()) << "a closed window takes no more operations";
}

TEST_F(GtkBackend, WindowEventsReachOnlyTheLocalOriginsPages) {
  auto local = open("events-local", server_->origin() + "/local.html");
  auto other = open("events-other", other_server_->origin() + "/other.html");
  ASSERT_TRUE(local && other);
  // Collects the details in a page variable, so events that come before the next script runs are
  // not lost. The comma expression ends in true, which confirms the listener was added.
  const std::string listen =
      "(window.got = [], window.addEventListener('velmor-shell-event', (e) => window.got.push(e.detail)), true)";
  ASSERT_EQ(page_result(*local, listen), "ok:true");
  ASSERT_EQ(page_result(*other, listen), "ok:true");
  app_->emit_all("activity", base::json::Object{{"kind", "run_started"}, {"id", 7}});
  // A payload written as text keeps its members' order on the way to the page.
  app_->emit_all_text("task_result", R"({"run_id":"r1","ok":true})");
  // The object was built with kind before id but arrives with id first, while the payload sent as
  // text keeps run_id before ok. The promise waits for both events, so the comparison does not
  // depend on when they arrive.
  EXPECT_EQ(page_result(*local, "new Promise((r) => { const t = () => window.got.length === 2 ? r(window.got) : "
                                "setTimeout(t, 20); t(); })"),
            R"(ok:[{"event":"activity","payload":{"id":7,"kind":"run_started"}},)"
            R"({"event":"task_result","payload":{"run_id":"r1","ok":true}}])");
  // Gives a wrongly sent event time to arrive before the foreign page's list is found empty.
  spin_for(200ms);
  EXPECT_EQ(page_result(*other, "window.got"), "ok:[]");
}

TEST_F(GtkBackend, WindowsOfOneOriginShareTheirWebProcess) {
  // The first two pages have the same origin and the third has another port, so only the first two
  // are expected in one web process.
  auto first = open("process-first", server_->origin() + "/local.html");
  auto second = open("process-second", server_->origin() + "/other.html");
  auto apart = open("process-apart", other_server_->origin() + "/other.html");
  ASSERT_TRUE(first && second && apart);
  // The window that joined a process keeps a bridge of its own.
  EXPECT_EQ(page_result(*second, kBridgeProbe), R"(ok:["object","object"])");
  struct Watch {
    ui::Window* window;
    bool shares;
    std::atomic<bool> ended = false;
  };
  Watch watches[] = {{first.get(), true}, {second.get(), true}, {apart.get(), false}};
  for (auto& w : watches)
    g_signal_connect(dynamic_cast<ui::gtk::WebWindow*>(w.window)->view(), "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer watch) {
                       static_cast<Watch*>(watch)->ended = true;
                     }),
                     &w);
  // Ending the process of the first window shows who shares it: the signal must come from the
  // second window's view too, and not from the third's.
  webkit_web_view_terminate_web_process(dynamic_cast<ui::gtk::WebWindow*>(first.get())->view());
  EXPECT_TRUE(spin_until([&] { return watches[0].ended && watches[1].ended; }, 10s));
  spin_for(300ms);
  for (auto& w : watches) {
    EXPECT_EQ(w.ended.load(), w.shares) << w.window->label();
    // The handlers point into the array on this stack frame, and the windows stay open until
    // TearDown, so they are disconnected here.
    g_signal_handlers_disconnect_by_data(dynamic_cast<ui::gtk::WebWindow*>(w.window)->view(), &w);
  }
}

TEST_F(GtkBackend, OwnOriginServesTheWebUiWithItsBridge) {
  const std::string origin(ui::kAppOrigin);
  // The application's own origin is passed as the local one as well. With the default, the page
  // server's, this page would count as foreign.
  auto window = open("app-origin", origin + "/", nullptr, origin);
  ASSERT_TRUE(window);
  EXPECT_EQ(page_result(*window, "location.origin"), "ok:\"" + origin + "\"");
  EXPECT_EQ(page_result(*window, "document.getElementById('root') !== null"), "ok:true");
  // The page policy comes with the scheme's reply: a script the page adds inline does not run.
  EXPECT_EQ(page_result(*window, "(() => { const s = document.createElement('script'); "
                                 "s.textContent = 'window.inlineRan = true'; document.body.appendChild(s); "
                                 "return window.inlineRan === true; })()"),
            "ok:false");
  // The refusal names the command and the access list, so the call went through the bridge and was
  // judged, instead of failing for want of a bridge.
  EXPECT_EQ(page_result(*window, "window.__VELMOR_SHELL__.core.invoke('get_settings')"),
            "err:Command get_settings not allowed by ACL");
  (void)window->close();
}

TEST_F(GtkBackend, MessageDialogIsAnsweredFromTheKeyboard) {
  // The outer optional tells whether the callback has run at all, the inner one which button it
  // was. A dialog closed without a choice would set the outer and leave the inner empty.
  std::optional<std::optional<std::string>> answer;
  ui::MessageDialog dialog;
  dialog.title = "Velmor dialog test";
  dialog.message = "Allow computer use?";
  // The first button is the default, so Return must choose Allow.
  dialog.buttons = {"Allow", "Deny"};
  ASSERT_TRUE(app_->dialogs().message(dialog, [&](std::optional<std::string> button) { answer = button; }));
  // xdotool waits for the dialog's window and makes it the active one, then presses Return on the keyboard (a
  // key sent to a window of its stack would be a synthetic event, which GTK leaves alone).
  ASSERT_TRUE(activate_window("Velmor dialog test"));
  // The window manager can make the dialog active a moment before GTK has given its default button the focus;
  // a key that arrives in between is dropped, so Return is pressed again until the dialog answers.
  for (int press = 0; press < 10 && !answer; ++press) {
    ASSERT_TRUE(xdotool({"key", "Return"}));
    spin_until([&] { return answer.has_value(); }, 1500ms);
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer, std::optional<std::optional<std::string>>(std::string("Allow")));
}

TEST_F(GtkBackend, FilePickerAnswersWithTheTypedPath) {
  TempDir dir;
  write_text(dir / "report.txt", "r");
  std::optional<std::optional<std::vector<std::string>>> answer;
  ui::FileDialog dialog;
  dialog.title = "Velmor picker test";
  // An existing folder, so the picker opens in it and does not take it as a file to select.
  dialog.default_path = dir.path().string();
  ASSERT_TRUE(app_->dialogs().pick_files(dialog, [&](std::optional<std::vector<std::string>> paths) { answer = paths; }));
  ASSERT_TRUE(activate_window("Velmor picker test"));
  const std::string file = (dir / "report.txt").string();
  // Ctrl+L opens the location field of GTK's file chooser, where the full path can be typed.
  ASSERT_TRUE(xdotool({"key", "ctrl+l"}));
  ASSERT_TRUE(xdotool({"type", "--delay", "5", file}));
  ASSERT_TRUE(xdotool({"key", "Return"}));
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }, 15s));
  // A single choice also arrives as a list, here with one path.
  EXPECT_EQ(*answer, std::optional<std::vector<std::string>>(std::vector<std::string>{file}));
}

TEST(GtkBackendStart, ExitAndCloseRequestsPassTheRunEventHandler) {
  auto app = make_app();
  ASSERT_TRUE(app);
  std::vector<std::string> events;
  // Counts the exit requests, so the handler can hold the first and let the second through.
  int exits = 0;
  const int status = app->run(
      [&](ui::Application& a) -> std::expected<void, std::string> {
        ui::WindowOptions options;
        options.label = "main";
        options.content = ui::WindowContent::from_html("<title>held</title><p>held</p>");
        auto window = a.create_window(std::move(options));
        if (!window) return std::unexpected(window.error());
        // Posted so that it runs after setup has returned, when the application is already
        // handling events. The exits are posted from within it in turn, so that the close request
        // can be seen before them.
        a.post([&a, window = *window] {
          // What the window manager's close button sends.
          gtk_window_close(GTK_WINDOW(dynamic_cast<ui::gtk::WebWindow&>(*window).widget()));
          a.post([&a] {
            // Called twice on purpose: the handler holds the first request, and only the second
            // ends the run with status 3.
            a.exit(3);
            a.exit(3);
          });
        });
        return {};
      },
      [&](ui::Application& a, const ui::RunEvent& event) {
        if (const auto* close = std::get_if<ui::CloseRequested>(&event)) {
          events.push_back("close " + close->label);
          // Holding the close keeps the window open, which the exit entries then confirm with
          // "main open".
          return ui::EventVerdict::hold;
        }
        const auto& exit = std::get<ui::ExitRequested>(event);
        events.push_back("exit " + std::to_string(exit.code.value_or(-1)) + (a.window("main") ? " main open" : ""));
        return ++exits == 1 ? ui::EventVerdict::hold : ui::EventVerdict::proceed;
      });
  EXPECT_EQ(status, 3);
  // One close and two exits, in this order. Both exits carry the code 3, where a request without a
  // code would have been written as -1.
  EXPECT_THAT(events, testing::ElementsAre("close main", "exit 3 main open", "exit 3 main open"));
}

TEST(GtkBackendStart, FailedSetupEndsTheStart) {
  auto app = make_app();
  ASSERT_TRUE(app);
  // The reason is printed to standard error and not returned, so the output is captured around the
  // run and compared in full.
  testing::internal::CaptureStderr();
  const int status = app->run([](ui::Application&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no state"));
  }, nullptr);
  EXPECT_EQ(status, 101);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to setup app: no state\n");
}

// The program's own application: it holds the single instance of this session's runtime folder.
TEST(GtkBackendStart, LaterStartIsHandedToTheRunningOne) {
  auto setup = desktop_setup();
  std::vector<std::string> handed;
  // Keeps the arguments handed over and appends the working folder, so one list can be compared at
  // the end.
  setup.on_second_start = [&](ui::Application&, const ui::SecondStart& start) {
    handed = start.args;
    handed.push_back(start.cwd);
  };
  auto made = ui::gtk::make_application(std::move(setup));
  ASSERT_TRUE(made) << made.error();
  auto app = *made;
  // The same runtime folder the application uses for its instance, so that the claim made below
  // meets the running one.
  auto dir = platform::sockets::runtime_dir();
  ASSERT_TRUE(dir) << dir.error();
  std::string links;
  std::optional<int> later;
  std::thread second;
  guint limit = 0;
  const int status = app->run(
      [&](ui::Application& a) -> std::expected<void, std::string> {
        // The link's arrival ends the run with 0, which sets a successful handover apart from the
        // 99 of the time limit.
        a.deep_links().on_open_url([&](const std::string& payload) {
          links = payload;
          a.exit(0);
        });
        // Plays the later start from a thread of its own, because the main thread has to go on
        // serving the loop that receives the handover. The folder is copied into the closure.
        second = std::thread([&, dir = *dir] {
          // With the instance already held, the claim is expected to end as forwarded, with the
          // status the later process should exit with. Any other outcome leaves later empty and
          // fails the test.
          auto claim = ui::claim_instance(dir, {{"velmor-desktop", "velmor://run?task=7"}, "/tmp"});
          if (claim && std::holds_alternative<ui::Forwarded>(*claim)) later = std::get<ui::Forwarded>(*claim).status;
        });
        // Nothing handed over in time: the run ends all the same.
        limit = g_timeout_add_seconds(10, +[](gpointer a) -> gboolean {
          static_cast<ui::Application*>(a)->exit(99);
          return G_SOURCE_REMOVE;
        }, &a);
        return {};
      },
      nullptr);
  // The thread writes later, so it must have ended before that value is read.
  second.join();
  g_source_remove(limit);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(later, 0);
  // The handler gets the links as the text of a JSON array. The program name, the first argument,
  // is not among them, though the second-start callback does receive it.
  EXPECT_EQ(links, R"(["velmor://run?task=7"])");
  EXPECT_THAT(handed, testing::ElementsAre("velmor-desktop", "velmor://run?task=7", "/tmp"));
}

// Runs in a fresh process of its own, where GTK has not been started yet.
TEST(GtkBackendDeathTest, NoDisplayIsReportedWithStatus101) {
  // This style runs the test program anew for the child instead of going on from a fork, which
  // would carry over the GTK state and threads of earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child only, so removing the display variables leaves this process as
  // it was. An application that did start would exit with 0 and fail the check for 101.
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        auto made = ui::gtk::make_application(desktop_setup());
        std::exit(made ? 0 : ui::gtk::report_build_failure(made.error()));
      },
      testing::ExitedWithCode(101), "^error while building Velmor Desktop: no display: DISPLAY is not set\n$");
}

}  // namespace

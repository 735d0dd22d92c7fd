/*
 * Drives a running HeadlessApp through its control socket and checks both the replies and what the
 * application's handlers saw. The fixture runs the loop on a thread of its own with one window, a
 * tray, a message dialog and a shortcut; Client sends lines from the test's thread. The requests
 * of one test share that application, so later ones build on the state the earlier ones left. An
 * exit has to be asked for twice, as the fixture holds the first request.
 */
#include "platform/ui/headless/control.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "platform/sockets.hpp"
#include "platform/ui/headless/headless.hpp"
#include "platform/ui/local_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace platform::ui::headless {
namespace {

using base::json::Object;
using base::json::Value;
using namespace std::chrono_literals;

// One client of the control socket, as a test outside the tree would be: a line out, a line back.
class Client {
 public:
  // The loop's thread opens the socket some time after SetUp returns, so connecting is tried up to
  // 200 times, 10 ms apart, about 2 seconds.
  explicit Client(const std::filesystem::path& path) {
    for (int i = 0; i < 200 && !fd_; ++i) {
      if (auto c = sockets::connect_to(path.string())) {
        fd_ = std::move(*c);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  std::string ask(const std::string& line) {
    EXPECT_TRUE(LocalServer::write_all(fd_.get(), line + "\n"));
    return read_line_until(fd_.get(), buffer_, 1 << 20, std::chrono::steady_clock::now() + 10s).value_or("<nothing>");
  }

 private:
  process::Fd fd_;
  std::string buffer_;
};

// A request can arrive before the setup step is done; its closure then waits in the queue, so the
// first `state` already shows the window, the tray and the dialog.
struct ControlTest : testing::Test {
  test_support::TempDir dir;
  std::filesystem::path path = dir / "control.sock";
  // Tray clicks, icon clicks and dialog answers land here in one list, which also checks their
  // order. The handlers run before the reply is sent, so an entry is there once ask returns.
  std::vector<std::string> menu;
  std::vector<std::string> shortcuts;
  int exit_requests = 0;
  std::shared_ptr<HeadlessApp> app;
  // Last member, so destroyed first: a future of std::async waits in its destructor for run to
  // return, while the members above still exist.
  std::future<int> status;

  void SetUp() override {
    AppSetup setup;
    setup.context.permissions.resolved.allowed["denylist"].push_back(
        CommandGrant{{"main"}, {}, *UrlPattern::parse("http://127.0.0.1:*"), std::nullopt});
    setup.dispatch = [](InvokeRequest, std::shared_ptr<InvokeResponder> r) {
      // Answers from another thread, as a slow command would, so the reply takes the posted way
      // back to the main loop.
      std::thread([r] { r->reply(Value(base::json::Array{"notepad.exe"})); }).detach();
      return true;
    };
    setup.on_shortcut = [this](const std::string& a, ShortcutState s) {
      if (s == ShortcutState::pressed) shortcuts.push_back(a);
    };
    Options options;
    options.control_path = path;
    app = HeadlessApp::create(std::move(setup), options);
    status = std::async(std::launch::async, [this] {
      return app->run(
          [this](Application& a) -> std::expected<void, std::string> {
            WindowOptions main{.label = "main",
                               .content = WindowContent::from_url("http://127.0.0.1:9/"),
                               .local_origin = "http://127.0.0.1:9",
                               .title = "Velmor Desktop",
                               .inner_size = Size{1240, 820}};
            main.on_navigation = [](const std::string& url) { return !url.starts_with("http://example"); };
            main.on_new_window = [&a](const std::string& url, const NewWindowFeatures& f) -> std::shared_ptr<Window> {
              WindowOptions p{.label = "popup-1", .content = WindowContent::from_url(url), .inner_size = Size{520, 720}};
              p.features = f;
              // Called on the main thread from window_open, so the popup is built at once and its
              // label can be returned. The options' own size of 520 by 720 wins over one from the
              // features.
              auto made = a.create_window(std::move(p));
              return made ? *made : nullptr;
            };
            if (auto w = a.create_window(std::move(main)); !w) return std::unexpected(w.error());
            TrayOptions tray{.id = "main",
                             .tooltip = "Velmor Desktop",
                             .menu = {{"show", "Open Velmor Desktop", true}, {"update", "Update available", false},
                                      MenuEntry::separator(), {"quit", "Quit Velmor Desktop", true}}};
            tray.on_menu = [this](const std::string& id) { menu.push_back(id); };
            tray.on_event = [this](const TrayEvent& e) {
              // tray_activate sends down and then up; one "icon" is noted for the pair.
              if (e.state == ButtonState::up) menu.push_back("icon");
            };
            if (auto t = a.create_tray(std::move(tray)); !t) return std::unexpected(t.error());
            (void)a.dialogs().message({"Still running in the tray", "Reopen it.", MessageKind::info, {"OK"}, std::nullopt},
                                      [this](std::optional<std::string> b) { menu.push_back("dialog " + b.value_or("-")); });
            return a.shortcuts().register_shortcut("Ctrl+Alt+K");
          },
          [this](Application&, const RunEvent& e) {
            // The first exit request is held back, as the shell's shutdown sequence does.
            if (std::holds_alternative<ExitRequested>(e)) return ++exit_requests == 1 ? EventVerdict::hold : EventVerdict::proceed;
            return std::get<CloseRequested>(e).label == "main" ? EventVerdict::hold : EventVerdict::proceed;
          });
    });
  }
  void TearDown() override {
    if (status.valid() && status.wait_for(0s) != std::future_status::ready) {
      // The fixture holds the first request, so a second is needed. If the test has already used
      // up the first, the application ends with one of these and the other has no effect.
      app->exit(0);
      app->exit(0);
      status.wait();
    }
  }
};

TEST_F(ControlTest, PlaysTheUserAndThePagesAndReportsState) {
  Client client(path);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Keys come out in alphabetical order, not in the order state_of adds them. The separator is
  // missing from the tray's items, and `filters` appears for file pickers only.
  EXPECT_EQ(client.ask(R"({"op":"state"})"),
            R"({"dialogs":[{"buttons":["OK"],"id":1,"kind":"info","message":"Reopen it.","title":"Still running in the tray"}],)"
            R"("exits":[],"ok":true,"tray":{"items":[{"enabled":true,"id":"show","text":"Open Velmor Desktop"},)"
            R"({"enabled":false,"id":"update","text":"Update available"},{"enabled":true,"id":"quit","text":"Quit Velmor Desktop"}],)"
            R"("tooltip":"Velmor Desktop"},"windows":[{"focused":true,"height":820,"label":"main","title":"Velmor Desktop",)"
            R"("url":"http://127.0.0.1:9/","visible":true,"width":1240,"x":0,"y":0}]})");

  struct Case {
    std::string request;
    std::string reply;
  };
  // The order matters: `popup-1` is opened, closed, and then no longer found; dialog 1 refuses an
  // unknown button and stays open for the right one. The third invoke comes from port 10, which
  // the grant's pattern covers, yet the window's local origin is port 9, so the bridge refuses it.
  const std::vector<Case> cases = {
      {R"({"op":"invoke","window":"main","url":"http://127.0.0.1:9/","cmd":"denylist","args":{}})",
       R"({"ok":true,"reply":["notepad.exe"]})"},
      {R"({"op":"invoke","window":"main","url":"http://127.0.0.1:9/","cmd":"get_settings"})",
       R"({"error":"Command get_settings not allowed by ACL","ok":false})"},
      {R"({"op":"invoke","window":"main","url":"http://127.0.0.1:10/","cmd":"denylist"})",
       R"({"error":"the invoke bridge is not available in this page","ok":false})"},
      {R"({"op":"navigate","window":"main","url":"http://example.org/"})", R"({"error":"navigation cancelled","ok":false})"},
      {R"({"op":"navigate","window":"main","url":"https://example.org/"})", R"({"ok":true})"},
      {R"({"op":"page_loaded","window":"main","url":"https://example.org/"})", R"({"ok":true})"},
      {R"({"op":"window_open","window":"main","url":"https://example.org/p","features":{"x":5,"y":6}})", R"({"ok":true})"},
      {R"({"op":"close","window":"popup-1"})", R"({"ok":true})"},
      {R"({"op":"close","window":"popup-1"})", R"({"error":"no window labelled popup-1","ok":false})"},
      {R"({"op":"tray_click","id":"update"})", R"({"error":"menu item update is disabled","ok":false})"},
      {R"({"op":"tray_click","id":"quit"})", R"({"ok":true})"},
      {R"({"op":"tray_activate"})", R"({"ok":true})"},
      {R"({"op":"shortcut","accelerator":"Ctrl+Alt+K"})", R"({"ok":true})"},
      {R"({"op":"shortcut","accelerator":"Ctrl+Alt+F12"})", R"({"error":"Ctrl+Alt+F12 is not registered","ok":false})"},
      {R"({"op":"dialog_answer","id":1,"button":"Nope"})", R"({"error":"dialog 1 has no button Nope","ok":false})"},
      {R"({"op":"dialog_answer","id":1,"button":"OK"})", R"({"ok":true})"},
      {R"({"op":"launch"})", R"({"error":"unknown op launch","ok":false})"},
      {R"({"window":"main"})", R"({"error":"a request is one JSON object with `op`","ok":false})"},
      {R"({"op":"navigate","url":"https://example.org/"})", R"({"error":"`window` must be a text","ok":false})"},
      {R"([1,2])", R"({"error":"a request is one JSON object with `op`","ok":false})"},
      {R"({"op":"exit","code":3})", R"({"ok":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(client.ask(c.request), c.reply) << c.request;

  const auto state = base::json::parse(client.ask(R"({"op":"state"})"));
  ASSERT_TRUE(state);
  const auto& o = state->as_object();
  EXPECT_EQ(base::json::to_string(*o.find("exits")), R"([{"code":3,"held":true,"restart":false}])");
  EXPECT_EQ(base::json::to_string(*o.find("dialogs")), "[]");
  const auto& windows = o.find("windows")->as_array();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(*windows[0].as_object().find("url"), Value("https://example.org/"));
  // The click on the disabled `update` and the answer `Nope` reached no handler.
  EXPECT_EQ(menu, (std::vector<std::string>{"quit", "icon", "dialog OK"}));
  EXPECT_EQ(shortcuts, (std::vector<std::string>{"Ctrl+Alt+K"}));

  // The second request goes through, and its code becomes run's return value. The socket's file is
  // gone by then, since run drops the control server before it returns.
  EXPECT_EQ(client.ask(R"({"op":"exit","code":3})"), R"({"ok":true})");
  ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(status.get(), 3);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Another user who can reach the socket (its mode opened up here) is shut out before a byte is read.
TEST_F(ControlTest, AnotherUsersClientGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Client owner(path);  // the socket is up
  ASSERT_EQ(owner.ask(R"({"op":"tray_activate"})"), R"({"ok":true})");
  // Opens the folder and the socket to everyone, so the file modes no longer stand in the way and
  // the check of the connecting user is what is tested.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::filesystem::permissions(path, std::filesystem::perms::all);
  // Worked out before the fork, because it may allocate memory, which the child of a process with
  // threads should not do.
  auto address = sockets::address_of(path.string());
  ASSERT_TRUE(address);
  const pid_t child = ::fork();
  // The group is changed before the user: once root is given up, the process may not change its
  // group. The child's exit codes tell the stages apart: 2 for the change of identity, 3 for
  // connect, 4 when a byte came back, 0 when it was shut out.
  if (child == 0) {
    // Only system calls from here on: this is a copy of a process with threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, address->get(), address->length) != 0) ::_exit(3);
    const char request[] = "{\"op\":\"tray_activate\"}\n";
    // The server may have shut the connection already: without MSG_NOSIGNAL that write ends the child by SIGPIPE.
    (void)!::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char c;
    ::_exit(::read(fd, &c, 1) <= 0 ? 0 : 4);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus)) << "signal " << (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  EXPECT_EQ(menu, (std::vector<std::string>{"icon"}));
}

// The folder is opened to everyone, which ensure_private_dir refuses, so start fails before it
// tries to listen.
TEST(Control, RefusesAFolderOthersCanChange) {
  test_support::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  auto app = HeadlessApp::create({}, {});
  EXPECT_FALSE(ControlServer::start(app, dir / "control.sock"));
}

}  // namespace
}  // namespace platform::ui::headless

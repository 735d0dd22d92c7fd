// The update routes through the assembled local router, over the update state set in place.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "base/text/time.hpp"
#include "base/text/whitespace.hpp"
#include "desktop/edge_api/test_fixture.hpp"
#include "desktop/shell/tray_menu.hpp"
#include "desktop/state/window_services.hpp"
#include "desktop/state/edge_state.hpp"
#include "desktop/updates/flow.hpp"
#include "desktop/updates/update_test_fixture.hpp"
#include "platform/ui/tray.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/peer_process.hpp"

namespace desktop::edge_api {
namespace {

namespace fs = std::filesystem;
using testing::EdgeServer;

// The update that most of these tests start from. kUpdateJson is the same record as the status
// route writes it, so the two have to change together; the check route writes the same fields in
// alphabetical order, which is why its test spells them out again.
const records::UpdateInfo kUpdate{"0.3.0", "0.4.0", "Notes", std::nullopt};
constexpr std::string_view kUpdateJson =
    R"({"current_version":"0.3.0","version":"0.4.0","body":"Notes","date":null})";

// The whole status answer, compared byte for byte, so key order counts. `state` is put in quotes
// here, while `available` and `error` go in as they are and must already be JSON: null, an object
// or a quoted string. The default tail is what a fresh server reports: nothing dismissed,
// automatic checks on, no run or session, and no check made yet.
std::string status_json(std::string_view state, std::string_view available, std::string_view error,
                        std::string_view tail = R"("dismissed_version":"","auto_check":true,"idle":true,)"
                                                R"("updated_from":null,"last_check":null})") {
  return std::string(R"({"current_version":"0.3.0","state":")") + std::string(state) + R"(","available":)" +
         std::string(available) + R"(,"error":)" + std::string(error) + "," + std::string(tail);
}

// "node.json" replaced by a folder with something in it: no save can put a file there.
void break_saves(EdgeServer& server) {
  const fs::path node_json = server.account.folder() / "node.json";
  // The file has to go first, as create_directories cannot make a folder where a regular file
  // stands. Removing a file that is not there is no error, so this also works before the first
  // save.
  fs::remove(node_json);
  fs::create_directories(node_json / "held");
}

// Puts each state straight into update_status and reads it back through the route, so the test
// needs no check or download. UpdateFailed comes twice because its update is optional: with one,
// `available` holds the update beside the error; without one, it is null.
TEST(UpdateStatusRoute, EveryStateInDeclaredOrder) {
  const std::string update(kUpdateJson);
  const std::pair<state::UpdateState, std::string> cases[] = {
      {state::UpdateIdle{}, status_json("idle", "null", "null")},
      {state::UpdateNoFeed{}, status_json("no_feed", "null", "null")},
      {state::UpdateAvailable{kUpdate}, status_json("available", update, "null")},
      {state::UpdateDownloading{kUpdate}, status_json("downloading", update, "null")},
      {state::UpdateDownloaded{kUpdate}, status_json("downloaded", update, "null")},
      {state::UpdateFailed{"feed down", kUpdate}, status_json("failed", update, R"("feed down")")},
      {state::UpdateFailed{"feed down", std::nullopt}, status_json("failed", "null", R"("feed down")")},
  };
  EdgeServer server;
  for (const auto& [update_state, expected] : cases) {
    server.state->update_status->set({update_state, false});
    auto r = server.get("/edge/update/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, expected);
  }
  // An emptied cookie gets 403 even for this read-only route, and a desktop without its state
  // answers with a plain message instead of a status.
  EXPECT_EQ(server.send({.target = "/edge/update/status", .cookie = {}}).status, 403);
  EXPECT_EQ(EdgeServer(testing::Desktop::without_state).get("/edge/update/status").body, "desktop runtime not ready");
}

// `idle` depends on two places, the table of interactive runs and the computer session. Each is
// made busy on its own, with the other clear, so that a false answer can have only the one cause.
TEST(UpdateStatusRoute, IdleAndUpdatedFrom) {
  EdgeServer server;
  server.state->updated_from->set("0.2.9");
  EXPECT_EQ(server.get("/edge/update/status").body,
            status_json("idle", "null", "null",
                        R"("dismissed_version":"","auto_check":true,"idle":true,"updated_from":"0.2.9",)"
                        R"("last_check":null})"));
  // The acknowledgement takes no body.
  auto ack = server.send({.method = "POST", .target = "/edge/update/updated-ack", .content_type = {}});
  EXPECT_EQ(ack.body, R"({"ok":true})");
  EXPECT_EQ(server.state->updated_from->get(), std::nullopt);

  const auto run = base::text::Uuid::new_v4();
  // The closure is a temporary that lives to the end of this statement, and the coroutine reads
  // its captures through it, so the task has to finish inside server.run.
  server.run([&]() -> base::rt::Task<void> { (*co_await server.state->interactive_runs.lock())[run] = {}; }());
  EXPECT_NE(server.get("/edge/update/status").body.find(R"("idle":false)"), std::string::npos);
  server.run([&]() -> base::rt::Task<void> { (co_await server.state->interactive_runs.lock())->clear(); }());
  state::set_computer_session(*server.state->computer_sessions, {true, run, "Agent", {}});
  EXPECT_NE(server.get("/edge/update/status").body.find(R"("idle":false)"), std::string::npos);
  state::set_computer_session(*server.state->computer_sessions, {false, run, "", {}});
  EXPECT_NE(server.get("/edge/update/status").body.find(R"("idle":true)"), std::string::npos);
}

// No progress is an explicit null, not a missing key or an empty answer. In a record an unknown
// total is null too, and the keys come out in alphabetical order, not in the order the fields are
// set.
TEST(UpdateProgressRoute, NullOrTheRecordInKeyOrder) {
  EdgeServer server;
  EXPECT_EQ(server.get("/edge/update/progress").body, R"({"progress":null})");
  server.state->update_progress->set(records::UpdateProgress{1024, std::nullopt, false, false});
  EXPECT_EQ(server.get("/edge/update/progress").body,
            R"({"progress":{"done":false,"downloaded":1024,"installing":false,"total":null}})");
}

TEST(UpdatePreferenceRoutes, FeedTrimsAndStoresAnyTextButHttpOffThisComputer) {
  EdgeServer server;
  EXPECT_EQ(server.get("/edge/update/feed").body, R"({"feed":""})");
  const std::pair<std::string, std::string> cases[] = {
      {R"( https://updates.example/feed )", "https://updates.example/feed"},
      {"/srv/updates", "/srv/updates"},
      {"ftp://x", "ftp://x"},
      {"http://127.0.0.1:8080/feed", "http://127.0.0.1:8080/feed"},
      {"http://localhost/feed", "http://localhost/feed"},
      {"http://[::1]:9/feed", "http://[::1]:9/feed"},
      {" \\t\\u3000 ", ""},
  };
  for (const auto& [sent, stored] : cases) {
    auto r = server.put("/edge/update/feed", R"({"feed":")" + sent + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"feed":")" + stored + R"(","ok":true})");
    EXPECT_EQ(server.get("/edge/update/feed").body, R"({"feed":")" + stored + R"("})");
    EXPECT_EQ(server.account.saved_config().settings.update_feed, stored);
  }
  // Refused when it is set, not at the next check; the stored feed stays.
  for (const std::string sent : {"http://updates.example/feed", " http://10.0.0.2/feed", "http://[bad"}) {
    // The leading space does not hide an http address from the rule, and a host that cannot be
    // parsed gets the same refusal as a remote one.
    auto r = server.put("/edge/update/feed", R"({"feed":")" + sent + R"("})");
    EXPECT_EQ(r.status, 400) << sent;
    EXPECT_EQ(r.body, "an update feed must use https; plain http is accepted only for a server on this computer");
    EXPECT_EQ(server.get("/edge/update/feed").body, R"({"feed":""})");
  }
}

// Each case remembers the version, but the state turns idle only when an update is available and
// the trimmed text equals its version. So " 0.4.0 " clears the offer of 0.4.0, "0.4.1" leaves it
// standing, and an update already downloading or downloaded stays where it is even when its own
// version is named.
TEST(UpdatePreferenceRoutes, DismissSetsAsideOnlyTheAvailableVersion) {
  EdgeServer server;
  struct Case {
    state::UpdateState before;
    std::string version;
    std::string state_after;
  } cases[] = {
      {state::UpdateAvailable{kUpdate}, " 0.4.0 ", "idle"},
      {state::UpdateAvailable{kUpdate}, "0.4.1", "available"},
      {state::UpdateDownloading{kUpdate}, "0.4.0", "downloading"},
      {state::UpdateDownloaded{kUpdate}, "0.4.0", "downloaded"},
  };
  for (const auto& c : cases) {
    server.state->update_status->set({c.before, true});
    auto r = server.post("/edge/update/dismiss", R"({"version":")" + c.version + R"("})");
    EXPECT_EQ(r.body, R"({"ok":true})");
    const auto status = server.get("/edge/update/status").body;
    EXPECT_NE(status.find(R"("state":")" + c.state_after + "\""), std::string::npos) << status;
    const std::string trimmed(base::text::trim(c.version));
    EXPECT_NE(status.find(R"("dismissed_version":")" + trimmed + "\""), std::string::npos) << status;
    EXPECT_EQ(server.account.saved_config().update_dismissed_version, trimmed);
  }
  // Blank text is refused with 400 once it is trimmed, while a body without the field gets 422, as
  // one of the wrong shape.
  EXPECT_EQ(server.post("/edge/update/dismiss", R"({"version":"  "})").body, "version is required");
  EXPECT_EQ(server.post("/edge/update/dismiss", R"({"version":""})").status, 400);
  EXPECT_EQ(server.post("/edge/update/dismiss", "{}").status, 422);
}

TEST(UpdatePreferenceRoutes, AutoCheckSwitch) {
  EdgeServer server;
  EXPECT_EQ(server.get("/edge/update/auto-check").body, R"({"enabled":true})");
  // An unknown key such as x is ignored, but the type is strict: the string "true" below is not
  // taken for a boolean.
  EXPECT_EQ(server.post("/edge/update/auto-check", R"({"enabled":false,"x":1})").body, R"({"enabled":false})");
  EXPECT_EQ(server.get("/edge/update/auto-check").body, R"({"enabled":false})");
  EXPECT_FALSE(server.account.saved_config().settings.auto_update_check);
  EXPECT_EQ(server.post("/edge/update/auto-check", R"({"enabled":"true"})").status, 422);
}

TEST(UpdatePreferenceRoutes, FailedSaves) {
  EdgeServer server;
  // Saved before saves are broken, so that there is an earlier feed for the failed change to go
  // back to.
  ASSERT_EQ(server.put("/edge/update/feed", R"({"feed":"https://old.example"})").status, 200);
  server.state->update_status->set({state::UpdateAvailable{kUpdate}, true});
  break_saves(server);

  // The feed is rolled back; the dismissal and the flag stay in memory.
  auto feed = server.put("/edge/update/feed", R"({"feed":"https://new.example"})");
  EXPECT_EQ(feed.status, 400);
  EXPECT_NE(feed.body.find("node.json"), std::string::npos) << feed.body;
  EXPECT_EQ(server.get("/edge/update/feed").body, R"({"feed":"https://old.example"})");

  auto dismissed = server.post("/edge/update/dismiss", R"({"version":"0.4.0"})");
  EXPECT_EQ(dismissed.status, 502);
  // Both requests fail on the same save and give the same text, but the feed route reports 400 and
  // the dismissal 502.
  EXPECT_EQ(dismissed.body, feed.body);
  const auto status = server.get("/edge/update/status").body;
  // The dismissed version matches the available one, yet the state does not turn idle when the
  // save fails; only the version is kept.
  EXPECT_NE(status.find(R"("state":"available")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("dismissed_version":"0.4.0")"), std::string::npos) << status;

  EXPECT_EQ(server.post("/edge/update/auto-check", R"({"enabled":false})").status, 502);
  EXPECT_EQ(server.get("/edge/update/auto-check").body, R"({"enabled":false})");
}

}  // namespace
}  // namespace desktop::edge_api

namespace desktop::edge_api {
namespace {

TEST(UpdateCheckRoute, AnswersFromTheStateAfterTheCheck) {
  EdgeServer server;
  // While downloading, the feed is not asked: the pending update is the answer, whatever the feed says.
  ASSERT_EQ(server.put("/edge/update/feed", R"({"feed":"https://[bad"})").status, 200);
  // Set directly, with no download behind it. The stored feed cannot be parsed, as the second half
  // shows, so a 200 here proves that the check did not use it. The feed route took it because its
  // rule refuses only plain http.
  server.state->update_status->set({state::UpdateDownloading{kUpdate}, false});
  for (const auto* method : {"GET", "POST"}) {
    auto r = server.send({.method = method, .target = "/edge/update/check", .body = method[0] == 'P' ? "{}" : ""});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"available":{"body":"Notes","current_version":"0.3.0","date":null,"version":"0.4.0"},)"
                      R"("feed":"https://[bad"})");
  }

  // A failed check keeps the known update, and the status shows the failure.
  server.state->update_status->set({state::UpdateAvailable{kUpdate}, true});
  auto failed = server.post("/edge/update/check", "");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(failed.body.starts_with("invalid update feed URL: ")) << failed.body;
  // The status says when the check ended.
  auto status = server.get("/edge/update/status").body;
  const auto at = status.find(R"("last_check":")");
  ASSERT_NE(at, std::string::npos) << status;
  // The key, its quotes, the colon and the opening quote are 14 characters, and the closing quote
  // and brace are the last 2, so what is left is the time alone. This relies on last_check being
  // the last key.
  const auto time = status.substr(at + 14, status.size() - at - 14 - 2);
  EXPECT_TRUE(base::text::parse_rfc3339(time)) << time;
  // With the changing time put back to null, the rest can be compared exactly. The error is placed
  // between quotes unescaped, which works as long as the message has no character that JSON must
  // escape.
  EXPECT_EQ(status.substr(0, at) + R"("last_check":null})",
            status_json("failed", kUpdateJson, "\"" + failed.body + "\""));
  EXPECT_EQ(server.send({.method = "POST", .target = "/edge/update/check", .cookie = {}}).status, 403);
}

}  // namespace
}  // namespace desktop::edge_api

namespace desktop::edge_api {
namespace {

TEST(UpdateInstallRoutes, InstallAndRestartRunTheInstallFlow) {
  EdgeServer server;
  // Without the install flow the desktop says so.
  EXPECT_EQ(server.post("/edge/update/install", "").body, "updates are not available in this build");

  // The installer faked in process: it answers as the flow would, and nothing ends the test.
  auto services = std::make_shared<state::WindowServices>();
  std::vector<std::expected<void, std::string>> outcomes = {
      std::unexpected(std::string("an update is already downloading; try again once it is ready")),
      std::unexpected(std::string("no update is available")),
      {},
  };
  int calls = 0;
  // Takes the place of the real flow, so the test covers how a result becomes an HTTP answer: an
  // error turns into 502 with its text as the body, a success into ok.
  services->run_install = [&](std::shared_ptr<platform::ui::Application>,
                              std::shared_ptr<state::EdgeState>) -> base::rt::Task<std::expected<void, std::string>> {
    // The index wraps after three calls: calls 0 to 2 answer the install route, and 3 to 5 give
    // restart the same three outcomes again.
    co_return outcomes[static_cast<std::size_t>(calls++) % outcomes.size()];
  };
  server.app->manage(services);
  for (const auto* route : {"/edge/update/install", "/edge/update/restart"}) {
    auto busy = server.post(route, "");
    EXPECT_EQ(busy.status, 502);
    EXPECT_EQ(busy.body, "an update is already downloading; try again once it is ready");
    auto none = server.post(route, "");
    EXPECT_EQ(none.status, 502);
    EXPECT_EQ(none.body, "no update is available");
    EXPECT_EQ(server.post(route, "").body, R"({"ok":true})");
  }
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(server.send({.method = "POST", .target = "/edge/update/restart", .cookie = {}}).status, 403);
}

}  // namespace
}  // namespace desktop::edge_api

namespace desktop::edge_api {
namespace {

TEST(UpdateDownloadRoute, StartsOnlyFromAKnownUpdate) {
  EdgeServer server;
  const std::pair<state::UpdateState, std::pair<int, std::string>> cases[] = {
      {state::UpdateIdle{}, {409, "no update is waiting to be downloaded"}},
      {state::UpdateNoFeed{}, {409, "no update is waiting to be downloaded"}},
      {state::UpdateFailed{"x", std::nullopt}, {409, "no update is waiting to be downloaded"}},
      {state::UpdateDownloading{kUpdate}, {409, "an update is already downloading"}},
      {state::UpdateDownloaded{kUpdate}, {200, R"({"ok":true})"}},
  };
  for (const auto& [before, expected] : cases) {
    server.state->update_status->set({before, false});
    auto r = server.post("/edge/update/download", "");
    EXPECT_EQ(r.status, expected.first) << expected.second;
    EXPECT_EQ(r.body, expected.second);
    // Nothing was started: the state is as it was.
    EXPECT_EQ(server.state->update_status->get().state.index(), before.index());
  }
  // From available, and again after a failure that kept the update (the page's Retry), a download starts; here
  // the platform has no release, so it ends failed with the update kept.
  for (const state::UpdateState& before :
       {state::UpdateState(state::UpdateAvailable{kUpdate}), state::UpdateState(state::UpdateFailed{"x", kUpdate})}) {
    server.state->update_status->set({before, false});
    EXPECT_EQ(server.post("/edge/update/download", "").body, R"({"ok":true})");
    ASSERT_TRUE(server.pump_until([&] {
      const auto s = server.state->update_status->get().state;
      const auto* failed = std::get_if<state::UpdateFailed>(&s);
      // The second case begins as failed with "x"; without the test for a new error the wait would
      // be met by that old state, before the download had run. The update must survive the
      // failure, so that it can be tried again.
      return failed && failed->error != "x" && failed->update == kUpdate;
    }));
    EXPECT_EQ(server.get("/edge/update/progress").body, R"({"progress":null})");
  }
}

}  // namespace
}  // namespace desktop::edge_api

namespace desktop::edge_api {
namespace {

namespace json = base::json;
using Release = updates::testing::UpdateFixture;

// A tray whose update entry counts the refreshes that reach it.
class CountingTray final : public platform::ui::TrayIcon {
 public:
  const std::string& id() const override { return id_; }
  std::expected<void, std::string> set_tooltip(std::string) override { return {}; }
  // Counts text changes as refreshes; the other setters accept their calls and do nothing, so a
  // refresh that also switches the item on or off is counted once.
  std::expected<void, std::string> set_item_text(std::string_view, std::string) override {
    ++refreshes;
    return {};
  }
  std::expected<void, std::string> set_item_enabled(std::string_view, bool) override { return {}; }
  std::optional<std::string> unavailable_reason() const override { return std::nullopt; }
  std::atomic<int> refreshes = 0;

 private:
  std::string id_ = "main";
};

// The desktop of the route tests with the https peer as its update feed, the build's release key, running
// version 0.3.0, and an installer that only counts its calls.
struct UpdatePeer {
  // Members are built in this order and torn down in reverse: the folder before the files in it,
  // the peer before the server that calls it, and the certificate variable before the server
  // starts. The installer below captures `this`, so an UpdatePeer must stay where it was built.
  test_support::TempDir dir;
  std::filesystem::path peer_dir = Release::make_dir(dir / "peer");
  test_support::HttpsPeer peer{peer_dir};
  // OpenSSL takes its default trusted certificates from the file this variable names, so the
  // peer's own authority is accepted while the object lives.
  test_support::ScopedEnv ca{"SSL_CERT_FILE", (peer_dir / "ca.pem").c_str()};
  EdgeServer server;
  std::shared_ptr<CountingTray> tray = std::make_shared<CountingTray>();
  std::atomic<int> installs = 0;

  UpdatePeer() {
    auto settings = std::make_shared<updates::UpdaterSettings>();
    settings->pubkey = std::string(app_config::updater_pubkey());
    settings->current_version = "0.3.0";
    settings->timeout = std::chrono::seconds(20);
    server.app->manage(std::move(settings));
    auto steps = std::make_shared<updates::InstallSteps>();
    steps->install = [this](const state::DownloadedUpdate&) -> std::expected<void, std::string> {
      ++installs;
      return {};
    };
    server.app->manage(std::move(steps));
    state::set_tray_update_item(*server.state, {tray, "update"});
    shell::follow_update_status(server.app, *server.state);
    const std::string feed = peer.url("/feed");
    server.run([&]() -> base::rt::Task<void> {
      (co_await server.state->config.lock())->current.settings.update_feed = feed;
    }());
  }

  // The feed offers `version`; its package is a signed file served in chunks of 1000 bytes, 50 ms apart.
  void offer(const std::string& version) {
    // Four chunks of 1000 make the 4000 bytes, up to about 0.2 s in all, which leaves time to see
    // a partial count. The size is repeated in the test that waits for that count.
    const auto package = dir / "package";
    test_support::write_text(package, std::string(4000, 'p'));
    // Signed after it is written, because the signature covers the file's contents: a later change
    // to the package would no longer match it.
    const std::string signature = Release::sign(package);
    json::Object package_route{{"file", package.string()}, {"chunk", 1000}, {"delay", 0.05}};
    json::Object all{{"/feed", Release::route(Release::manifest(version, peer.url("/package"), signature))},
                     {"/package", std::move(package_route)}};
    peer.routes(json::to_string(json::Value(std::move(all))));
  }
};

// Each round has its own peer and server, so no state carries over. The signed package is fetched
// whatever the PC is doing; an interactive run or a computer session only holds back the install.
TEST(UpdateDownloadRoute, ASignedReleaseIsDownloadedAndInstalledOnlyOnAnIdlePc) {
  const records::UpdateInfo update{"0.3.0", "0.4.0", "Fixes.", std::nullopt};
  const auto run = base::text::Uuid::new_v4();
  enum class Busy { none, run, session };
  for (const Busy busy : {Busy::run, Busy::session, Busy::none}) {
    SCOPED_TRACE(static_cast<int>(busy));
    UpdatePeer t;
    ASSERT_TRUE(t.peer.ready());
    t.offer("0.4.0");
    auto& server = t.server;
    if (busy == Busy::run)
      server.run([&]() -> base::rt::Task<void> { (*co_await server.state->interactive_runs.lock())[run] = {}; }());
    if (busy == Busy::session) state::set_computer_session(*server.state->computer_sessions, {true, run, "Agent", {}});
    server.state->update_status->set({state::UpdateAvailable{update}, true});

    ASSERT_EQ(server.post("/edge/update/download", "").body, R"({"ok":true})");
    // The page sees the download counting, then the record gone once it has ended.
    ASSERT_TRUE(server.pump_until([&] {
      const auto progress = server.state->update_progress->get();
      // Strictly between nothing and the whole 4000 bytes, so only a download still under way
      // satisfies it.
      return progress && progress->downloaded > 0 && progress->downloaded < 4000;
    }));
    EXPECT_NE(server.get("/edge/update/status").body.find(R"("state":"downloading")"), std::string::npos);
    // Step 3's refresh comes after the state is downloaded and before the idle test.
    ASSERT_TRUE(server.pump_until([&] { return t.tray->refreshes > 0; }));
    if (busy != Busy::none) {
      // The task has ended at the idle test: the update waits for a later install.
      EXPECT_FALSE(server.pump_until([&] { return t.installs > 0; }, std::chrono::milliseconds(300)));
      const auto status = server.get("/edge/update/status").body;
      EXPECT_NE(status.find(R"("state":"downloaded")"), std::string::npos) << status;
      EXPECT_NE(status.find(R"("idle":false)"), std::string::npos) << status;
      EXPECT_EQ(server.get("/edge/update/progress").body, R"({"progress":null})");
      EXPECT_TRUE(server.app->exits().empty());
    } else {
      // The wait is for the exit rather than the install, because the exit comes after it: the
      // checks below expect the install, the idle state and the last progress record all to be in
      // place by then.
      ASSERT_TRUE(server.pump_until([&] { return !server.app->exits().empty(); }));
      EXPECT_EQ(t.installs, 1);
      EXPECT_EQ(server.app->exits().front().code, 0);
      EXPECT_NE(server.get("/edge/update/status").body.find(R"("state":"idle")"), std::string::npos);
      // After an install the record is not cleared as in the busy rounds: it stays as done and
      // installing, with the count at 0 and no total.
      EXPECT_EQ(server.get("/edge/update/progress").body,
                R"({"progress":{"done":true,"downloaded":0,"installing":true,"total":null}})");
    }
  }
}

TEST(UpdateCheckRoute, TwoChecksForTheSameVersionAnnounceItOnce) {
  UpdatePeer t;
  ASSERT_TRUE(t.peer.ready());
  t.offer("0.4.0");
  auto& server = t.server;
  // Each check refreshes the tray for its outcome; only the first adds the announcement.
  for (const int added : {2, 1}) {
    // Counted from here because setting up the tray or the earlier round may already have
    // refreshed it.
    const int before = t.tray->refreshes;
    auto r = server.post("/edge/update/check", "");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("version":"0.4.0")"), std::string::npos) << r.body;
    EXPECT_EQ(t.tray->refreshes - before, added);
    EXPECT_TRUE(server.state->update_status->get().announced);
  }
}

// The Updates section of web/ in Chromium, over these routes, the updater and a local platform on plain http
// (tests/support/browser/updates_ui_test.js says what it looks at). The check's time is cut to 2 s, so that the
// feed that never answers costs two seconds; the release's package comes slowly and with a bad signature, so
// that its progress shows and nothing is installed.
TEST(UpdateRoutes, TheUpdatesSectionInChromium) {
  const std::string dir = std::string(VELMOR_SOURCE_DIR) + "/tests/support/browser/";
  auto installed = test_support::run_peer({"bash", dir + "install_puppeteer.sh", "updates browser test"});
  ASSERT_TRUE(installed);
  // Exit code 77 from the setup script skips the test, with the script's output as the reason; any
  // other code but 0 fails it.
  if (installed->exit_code == 77) GTEST_SKIP() << installed->out;
  ASSERT_EQ(installed->exit_code, 0) << installed->out << installed->err;

  test_support::FakeHttpServer feeds;
  // One server plays the feeds, the package host and the platform, told apart by path. The
  // "missing" feed has no branch of its own and falls through to the 404 at the end.
  feeds.set_handler([&feeds](const test_support::RecordedRequest& r) {
    using test_support::ScriptedReply;
    const auto manifest = [&](const std::string& version) {
      return ScriptedReply::json(200, json::to_string(json::Value(Release::manifest(
                                           version, feeds.url("/package"), "not a signature"))));
    };
    if (r.target == "/feeds/answers") return manifest("0.4.0");
    if (r.target == "/feeds/current") return manifest("0.3.0");
    if (r.target == "/feeds/garbage") return ScriptedReply::text(200, "<html>a portal's sign-in page</html>");
    if (r.target == "/feeds/stall") return ScriptedReply::stall();
    if (r.target == "/package") {
      ScriptedReply slow;
      slow.headers = {{"Content-Type", "application/octet-stream"}};
      // Six parts of 50000 bytes are 300000, the length declared below; at 300 ms a part the
      // download lasts about 1.8 s.
      for (int i = 0; i < 6; ++i) slow.parts.push_back({std::chrono::milliseconds(300), std::string(50000, 'p')});
      slow.content_length = 300000;
      return slow;
    }
    // The platform: no such API prefix, and no desktop releases.
    return ScriptedReply::text(404, "not found");
  });

  EdgeServer server(testing::Desktop::with_state, &fixtures::product_web_ui());
  auto settings = std::make_shared<updates::UpdaterSettings>();
  settings->pubkey = std::string(app_config::updater_pubkey());
  settings->current_version = "0.3.0";
  settings->check_timeout = std::chrono::seconds(2);
  server.app->manage(std::move(settings));
  std::atomic<int> installs = 0;
  auto steps = std::make_shared<updates::InstallSteps>();
  steps->install = [&installs](const state::DownloadedUpdate&) -> std::expected<void, std::string> {
    ++installs;
    return {};
  };
  server.app->manage(std::move(steps));
  const std::string platform = feeds.url();
  server.run([&]() -> base::rt::Task<void> {
    (co_await server.state->config.lock())->current.settings.velmor_base_url = platform;
  }());

  const auto shots = std::string(VELMOR_BINARY_DIR) + "/web-ui-screenshots";
  std::filesystem::create_directories(shots);
  const json::Object config{
      {"origin", "http://127.0.0.1:" + std::to_string(server.port())},
      {"token", std::string(testing::kToken)},
      {"shots", shots},
      {"limit", 2},
      {"feeds", json::Object{{"answers", feeds.url("/feeds/answers")},
                             {"current", feeds.url("/feeds/current")},
                             {"garbage", feeds.url("/feeds/garbage")},
                             {"missing", feeds.url("/feeds/missing")},
                             {"stall", feeds.url("/feeds/stall")},
                             {"refused", "http://127.0.0.1:1/feed"}}},
  };
  // run_peer waits for the script, so it gets a thread of its own while this one turns the main
  // loop. The captures are references, which holds even if the assertion below returns early: a
  // future from std::async waits in its destructor, and `run` is destroyed before `dir` and
  // `config`.
  auto run = std::async(std::launch::async, [&] {
    return test_support::run_peer({"node", dir + "updates_ui_test.js", json::to_string(json::Value(config))});
  });
  // The main loop turns meanwhile, for what the routes post to the application.
  ASSERT_TRUE(server.pump_until([&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                std::chrono::seconds(100)));
  auto done = run.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_code, 0) << done->out << done->err;
  EXPECT_EQ(installs, 0);
}

}  // namespace
}  // namespace desktop::edge_api

/*
 * Runs the install flow against a local peer that serves a feed and a package, with the steps
 * around the install replaced by recorders. Tests put the update status into a starting state, run
 * one stage or the whole flow, then compare the result, the status, the progress and the recorded
 * calls. The fixture's flags choose how the install step behaves: it succeeds without doing
 * anything, reports an error, throws, or runs the real install_update on a script that stands in
 * for the executable.
 */
#include "desktop/updates/flow.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>

#include "base/rt/clock.hpp"
#include "desktop/updates/install_test_fixture.hpp"
#include "desktop/updates/status.hpp"
#include "desktop/updates/update_test_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace desktop::updates {
namespace {

namespace json = base::json;
using Outcome = std::expected<void, std::string>;

const records::UpdateInfo kUpdate{"0.3.0", "0.4.0", "Fixes.", std::nullopt};

// Joins the peer and configuration of UpdateFixture with the script installation. The steps
// capture `this`, so they follow whatever a test sets in the fields later on.
struct FlowTest : ::testing::Test, testing::UpdateFixture, testing::Installation {
  test_support::LogCapture log;
  // Guards `calls`: the steps run on the runtime's threads, the install on a blocking one, while
  // the test body reads from its own.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::string prepare_error;
  std::string install_error;
  bool install_throws = false;
  bool real_install = false;
  // Qualified because both base classes have a member called `dir`.
  std::filesystem::path package = UpdateFixture::dir / "package";

  FlowTest() {
    auto steps = std::make_shared<InstallSteps>();
    steps->prepare = [this](state::EdgeState&) -> base::rt::Task<Outcome> {
      note("prepare");
      if (!prepare_error.empty()) co_return std::unexpected(prepare_error);
      co_return Outcome{};
    };
    steps->restore = [this](state::EdgeState&) -> base::rt::Task<void> {
      note("restore");
      co_return;
    };
    // The call is noted before anything can fail, so a throwing install is recorded too. A throw
    // wins over the real install, and that wins over install_error; with none of them set the step
    // succeeds and touches no file.
    steps->install = [this](const state::DownloadedUpdate& downloaded) -> Outcome {
      note("install");
      if (install_throws) throw std::runtime_error("installer crashed");
      if (real_install) return install_update(downloaded);
      if (!install_error.empty()) return std::unexpected(install_error);
      return {};
    };
    // steps_of finds these through the application's state, and since all three are set, none of
    // the product's steps runs.
    app->manage(std::move(steps));
  }

  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Empties the list as it reads it, so each table row sees its own calls only.
  std::vector<std::string> taken_calls() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  UpdateStatus status() const { return UpdateStatus(*state); }

  // A URL feed offering 0.4.0 whose package is `content`, signed (or with the signature of other bytes).
  void offer(const std::string& content, json::Object package_route = {}, bool good_signature = true) {
    // For a bad signature the file holds one more byte while it is signed: "abc!" is signed and
    // "abc" is then served.
    test_support::write_text(package, good_signature ? content : content + "!");
    const auto signature = sign(package);
    test_support::write_text(package, content);
    package_route.insert_or_assign("file", package.string());
    set_feed(peer.url("/feed"));
    routes({{"/feed", route(manifest("0.4.0", peer.url("/package"), signature))}, {"/package", package_route}});
  }
  std::size_t package_requests() const {
    const auto all = peer.requests();
    std::size_t n = 0;
    // The closing quote is part of the search, so a longer path that begins the same way is not
    // counted.
    for (auto at = all.find("\"/package\""); at != std::string::npos; at = all.find("\"/package\"", at + 1)) ++n;
    return n;
  }
};

// The package goes out in five chunks of 1000 bytes, once with its length announced and once
// without. Both must count to 5000; only the total differs.
TEST_F(FlowTest, TheDownloadCountsChunksAgainstTheAnnouncedLength) {
  ASSERT_TRUE(peer.ready());
  const std::string content(5000, 'x');
  struct Case {
    bool length;
    std::optional<std::uint64_t> total;
  };
  for (const Case c : {Case{true, 5000}, Case{false, std::nullopt}}) {
    // Cleared for each case, or the second would count on from the first one's 5000.
    status().progress().set(std::nullopt);
    offer(content, {{"length", c.length}, {"chunk", 1000}});
    auto downloaded = run(download_update(app, state));
    ASSERT_TRUE(downloaded) << downloaded.error();
    const auto& remote = std::get<state::RemoteDownload>(*downloaded);
    EXPECT_EQ(*remote.bytes, content);
    EXPECT_EQ(remote.release.version, "0.4.0");
    EXPECT_EQ(status().progress().snapshot(), (records::UpdateProgress{5000, c.total, false, true})) << c.length;
  }
  EXPECT_NE(peer.requests().find("\"Accept\": \"application/octet-stream\""), std::string::npos);
}

// Each way a download can fail has its own exact text, which is what the user gets to read.
TEST_F(FlowTest, DownloadFailuresHaveTheirTexts) {
  ASSERT_TRUE(peer.ready());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"package 404", [this] { offer("x", {{"status", 404}}); }, "Download request failed with status: 404 Not Found"},
      {"one flipped byte", [this] { offer("the new program", {}, false); },
       "the update's signature does not match the downloaded file"},
      {"nothing newer any more",
       [this] {
         set_feed(peer.url("/feed"));
         // The feed answers properly but offers 0.3.0, which is not newer, so the check succeeds
         // with an empty result.
         routes({{"/feed", route(manifest("0.3.0"))}});
       },
       "the update is no longer available"},
  };
  for (const auto& c : cases) {
    status().progress().set(std::nullopt);
    c.arrange();
    auto downloaded = run(download_update(app, state));
    EXPECT_EQ(downloaded ? std::string("success") : downloaded.error(), c.error) << c.name;
  }
  // A 404 leaves the progress where it got: nowhere.
  status().progress().set(std::nullopt);
  offer("x", {{"status", 404}});
  (void)run(download_update(app, state));
  EXPECT_EQ(status().progress().snapshot(), std::nullopt);

  // A folder feed returns its path at once, before any endpoint is parsed or asked.
  set_feed((UpdateFixture::dir / "folder").string());
  auto local = run(download_update(app, state));
  ASSERT_TRUE(local);
  EXPECT_EQ(std::get<state::LocalFolderDownload>(*local).folder, (UpdateFixture::dir / "folder").string());
}

// Proves the time limit without waiting for it, on a runtime whose clock moves only when told to.
TEST_F(FlowTest, ADownloadPastThirtyMinutesFailsAndKeepsTheUpdate) {
  ASSERT_TRUE(peer.ready());
  // One byte at a time with a delay, so the transfer is still running when the clock is moved.
  offer(std::string(100, 'x'), {{"chunk", 1}, {"delay", 1}});
  auto clock = std::make_shared<base::rt::ManualClock>();
  clock->set_auto_advance(false);
  auto timed = base::rt::Runtime::multi_thread(2, clock);
  // download_with_deadline expects this state, which begin_download sets in the full flow.
  status().set_state(state::UpdateDownloading{kUpdate});
  auto handle = timed.spawn(download_with_deadline(kUpdate, app, state));
  // Waits in real time, at most 500 x 20 ms = 10 s, until the package is requested and a timer is
  // pending. Advancing before the deadline's timer exists would set the deadline from the later
  // time, and it would not expire.
  for (int i = 0; i < 500 && (package_requests() == 0 || clock->pending_timers() == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(package_requests(), 1u);
  clock->advance(kDownloadLimit);
  auto outcome = timed.block_on(handle.join());
  // The task's own result lies under two wrappers, and both must hold a value before the double
  // dereference below.
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  const std::string text = "the download did not finish within 30 minutes; check the connection and try again";
  EXPECT_EQ(**outcome, Outcome(std::unexpected(text)));
  // The update stays in the failed state, which lets a later install try it again.
  EXPECT_EQ(status().snapshot(), (StatusSnapshot{"failed", kUpdate, text}));
  EXPECT_EQ(status().progress().snapshot(), std::nullopt);
}

// One row for each starting state: how to arrange it, what run_install returns, the state it
// leaves and the steps it called.
TEST_F(FlowTest, TheRoadByStartingState) {
  ASSERT_TRUE(peer.ready());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Outcome outcome;
    std::string state;
    std::vector<std::string> calls;
  };
  const auto none = Outcome(std::unexpected(std::string(text::kNoUpdate)));
  const Case cases[] = {
      {"no feed", [this] { status().set_state(state::UpdateNoFeed{}); }, none, "no_feed", {}},
      {"failed without update", [this] { status().set_state(state::UpdateFailed{"x", std::nullopt}); }, none,
       "failed", {}},
      {"idle, nothing newer",
       [this] {
         set_feed(peer.url("/feed"));
         routes({{"/feed", route(manifest("0.3.0"))}});
       },
       none, "idle", {}},
      {"idle, the check fails",
       [this] {
         // Nothing is routed at this path, so the peer answers 404 and the flow ends at the check,
         // before any download is begun.
         set_feed(peer.url("/down"));
         routes({});
       },
       Outcome(std::unexpected(std::string(text::kNoReleaseJson) + ": the server answered 404 Not Found")), "failed", {}},
      {"downloaded: straight to the install",
       [this] { status().set_state(state::UpdateDownloaded{kUpdate, state::LocalFolderDownload{"/nowhere"}}); },
       Outcome{}, "idle", {"prepare", "install"}},
      {"failed with the update: downloaded again",
       [this] {
         offer("new bytes");
         // A failure that still knows its update may begin a download again, so this row needs a
         // real package on offer.
         status().set_state(state::UpdateFailed{"earlier", kUpdate});
       },
       Outcome{}, "idle", {"prepare", "install"}},
      {"the preparation fails",
       [this] {
         // Only "prepare" is called. The download was not yet taken, so the state stays
         // downloaded, and with no install tried there is nothing to restore.
         prepare_error = "the runtime service did not drain";
         status().set_state(state::UpdateDownloaded{kUpdate, state::LocalFolderDownload{"/nowhere"}});
       },
       Outcome(std::unexpected(std::string("the runtime service did not drain"))), "downloaded", {"prepare"}},
      {"the install fails",
       [this] {
         // The install step reports the error after the download was taken, so the state turns to
         // failed and "restore" follows.
         install_error = "disk full";
         status().set_state(state::UpdateDownloaded{kUpdate, state::LocalFolderDownload{"/nowhere"}});
       },
       Outcome(std::unexpected(std::string("disk full"))), "failed", {"prepare", "install", "restore"}},
  };
  for (const auto& c : cases) {
    // The rows share one fixture, so whatever an earlier row left behind is reset before the next
    // is arranged.
    status().set_state(state::UpdateIdle{});
    status().progress().set(std::nullopt);
    prepare_error.clear();
    install_error.clear();
    // A dismissed version is planted in each row to show afterwards whether the flow got as far as
    // clearing it.
    configure([](edge::config::NodeConfig& config) { config.update_dismissed_version = "0.4.0"; });
    (void)std::remove((peer_dir / "requests.jsonl").c_str());
    c.arrange();
    // Counted beforehand because the exits of earlier successful rows stay in the list.
    const auto exits = app->exits().size();
    EXPECT_EQ(run(run_install(app, state)), c.outcome) << c.name;
    // The exit is only requested by the flow; it shows up once the application's pending work has
    // run.
    app->run_pending();
    EXPECT_EQ(status().snapshot().state, c.state) << c.name;
    EXPECT_EQ(taken_calls(), c.calls) << c.name;
    // Only a successful install asks for the exit (the first exit request is the one kept).
    const bool installed = c.outcome.has_value();
    if (installed) {
      ASSERT_FALSE(app->exits().empty()) << c.name;
      EXPECT_EQ(app->exits().back().code, 0);
    } else {
      EXPECT_EQ(app->exits().size(), exits) << c.name;
    }
    // Once an install took the downloaded update, the dismissal is gone, whatever the install did.
    const bool took = std::find(c.calls.begin(), c.calls.end(), "install") != c.calls.end();
    EXPECT_EQ(config().update_dismissed_version, took ? "" : "0.4.0") << c.name;
    // A successful install leaves its progress to the end of the application.
    EXPECT_EQ(status().progress().snapshot(),
              installed ? std::optional(records::UpdateProgress{0, std::nullopt, true, true}) : std::nullopt)
        << c.name;
  }
  // No state needed the feed where nothing was to be checked.
  status().set_state(state::UpdateNoFeed{});
  (void)std::remove((peer_dir / "requests.jsonl").c_str());
  (void)run(run_install(app, state));
  // The request log was removed just before, so an empty one proves that this run asked the peer
  // for nothing.
  EXPECT_EQ(peer.requests(), "");
}

// Calls install_downloaded directly, without the preparation that run_install puts before it.
TEST_F(FlowTest, InstallingWithoutADownloadOrWithAFailingTask) {
  configure([](edge::config::NodeConfig& config) { config.update_dismissed_version = "0.4.0"; });
  EXPECT_EQ(run(install_downloaded(app, state)),
            Outcome(std::unexpected(std::string("no downloaded update to install"))));
  // With nothing to take, the function returns before it reaches the configuration, so the
  // dismissal stays.
  EXPECT_EQ(config().update_dismissed_version, "0.4.0");

  install_throws = true;
  status().set_state(state::UpdateDownloaded{kUpdate, state::LocalFolderDownload{"/nowhere"}});
  auto joined = run(install_downloaded(app, state));
  ASSERT_FALSE(joined);
  // The exception is thrown on the blocking thread and comes back as a join error with its own
  // prefix.
  EXPECT_TRUE(joined.error().starts_with("update install join: ")) << joined.error();
  EXPECT_EQ(status().snapshot().state, "idle");
  EXPECT_EQ(status().progress().snapshot(), (records::UpdateProgress{0, std::nullopt, true, true}));
  EXPECT_EQ(taken_calls(), std::vector<std::string>{"install"});

  // A failed save of the cleared dismissal is only a warning.
  install_throws = false;
  // A plain file stands where a folder would have to be, so nothing can be saved below it.
  test_support::write_text(UpdateFixture::dir / "blocked", "");
  state->paths = {UpdateFixture::dir / "blocked" / "node", UpdateFixture::dir / "blocked" / "node"};
  status().set_state(state::UpdateDownloaded{kUpdate, state::LocalFolderDownload{"/nowhere"}});
  EXPECT_TRUE(run(install_downloaded(app, state)));
  EXPECT_NE(log.text().find("could not clear update_dismissed_version: "), std::string::npos);
}

// Whichever task claims the download first must finish, and the other must be turned away as busy.
TEST_F(FlowTest, TwoInstallsAtOnceDownloadOnce) {
  ASSERT_TRUE(peer.ready());
  // Twenty delayed chunks keep the first download going long enough for the second call to meet
  // it.
  offer(std::string(20, 'x'), {{"chunk", 1}, {"delay", 0.02}});
  // Starting from available skips the check in both tasks, so they meet at begin_download.
  status().set_state(state::UpdateAvailable{kUpdate});
  auto first = runtime.spawn(run_install(app, state));
  auto second = runtime.spawn(run_install(app, state));
  auto a = runtime.block_on(first.join());
  auto b = runtime.block_on(second.join());
  ASSERT_TRUE(a && b && *a && *b);
  const Outcome x = **a, y = **b;
  const Outcome busy = std::unexpected(std::string(text::kAlreadyDownloading));
  // The order of the two tasks is not fixed, so either may be the one that succeeds.
  EXPECT_TRUE((x && y == busy) || (y && x == busy));
  EXPECT_EQ(package_requests(), 1u);
}

// The whole flow with the real install_update: download, signature, replacement, backup and start.
TEST_F(FlowTest, ASignedReleaseReplacesTheExecutableAndStartsIt) {
  ASSERT_TRUE(peer.ready());
  // Read before the install, to compare with the backup that ends up beside the new executable.
  real_install = true;
  const auto old_bytes = test_support::read_text(exe);
  offer(program("v2"));
  ASSERT_EQ(run(run_install(app, state)), Outcome{});
  EXPECT_EQ(test_support::read_text(exe), program("v2"));
  EXPECT_EQ(test_support::read_text(exe.string() + ".old"), old_bytes);
  EXPECT_EQ(test_support::file_mode(exe), 0755u);
  // started() waits for the script's record: its tag, the installation folder as working folder,
  // no arguments, and this process's id to wait for.
  EXPECT_EQ(started(), expected_start("v2"));
  app->run_pending();
  ASSERT_EQ(app->exits().size(), 1u);
  EXPECT_EQ(app->exits().back().code, 0);
}

// The refusal must come before the download and before the services are prepared, and must leave
// the old program in place.
TEST_F(FlowTest, AFolderThisUserCannotWriteIsRefusedBeforeAnythingStops) {
  ASSERT_TRUE(peer.ready());
  // Root ignores the permission bits, and an immutable folder cannot be had everywhere, so the
  // test is skipped where neither refuses.
  if (!make_app_read_only()) GTEST_SKIP() << "no way to make a folder read-only for this user here";
  real_install = true;
  offer(program("v2"));
  status().set_state(state::UpdateAvailable{kUpdate});
  const auto text = fmt::format(fmt::runtime(text::kNotWritable), app_dir.string());
  EXPECT_EQ(run(run_install(app, state)), Outcome(std::unexpected(text)));
  // begin_download had already moved the state to downloading; the refusal turns it into failed
  // and keeps the update.
  EXPECT_EQ(status().snapshot(), (StatusSnapshot{"failed", kUpdate, text}));
  EXPECT_EQ(taken_calls(), std::vector<std::string>{});
  EXPECT_EQ(package_requests(), 0u);
  EXPECT_EQ(test_support::read_text(exe), program("old"));
}

}  // namespace
}  // namespace desktop::updates

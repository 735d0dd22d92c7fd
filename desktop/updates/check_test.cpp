/*
 * Runs the real check against scripted servers and compares four things: the returned result, the
 * status name, the requests the server saw and the log text. Request counts show whether the probe
 * ran: two requests to the platform's feed mean the updater and then the probe, one means the
 * updater alone. The tests also cover how the setting is classified, how release dates are
 * written, which versions count as newer and how a dismissal or a pending download changes the
 * outcome.
 */
#include "desktop/updates/check.hpp"

#include <gtest/gtest.h>

#include "base/fs/files.hpp"
#include "desktop/updates/update_test_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace desktop::commands {
namespace {

namespace json = base::json;
using updates::UpdateCheckReason;
using updates::testing::kFeedPath;
using Result = std::expected<std::optional<records::UpdateInfo>, std::string>;

struct CheckTest : ::testing::Test, updates::testing::UpdateFixture {
  test_support::LogCapture log;

  // Drives the coroutine to its end, so status, log and requests are final when a test looks at
  // them.
  Result check(UpdateCheckReason reason = UpdateCheckReason::Manual) {
    return run(check_for_update(app, state, reason));
  }
  std::string state_name() const { return updates::UpdateStatus(*state).snapshot().state; }
  // Searches the recorded requests as text. The closing quote in the needle makes the whole path
  // match, so counting `/feed` does not include `/feed/linux/x86_64`.
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    const auto all = peer.requests();
    const std::string needle = "\"path\": \"" + std::string(path) + "\"";
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST(UpdateFeedTest, TheSettingIsClassifiedAfterTrimming) {
  struct Case {
    std::string text;
    UpdateFeed feed;
  };
  // The second text mixes ASCII and other Unicode white space, so a trim that knew just ASCII
  // would leave a folder name. The capital HTTPS case shows that the scheme is matched by exact
  // case.
  const Case cases[] = {
      {"", PlatformFeed{}},
      {" \t\n\xC2\xA0\xE2\x80\x83", PlatformFeed{}},
      {"  https://updates.example/feed  ", UrlFeed{"https://updates.example/feed"}},
      {"http://updates.example", UrlFeed{"http://updates.example"}},
      {"https://", UrlFeed{"https://"}},
      {"HTTPS://updates.example", FolderFeed{"HTTPS://updates.example"}},
      {"C:\\Updates\\velmor", FolderFeed{"C:\\Updates\\velmor"}},
      {" /srv/velmor-updates/ ", FolderFeed{"/srv/velmor-updates/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_update_feed(c.text), c.feed) << c.text;
}

TEST(ReleaseDateTest, TheDateIsWrittenInItsOwnOffset) {
  struct Case {
    std::string rfc3339;
    std::string text;
  };
  // The clock time is not converted to UTC. The hour loses its leading zero, a missing fraction
  // becomes `.0`, and trailing zeros of a fraction go: `.120` becomes `.12`.
  const Case cases[] = {
      {"2025-03-14T09:26:53.5Z", "2025-03-14 9:26:53.5 +00:00:00"},
      {"2025-03-14T09:26:53+05:30", "2025-03-14 9:26:53.0 +05:30:00"},
      {"2025-03-14T23:05:00.120-08:00", "2025-03-14 23:05:00.12 -08:00:00"},
      {"2025-12-31T00:00:00.000000001+00:00", "2025-12-31 0:00:00.000000001 +00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(updates::release_date_text(c.rfc3339), c.text) << c.rfc3339;
  // A space in place of the T and no offset: the text is rejected instead of being half read.
  EXPECT_FALSE(updates::release_date_text("2025-03-14 09:26:53"));
}

TEST_F(CheckTest, APlatformReleaseIsOfferedAndRecorded) {
  ASSERT_TRUE(peer.ready());
  routes({{std::string(kFeedPath), route(manifest("0.4.0", "https://x/p", "", "2025-03-14T09:26:53.5Z"))}});
  // However many slashes end the base, one stands before the release path.
  configure([this](edge::config::NodeConfig& c) { c.settings.velmor_base_url = peer.url("///"); });
  EXPECT_EQ(check(UpdateCheckReason::Startup),
            Result(records::UpdateInfo{"0.3.0", "0.4.0", "Fixes.", "2025-03-14 9:26:53.5 +00:00:00"}));
  EXPECT_EQ(state_name(), "available");
  EXPECT_EQ(requests_to(kFeedPath), 1u);
  EXPECT_NE(log.text().find("update check (Startup): 0.4.0"), std::string::npos);

  // The feed now offers the running version, which is not newer, so the status has to leave
  // "available" again.
  routes({{std::string(kFeedPath), route(manifest("0.3.0"))}});
  EXPECT_EQ(check(UpdateCheckReason::Periodic), Result(std::nullopt));
  EXPECT_EQ(state_name(), "idle");
  EXPECT_NE(log.text().find("update check (Periodic): up to date"), std::string::npos);
}

TEST_F(CheckTest, ThePlatformFeedsAnswersAndWhatTheyLeave) {
  ASSERT_TRUE(peer.ready());
  // Builds the expected failure: the updater's general text, then the cause.
  const auto no_json = [](std::string_view cause) {
    return Result(std::unexpected(std::string(updates::text::kNoReleaseJson) + ": " + std::string(cause)));
  };
  struct Case {
    std::string name;
    json::Object routes;
    Result result;
    std::string state;
    std::size_t feed_requests;  // the probe asks again only after the manifest could not be fetched
  };
  const std::string feed(kFeedPath);
  // In each case the updater asks first and the probe second, hence 2. With no routes the probe
  // gets 404 and the answer is "no feed"; in the others it gets 500 or a plain answer, so the
  // updater's error stands.
  const Case cases[] = {
      {"404", {}, Result(std::nullopt), "no_feed", 2},
      {"500", {{feed, json::Object{{"status", 500}, {"body", "down"}}}},
       no_json("the server answered 500 Internal Server Error"), "failed", 2},
      {"not JSON", {{feed, json::Object{{"body", "<html>"}}}}, no_json("the answer is not JSON"), "failed", 2},
      {"JSON of another shape", {{feed, json::Object{{"body", R"({"version":"0.4.0"})"}}}},
       no_json("the answer is not a release manifest"), "failed", 2},
      {"no entry for this build",
       {{feed, json::Object{{"body", R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"}}}},
       no_json("the release has no download for linux-x86_64"), "failed", 2},
  };
  // The recorded requests are deleted before each case, so a count covers that case alone. The log
  // is kept and searched after the loop.
  for (const auto& c : cases) {
    (void)std::remove((peer_dir / "requests.jsonl").c_str());
    routes(c.routes);
    EXPECT_EQ(check(UpdateCheckReason::Periodic), c.result) << c.name;
    EXPECT_EQ(state_name(), c.state) << c.name;
    EXPECT_EQ(requests_to(kFeedPath), c.feed_requests) << c.name;
  }
  EXPECT_NE(log.text().find("update check (Periodic): platform does not publish desktop updates"), std::string::npos);
  EXPECT_NE(log.text().find("update check (Periodic) failed: " + no_json("the answer is not JSON").error()),
            std::string::npos);
}

// A local platform on plain http is asked like any other: its 404 is "not published", its silence a failure
// within the check's own time, not the download's, and without a probe after it.
TEST_F(CheckTest, ALoopbackPlatformOnHttpAndOneThatNeverAnswers) {
  // Has no handler at first, and its default answer is the 404 this half needs.
  test_support::FakeHttpServer platform;
  configure([&](edge::config::NodeConfig& c) { c.settings.velmor_base_url = platform.url(); });
  EXPECT_EQ(check(UpdateCheckReason::Startup), Result(std::nullopt));
  EXPECT_EQ(state_name(), "no_feed");

  // The limit of 400 ms shows up in the failure text as 1 s.
  settings->check_timeout = std::chrono::milliseconds(400);
  platform.set_handler([](const test_support::RecordedRequest&) { return test_support::ScriptedReply::stall(); });
  // Taken before the stalled check, because the server has already counted the requests of the
  // first half.
  const auto asked = platform.request_count();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check(UpdateCheckReason::Startup),
            Result(std::unexpected(std::string(updates::text::kNoReleaseJson) +
                                   ": the server did not answer within 1 s")));
  // Well below the 10 s that a probe may take by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(state_name(), "failed");
  // One more request, the updater's: silence is not followed by a probe.
  EXPECT_EQ(platform.request_count(), asked + 1);
}

TEST_F(CheckTest, AUrlFeedIsAskedAsConfiguredAndNeverProbed) {
  ASSERT_TRUE(peer.ready());
  routes({{"/feed/linux/x86_64", route(manifest("1.0.0"))}});
  // The blanks around the address test the trimming, and the route above matches just when the
  // placeholders become `linux` and `x86_64`.
  set_feed(" " + peer.url("/feed/{{target}}/{{arch}}") + " ");
  auto found = check();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->version, "1.0.0");

  set_feed(peer.url("/missing"));
  // The same 404 that means "not published" for the platform is a plain failure here, since the
  // probe is kept for the platform's feed.
  EXPECT_EQ(check(), Result(std::unexpected(std::string(updates::text::kNoReleaseJson) +
                                            ": the server answered 404 Not Found")));
  EXPECT_EQ(requests_to("/missing"), 1u);

  // Plain http off this computer is refused, the endpoint named with its placeholders filled in; on a loopback
  // address it is asked (and here nobody listens).
  set_feed("http://updates.example/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(check(), Result(std::unexpected(std::string(
                         "updater endpoints: update endpoints must use https: http://updates.example/linux/x86_64/0.3.0"))));
  set_feed("http://127.0.0.1:1/feed");
  auto refused = check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string(updates::text::kNoReleaseJson) + ": connection failed: Connection refused");
  // The space in the host fails the parse, so the text is the feed URL's and not the updater's.
  set_feed("https://exa mple/feed");
  auto bad = check();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid update feed URL: ")) << bad.error();
  EXPECT_EQ(state_name(), "failed");
}

TEST_F(CheckTest, OnlyAVersionAboveTheRunningOneIsARelease) {
  ASSERT_TRUE(peer.ready());
  set_feed(peer.url("/feed"));
  // Four of these are newer than 0.3.0: 0.3.1-rc.1, 0.10.0, 1.0.0-alpha.beta and 0.3.1. A
  // pre-release ranks below its own release, build metadata does not count, and 0.10.0 is above
  // 0.3.0 because the parts compare as numbers, not as text.
  const std::string versions[] = {"0.3.0", "0.2.9", "0.3.0-rc.1", "0.3.1-rc.1", "0.3.0+build.7", "0.10.0",
                                  "1.0.0-alpha.beta", "0.3.1"};
  for (const auto& v : versions) {
    // npm's semver is the reference for precedence.
    auto gt = test_support::run_peer(
        {"node", "-e", "process.stdout.write(String(require('/usr/lib/node_modules/npm/node_modules/semver').gt("
                       "process.argv[1], '0.3.0')))", v});
    // Stops the test if node or its module cannot run; otherwise empty output would pass for "not
    // newer".
    ASSERT_TRUE(gt && gt->exit_code == 0) << v;
    routes({{"/feed", route(manifest(v))}});
    auto found = check();
    ASSERT_TRUE(found) << v;
    EXPECT_EQ(found->has_value(), gt->out == "true") << v;
  }
}

TEST_F(CheckTest, ADismissedVersionByReason) {
  ASSERT_TRUE(peer.ready());
  set_feed(peer.url("/feed"));
  routes({{"/feed", route(manifest("0.4.0"))}});
  configure([](edge::config::NodeConfig& c) { c.update_dismissed_version = "0.4.0"; });

  // Automatic: the update comes back, the status stays idle and the dismissal is kept.
  auto periodic = check(UpdateCheckReason::Periodic);
  // The caller still learns of the dismissed version; just the status hides it.
  ASSERT_TRUE(periodic && *periodic);
  EXPECT_EQ(state_name(), "idle");
  EXPECT_EQ(config().update_dismissed_version, "0.4.0");

  // Manual: offered again, the dismissal emptied and saved.
  auto manual = check(UpdateCheckReason::Manual);
  ASSERT_TRUE(manual && *manual);
  EXPECT_EQ(state_name(), "available");
  EXPECT_EQ(config().update_dismissed_version, "");
  // Read back from disk, because the config in memory would look the same without a save.
  auto saved = base::fs::read_file(state->paths.node_config());
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"update_dismissed_version\": \"\""), std::string::npos) << *saved;
}

TEST_F(CheckTest, AFailedSaveOfTheDismissalEndsTheCheckWithItsText) {
  ASSERT_TRUE(peer.ready());
  set_feed(peer.url("/feed"));
  routes({{"/feed", route(manifest("0.4.0"))}});
  configure([](edge::config::NodeConfig& c) { c.update_dismissed_version = "0.4.0"; });
  // A file where the node folder should be.
  test_support::write_text(dir / "blocked", "");
  // A folder cannot be created beneath a regular file, so the save has to fail.
  state->paths = {dir / "blocked" / "node", dir / "blocked" / "node"};
  const auto before = log.text();
  auto failed = check(UpdateCheckReason::Manual);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  // The save comes before the result is applied, so the update that was found never reaches the
  // status.
  EXPECT_EQ(state_name(), "idle");
  EXPECT_EQ(log.text(), before);
}

TEST_F(CheckTest, WhileDownloadingTheFeedIsNotAsked) {
  ASSERT_TRUE(peer.ready());
  routes({});
  const records::UpdateInfo pending{"0.3.0", "0.9.0", std::nullopt, std::nullopt};
  updates::UpdateStatus(*state).set_state(state::UpdateDownloading{pending});
  const auto before = log.text();
  EXPECT_EQ(check(UpdateCheckReason::Periodic), Result(pending));
  // An empty record shows that the check returned before any request, while the peer was up and
  // able to answer.
  EXPECT_EQ(peer.requests(), "");
  EXPECT_EQ(state_name(), "downloading");
  EXPECT_EQ(log.text(), before);
}

TEST_F(CheckTest, TheQueryAloneLeavesEverythingAsItWas) {
  ASSERT_TRUE(peer.ready());
  routes({});
  // In this state check_for_update would return at once. The query has no such shortcut, so it
  // does ask the feed.
  updates::UpdateStatus(*state).set_state(state::UpdateDownloaded{{"0.3.0", "0.9.0", std::nullopt, std::nullopt}});
  const auto before = log.text();
  // The platform's 404 is "not published", which the state does not learn either.
  auto answer = run(query_update_feed(app, state));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<NotPublished>(*answer));
  EXPECT_EQ(state_name(), "downloaded");
  EXPECT_EQ(log.text(), before);
  // Nothing has saved the config, so its file does not exist yet.
  EXPECT_FALSE(std::filesystem::exists(state->paths.node_config()));
}

}  // namespace
}  // namespace desktop::commands

/*
 * Drives the shared update record through UpdateStatus and reads each result back as a state name,
 * a snapshot or a return value. A test puts the record in a known state with set_state or a
 * check's outcome, then applies the operation it is about. Each test gets its own EdgeState, but
 * the steps and loop rounds within one test share it, so a round has to set its starting state
 * itself.
 */
#include "desktop/updates/status.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"

namespace desktop::updates {
namespace {

// Fills only the versions and leaves the optional fields empty, so two records made for the same
// version compare equal as a whole.
records::UpdateInfo info(std::string version) { return {"0.3.0", std::move(version), std::nullopt, std::nullopt}; }

struct StatusTest : ::testing::Test {
  // Declared before `status`, whose constructor takes its shared parts from it; members are built
  // in this order.
  state::EdgeState edge{edge::config::NodeConfig{}};
  UpdateStatus status{edge};
  std::string name() const { return status.snapshot().state; }
};

TEST_F(StatusTest, CheckOutcomesMoveEveryStateButDownloadingAndDownloaded) {
  // One start for each of the six state names, the failed one with a kept update.
  const state::UpdateState starts[] = {
      state::UpdateIdle{},
      state::UpdateNoFeed{},
      state::UpdateAvailable{info("1.0.0")},
      state::UpdateFailed{"offline", info("1.0.0")},
      state::UpdateDownloading{info("1.0.0")},
      state::UpdateDownloaded{info("1.0.0")},
  };
  for (const auto& start : starts) {
    const bool frozen = is_downloading_or_downloaded(start);
    const std::string before(state_name(start));
    status.set_state(start);
    EXPECT_EQ(status.set_no_feed(), !frozen) << before;
    EXPECT_EQ(name(), frozen ? before : "no_feed");
    // Set again before each operation, because the one before has already moved a start that isn't
    // frozen.
    status.set_state(start);
    EXPECT_EQ(status.set_check_failed("timed out"), !frozen) << before;
    EXPECT_EQ(name(), frozen ? before : "failed");
    status.set_state(start);
    EXPECT_EQ(status.apply_check_result(info("1.1.0"), UpdateCheckReason::Periodic, ""), !frozen) << before;
    EXPECT_EQ(name(), frozen ? before : "available");
    status.set_state(start);
    // A check that found nothing ends in idle even from available, so the update known until then
    // is dropped.
    EXPECT_EQ(status.apply_check_result(std::nullopt, UpdateCheckReason::Periodic, ""), !frozen) << before;
    EXPECT_EQ(name(), frozen ? before : "idle");
  }
}

TEST_F(StatusTest, ADismissedVersionIsHiddenFromAutomaticChecksOnly) {
  struct Case {
    UpdateCheckReason reason;
    std::string dismissed;
    std::string state;
  };
  // Only an exact match hides the offered 1.2.0: a dismissed 1.1.0 doesn't, and an empty string
  // dismisses nothing.
  const Case cases[] = {
      {UpdateCheckReason::Startup, "1.2.0", "idle"},   {UpdateCheckReason::Periodic, "1.2.0", "idle"},
      {UpdateCheckReason::Resume, "1.2.0", "idle"},    {UpdateCheckReason::Manual, "1.2.0", "available"},
      {UpdateCheckReason::Periodic, "", "available"},  {UpdateCheckReason::Periodic, "1.1.0", "available"},
  };
  for (const auto& c : cases) {
    status.set_state(state::UpdateIdle{});
    // True even where the version is hidden: the result says that the state was replaced, here by
    // idle, not that an update is on offer.
    EXPECT_TRUE(status.apply_check_result(info("1.2.0"), c.reason, c.dismissed));
    EXPECT_EQ(name(), c.state) << reason_name(c.reason) << " " << c.dismissed;
  }
}

TEST_F(StatusTest, AVersionIsAnnouncedOnceAndANewerOneAgain) {
  status.apply_check_result(info("1.2.0"), UpdateCheckReason::Periodic, "");
  EXPECT_TRUE(status.take_unannounced_available());
  EXPECT_FALSE(status.take_unannounced_available());
  // Finding the same version again must keep its announced mark, or every periodic check would
  // announce it anew.
  status.apply_check_result(info("1.2.0"), UpdateCheckReason::Periodic, "");
  EXPECT_FALSE(status.take_unannounced_available());
  status.apply_check_result(info("1.3.0"), UpdateCheckReason::Periodic, "");
  EXPECT_TRUE(status.take_unannounced_available());
  // 1.3.0 was already taken above, and a failure that keeps it doesn't make it new again.
  status.set_check_failed("offline");
  EXPECT_FALSE(status.take_unannounced_available());
}

TEST_F(StatusTest, AFailedCheckKeepsTheKnownUpdateForTheNextDownload) {
  status.apply_check_result(info("1.2.0"), UpdateCheckReason::Periodic, "");
  status.set_check_failed("offline");
  EXPECT_EQ(status.snapshot(), (StatusSnapshot{"failed", info("1.2.0"), "offline"}));
  // The kept update has to pass from one failure to the next, not just from available to failed.
  status.set_check_failed("offline again");
  EXPECT_EQ(status.pending_version(), info("1.2.0"));
  ASSERT_EQ(status.begin_download(), info("1.2.0"));
  EXPECT_EQ(status.snapshot(), (StatusSnapshot{"downloading", info("1.2.0"), std::nullopt}));

  // From idle there is no update to keep, so the failure carries the error alone and a download is
  // refused.
  status.set_state(state::UpdateIdle{});
  status.set_check_failed("offline");
  EXPECT_EQ(status.snapshot(), (StatusSnapshot{"failed", std::nullopt, "offline"}));
  EXPECT_EQ(status.begin_download(), std::unexpected(BeginDownloadError::NoUpdate));
}

TEST_F(StatusTest, BeginDownloadAndTheTrayLabelByState) {
  struct Case {
    state::UpdateState state;
    std::optional<BeginDownloadError> refusal;
    std::optional<std::string> label;
  };
  // A failure with a kept update is the one state here that shows no label and still lets a
  // download begin.
  const Case cases[] = {
      {state::UpdateIdle{}, BeginDownloadError::NoUpdate, std::nullopt},
      {state::UpdateNoFeed{}, BeginDownloadError::NoUpdate, std::nullopt},
      {state::UpdateFailed{"x", std::nullopt}, BeginDownloadError::NoUpdate, std::nullopt},
      {state::UpdateFailed{"x", info("2.0.0")}, std::nullopt, std::nullopt},
      {state::UpdateAvailable{info("2.0.0")}, std::nullopt, "Update available (2.0.0)"},
      {state::UpdateDownloading{info("2.0.0")}, BeginDownloadError::AlreadyDownloading, "Downloading update (2.0.0)"},
      {state::UpdateDownloaded{info("2.0.0")}, BeginDownloadError::AlreadyDownloaded, "Restart to update (2.0.0)"},
  };
  for (const auto& c : cases) {
    const std::string before(state_name(c.state));
    status.set_state(c.state);
    // Read before begin_download, which moves an accepted state to downloading and would change
    // the label.
    EXPECT_EQ(status.tray_label(), c.label) << before;
    auto begun = status.begin_download();
    if (c.refusal) {
      EXPECT_EQ(begun, std::unexpected(*c.refusal)) << before;
      EXPECT_EQ(name(), before);
    } else {
      EXPECT_EQ(begun, info("2.0.0")) << before;
      EXPECT_EQ(name(), "downloading");
    }
  }
}

TEST_F(StatusTest, TheDownloadedUpdateIsHandedOverOnce) {
  EXPECT_FALSE(status.take_downloaded());
  status.set_state(state::UpdateDownloaded{info("2.0.0"), state::LocalFolderDownload{"/srv/update"}});
  auto taken = status.take_downloaded();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first, info("2.0.0"));
  EXPECT_EQ(std::get<state::LocalFolderDownload>(taken->second).folder, "/srv/update");
  EXPECT_EQ(name(), "idle");
  // The first call left the state idle, so the same package can't be handed to a second caller.
  EXPECT_FALSE(status.take_downloaded());
}

TEST_F(StatusTest, ProgressCountsChunksAndServesItsJson) {
  auto& progress = status.progress();
  EXPECT_EQ(base::json::to_string(UpdateProgress::serialize(progress.snapshot())), "null");
  progress.add_downloaded(10, std::nullopt);
  progress.add_downloaded(5, std::nullopt);
  EXPECT_EQ(base::json::to_string(UpdateProgress::serialize(progress.snapshot())),
            R"({"done":false,"downloaded":15,"installing":false,"total":null})");
  // Clears the 15 bytes counted so far; without it the next chunk would give 22 instead of 7.
  progress.set(std::nullopt);
  progress.add_downloaded(7, 20);
  progress.mark_done();
  EXPECT_EQ(progress.snapshot(), (records::UpdateProgress{7, 20, false, true}));
  progress.set(std::nullopt);
  // With no record present, marking done creates one with zero bytes and no total.
  progress.mark_done();
  EXPECT_EQ(progress.snapshot(), (records::UpdateProgress{0, std::nullopt, false, true}));

  EXPECT_EQ(status.updated_from(), std::nullopt);
  status.set_updated_from("0.2.0");
  EXPECT_EQ(status.updated_from(), "0.2.0");
}

}  // namespace
}  // namespace desktop::updates

/*
 * Keeps the rules by which the update moves between idle, no feed, available, downloading,
 * downloaded and failed. Each read or change of the status runs inside one with() on the shared
 * value, so a test and the change that follows it belong together. Answers from a check give way
 * to a download that is running or finished, while begin_download and take_downloaded lead on
 * towards the install. The announced flag beside the state lets an offer be announced once.
 * Download progress and the version updated from are held apart from it.
 */
#include "desktop/updates/status.hpp"

#include <fmt/format.h>

namespace desktop::updates {
namespace {

// Returns a pointer into the state, good only until that state changes, so callers copy the update
// inside the same with(). A failed state may carry no update, which gives null as well.
const records::UpdateInfo* pending(const state::UpdateState& state) {
  if (const auto* s = std::get_if<state::UpdateAvailable>(&state)) return &s->update;
  if (const auto* s = std::get_if<state::UpdateDownloading>(&state)) return &s->update;
  if (const auto* s = std::get_if<state::UpdateDownloaded>(&state)) return &s->update;
  if (const auto* s = std::get_if<state::UpdateFailed>(&state)) return s->update ? &*s->update : nullptr;
  return nullptr;
}

std::optional<records::UpdateInfo> copy(const records::UpdateInfo* info) {
  return info ? std::optional(*info) : std::nullopt;
}

}  // namespace

std::string_view reason_name(UpdateCheckReason reason) {
  switch (reason) {
    case UpdateCheckReason::Startup: return "Startup";
    case UpdateCheckReason::Periodic: return "Periodic";
    case UpdateCheckReason::Resume: return "Resume";
    case UpdateCheckReason::Manual: return "Manual";
  }
  // Reached only by a value outside the enumeration.
  return "Manual";
}

std::string_view state_name(const state::UpdateState& state) {
  // Indexed by the variant's position, so the names must stand in the order of UpdateState's
  // alternatives, and a new alternative needs its name here.
  static constexpr std::string_view kNames[] = {"idle", "no_feed", "available", "downloading", "downloaded",
                                                "failed"};
  return kNames[state.index()];
}

bool is_downloading_or_downloaded(const state::UpdateState& state) {
  return std::holds_alternative<state::UpdateDownloading>(state) ||
         std::holds_alternative<state::UpdateDownloaded>(state);
}

std::optional<std::string> tray_label(const state::UpdateState& state) {
  if (const auto* s = std::get_if<state::UpdateAvailable>(&state))
    return fmt::format("Update available ({})", s->update.version);
  if (const auto* s = std::get_if<state::UpdateDownloading>(&state))
    return fmt::format("Downloading update ({})", s->update.version);
  if (const auto* s = std::get_if<state::UpdateDownloaded>(&state))
    return fmt::format("Restart to update ({})", s->update.version);
  // Idle, no feed and failed have no label, a failure not even when it still knows an update.
  return std::nullopt;
}

void UpdateProgress::add_downloaded(std::uint64_t length, std::optional<std::uint64_t> total) {
  progress_->with([&](std::optional<records::UpdateProgress>& p) {
    // The first chunk creates the record and later ones add to it: chunks of 100 and 50 raise
    // downloaded by 150.
    if (!p) p = records::UpdateProgress{};
    // Overwritten on each call, so the last chunk's total counts, also when it has none.
    p->total = total;
    p->downloaded += length;
  });
}

void UpdateProgress::mark_done() {
  progress_->with([](std::optional<records::UpdateProgress>& p) {
    // A download may be marked done before a chunk was counted, so the record is created here too.
    if (!p) p = records::UpdateProgress{};
    p->done = true;
  });
}

std::optional<records::UpdateProgress> UpdateProgress::snapshot() const { return progress_->get(); }

void UpdateProgress::set(std::optional<records::UpdateProgress> progress) { progress_->set(std::move(progress)); }

base::json::Value UpdateProgress::serialize(const std::optional<records::UpdateProgress>& progress) {
  if (!progress) return base::json::Value();
  base::json::Object o;
  o.insert_or_assign("downloaded", base::json::Value(progress->downloaded));
  // An unknown total is written as null, which a reader can tell from a total of 0.
  o.insert_or_assign("total", progress->total ? base::json::Value(*progress->total) : base::json::Value());
  o.insert_or_assign("installing", base::json::Value(progress->installing));
  o.insert_or_assign("done", base::json::Value(progress->done));
  return base::json::Value(std::move(o));
}

std::optional<records::UpdateInfo> UpdateStatus::pending_version() const {
  return status_->with([](const state::UpdateStatus& s) { return copy(pending(s.state)); });
}

std::optional<std::string> UpdateStatus::tray_label() const {
  // The namespace is needed: a plain tray_label would find this member and not the free function.
  return status_->with([](const state::UpdateStatus& s) { return updates::tray_label(s.state); });
}

StatusSnapshot UpdateStatus::snapshot() const {
  return status_->with([](const state::UpdateStatus& s) {
    // Name, update and error are taken in one with(), so they describe the same moment.
    StatusSnapshot out{std::string(state_name(s.state)), copy(pending(s.state)), std::nullopt};
    if (const auto* f = std::get_if<state::UpdateFailed>(&s.state)) out.error = f->error;
    return out;
  });
}

bool UpdateStatus::is_available_version(std::string_view version) const {
  return status_->with([&](const state::UpdateStatus& s) {
    const auto* a = std::get_if<state::UpdateAvailable>(&s.state);
    // A failed state that still carries this version does not count as available.
    return a && a->update.version == version;
  });
}

std::size_t UpdateStatus::state_index() const {
  return status_->with([](const state::UpdateStatus& s) { return s.state.index(); });
}

bool UpdateStatus::is_downloading_or_downloaded() const {
  return status_->with([](const state::UpdateStatus& s) { return updates::is_downloading_or_downloaded(s.state); });
}

bool UpdateStatus::set_no_feed() {
  return status_->with([](state::UpdateStatus& s) {
    // A download that is running or waiting to be installed outranks what a check found; false
    // tells the caller that nothing changed.
    if (updates::is_downloading_or_downloaded(s.state)) return false;
    s.state = state::UpdateNoFeed{};
    s.announced = false;
    return true;
  });
}

bool UpdateStatus::set_check_failed(std::string_view error) {
  return status_->with([&](state::UpdateStatus& s) {
    if (updates::is_downloading_or_downloaded(s.state)) return false;
    // A failed check never forgets an update that was already known.
    s.state = state::UpdateFailed{std::string(error), copy(pending(s.state))};
    s.announced = false;
    return true;
  });
}

bool UpdateStatus::apply_check_result(const std::optional<records::UpdateInfo>& result, UpdateCheckReason reason,
                                      std::string_view dismissed_version) {
  return status_->with([&](state::UpdateStatus& s) {
    if (updates::is_downloading_or_downloaded(s.state)) return false;
    // A manual check shows a dismissed version again. With 0.4.0 dismissed, a periodic result of
    // 0.4.0 leads to idle and a manual one to available, while 0.4.1 is offered either way.
    const bool hidden = result && reason != UpdateCheckReason::Manual && !dismissed_version.empty() &&
                        result->version == dismissed_version;
    if (!result || hidden) {
      s.state = state::UpdateIdle{};
      s.announced = false;
      return true;
    }
    // Points into the current state, so the flag has to be worked out before the assignment below
    // replaces that state.
    const auto* before = std::get_if<state::UpdateAvailable>(&s.state);
    // The same version stays announced; a new one is announced again.
    s.announced = before && s.announced && before->update.version == result->version;
    s.state = state::UpdateAvailable{*result};
    return true;
  });
}

// The test and the move to downloading happen in one with(), so of two callers only the first gets
// the update and the second is told AlreadyDownloading.
std::expected<records::UpdateInfo, BeginDownloadError> UpdateStatus::begin_download() {
  return status_->with([](state::UpdateStatus& s) -> std::expected<records::UpdateInfo, BeginDownloadError> {
    if (std::holds_alternative<state::UpdateDownloading>(s.state))
      return std::unexpected(BeginDownloadError::AlreadyDownloading);
    if (std::holds_alternative<state::UpdateDownloaded>(s.state))
      return std::unexpected(BeginDownloadError::AlreadyDownloaded);
    std::optional<records::UpdateInfo> update;
    if (const auto* a = std::get_if<state::UpdateAvailable>(&s.state)) update = a->update;
    // Allows another try after a failure, as long as the failed state kept an update; without one
    // the answer is NoUpdate.
    if (const auto* f = std::get_if<state::UpdateFailed>(&s.state)) update = f->update;
    if (!update) return std::unexpected(BeginDownloadError::NoUpdate);
    s.state = state::UpdateDownloading{*update};
    s.announced = false;
    return *update;
  });
}

bool UpdateStatus::take_unannounced_available() {
  return status_->with([](state::UpdateStatus& s) {
    // The flag is read and set in one with(), so only one caller gets to announce an offer.
    if (!std::holds_alternative<state::UpdateAvailable>(s.state) || s.announced) return false;
    s.announced = true;
    return true;
  });
}

std::optional<std::pair<records::UpdateInfo, state::DownloadedUpdate>> UpdateStatus::take_downloaded() {
  return status_->with(
      [](state::UpdateStatus& s) -> std::optional<std::pair<records::UpdateInfo, state::DownloadedUpdate>> {
        auto* d = std::get_if<state::UpdateDownloaded>(&s.state);
        if (!d) return std::nullopt;
        // The contents are moved out before the state goes idle, since that assignment destroys
        // what d points to. The caller then holds the download, and a second call finds none.
        std::pair<records::UpdateInfo, state::DownloadedUpdate> taken{std::move(d->update), std::move(d->downloaded)};
        s.state = state::UpdateIdle{};
        s.announced = false;
        return taken;
      });
}

// Has no guard, unlike the setters for check results: it replaces a running or finished download
// too. An available state set here counts as not yet announced.
void UpdateStatus::set_state(state::UpdateState state) {
  status_->with([&](state::UpdateStatus& s) {
    s.state = std::move(state);
    s.announced = false;
  });
}

void UpdateStatus::record_check(base::text::Timestamp at) {
  // Notes only the time; the state and the announced flag stay as they are.
  status_->with([&](state::UpdateStatus& s) { s.last_check = at; });
}

std::optional<base::text::Timestamp> UpdateStatus::last_check() const {
  return status_->with([](const state::UpdateStatus& s) { return s.last_check; });
}

std::optional<std::string> UpdateStatus::updated_from() const { return updated_from_->get(); }

void UpdateStatus::set_updated_from(std::optional<std::string> version) { updated_from_->set(std::move(version)); }

}  // namespace desktop::updates

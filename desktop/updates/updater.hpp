// The application's updater: reads the release manifest of one https endpoint (or an http one on this computer's
// own addresses, where a local platform serves it), tells whether it offers a version above the running one, downloads the release's executable and checks its minisign signature against the
// build's release key, and installs it beside the running executable.
//
// The manifest: {"version": SemVer, "notes"?: text, "pub_date"?: RFC 3339,
//                "platforms": {"linux-<arch>": {"url": …, "signature": base64 of the .minisig file}}}.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/task.hpp"
#include "desktop/records/updates.hpp"
#include "desktop/state/update_status.hpp"

namespace platform::ui {
class Application;
}

namespace desktop::updates {

// The release feed's placeholders are filled with these.
inline constexpr std::string_view kTarget = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "aarch64";
#else
#error "no release architecture for this processor"
#endif

// A downloaded release is never larger than this.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;

namespace text {
// The manifest could not be had; a failed check says why after a colon: "{kNoReleaseJson}: {cause}".
inline constexpr std::string_view kNoReleaseJson = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kNoAnswer = "the server did not answer within {} s";
inline constexpr std::string_view kAnswered = "the server answered {}";
inline constexpr std::string_view kNotJson = "the answer is not JSON";
inline constexpr std::string_view kNotManifest = "the answer is not a release manifest";
inline constexpr std::string_view kNoBuildEntry = "the release has no download for {}";
inline constexpr std::string_view kDownloadStatus = "Download request failed with status: {}";
}  // namespace text

// What the application hands its updater; kept in the managed state.
struct UpdaterSettings {
  // The release key: base64 of the minisign public key file (both lines).
  std::string pubkey;
  // The running version, SemVer text.
  std::string current_version;
  // The manifest's request, from connecting to its last byte: a feed that never answers fails the check.
  std::chrono::milliseconds check_timeout = std::chrono::seconds(30);
  // The download's request (its caller bounds the whole download as well).
  std::chrono::milliseconds timeout = std::chrono::minutes(30);
};

// The settings the application keeps; none before the application put them there.
std::shared_ptr<const UpdaterSettings> updater_settings(const platform::ui::Application& app);
// The running version as the settings give it; empty without them.
std::string running_version(const platform::ui::Application& app);
// How long a check may wait for its feed, as the settings give it.
std::chrono::milliseconds check_time_limit(const platform::ui::Application& app);
// The failed check of a feed that did not answer within `limit`.
std::string no_answer_text(std::chrono::milliseconds limit);

struct UpdaterError {
  // The manifest could not be fetched or read: no answer, a status outside 2xx, unreadable JSON, or no entry
  // for this build.
  bool no_release_json = false;
  // Of those: the server did not answer within the check's time.
  bool no_answer = false;
  std::string text;
};

struct Release {
  records::UpdateInfo info;
  state::RemoteRelease remote;
};

// Called for every chunk of the body, with the total the server announced.
using ChunkCallback = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // A release above the running version, or none.
  base::rt::Task<std::expected<std::optional<Release>, UpdaterError>> check() const;
  // The release's bytes, checked against its signature.
  base::rt::Task<std::expected<std::string, std::string>> download(const state::RemoteRelease& release,
                                                                   ChunkCallback on_chunk,
                                                                   std::function<void()> on_done) const;

 private:
  friend class UpdaterBuilder;
  std::string endpoint_;
  std::shared_ptr<const UpdaterSettings> settings_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(std::shared_ptr<const UpdaterSettings> settings) : settings_(std::move(settings)) {}
  // Exactly the endpoints to ask; each must be an https URL, or an http URL whose host is a loopback address
  // or "localhost".
  std::expected<void, std::string> endpoints(std::vector<std::string> urls);
  std::expected<Updater, std::string> build() const;

 private:
  std::shared_ptr<const UpdaterSettings> settings_;
  std::vector<std::string> endpoints_;
};

// The application's builder: its release key and running version, no endpoints.
UpdaterBuilder updater_builder(const platform::ui::Application& app);

// "2025-03-14 9:26:53.5 +00:00:00": the instant of an RFC 3339 text written in its own offset.
std::expected<std::string, std::string> release_date_text(std::string_view rfc3339);

// The endpoint with "{{target}}", "{{arch}}" and "{{current_version}}" filled in.
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version);

}  // namespace desktop::updates

namespace desktop::updates {
// Checks `data` against a minisign signature file (base64 of its text) made with the key `pubkey_base64`
// (base64 of the public key file): the key id, the signature over the bytes ("Ed") or over their BLAKE2b-512
// ("ED"), then the global signature over the signature and its trusted comment.
std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view signature_base64,
                                                 std::string_view pubkey_base64);
}  // namespace desktop::updates

/*
 * Asks a release endpoint whether a newer version exists, downloads the package it names and
 * returns the bytes only once their minisign signature holds under the configured key.
 * UpdaterBuilder takes the application's settings, accepts endpoints and then builds an Updater,
 * so endpoints() has to succeed before build(). Updater::check turns the JSON manifest into a
 * Release, whose remote part is what Updater::download fetches and verifies. Failures travel back
 * as text in std::expected, ready to be shown or logged.
 */
#include "desktop/updates/updater.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <charconv>

#include "base/json/reader.hpp"
#include "base/net/http_client.hpp"
#include "base/net/url.hpp"
#include "base/text/base64.hpp"
#include "base/text/semver.hpp"
#include "base/text/time.hpp"
#include "edge-core/velmor/loopback.hpp"
#include "platform/ui/app.hpp"

namespace desktop::updates {
namespace {

namespace json = base::json;

namespace msg {
// The texts with {} are passed through fmt::runtime, so a placeholder that doesn't fit its
// arguments fails when the message is made, not when the code is built.
constexpr std::string_view kNotHttps = "update endpoints must use https: {}";
constexpr std::string_view kBadEndpoint = "update endpoint is not a valid URL: {}";
constexpr std::string_view kNoEndpoints = "no update endpoint is set";
constexpr std::string_view kNoKey = "the updater has no release key";
constexpr std::string_view kBadKey = "the release key is not a minisign public key";
constexpr std::string_view kBadRunningVersion = "the running version {} is not a semantic version";
constexpr std::string_view kTooLarge = "the update is larger than {} bytes";
constexpr std::string_view kBadSignatureFile = "the update's signature is not a minisign signature";
constexpr std::string_view kUnknownAlgorithm = "the update's signature uses an unknown algorithm";
constexpr std::string_view kOtherKey = "the update was signed with another key";
constexpr std::string_view kSignatureMismatch = "the update's signature does not match the downloaded file";
constexpr std::string_view kTrustedCommentChanged = "the trusted comment of the update's signature was altered";
}  // namespace msg

// Puts the same opening words before the cause, so the failures of a check read alike whether the
// request, the status or the manifest was at fault.
UpdaterError no_release_json(std::string_view cause, bool no_answer = false) {
  return {true, no_answer, fmt::format("{}: {}", updates::text::kNoReleaseJson, cause)};
}

// The manifest's key for this build, target before arch, such as "linux-x86_64".
std::string platform_key() { return fmt::format("{}-{}", kTarget, kArch); }

// Null both for a missing member and for one that isn't a string, so callers reject the two alike.
// The pointer leads into `o` and is valid only as long as that object.
const std::string* string_member(const json::Object& o, std::string_view key) {
  const auto* v = o.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// The release this build would install, or why the answer is none.
std::expected<Release, std::string> read_manifest(std::string_view body, std::string_view current) {
  const auto not_manifest = [] { return std::unexpected(std::string(updates::text::kNotManifest)); };
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(std::string(updates::text::kNotJson));
  if (!parsed->is_object()) return not_manifest();
  const auto& o = parsed->as_object();
  const auto* version = string_member(o, "version");
  // Requiring a semantic version here is what lets check() compare it with the running one by
  // precedence.
  if (!version || !base::text::SemVer::parse(*version)) return not_manifest();
  Release r;
  r.info.current_version = std::string(current);
  r.info.version = *version;
  // A null counts as absent, for the notes as for the date below; another type than string makes
  // the whole manifest invalid.
  if (const auto* notes = o.find("notes"); notes && !notes->is_null()) {
    if (!notes->is_string()) return not_manifest();
    r.info.body = notes->as_string();
  }
  if (const auto* date = o.find("pub_date"); date && !date->is_null()) {
    if (!date->is_string()) return not_manifest();
    auto text = release_date_text(date->as_string());
    if (!text) return not_manifest();
    r.info.date = std::move(*text);
  }
  const auto* platforms = o.find("platforms");
  if (!platforms || !platforms->is_object()) return not_manifest();
  const auto* entry = platforms->as_object().find(platform_key());
  // A manifest without an object for this platform gets a message of its own naming the key, since
  // the release may exist for other platforms only.
  if (!entry || !entry->is_object())
    return std::unexpected(fmt::format(fmt::runtime(updates::text::kNoBuildEntry), platform_key()));
  const auto* url = string_member(entry->as_object(), "url");
  const auto* signature = string_member(entry->as_object(), "signature");
  if (!url || !signature) return not_manifest();
  // The signature is only carried along here; download() decodes and checks it against the
  // received bytes.
  r.remote = {*version, *url, *signature};
  return r;
}

// The second line of a minisign key or signature file's text, and the lines after it.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Views into `text`, so the decoded file must outlive them. A final newline adds no empty line:
  // "a\nb\n" gives two lines, and callers index them from zero.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

// The setting is the base64 of a whole key file. Its first line is skipped as a comment, and the
// second is itself base64 of the key data.
std::expected<PublicKey, std::string> read_public_key(std::string_view pubkey_base64) {
  auto file = base::text::base64_decode(pubkey_base64);
  if (!file) return std::unexpected(std::string(msg::kBadKey));
  const auto lines = lines_of(*file);
  if (lines.size() < 2) return std::unexpected(std::string(msg::kBadKey));
  auto raw = base::text::base64_decode(lines[1]);
  // 42 bytes are the 2 of the algorithm, the 8 of the key id and the 32 of the Ed25519 key; the
  // fixed offsets below rely on this length.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::unexpected(std::string(msg::kBadKey));
  return PublicKey{raw->substr(2, 8), raw->substr(10, 32)};
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Passes bare pointers, so libsodium can't see a short buffer: the signature must hold 64 bytes
// and the key 32. The size checks in verify_minisign and read_public_key ensure both before a
// call.
bool ed25519_ok(std::string_view signature, std::string_view message, std::string_view key) {
  return crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(), bytes(key)) == 0;
}

}  // namespace

// Checks the layout first, then the key id, then the signature over the data, and last the global
// signature over the trusted comment. Each stage has its own message, and success needs all of
// them.
std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view signature_base64,
                                                 std::string_view pubkey_base64) {
  // Must come before the other libsodium calls. Repeating it is harmless: it returns 1 when the
  // library is already initialised and a negative value only on failure.
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not be initialised"));
  auto key = read_public_key(pubkey_base64);
  if (!key) return std::unexpected(key.error());
  auto file = base::text::base64_decode(signature_base64);
  if (!file) return std::unexpected(std::string(msg::kBadSignatureFile));
  const auto lines = lines_of(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The four lines are a free comment that isn't looked at, the signature, the trusted comment and
  // the global signature.
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) return std::unexpected(std::string(msg::kBadSignatureFile));
  auto sig = base::text::base64_decode(lines[1]);
  auto global = base::text::base64_decode(lines[3]);
  // 74 bytes are the 2 of the algorithm, the 8 of the key id and the 64 of the signature; the
  // global signature is 64 bytes alone.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return std::unexpected(std::string(msg::kBadSignatureFile));
  const auto algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return std::unexpected(std::string(msg::kUnknownAlgorithm));
  // Comparing the ids first gives a clearer message for a wrong key. A matching id proves nothing
  // by itself; the signature decides.
  if (sig->substr(2, 8) != key->key_id) return std::unexpected(std::string(msg::kOtherKey));
  // Takes a view of the whole string first, because sig->substr would make a temporary that is
  // gone after this statement.
  const auto signature = std::string_view(*sig).substr(10, 64);
  bool matches = false;
  if (algorithm == "Ed") {
    matches = ed25519_ok(signature, data, key->key);
  } else {
    // The prehashed form signs the file's BLAKE2b-512.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // The full 64 bytes have to be asked for: BLAKE2b mixes the output length into the hash, so a
    // shorter digest isn't a prefix of this one.
    crypto_generichash(hash, sizeof hash, bytes(data), data.size(), nullptr, 0);
    matches = ed25519_ok(signature, std::string_view(reinterpret_cast<const char*>(hash), sizeof hash), key->key);
  }
  if (!matches) return std::unexpected(std::string(msg::kSignatureMismatch));
  // The global signature covers the signature and the trusted comment.
  std::string covered(signature);
  // The prefix isn't part of what was signed: "trusted comment: timestamp:0" adds only
  // "timestamp:0" after the 64 signature bytes.
  covered += lines[2].substr(kTrusted.size());
  if (!ed25519_ok(*global, covered, key->key)) return std::unexpected(std::string(msg::kTrustedCommentChanged));
  return {};
}

std::shared_ptr<const UpdaterSettings> updater_settings(const platform::ui::Application& app) {
  return app.try_state<UpdaterSettings>();
}

std::string running_version(const platform::ui::Application& app) {
  auto settings = updater_settings(app);
  return settings ? settings->current_version : std::string();
}

// Falls back to the default of UpdaterSettings, the same one updater_builder uses without managed
// settings, so the limit reported matches the limit applied.
std::chrono::milliseconds check_time_limit(const platform::ui::Application& app) {
  auto settings = updater_settings(app);
  return settings ? settings->check_timeout : UpdaterSettings{}.check_timeout;
}

// Rounds up to whole seconds, so 1500 ms reads as 2 and a limit below one second as 1, not 0.
std::string no_answer_text(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  return no_release_json(fmt::format(fmt::runtime(updates::text::kNoAnswer), seconds)).text;
}

UpdaterBuilder updater_builder(const platform::ui::Application& app) {
  auto settings = updater_settings(app);
  return UpdaterBuilder(settings ? settings : std::make_shared<const UpdaterSettings>());
}

// Checks the whole list before storing it: one bad URL leaves the endpoints set earlier as they
// were.
std::expected<void, std::string> UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  for (const auto& url : urls) {
    auto parsed = base::net::Url::parse(url);
    if (!parsed) return std::unexpected(fmt::format(fmt::runtime(msg::kBadEndpoint), base::net::message(parsed.error())));
    // Plain http only reaches a server on this computer, where nothing on the network can change the answer;
    // the release's signature is checked either way.
    const bool local_http = parsed->scheme() == "http" && parsed->host() && edge::velmor::is_loopback_host(*parsed->host());
    if (parsed->scheme() != "https" && !local_http) {
      // The placeholders are filled in so that the message shows the address that would have been
      // asked.
      return std::unexpected(
          fmt::format(fmt::runtime(msg::kNotHttps), fill_endpoint(url, settings_->current_version)));
    }
  }
  endpoints_ = std::move(urls);
  return {};
}

// Checks the settings before anything is sent, so an unreadable key shows up here and not after a
// whole package has been downloaded. The updater asks the first endpoint only, and shares the
// settings instead of copying them.
std::expected<Updater, std::string> UpdaterBuilder::build() const {
  if (endpoints_.empty()) return std::unexpected(std::string(msg::kNoEndpoints));
  if (settings_->pubkey.empty()) return std::unexpected(std::string(msg::kNoKey));
  if (auto key = read_public_key(settings_->pubkey); !key) return std::unexpected(key.error());
  if (!base::text::SemVer::parse(settings_->current_version))
    return std::unexpected(fmt::format(fmt::runtime(msg::kBadRunningVersion), settings_->current_version));
  Updater updater;
  updater.endpoint_ = endpoints_.front();
  updater.settings_ = settings_;
  return updater;
}

// Replaces every occurrence of the three placeholders: "{{target}}/{{arch}}/{{current_version}}"
// becomes "linux/x86_64/0.3.0" for such a build. Other text stays as it is.
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version) {
  std::string out(endpoint);
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"{{target}}", kTarget}, {"{{arch}}", kArch}, {"{{current_version}}", current_version}};
  for (const auto& [from, to] : fills) {
    // Searching goes on behind the inserted text, so a value that contained its own placeholder
    // couldn't loop forever.
    for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
      out.replace(at, from.size(), to);
  }
  return out;
}

// Gives a release, an empty optional when nothing newer is offered, or an error. The coroutine
// reads its members through `this`, so the Updater must live until the task has finished.
base::rt::Task<std::expected<std::optional<Release>, UpdaterError>> Updater::check() const {
  const auto& current = settings_->current_version;
  base::net::HttpClientOptions options;
  options.timeout = settings_->check_timeout;
  base::net::HttpClient client(options);
  base::net::HttpRequest request;
  request.url = fill_endpoint(endpoint_, current);
  request.headers = {{"Accept", "application/json"}};
  // Sets a timeout apart from other failures through the error's second flag and a text that names
  // the limit. It serves both the request and the reading of the body, as either can run out of
  // time.
  const auto failed = [this](const base::net::HttpError& error) {
    if (error.kind != base::net::HttpErrorKind::Timeout) return no_release_json(error.text());
    return UpdaterError{true, true, no_answer_text(settings_->check_timeout)};
  };
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(failed(response.error()));
  if (response->status() < 200 || response->status() > 299)
    co_return std::unexpected(no_release_json(fmt::format(fmt::runtime(updates::text::kAnswered), response->status_text())));
  // Limits the manifest to 1 MiB (1,048,576 bytes), since it is held in memory and parsed as a
  // whole.
  auto body = co_await response->read_all(std::size_t{1} << 20);
  if (!body) co_return std::unexpected(failed(body.error()));
  auto release = read_manifest(*body, current);
  if (!release) co_return std::unexpected(no_release_json(release.error()));
  // Only a version above the running one by precedence is a release.
  const auto offered = base::text::SemVer::parse(release->info.version);
  const auto running = base::text::SemVer::parse(current);
  // With 0.3.0 running, 0.3.1 is offered, while 0.3.0 and 0.3.0-beta.1 give none, as a pre-release
  // ranks below its release. The manifest was read in full before, so a malformed one is an error
  // even if its version is old.
  if (!offered || !running || !(*offered > *running)) co_return std::optional<Release>();
  co_return std::optional<Release>(std::move(*release));
}

// Collects the package in memory and returns it only after its signature has been verified.
// `release` is a reference held across suspensions, so the caller must keep it and the Updater
// alive until the task ends.
base::rt::Task<std::expected<std::string, std::string>> Updater::download(const state::RemoteRelease& release,
                                                                          ChunkCallback on_chunk,
                                                                          std::function<void()> on_done) const {
  base::net::HttpClientOptions options;
  options.timeout = settings_->timeout;
  base::net::HttpClient client(options);
  base::net::HttpRequest request;
  request.url = release.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(response.error().text());
  if (response->status() < 200 || response->status() > 299)
    co_return std::unexpected(fmt::format(fmt::runtime(updates::text::kDownloadStatus), response->status_text()));
  std::optional<std::uint64_t> total;
  if (auto length = response->header("Content-Length")) {
    std::uint64_t n = 0;
    const auto* end = length->data() + length->size();
    const auto [at, ec] = std::from_chars(length->data(), end, n);
    // The whole header has to be one number that fits; an empty, overflowing or partly numeric
    // value such as "12abc" leaves the total unknown instead of failing the download.
    if (ec == std::errc{} && at == end && !length->empty()) total = n;
  }
  // Refuses an oversized package before reading any of its body.
  if (total && *total > kMaxPackageBytes)
    co_return std::unexpected(fmt::format(fmt::runtime(msg::kTooLarge), kMaxPackageBytes));
  std::string buffer;
  for (;;) {
    auto chunk = co_await response->read_chunk();
    if (!chunk) co_return std::unexpected(chunk.error().text());
    // An empty optional is the end of the body, unlike the error handled above.
    if (!*chunk) break;
    // Counted again for each chunk, because the announced length may be missing or too low.
    // Checking before appending keeps the buffer within the limit.
    if (buffer.size() + (*chunk)->size() > kMaxPackageBytes)
      co_return std::unexpected(fmt::format(fmt::runtime(msg::kTooLarge), kMaxPackageBytes));
    if (on_chunk) on_chunk((*chunk)->size(), total);
    buffer += **chunk;
  }
  // Says that all bytes have arrived, not that they are accepted: the verification below can still
  // fail after it.
  if (on_done) on_done();
  if (auto ok = verify_minisign(buffer, release.signature, settings_->pubkey); !ok) co_return std::unexpected(ok.error());
  co_return buffer;
}

// Rewrites an RFC 3339 date with the wall clock and offset it was written in:
// "2024-01-02T03:04:05+02:00" becomes "2024-01-02 3:04:05.0 +02:00:00". The hour has no leading
// zero, and the offset gets seconds.
std::expected<std::string, std::string> release_date_text(std::string_view rfc3339) {
  auto instant = base::text::parse_rfc3339(rfc3339);
  if (!instant) return std::unexpected(instant.error());
  // The offset as written: "Z", or a sign with hours and minutes at the end.
  std::int64_t offset = 0;
  // The parse above has accepted the text, so without a Z its last six characters are an offset
  // like "-05:30" and the digits can be read by position; that one gives -19800 seconds.
  if (!(rfc3339.ends_with('Z') || rfc3339.ends_with('z')) && rfc3339.size() >= 6) {
    const auto tail = rfc3339.substr(rfc3339.size() - 6);
    const int hours = (tail[1] - '0') * 10 + (tail[2] - '0');
    const int minutes = (tail[4] - '0') * 10 + (tail[5] - '0');
    offset = (hours * 3600 + minutes * 60) * (tail[0] == '-' ? -1 : 1);
  }
  auto local = *instant;
  // The instant is in UTC; adding the offset makes to_civil return the local time as written.
  local.secs += offset;
  const auto c = base::text::to_civil(local);
  // Nine padded digits keep the place value: 120000000 ns becomes "12" once the trailing zeros go,
  // and 0 keeps a single "0".
  std::string fraction = fmt::format("{:09}", c.nanos);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // The sign is printed separately, so the division works on a positive number: 19800 gives 05, 30
  // and 00.
  const auto magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, fraction, offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60,
                     magnitude % 60);
}

}  // namespace desktop::updates

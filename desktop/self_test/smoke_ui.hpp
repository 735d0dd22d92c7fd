// The local server's end-to-end check (`--smoke-ui`): the desktop's own server started in a throw-away
// environment without the desktop, and asked over loopback what the window asks: the boot exchange, the
// index page, the boot script, every asset the index references, the guards, the capability flags, a grant
// written and read back, and the refusal of a run while no desktop is attached.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/task.hpp"
#include "desktop/app_config/web_ui.hpp"
#include "desktop/server/http.hpp"

namespace desktop::self_test {

namespace text {
inline constexpr std::string_view kOk = "smoke-ui ok: port={}, assets_checked={}, boot+platform+api-guard+edge-grants";
inline constexpr std::string_view kFailedPrefix = "smoke-ui failed: ";
inline constexpr std::string_view kBootStatus = "boot status {}, expected 303";
inline constexpr std::string_view kBootLocation = "boot Location={}, expected /";
inline constexpr std::string_view kBootCookie = "boot missing edge cookie: {}";
inline constexpr std::string_view kIndexStatus = "index status {}";
inline constexpr std::string_view kIndexNoRoot = "platform index missing #root";
inline constexpr std::string_view kIndexNoBoot = "platform index missing desktop boot script tag";
inline constexpr std::string_view kBootJsStatus = "desktop boot js status {}";
inline constexpr std::string_view kBootJsBody = "desktop boot js body unexpected: {}";
inline constexpr std::string_view kAsset = "platform asset {} -> {}";
inline constexpr std::string_view kApiGuard = "unauthenticated /api status {}, expected 403";
inline constexpr std::string_view kEdgeGuard = "unauthenticated /edge status {}, expected 403";
inline constexpr std::string_view kCapabilitiesStatus = "/edge/capabilities status {}";
inline constexpr std::string_view kCapabilitiesBody = "/edge/capabilities body unexpected: {}";
inline constexpr std::string_view kGrantsPut = "/edge grants PUT status {} body={}";
inline constexpr std::string_view kGrantsRoundtrip = "/edge grants roundtrip unexpected: {}";
inline constexpr std::string_view kRunStatus = "/edge run without app status {}, expected 503";
}  // namespace text

inline constexpr std::string_view kBootToken = "probe-door-label";
// Under a top-level domain reserved never to resolve.
inline constexpr std::string_view kDummyBaseUrl = "https://velmor-smoke.invalid";
inline constexpr std::string_view kDummyHost = "velmor-smoke.invalid";
inline constexpr std::string_view kTestAgent = "a427641e-1060-4fad-a74c-5c39a28b6185";
inline constexpr std::string_view kFakeApplication = "velmor-smoke-fake-app.exe";

// A failure: its message and the texts of what caused it, outermost first.
struct Failure {
  std::string message;
  std::vector<std::string> causes;

  // The message and each cause, joined by ": ".
  std::string chain() const;
};

struct Options {
  const app_config::WebUi* web_ui = nullptr;
  // The temporary folder; the system's (TMPDIR, else /tmp) when empty.
  std::filesystem::path temp_dir;
  // The routers the server merges, in order, as the desktop gives them.
  std::function<std::vector<server::Router>()> routers;
};

// The success text, or the first check that failed. The run works in a folder of its own made in the temporary
// folder. After a success the secret store file and the fake application are gone from it; after a failure
// everything stays.
base::rt::Task<std::expected<std::string, Failure>> self_test(Options options);

// Checks 1 to 7 against a server at `base` ("http://127.0.0.1:{port}"): the count of assets fetched.
base::rt::Task<std::expected<std::uint64_t, Failure>> check_pages_and_guards(std::string base);
// Checks 8 to 10: a grant of `fake_app` written and read back, a run refused without the desktop.
base::rt::Task<std::expected<void, Failure>> check_grants_and_run(std::string base, std::filesystem::path fake_app);

// The index page's references that the self-test fetches, each as the URL below `base`.
std::string asset_url(std::string_view base, std::string_view reference);

// `path` as the text of a JSON string: backslashes and quotes escaped, control characters as \u escapes.
std::string json_string_body(std::string_view path);

}  // namespace desktop::self_test

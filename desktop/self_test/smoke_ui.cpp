/*
 * Starts the desktop's local server on loopback with throw-away state and then plays the window's
 * part against it over HTTP. self_test vets the embedded index before touching the disk, makes a
 * private folder, starts the server and hands its base URL to two groups of checks. The second
 * group sends the path of a fake application, which is created just before it. Checks run one
 * after another and stop at the first failure, which travels up as a Failure inside std::expected;
 * the clean-up is reached after a success.
 */
#include "desktop/self_test/smoke_ui.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/fs/files.hpp"
#include "base/net/http_client.hpp"
#include "base/net/http_status.hpp"
#include "base/rt/cancel.hpp"
#include "base/text/uuid.hpp"
#include "desktop/grants/store.hpp"
#include "desktop/server/start.hpp"
#include "desktop/server/state.hpp"
#include "desktop/server/ui.hpp"
#include "edge-core/secrets/secrets.hpp"

namespace desktop::self_test {

namespace net = base::net;
namespace rt = base::rt;
using Result = std::expected<std::string, Failure>;

namespace {

// The patterns arrive as run-time string views, hence fmt::runtime: the compiler no longer matches
// placeholders with arguments, and a pattern that asks for more than it gets throws
// fmt::format_error.
template <class... Args>
Failure fail(std::string_view pattern, Args&&... args) {
  return Failure{fmt::format(fmt::runtime(pattern), std::forward<Args>(args)...), {}};
}

Failure client_failure(const net::HttpError& error) { return Failure{error.text(), {}}; }

std::string status(std::uint16_t code) { return net::status_text(code); }
bool success(std::uint16_t code) { return code >= 200 && code <= 299; }

// A header value as it may be shown: empty when absent or when it holds a byte other than a visible ASCII
// character, a blank or a tab.
std::string shown_header(const net::HttpResponse& response, std::string_view name) {
  auto value = response.header(name);
  if (!value) return {};
  // One unfit byte blanks the whole value: a line break (0x0a) or the first byte of a UTF-8 "é"
  // (0xc3, above 0x7e) gives an empty text.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  return std::string(*value);
}

struct Client {
  // Redirects must stay visible: the boot check wants the 303 itself with its headers, and
  // following it would deliver the index page's answer instead.
  net::HttpClient http{net::HttpClientOptions{.follow_redirects = false}};
  std::string base;
  // Built from the token, not taken from the boot answer; the boot check looks for this same text
  // in Set-Cookie.
  std::string cookie = "edge=" + std::string(kBootToken);

  // Leaving the cookie out is how the guard checks pose as a stranger. The task uses this client's
  // members, so the client must outlive it.
  rt::Task<std::expected<net::HttpResponse, net::HttpError>> send(std::string method, std::string url, bool with_cookie,
                                                                  std::optional<std::string> json = std::nullopt) const {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    if (with_cookie) request.headers.push_back({"Cookie", cookie});
    if (json) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = std::move(*json);
    }
    co_return co_await http.send(std::move(request));
  }
};

rt::Task<std::expected<std::string, net::HttpError>> body_of(net::HttpResponse& response) {
  co_return co_await response.read_all(net::kErrorBodyReadLimit * 64);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

rt::Task<std::expected<std::uint64_t, Failure>> run_checks(const Client& client) {
  const auto& base = client.base;
  // 1. The boot exchange.
  {
    auto boot = co_await client.send("GET", fmt::format("{}/?boot={}", base, kBootToken), false);
    if (!boot) co_return std::unexpected(client_failure(boot.error()));
    if (boot->status() != 303) co_return std::unexpected(fail(text::kBootStatus, status(boot->status())));
    // An absent Location compares unequal to "/" and fails as well, with an empty text in the
    // message.
    if (boot->header("Location") != "/") co_return std::unexpected(fail(text::kBootLocation, shown_header(*boot, "Location")));
    // A substring is enough, because attributes may follow the pair, as in "; HttpOnly".
    if (!contains(boot->header("Set-Cookie").value_or(""), client.cookie))
      co_return std::unexpected(fail(text::kBootCookie, shown_header(*boot, "Set-Cookie")));
  }
  // 2. The index page.
  std::string index;
  {
    auto page = co_await client.send("GET", base + "/", true);
    if (!page) co_return std::unexpected(client_failure(page.error()));
    if (!success(page->status())) co_return std::unexpected(fail(text::kIndexStatus, status(page->status())));
    auto body = co_await body_of(*page);
    if (!body) co_return std::unexpected(client_failure(body.error()));
    index = std::move(*body);
    if (!contains(index, "id=\"root\"")) co_return std::unexpected(fail(text::kIndexNoRoot));
    if (!contains(index, "/__velmor_desktop_boot.js")) co_return std::unexpected(fail(text::kIndexNoBoot));
  }
  // 3. The boot script.
  {
    auto script = co_await client.send("GET", base + "/__velmor_desktop_boot.js", true);
    if (!script) co_return std::unexpected(client_failure(script.error()));
    if (!success(script->status())) co_return std::unexpected(fail(text::kBootJsStatus, status(script->status())));
    auto body = co_await body_of(*script);
    if (!body) co_return std::unexpected(client_failure(body.error()));
    // The host comes from the api_base that self_test put into the state, so finding it shows that
    // the configured server URL reached the script.
    if (!contains(*body, "__VELMOR_DESKTOP__") || !contains(*body, kDummyHost))
      co_return std::unexpected(fail(text::kBootJsBody, *body));
  }
  // 4. Every asset the index references.
  std::uint64_t assets = 0;
  // An asset passes on its status; the body is not read. An index without references gives 0 and
  // still passes.
  for (const auto& reference : server::referenced_assets(index)) {
    auto asset = co_await client.send("GET", asset_url(base, reference), true);
    if (!asset) co_return std::unexpected(client_failure(asset.error()));
    if (!success(asset->status())) co_return std::unexpected(fail(text::kAsset, reference, status(asset->status())));
    ++assets;
  }
  // 5, 6. The guards.
  {
    auto api = co_await client.send("GET", base + "/api/health", false);
    if (!api) co_return std::unexpected(client_failure(api.error()));
    if (api->status() != 403) co_return std::unexpected(fail(text::kApiGuard, status(api->status())));
    auto edge = co_await client.send("GET", base + "/edge/capabilities", false);
    if (!edge) co_return std::unexpected(client_failure(edge.error()));
    if (edge->status() != 403) co_return std::unexpected(fail(text::kEdgeGuard, status(edge->status())));
  }
  // 7. The capability flags.
  {
    // The URL that was just refused, now with the cookie: the two answers together show that the
    // cookie makes the difference.
    auto flags = co_await client.send("GET", base + "/edge/capabilities", true);
    if (!flags) co_return std::unexpected(client_failure(flags.error()));
    if (!success(flags->status())) co_return std::unexpected(fail(text::kCapabilitiesStatus, status(flags->status())));
    auto body = co_await body_of(*flags);
    if (!body) co_return std::unexpected(client_failure(body.error()));
    if (!contains(*body, "computerUse") || !contains(*body, "updates"))
      co_return std::unexpected(fail(text::kCapabilitiesBody, *body));
  }
  co_return assets;
}

rt::Task<std::expected<void, Failure>> run_grant_checks(const Client& client, const std::filesystem::path& fake_app) {
  const auto grants_url = fmt::format("{}/edge/agents/{}/grants", client.base, kTestAgent);
  {
    // Doubled braces are fmt's escape for single ones. The path goes in without surrounding
    // quotes, which the pattern supplies: /tmp/a gives {"applications":[{"executable":"/tmp/a",
    // and so on.
    const auto grant = fmt::format(R"({{"applications":[{{"executable":"{}","capabilities":["observe_windows","type_text"]}}]}})",
                                   json_string_body(fake_app.string()));
    auto put = co_await client.send("PUT", grants_url, true, grant);
    if (!put) co_return std::unexpected(client_failure(put.error()));
    auto body = co_await body_of(*put);
    // A body that cannot be read becomes empty here, so the status still decides and gets
    // reported.
    const std::string read = body ? std::move(*body) : std::string();
    if (!success(put->status())) co_return std::unexpected(fail(text::kGrantsPut, status(put->status()), read));
  }
  {
    auto get = co_await client.send("GET", grants_url, true);
    if (!get) co_return std::unexpected(client_failure(get.error()));
    auto body = co_await body_of(*get);
    if (!body) co_return std::unexpected(client_failure(body.error()));
    if (!contains(*body, "observe_windows")) co_return std::unexpected(fail(text::kGrantsRoundtrip, *body));
  }
  {
    auto run = co_await client.send("POST", fmt::format("{}/edge/agents/{}/run", client.base, kTestAgent), true,
                                    std::string(R"({"task":"ping","computer_consent":true})"));
    if (!run) co_return std::unexpected(client_failure(run.error()));
    // Here 503 is the pass; a 2xx would mean that a run was accepted with no desktop to carry it
    // out.
    if (run->status() != 503) co_return std::unexpected(fail(text::kRunStatus, status(run->status())));
  }
  co_return std::expected<void, Failure>{};
}

}  // namespace

rt::Task<std::expected<std::uint64_t, Failure>> check_pages_and_guards(std::string base) {
  Client client;
  client.base = std::move(base);
  co_return co_await run_checks(client);
}

rt::Task<std::expected<void, Failure>> check_grants_and_run(std::string base, std::filesystem::path fake_app) {
  Client client;
  client.base = std::move(base);
  co_return co_await run_grant_checks(client, fake_app);
}

std::string Failure::chain() const {
  std::string out = message;
  for (const auto& cause : causes) out += ": " + cause;
  return out;
}

std::string asset_url(std::string_view base, std::string_view reference) {
  if (reference.starts_with('/')) return std::string(base) + std::string(reference);
  return std::string(base) + "/" + std::string(reference);
}

std::string json_string_body(std::string_view path) {
  std::string out;
  // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and taken for control characters;
  // they pass unchanged.
  for (unsigned char c : path) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// A new folder "velmor-smoke-XXXXXX" (0700) in `temp`.
std::expected<std::filesystem::path, Failure> private_run_folder(const std::filesystem::path& temp) {
  // mkdtemp replaces the six X's in place, so it needs a writable string, and `name` holds the
  // real path afterwards.
  std::string name = (temp / "velmor-smoke-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) {
    return std::unexpected(Failure{"temporary folder", {std::error_code(errno, std::system_category()).message()}});
  }
  return std::filesystem::path(name);
}

// Created as a new file, never through a link; a failure shows in the grant check that follows.
void write_fake_application(const std::filesystem::path& path) {
  // O_EXCL makes the open fail when the name exists, be it a file or even a dangling link, so
  // nothing already there is written to or cut short.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)base::fs::write_all_fd(fd, "fake");
  ::close(fd);
}

}  // namespace

rt::Task<Result> self_test(Options options) {
  if (!options.web_ui) co_return std::unexpected(Failure{std::string(server::kUiLabel) + ": no embedded UI", {}});
  // Comes before any folder is made, so an unfit index leaves nothing behind on disk.
  if (auto checked = server::check_embedded_index(*options.web_ui); !checked)
    co_return std::unexpected(Failure{checked.error(), {}});
  std::error_code ec;
  // The system lookup alone can set `ec`; a folder given in the options leaves it clear, and
  // trouble with that folder shows up in mkdtemp.
  const auto temp = options.temp_dir.empty() ? std::filesystem::temp_directory_path(ec) : options.temp_dir;
  if (ec) co_return std::unexpected(Failure{"temporary folder", {ec.message()}});
  // Everything of the run lies in a folder made for it, owner-only: a name in the shared temporary folder could
  // be taken beforehand by anyone, and a link there would carry the writes elsewhere.
  auto folder = private_run_folder(temp);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  const auto& run = *folder;
  const auto secrets_path = run / fmt::format("velmor-desktop-smoke-{}.json", base::text::Uuid::new_v4().to_string());
  auto secrets = std::make_shared<edge::secrets::FileSecretStore>(secrets_path);
  const auto root = run / fmt::format("velmor-smoke-paths-{}", base::text::Uuid::new_v4().to_string());
  edge::config::EdgePaths paths{root / "config", root / "data"};
  (void)paths.ensure_dirs();

  server::LocalServerState state;
  // Both bases name a host that cannot resolve, so a request sent on to the platform could not
  // reach a real service.
  state.api_base = std::string(kDummyBaseUrl);
  state.builder_base = std::string(kDummyBaseUrl);
  state.boot_token = std::string(kBootToken);
  state.paths = paths;
  state.grants = grants::load_grants(paths);
  state.credential_store = secrets;
  state.file_secret_store = secrets;
  state.web_ui = options.web_ui;
  rt::CancellationToken shutdown;
  // Calling an unset std::function would throw, so a missing callback stands for no extra routers.
  auto routers = options.routers ? options.routers() : std::vector<server::Router>{};
  auto port = co_await server::serve_local(std::move(state), shutdown, std::move(routers));
  if (!port) co_return std::unexpected(Failure{port.error(), {}});

  const auto base = fmt::format("http://127.0.0.1:{}", *port);
  auto assets = co_await check_pages_and_guards(base);
  if (!assets) co_return std::unexpected(std::move(assets.error()));
  const auto fake_app = run / kFakeApplication;
  write_fake_application(fake_app);
  auto granted = co_await check_grants_and_run(base, fake_app);
  if (!granted) co_return std::unexpected(std::move(granted.error()));

  shutdown.cancel();
  // The error_code overloads do not throw and their result is ignored, so a failed removal cannot
  // turn a passed run into a failure.
  std::filesystem::remove(secrets_path, ec);
  std::filesystem::remove(fake_app, ec);
  co_return fmt::format(fmt::runtime(text::kOk), *port, *assets);
}

}  // namespace desktop::self_test

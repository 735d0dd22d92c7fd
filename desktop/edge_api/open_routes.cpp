/*
 * Answers two POST routes that end in the desktop's opener. Both start with `open_request`, which
 * yields the URL and the application, or a finished refusal. A link is then normalized and passed
 * to `opened`; a generated file's URL is reduced to its id, the file is fetched from the platform
 * with the user's cookies and written to the open-files folder on a blocking worker, and its path
 * is passed to `opened` too. A step that fails returns its own reply, so the opener is reached
 * after the steps before it succeeded.
 */
#include "desktop/edge_api/open_routes.hpp"

#include <charconv>
#include <utility>

#include "base/net/http_status.hpp"
#include "base/rt/blocking.hpp"
#include "desktop/edge_api/handler.hpp"
#include "desktop/edge_api/generated_file_names.hpp"
#include "desktop/edge_api/open_files.hpp"
#include "desktop/records/inputs.hpp"
#include "desktop/server/proxy/cookies.hpp"
#include "desktop/server/proxy/reverse_proxy.hpp"
#include "edge-core/edge_api/generated_file_url.hpp"
#include "platform/ui/app.hpp"
#include "platform/ui/opener.hpp"

namespace desktop::edge_api {

namespace {



namespace open_text {
constexpr std::string_view kOpenFailed = "open failed: ";
constexpr std::string_view kDownloadFailed = "download failed: ";
constexpr std::string_view kTooLarge = "file too large to open";
constexpr std::string_view kSaveFailed = "save failed: ";
}  // namespace open_text

Response failure(std::uint16_t status, std::string_view prefix, std::string_view detail) {
  std::string body(prefix);
  body.append(detail);
  return Response::text(status, std::move(body));
}

base::rt::Task<Response> opened(platform::ui::Opener& opener, std::string target) {
  auto done = co_await opener.open_url_checked(std::move(target), kOpenerWait);
  if (!done) co_return failure(502, open_text::kOpenFailed, done.error());
  co_return Response::empty(204);
}

// Tab and visible ASCII only; anything else reads as no header at all.
std::string_view usable_header(const base::net::HttpResponse& reply, std::string_view name) {
  const auto value = reply.header(name);
  if (!value) return {};
  // Where char is signed, a byte such as 0xC3 is negative and caught by `c < 0x20`; where it is
  // unsigned, `c > 0x7E` catches it. Either way non-ASCII is refused.
  for (const char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  // The result is a view, so callers copy it into a string of their own before the body is read.
  return *value;
}

struct OpenRequest {
  std::string url;
  std::shared_ptr<platform::ui::Application> app;
};

// The start both routes share: the body, the boot cookie, the application (its state is not needed).
base::rt::Task<std::expected<OpenRequest, Response>> open_request(Request& request) {
  // The order settles which refusal wins: a malformed body is answered before a missing cookie,
  // and a missing cookie before a missing application.
  auto body = co_await server::extract::json<records::OpenExternalBody>(request);
  if (!body) co_return std::unexpected(Response::rejection(body.error()));
  const auto& state = server_state(request);
  if (auto refused = server::boot_cookie_refusal(state, request)) co_return std::unexpected(std::move(*refused));
  auto app = server::desktop_app(state);
  if (!app) co_return std::unexpected(std::move(app.error()));
  co_return OpenRequest{std::move(body->url), std::move(*app)};
}

base::rt::Task<Response> open_external(Request& request) {
  auto open = co_await open_request(request);
  if (!open) co_return std::move(open.error());
  co_return co_await open_external_link(open->app->opener(), open->url);
}

base::rt::Task<Response> open_generated_file_route(Request& request) {
  auto open = co_await open_request(request);
  if (!open) co_return std::move(open.error());
  const auto& state = server_state(request);
  // Only the id is taken from the page's URL. The address fetched is built from the configured
  // platform base, so the page does not choose the host.
  auto id = edge::edge_api::parse_generated_file_url(open->url);
  if (!id) co_return Response::text(400, std::move(id.error()));

  GeneratedFileFetch fetch;
  fetch.url = generated_file_platform_url(state, *id);
  fetch.cookie = co_await server::proxy::upstream_headers(state, request.headers(), fetch.url);
  // The callback borrows `state`; it is called during the fetch awaited below, while this
  // coroutine is still suspended on it.
  fetch.capture_cookies = [&state](const base::net::Headers& headers) -> base::rt::Task<void> {
    // The download goes on whether or not the stores took the cookies.
    (void)co_await server::proxy::capture_session_cookies(state, headers);
  };
  co_return co_await fetch_and_open_generated_file(*id, std::move(fetch), open->app->opener(), open_files_folder());
}

}  // namespace

std::string generated_file_platform_url(const server::LocalServerState& state, const base::text::Uuid& id) {
  std::string uri = "/api/generated-files/";
  id.append_to(uri);
  uri.append("/download");
  return server::proxy::upstream_url(state, uri);
}

base::rt::Task<Response> open_external_link(platform::ui::Opener& opener, std::string url) {
  auto link = open_external_url(url);
  if (!link) co_return Response::text(400, std::move(link.error()));
  co_return co_await opened(opener, std::move(*link));
}

base::rt::Task<Response> fetch_and_open_generated_file(base::text::Uuid id, GeneratedFileFetch fetch,
                                                       platform::ui::Opener& opener, std::filesystem::path folder) {
  base::net::HttpClientOptions options;
  // A redirect stays a 3xx reply and ends as 502 below, so the Cookie header is not sent on to the
  // address in Location.
  options.follow_redirects = false;
  options.timeout = fetch.timeout;
  const base::net::HttpClient client(options);

  base::net::HttpRequest request;
  request.url = fetch.url;
  if (fetch.cookie) request.headers.push_back({"Cookie", *fetch.cookie});
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return failure(502, open_text::kDownloadFailed, sent.error().text());
  auto& reply = *sent;

  // Whatever the status: a session the platform sets or clears takes effect as for proxied traffic.
  if (fetch.capture_cookies) co_await fetch.capture_cookies(reply.headers());
  if (reply.status() < 200 || reply.status() > 299) {
    co_return failure(502, open_text::kDownloadFailed, base::net::status_text(reply.status()));
  }
  // An early refusal, before the body is read. A length equal to the limit passes; digits past 64
  // bits, such as 18446744073709551616, give result_out_of_range and count as too large. A value
  // that is not a whole number, such as `12x` or an empty one, is ignored, and the capped read
  // decides.
  if (const auto length = reply.header("content-length")) {
    std::uint64_t stated = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), stated);
    const bool whole = end == length->data() + length->size();
    if (whole && (ec == std::errc::result_out_of_range || (ec == std::errc{} && stated > kGeneratedFileLimit))) {
      co_return Response::text(413, std::string(open_text::kTooLarge));
    }
  }
  const std::string content_type(usable_header(reply, "content-type"));
  const std::string content_disposition(usable_header(reply, "content-disposition"));

  // Without a stated length the read stops one byte past the limit rather than holding whatever arrives.
  auto body = co_await reply.read_all(kGeneratedFileLimit);
  if (!body) {
    if (body.error().kind == base::net::HttpErrorKind::TooLarge) {
      co_return Response::text(413, std::string(open_text::kTooLarge));
    }
    co_return failure(502, open_text::kDownloadFailed, body.error().text());
  }

  // The id in front keeps equal names of different files apart: `report.pdf` becomes
  // `7d444840-9dc0-11d1-b245-5ffdce74fad2-report.pdf`. Fetching the same id under the same name
  // again leads to the same path.
  std::string file_name = id.to_string();
  file_name.push_back('-');
  file_name.append(choose_file_name(content_disposition, content_type, id));

  // Folder, name and content move into the closure, so the worker borrows nothing from this frame.
  auto save = [dir = std::move(folder), file_name = std::move(file_name),
               content = std::move(*body)]() -> std::expected<std::filesystem::path, std::string> {
    auto open = OpenFilesFolder::open(dir);
    if (!open) return std::unexpected(std::move(open.error()));
    open->prune(std::chrono::system_clock::now());
    return open->save(file_name, content);
  };
  auto saved = co_await base::rt::spawn_blocking(std::move(save));
  // Two layers: the outer error means the worker task itself failed, the inner one that the folder
  // could not be opened or the file not saved.
  if (!saved) co_return Response::text(500, std::string(open_text::kSaveFailed) + std::string(edge_api::text::kTaskFailed));
  if (!*saved) co_return failure(500, open_text::kSaveFailed, saved->error());
  // The file is on disk from here on and stays there even if the opener fails.
  co_return co_await opened(opener, (*saved)->string());
}

void add_open_routes(server::Router& router) {
  router.route("POST", "/edge/open-external", open_external);
  router.route("POST", "/edge/open-generated-file", open_generated_file_route);
}

}  // namespace desktop::edge_api

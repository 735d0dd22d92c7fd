// POST /edge/open-external and POST /edge/open-generated-file: a web link opened in the user's browser, and a
// file an agent generated on the platform downloaded with the user's session and opened in its program.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/net/http_client.hpp"
#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "desktop/server/http.hpp"
#include "desktop/server/state.hpp"

namespace platform::ui {
class Opener;
}

namespace desktop::edge_api {

// The whole download, from connecting to the body's last byte.
inline constexpr std::chrono::seconds kGeneratedFileTimeout{60};

// The platform side of one download: where the file is, the Cookie the page's request carries over, and who
// takes the cookies the platform's reply sets.
struct GeneratedFileFetch {
  std::string url;
  std::optional<std::string> cookie;
  std::function<base::rt::Task<void>(const base::net::Headers&)> capture_cookies;
  std::chrono::milliseconds timeout = kGeneratedFileTimeout;
};

// The platform URL of a generated file's download, as the reverse proxy would send "/api/generated-files/{id}/
// download" there: the configured base, without the "/api" prefix where the platform serves its API at the root.
std::string generated_file_platform_url(const server::LocalServerState& state, const base::text::Uuid& id);

// How long the routes wait for the opener's program to end: a failure it reports by then is answered 502; one
// still running is taken as opened.
inline constexpr std::chrono::seconds kOpenerWait{5};

// The link checked and handed to the opener: 400 for a refused link, 502 "open failed: {}", else 204.
base::rt::Task<server::Response> open_external_link(platform::ui::Opener& opener, std::string url);

// The generated file `id` fetched, saved in `folder` (pruned first) and opened: 204, or the failure's reply.
base::rt::Task<server::Response> fetch_and_open_generated_file(base::text::Uuid id, GeneratedFileFetch fetch,
                                                               platform::ui::Opener& opener,
                                                               std::filesystem::path folder);

// Registers the external link and generated file routes into `router`, as the local edge API's router does.
void add_open_routes(server::Router& router);

}  // namespace desktop::edge_api

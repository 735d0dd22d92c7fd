// The edge core's handle on the platform's HTTP API: the configured platform base URL, one shared HTTP client,
// and the API base, learnt from the platform the first time a request needs it.
//
// Copies share everything, so a copy handed to another task sees the API base once any copy has learnt it.
// The operations on a client live beside it: identity.hpp, node.hpp, tasks.hpp, agents.hpp, personal_runs.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net/http_client.hpp"

namespace edge::velmor {

// One request, from connecting until its whole body has been read.
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};
// The API-base probe uses a client of its own with this limit.
inline constexpr std::chrono::milliseconds kProbeTimeout{5'000};
// The probe's route, under the base URL itself.
inline constexpr std::string_view kProbeRoute = "/api/config/platform";

struct PlatformClientOptions {
  std::chrono::milliseconds timeout = kRequestTimeout;
  std::chrono::milliseconds probe_timeout = kProbeTimeout;
  // Where a host name is to be reached instead of resolving it (tests).
  std::vector<base::net::HostOverride> resolve;
};

class PlatformClient {
 public:
  // Every trailing "/" of the base URL is removed; nothing else is trimmed. No network.
  explicit PlatformClient(std::string base_url, PlatformClientOptions options = {});

  const std::string& base_url() const;
  const base::net::HttpClient& http() const;
  const PlatformClientOptions& options() const;

  // The API base followed directly by `route` (which begins with "/"). While the API base is unknown the
  // platform is asked first, one discovery at a time per client; when that gives nothing, this one call uses
  // the base URL and the next call asks again. Never fails.
  boost::asio::awaitable<std::string> api_url(std::string_view route) const;
  // The same, under the name the task transport uses.
  boost::asio::awaitable<std::string> api_base(std::string_view route) const { return api_url(route); }

  // The API base once learnt; none before.
  std::optional<std::string> known_api_base() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// `base_url` without any trailing "/".
std::string trim_base_url(std::string_view base_url);

// Asks the platform where its API lives: GET on the base followed by kProbeRoute, no cookie, body unread.
// 2xx: the base followed by "/api"; 404, 405 or 410: the base itself (the API at its root); anything else, or
// no answer: nothing. A found value is kept for the rest of the process, except for loopback bases, which are
// asked every time. Never fails.
boost::asio::awaitable<std::optional<std::string>> fetch_api_base(std::string_view base_url,
                                                                   PlatformClientOptions options = {});
// fetch_api_base, or the trimmed base when that gives nothing.
boost::asio::awaitable<std::string> resolve_api_base(std::string_view base_url,
                                                     PlatformClientOptions options = {});
// The same, under the name the update checks use.
inline boost::asio::awaitable<std::string> platform_config(std::string_view base_url,
                                                           PlatformClientOptions options = {}) {
  return resolve_api_base(base_url, std::move(options));
}

}  // namespace edge::velmor

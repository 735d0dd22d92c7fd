// How the platform is reached, found once per start: whether it serves its API without the "/api" prefix, and
// where its builder front end lives. Every probe is one GET with a new client, redirects off and 2 s to answer;
// a failed probe is no error, only a fallback.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_client.hpp"
#include "base/rt/task.hpp"

namespace desktop::server {

inline constexpr std::uint16_t kBuilderPort = 8005;

struct ProbeOptions {
  std::chrono::milliseconds timeout{2000};
  std::uint16_t builder_port = kBuilderPort;  // tests point it at a fake
  std::vector<base::net::HostOverride> resolve;
};

// The text without every "/" at its end.
std::string_view strip_trailing_slashes(std::string_view text);

// Whether the URL's host is the loopback machine: localhost, 127.0.0.0/8 or ::1, in any case.
bool is_loopback_origin(std::string_view text);

// "{scheme}://{host}:{port}" for a loopback base (the host's letters as written, its own port dropped).
std::optional<std::string> parse_origin(std::string_view text, std::uint16_t default_port);

// The builder candidates of a loopback base, sorted, without repeats.
std::vector<std::string> allowed_origins(std::string_view base, std::uint16_t port = kBuilderPort);

// True when the platform answers "/config/platform" but not "/api/config/platform".
base::rt::Task<bool> probe_api_prefix(std::string base, ProbeOptions options = {});

// The configured builder text, else a non-loopback base itself, else the first candidate that answers as a
// builder from a listener of this user's or root's (another user's would get the builder's requests, which carry
// the session), else the base's own host on the builder port.
base::rt::Task<std::string> resolve_builder_base(std::string base, std::string configured, ProbeOptions options = {});

// Whether "/templates" or "/health" of `origin` answers as a builder front end.
base::rt::Task<bool> probe_builder_origin(const base::net::HttpClient& client, std::string origin);

}  // namespace desktop::server

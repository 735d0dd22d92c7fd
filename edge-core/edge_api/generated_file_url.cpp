/*
 * Turns a generated file's address into the id inside it, or into the refusal text for the first
 * check that fails. The checks run in a set order: parsing, scheme, credentials, host, then path.
 * They read the parser's normalised parts and not the raw text, so different spellings of one
 * address meet the same comparisons.
 */
#include "edge-core/edge_api/generated_file_url.hpp"

#include "base/net/url.hpp"
#include "base/text/whitespace.hpp"

namespace edge::edge_api {

namespace {

constexpr std::string_view invalid_url = "invalid URL: ";
constexpr std::string_view refusing_scheme_prefix = "refusing to fetch a ";
constexpr std::string_view refusing_scheme_suffix = ": generated file";
constexpr std::string_view carries_credentials = "generated file URL must not carry credentials";
constexpr std::string_view not_on_proxy = "generated file URL must be on the desktop proxy";
constexpr std::string_view not_a_download = "not a generated-file download";

constexpr std::string_view download_prefix = "/api/generated-files/";

bool on_desktop_proxy(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host.ends_with(".localhost");
}

}  // namespace

std::expected<base::text::Uuid, std::string> parse_generated_file_url(std::string_view text) {
  auto url = base::net::Url::parse(base::text::trim(text));
  if (!url) return std::unexpected(std::string(invalid_url).append(base::net::message(url.error())));

  if (url->scheme() != "https" && url->scheme() != "http") {
    return std::unexpected(
        std::string(refusing_scheme_prefix).append(url->scheme()).append(refusing_scheme_suffix));
  }
  if (!url->username().empty() || !url->password().empty()) return std::unexpected(std::string(carries_credentials));
  // A URL without a host becomes "", which matches no allowed name.
  if (!on_desktop_proxy(url->host().value_or(""))) return std::unexpected(std::string(not_on_proxy));

  // `rest` is a view into this string, so it must stay alive until the id is parsed.
  const std::string path = url->path();
  if (!path.starts_with(download_prefix)) return std::unexpected(std::string(not_a_download));
  std::string_view rest = std::string_view(path).substr(download_prefix.size());
  const auto slash = rest.find('/');
  // Splitting at the first slash means "{id}/extra/download" leaves "extra/download" and is
  // refused.
  if (slash == std::string_view::npos || rest.substr(slash + 1) != "download") {
    return std::unexpected(std::string(not_a_download));
  }
  // The id as the parser wrote it: braces arrive percent-encoded ("%7B...%7D") and are refused.
  auto id = base::text::Uuid::parse(rest.substr(0, slash));
  if (!id) return std::unexpected(std::string(not_a_download));
  return *id;
}

}  // namespace edge::edge_api

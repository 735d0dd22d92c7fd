// Parsing never crashes, a parsed URL's serialisation parses back to itself, and the shorter way for plain
// absolute URLs gives what the parser's steps give (a leading space, which the first step removes, sends the same
// input through them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = base::net::Url::parse(input);
  auto stepped = base::net::Url::parse(" " + std::string(input));
  if (url.has_value() != stepped.has_value()) std::abort();
  if (!url) {
    if (url.error() != stepped.error()) std::abort();
    return 0;
  }
  if (url->href() != stepped->href() || url->host_kind() != stepped->host_kind() ||
      url->path_segments() != stepped->path_segments() || url->query() != stepped->query() ||
      url->fragment() != stepped->fragment() || url->port() != stepped->port()) {
    std::abort();
  }
  auto again = base::net::Url::parse(url->href());
  if (!again || again->href() != url->href()) std::abort();
  auto relative = base::net::Url::parse(input, *url);
  (void)relative;
  return 0;
}

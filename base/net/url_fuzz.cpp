// Parsing never crashes, and a parsed URL's serialisation parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = base::net::Url::parse(input);
  if (!url) return 0;
  auto again = base::net::Url::parse(url->href());
  if (!again || again->href() != url->href()) std::abort();
  auto relative = base::net::Url::parse(input, *url);
  (void)relative;
  return 0;
}

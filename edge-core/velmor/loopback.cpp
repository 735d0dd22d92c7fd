#include "edge-core/velmor/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "base/net/url.hpp"

namespace edge::velmor {

bool is_loopback_url(std::string_view url) {
  auto parsed = base::net::Url::parse(url);
  if (!parsed) return false;
  auto host = parsed->host();
  return host && is_loopback_host(*host);
}

bool is_loopback_host(std::string_view host) {
  std::string_view text = host;
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  if (text == "localhost") return true;

  // The host is read as an address by its text, so the opaque host of a non-special URL counts too.
  const std::string address(text);
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

}  // namespace edge::velmor

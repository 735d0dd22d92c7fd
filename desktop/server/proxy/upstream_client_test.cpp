#include "desktop/server/proxy/upstream_client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/net/url.hpp"

namespace desktop::server::proxy {
namespace {

// What the upstream connection is made to and what its head names, for the forms of host a URL can have: an IP
// address is connected to as it stands, a name goes to the resolver.
TEST(UpstreamEndpoint, OfTheUrl) {
  struct Row {
    const char* url;
    const char* authority;
    const char* resolve_host;
    const char* port;
    const char* target;
    const char* address;  // "" when the host is a name
  };
  const Row rows[] = {
      {"http://127.0.0.1:8080/api/x?y=1", "127.0.0.1:8080", "127.0.0.1", "8080", "/api/x?y=1", "127.0.0.1:8080"},
      {"http://127.1/", "127.0.0.1", "127.0.0.1", "80", "/", "127.0.0.1:80"},
      {"https://[::1]/a", "[::1]", "::1", "443", "/a", "[::1]:443"},
      {"https://[2001:db8::ff00:42]:8443/", "[2001:db8::ff00:42]:8443", "2001:db8::ff00:42", "8443", "/",
       "[2001:db8::ff00:42]:8443"},
      {"https://platform.example/api?q", "platform.example", "platform.example", "443", "/api?q", ""},
      {"http://localhost:3000", "localhost:3000", "localhost", "3000", "/", ""},
  };
  for (const auto& r : rows) {
    auto url = base::net::Url::parse(r.url);
    ASSERT_TRUE(url) << r.url;
    const auto e = endpoint_of(*url, url->scheme() == "https");
    EXPECT_EQ(e.authority, r.authority) << r.url;
    EXPECT_EQ(e.resolve_host, r.resolve_host) << r.url;
    EXPECT_EQ(e.port, r.port) << r.url;
    EXPECT_EQ(e.target, r.target) << r.url;
    std::string address;
    if (e.address) {
      const auto& a = e.address->address();
      address = (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.address->port());
    }
    EXPECT_EQ(address, r.address) << r.url;
  }
}

}  // namespace
}  // namespace desktop::server::proxy

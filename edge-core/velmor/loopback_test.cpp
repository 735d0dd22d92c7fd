#include "edge-core/velmor/loopback.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace edge::velmor {
namespace {

TEST(IsLoopbackUrl, Table) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://localhost:3000/app", true},
      {"HTTP://LOCALHOST/", true},
      {"http://127.5.6.7/", true},
      {"http://127.1:8080", true},          // the parser writes it 127.0.0.1
      {"http://0x7f.1/", true},
      {"http://[::1]:9000/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"sc://127.0.0.1/", true},            // an opaque host that reads as an address
      {"http://0.0.0.0/", false},
      {"http://128.0.0.1/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::2]/", false},
      {"http://localhost./", false},
      {"http://localhost.example.com/", false},
      {"http://localhostx/", false},
      {"http://app.localhost/", false},
      {"sc://LOCALHOST/", false},           // opaque hosts keep their case
      {"localhost:3000", false},            // parses with the scheme "localhost" and no host
      {"not a url", false},
      {"mailto:someone@localhost", false},
      {"file:///tmp/x", false},             // an empty host
      {"", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(is_loopback_url(url), want) << url;
}

}  // namespace
}  // namespace edge::velmor

#pragma once

#include <string_view>

namespace edge::velmor {

// True when the URL's host is "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1, compared
// as the URL parser writes the host (so "HTTP://LOCALHOST" counts, "localhost." does not). Text that is not
// an absolute URL, and a URL without a host, give false.
bool is_loopback_url(std::string_view url);

// The same test of a host as a parsed URL gives it (an IPv6 address in its brackets).
bool is_loopback_host(std::string_view host);

}  // namespace edge::velmor

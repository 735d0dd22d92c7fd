#include "desktop/server/proxy/upstream_client.hpp"

#include <string>
#include <utility>

#include "desktop/server/state.hpp"

namespace desktop::server::proxy {

namespace {

// Redirects go back to the browser; each request names its own deadline (the server's upstream_deadline).
base::net::HttpClient make_client(std::string ca_file) {
  base::net::HttpClientOptions o;
  o.timeout = kUpstreamTimeout;
  o.follow_redirects = false;
  o.environment_proxies = false;
  o.reuse_connections = false;
  o.ca_file = std::move(ca_file);
  return base::net::HttpClient(std::move(o));
}

}  // namespace

base::net::HttpClient UpstreamClient::get() {
  auto ca_file = base::net::default_ca_file();
  std::lock_guard lock(mutex_);
  if (!client_ || client_->options().ca_file != ca_file) client_.emplace(make_client(std::move(ca_file)));
  return *client_;
}

}  // namespace desktop::server::proxy

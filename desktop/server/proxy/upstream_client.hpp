// The platform proxy's HTTP client, one per server start and shared by its requests. Making a client costs more
// than the rest of a small request's set-up, so it is made once; every request still opens an upstream
// connection of its own and closes it at its end (no connection passes from one proxied request to the next).
#pragma once

#include <mutex>
#include <optional>

#include "base/net/http_client.hpp"

namespace desktop::server::proxy {

class UpstreamClient {
 public:
  // The client for the next upstream request: made on first use, and made again when the trusted authorities
  // (SSL_CERT_FILE, which the platform clients read for each connection) are no longer those it was made with.
  base::net::HttpClient get();

 private:
  std::mutex mutex_;
  std::optional<base::net::HttpClient> client_;
};

}  // namespace desktop::server::proxy

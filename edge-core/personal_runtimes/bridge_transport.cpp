#include "edge-core/personal_runtimes/bridge_transport.hpp"

#include "base/crypto/digest.hpp"

namespace edge::personal_runtimes::bridge_transport {

std::string pipe_name(std::string_view token) {
  return std::string(pipe_name_prefix) + base::crypto::sha256_hex(token).substr(0, 24);
}

}  // namespace edge::personal_runtimes::bridge_transport

#pragma once
// JSON-RPC 2.0 as spoken with runtime children.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/value.hpp"

namespace edge::personal_runtimes::jsonrpc {

// The error object of a failed response.
struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<base::json::Value> data;  // null counts as absent
};

}  // namespace edge::personal_runtimes::jsonrpc

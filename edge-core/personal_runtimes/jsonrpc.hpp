#pragma once
// JSON-RPC 2.0 as spoken with runtime children.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace edge::personal_runtimes::jsonrpc {

// The error object of a failed response.
struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<base::json::Value> data;  // null counts as absent

  // An object by member, or an array of `code`, `message` and optionally `data`.
  static base::json::Result<JsonRpcError> from_value(const base::json::Value& value);

  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

// Internal error code of JSON-RPC 2.0.
inline constexpr std::int64_t kInternalError = -32603;

// The `error` member of a received response; one that is not an error object is taken as an internal error
// with the message "malformed error object", so a runtime's broken reply still fails its request.
JsonRpcError response_error(const base::json::Value& error);

}  // namespace edge::personal_runtimes::jsonrpc

/*
 * Reads the error object of a failed JSON-RPC response into a JsonRpcError through one record
 * description, and puts a fixed internal error in place of one that does not fit.
 */
#include "edge-core/personal_runtimes/jsonrpc.hpp"

#include "base/json/record.hpp"

namespace edge::personal_runtimes::jsonrpc {

namespace json = base::json;

const json::Record<JsonRpcError>& json_describe(json::Tag<JsonRpcError>) {
  static const json::Record<JsonRpcError> r("JsonRpcError", {
      json::field<&JsonRpcError::code>("code"),
      json::field<&JsonRpcError::message>("message"),
      json::field<&JsonRpcError::data>("data"),
  });
  return r;
}

json::Result<JsonRpcError> JsonRpcError::from_value(const json::Value& value) {
  return json::from_value<JsonRpcError>(value);
}

JsonRpcError response_error(const json::Value& error) {
  // The reader's own error text is dropped here; from_value keeps it.
  if (auto e = JsonRpcError::from_value(error)) return std::move(*e);
  return JsonRpcError{kInternalError, "malformed error object", std::nullopt};
}

}  // namespace edge::personal_runtimes::jsonrpc

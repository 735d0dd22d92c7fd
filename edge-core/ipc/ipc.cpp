/*
 * Builds and checks the signed envelopes that carry requests to the daemon and replies back.
 * Signing fills an envelope with an empty `mac`, writes the other members as canonical JSON bytes
 * and stores the HMAC of those bytes; verifying writes the same bytes again from the parsed
 * members and compares the codes. A request is tied to its time and to a nonce kept in the
 * caller's ReplayCache, a reply to the nonce of the request it answers. Both sides must therefore
 * produce identical canonical bytes for equal values.
 */
#include "edge-core/ipc/ipc.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/crypto/digest.hpp"
#include "base/json/fields.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace edge::ipc {
namespace json = base::json;

// Texts of the checks, passed on or logged by the callers.
namespace text {
constexpr std::string_view clock_before_epoch = "system clock is before UNIX epoch";
// The texts with a {} go through fmt::format; the others are returned as they stand.
constexpr const char* serialize_request = "serialize IPC request failed: {}";
constexpr const char* serialize_response = "serialize IPC response failed: {}";
constexpr const char* unsupported_version = "unsupported IPC version {}";
constexpr std::string_view stale = "stale IPC request";
constexpr std::string_view replayed = "replayed IPC request";
constexpr std::string_view too_many = "too many recent IPC requests";
constexpr std::string_view invalid_request_mac = "invalid IPC authentication";
constexpr std::string_view response_mismatch = "IPC response version/nonce mismatch";
constexpr std::string_view invalid_response_mac = "invalid IPC response authentication";
constexpr std::string_view request_failed = "daemon request failed";
}  // namespace text

namespace request {

const json::Record<StopService>& json_describe(json::Tag<StopService>) {
  static const json::Record<StopService> r =
      json::Record<StopService>("DaemonRequest::StopService", {json::field<&StopService::id>("id")}).variant();
  return r;
}
const json::Record<StartService>& json_describe(json::Tag<StartService>) {
  static const json::Record<StartService> r =
      json::Record<StartService>("DaemonRequest::StartService", {json::field<&StartService::id>("id")}).variant();
  return r;
}
const json::Record<RunServiceNow>& json_describe(json::Tag<RunServiceNow>) {
  static const json::Record<RunServiceNow> r =
      json::Record<RunServiceNow>("DaemonRequest::RunServiceNow", {json::field<&RunServiceNow::id>("id")})
          .variant();
  return r;
}

const json::Tagged<DaemonRequest>& json_describe(json::Tag<DaemonRequest>) {
  // The tags match the alternatives of DaemonRequest by position: "stop_service" is the sixth here
  // and StopService the sixth there. A new request must take the same place in both lists, or
  // requests would travel under each other's names.
  static const json::Tagged<DaemonRequest> t("DaemonRequest", "type",
                                             {"status", "reload", "drain", "pause", "resume", "stop_service",
                                              "start_service", "run_service_now"});
  return t;
}

}  // namespace request

const json::Record<AuthenticatedRequest>& json_describe(json::Tag<AuthenticatedRequest>) {
  // `mac` stands last, so the text sent is the canonical text with the code added before the
  // closing brace. An envelope written as a JSON array is read in this order too.
  static const json::Record<AuthenticatedRequest> r("AuthenticatedRequest",
                                                    {
                                                        json::field<&AuthenticatedRequest::version>("version"),
                                                        json::field<&AuthenticatedRequest::issued_at_ms>("issued_at_ms"),
                                                        json::field<&AuthenticatedRequest::nonce>("nonce"),
                                                        json::field<&AuthenticatedRequest::body>("body"),
                                                        json::field<&AuthenticatedRequest::mac>("mac"),
                                                    });
  return r;
}

const json::Record<AuthenticatedResponse>& json_describe(json::Tag<AuthenticatedResponse>) {
  static const json::Record<AuthenticatedResponse> r(
      "AuthenticatedResponse", {
                                   json::field<&AuthenticatedResponse::version>("version"),
                                   json::field<&AuthenticatedResponse::request_nonce>("request_nonce"),
                                   json::field<&AuthenticatedResponse::body>("body"),
                                   json::field<&AuthenticatedResponse::mac>("mac"),
                               });
  return r;
}

namespace {

// Writes a record whole into a buffer that starts with room for a typical envelope.
template <class T>
json::Result<std::string> compact(const T& value) {
  std::string out;
  out.reserve(128);
  if (auto st = json::write_to(out, value); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return out;
}

// The canonical bytes: every member but `mac`, in the fixed order.
json::Result<std::string> request_bytes(const AuthenticatedRequest& r) {
  std::string out;
  out.reserve(128);
  json::TextOutput o(out, false);
  o.begin_object();
  o.key("version");
  o.u64(r.version);
  o.key("issued_at_ms");
  o.i64(r.issued_at_ms);
  o.key("nonce");
  if (auto st = json::Codec<base::text::Uuid>::write(o, r.nonce); !st) return std::unexpected(std::move(st.error()));
  o.key("body");
  if (auto st = json::Codec<DaemonRequest>::write(o, r.body); !st) return std::unexpected(std::move(st.error()));
  o.end_object();
  return out;
}

// Like request_bytes, but with `request_nonce` and without a time. The body is a free JSON value
// whose object members are written in key order, so the order in which "ok" and "result" were
// inserted does not change the bytes.
json::Result<std::string> response_bytes(const AuthenticatedResponse& r) {
  std::string out;
  out.reserve(128);
  json::TextOutput o(out, false);
  o.begin_object();
  o.key("version");
  o.u64(r.version);
  o.key("request_nonce");
  if (auto st = json::Codec<base::text::Uuid>::write(o, r.request_nonce); !st) {
    return std::unexpected(std::move(st.error()));
  }
  o.key("body");
  o.value(r.body);
  o.end_object();
  return out;
}

}  // namespace

json::Result<AuthenticatedRequest> AuthenticatedRequest::from_json(std::string_view text) {
  return json::read<AuthenticatedRequest>(text);
}

std::string AuthenticatedRequest::to_json() const {
  // Every member has a JSON form, so writing cannot fail.
  return compact(*this).value();
}

json::Result<AuthenticatedResponse> AuthenticatedResponse::from_json(std::string_view text) {
  return json::read<AuthenticatedResponse>(text);
}

std::string AuthenticatedResponse::to_json() const { return compact(*this).value(); }

json::Value reply_ok(json::Value result) {
  return json::Value(json::Object{{"ok", json::Value(true)}, {"result", std::move(result)}});
}

json::Value reply_error(std::string_view error) {
  return json::Value(json::Object{{"error", json::Value(error)}, {"ok", json::Value(false)}});
}

// Only the boolean true counts as success; "true" and 1 fall through to the error branch. With
// `ok` true an `error` beside it is ignored, and a body that is not an object ends in the general
// failure, as it has neither member.
std::expected<json::Value, std::string> reply_outcome(const json::Value& body) {
  const json::Value* ok = body.find("ok");
  if (ok != nullptr && ok->is_bool() && ok->as_bool()) {
    const json::Value* result = body.find("result");
    return result != nullptr ? *result : json::Value();
  }
  const json::Value* error = body.find("error");
  if (error != nullptr && error->is_string()) {
    return std::unexpected(error->as_string());
  }
  return std::unexpected(std::string(text::request_failed));
}

// Takes 24 of the 64 digits, that is 96 bits of the digest, so the name does not show the key
// itself. An empty key gives a name as well.
std::string pipe_name(std::string_view node_key) {
  return std::string(pipe_name_prefix) + base::crypto::sha256_hex(node_key).substr(0, 24);
}

std::expected<std::int64_t, std::string> now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    return std::unexpected(std::string(text::clock_before_epoch));
  }
  // Whole seconds and the rest are converted apart, and the rest is cut, not rounded: 1.2349 s
  // gives 1 * 1000 + 234 = 1234.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::int64_t>(secs.count()) * 1000 + nanos.count() / 1'000'000;
}

std::expected<std::string, std::string> request_mac(const AuthenticatedRequest& request, std::string_view node_key) {
  auto bytes = request_bytes(request);
  if (!bytes) {
    return std::unexpected(fmt::format(text::serialize_request, bytes.error().to_string()));
  }
  return base::crypto::hmac_sha256_hex(node_key, *bytes);
}

std::expected<AuthenticatedRequest, std::string> sign_request(const DaemonRequest& body, std::string_view node_key) {
  auto now = now_unix_ms();
  if (!now) {
    return std::unexpected(std::move(now.error()));
  }
  // A new random nonce each time, so signing the same body twice gives two different requests and
  // the second is not taken for a replay. `mac` can be empty here because request_mac does not
  // read it.
  AuthenticatedRequest request{protocol_version, *now, base::text::Uuid::new_v4(), body, {}};
  auto mac = request_mac(request, node_key);
  if (!mac) {
    return std::unexpected(std::move(mac.error()));
  }
  request.mac = std::move(*mac);
  return request;
}

std::expected<void, std::string> verify_request(ReplayCache& cache, const AuthenticatedRequest& request,
                                                std::string_view node_key, std::int64_t now_ms) {
  // The checks run from the cheapest to the HMAC, and the first failure decides the text: a
  // request that is both stale and replayed is reported as stale.
  if (request.version != protocol_version) {
    return std::unexpected(fmt::format(text::unsupported_version, request.version));
  }
  // Exact: the difference of two 64-bit times does not fit in 64 bits.
  const __int128 skew = static_cast<__int128>(now_ms) - request.issued_at_ms;
  // Both bounds are inclusive. With an issue time of INT64_MIN and now at INT64_MAX the skew is
  // 2^64 - 1; wrapped to 64 bits it would be -1 and pass.
  if (skew < -clock_skew_ms || skew > clock_skew_ms) {
    return std::unexpected(std::string(text::stale));
  }
  const ReplayCache::Nonce& nonce = request.nonce.bytes;
  if (cache.contains(nonce)) {
    return std::unexpected(std::string(text::replayed));
  }
  auto mac = request_mac(request, node_key);
  if (!mac) {
    return std::unexpected(std::move(mac.error()));
  }
  // The codes are compared as text, so a code in upper-case digits or one digit short fails.
  if (!base::crypto::constant_time_equal(*mac, request.mac)) {
    return std::unexpected(std::string(text::invalid_request_mac));
  }
  // A nonce is forgotten only once its request is stale; while the cache is full of fresh ones, refuse rather
  // than forget one that could still be replayed.
  cache.expire();
  if (cache.full()) {
    return std::unexpected(std::string(text::too_many));
  }
  // Recorded only after every check has passed: a request with a wrong code neither uses up the
  // nonce of the right one nor takes room in the cache.
  cache.insert(nonce);
  return {};
}

std::expected<std::string, std::string> response_mac(const AuthenticatedResponse& response,
                                                     std::string_view node_key) {
  auto bytes = response_bytes(response);
  if (!bytes) {
    return std::unexpected(fmt::format(text::serialize_response, bytes.error().to_string()));
  }
  return base::crypto::hmac_sha256_hex(node_key, *bytes);
}

std::expected<AuthenticatedResponse, std::string> sign_response(const base::text::Uuid& request_nonce,
                                                                json::Value body, std::string_view node_key) {
  AuthenticatedResponse response{protocol_version, request_nonce, std::move(body), {}};
  auto mac = response_mac(response, node_key);
  if (!mac) {
    return std::unexpected(std::move(mac.error()));
  }
  response.mac = std::move(*mac);
  return response;
}

std::expected<void, std::string> verify_response(const AuthenticatedResponse& response,
                                                 const base::text::Uuid& request_nonce, std::string_view node_key) {
  // No time or cache is needed here: the caller passes the nonce of the one request it is waiting
  // on, and a reply to another request differs in it.
  if (response.version != protocol_version || response.request_nonce != request_nonce) {
    return std::unexpected(std::string(text::response_mismatch));
  }
  auto mac = response_mac(response, node_key);
  if (!mac) {
    return std::unexpected(std::move(mac.error()));
  }
  if (!base::crypto::constant_time_equal(*mac, response.mac)) {
    return std::unexpected(std::string(text::invalid_response_mac));
  }
  return {};
}

}  // namespace edge::ipc

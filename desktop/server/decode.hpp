// Reading the local HTTP API's inputs into their records, and the refusal that a route sends at once when an
// input does not decode.
//
// The reader keeps the chain of keys and list positions that leads to a failing value, and the refusal's text
// shows it before the reader's message ("applications[0].capabilities[2]: invalid type: ..."). A fault of the
// top-level record itself (a key of its own missing or repeated, an array form of the wrong length, the wrong
// JSON type, content after the value) has no such prefix. JSON faults end with their place in the body; form
// and query faults have none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/input.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace desktop::server {

namespace texts {
inline constexpr std::string_view json_syntax = "Failed to parse the request body as JSON";
inline constexpr std::string_view json_data = "Failed to deserialize the JSON body into the target type";
inline constexpr std::string_view form_body = "Failed to deserialize form body";
inline constexpr std::string_view query_string = "Failed to deserialize query string";
inline constexpr std::string_view invalid_url = "Invalid URL";
inline constexpr std::string_view json_content_type = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view form_content_type =
    "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
inline constexpr std::string_view body_unread = "Failed to buffer the request body";
inline constexpr std::string_view length_limit = "length limit exceeded";
}  // namespace texts

// Every refusal is sent as plain text with this content type.
inline constexpr std::string_view kRefusalContentType = "text/plain; charset=utf-8";
// The server reads a JSON or form body whole, up to this many bytes.
inline constexpr std::size_t kBodyLimit = 2'097'152;

// A refusal: the status and the whole plain-text body of the reply, and the reader's error behind it.
struct Rejection {
  std::uint16_t status = 0;
  std::string body;
  base::json::Error error;
};

template <class T>
using Decoded = std::expected<T, Rejection>;

// A request body as the server read it: its bytes, or too long for kBodyLimit, or a read that failed with the
// transport's error text.
struct ReadBody {
  enum class State : std::uint8_t { read, too_long, failed };
  State state = State::read;
  std::string_view bytes;
  std::string error;

  static ReadBody of(std::string_view bytes) { return {State::read, bytes, {}}; }
  static ReadBody too_long() { return {State::too_long, {}, {}}; }
  static ReadBody failed(std::string text) { return {State::failed, {}, std::move(text)}; }
};

// The first Content-Type value of a request, if it has one.
using ContentType = std::optional<std::string_view>;

// Whether a Content-Type value names a JSON media type: visible ASCII and tab only, type "application" and
// subtype "json" or one ending in "+json", in any case; parameters may follow.
bool is_json_content_type(std::string_view value);

// The refusals of the request itself: 415 for a body of the wrong content type, 413 for one over the limit, 400
// for one that could not be read; nothing when the body may be decoded.
std::optional<Rejection> json_request_rejection(ContentType content_type, const ReadBody& body);
std::optional<Rejection> form_request_rejection(ContentType content_type, const ReadBody& body);

// Malformed JSON, an early end or trailing content: 400; well-formed JSON that does not fit the record: 422.
Rejection json_body_rejection(base::json::Error error);
// 422.
Rejection form_body_rejection(base::json::Error error);
// 400.
Rejection query_rejection(base::json::Error error);
// 400.
Rejection path_rejection(base::json::Error error);

// The pairs of form text (a form body, or a query without its "?") as the members of one object, in their given
// order with repeats kept, each value a string.
std::vector<base::json::Member> form_members(std::string_view text);

// Named path parameters as the router found them, still percent-encoded; decoded, they must be UTF-8.
using PathParams = std::span<const std::pair<std::string_view, std::string_view>>;
std::expected<std::vector<base::json::Member>, Rejection> path_members(PathParams params);

template <class T>
base::json::Result<T> read_members(std::span<const base::json::Member> members) {
  base::json::ValueInput in(members);
  T out{};
  if (auto st = base::json::Codec<T>::read(in, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// A JSON request body, read whole: one value with nothing but white space around it, nested no deeper than the
// reader's limit also inside the members the record has no field for.
template <class T>
Decoded<T> read_json_body(std::string_view body) {
  auto r = base::json::read<T>(body, {.limit_skipped_nesting = true});
  if (!r) return std::unexpected(json_body_rejection(std::move(r.error())));
  return std::move(*r);
}

// A JSON route's request: the content type and body checks, then the body read as T.
template <class T>
Decoded<T> decode_json_request(ContentType content_type, const ReadBody& body) {
  if (auto refused = json_request_rejection(content_type, body)) return std::unexpected(std::move(*refused));
  return read_json_body<T>(body.bytes);
}

// A route whose body may be left out: a request without a Content-Type header has no record (none); one with a
// header is decoded as decode_json_request does.
template <class T>
Decoded<std::optional<T>> decode_optional_json_request(ContentType content_type, const ReadBody& body) {
  if (!content_type) return std::optional<T>{};
  auto r = decode_json_request<T>(content_type, body);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

// An application/x-www-form-urlencoded body.
template <class T>
Decoded<T> read_form_body(std::string_view body) {
  auto r = read_members<T>(form_members(body));
  if (!r) return std::unexpected(form_body_rejection(std::move(r.error())));
  return std::move(*r);
}

// A form route's request: the content type and body checks, then the form read as T.
template <class T>
Decoded<T> decode_form_request(ContentType content_type, const ReadBody& body) {
  if (auto refused = form_request_rejection(content_type, body)) return std::unexpected(std::move(*refused));
  return read_form_body<T>(body.bytes);
}

// The query of a request target, without its "?" (empty when there is none).
template <class T>
Decoded<T> read_query(std::string_view query) {
  auto r = read_members<T>(form_members(query));
  if (!r) return std::unexpected(query_rejection(std::move(r.error())));
  return std::move(*r);
}

// A route's path parameters; those that the record does not name are ignored.
template <class T>
Decoded<T> read_path(PathParams params) {
  auto members = path_members(params);
  if (!members) return std::unexpected(std::move(members.error()));
  auto r = read_members<T>(*members);
  if (!r) return std::unexpected(path_rejection(std::move(r.error())));
  return std::move(*r);
}

}  // namespace desktop::server

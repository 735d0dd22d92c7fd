/*
 * Turns faults in a request's body, query or path into a status with a plain-text reply, and
 * splits form text and path parameters into members for the record reader. The request checks look
 * at the content type before the state of the body, so a body that is both of the wrong type and
 * too long gets 415, not 413.
 */
#include "desktop/server/decode.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/net/url.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace desktop::server {

namespace json = base::json;

namespace {

Rejection reject(std::uint16_t status, std::string_view what, json::Error error) {
  // Braced initialisers run from left to right, so the text is formatted before `error` is moved
  // away.
  Rejection r{status, fmt::format("{}: {}", what, error.to_string_with_path()), std::move(error)};
  return r;
}

Rejection plain(std::uint16_t status, std::string body) {
  // Made while `body` still holds its text; the next line moves it.
  json::Error error = json::make_error(body);
  return Rejection{status, std::move(body), std::move(error)};
}

// Refuses only emptiness and blanks, as in "application/ json"; a second slash is left to the
// caller.
bool is_token(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// 413 or 400 for a body that was not read whole.
std::optional<Rejection> body_rejection(const ReadBody& body) {
  switch (body.state) {
    case ReadBody::State::read:
      return std::nullopt;
    case ReadBody::State::too_long:
      return plain(413, fmt::format("{}: {}", texts::body_unread, texts::length_limit));
    case ReadBody::State::failed:
      return plain(400, fmt::format("{}: {}", texts::body_unread, body.error));
  }
  return std::nullopt;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // Bytes above 0x7f fail whether char is signed (they are negative) or unsigned (they exceed
  // 0x7e).
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); })) {
    return false;
  }
  // Without a ";" find gives npos and substr takes the whole value. "Application/Problem+JSON;
  // charset=utf-8" is cut to "Application/Problem+JSON" and passes the tests below.
  const std::string_view essence = base::text::trim_blanks(value.substr(0, value.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  // The split is at the first slash, so "application/json/x" leaves the subtype "json/x", which is
  // refused here.
  if (!is_token(type) || !is_token(subtype) || subtype.find('/') != std::string_view::npos) return false;
  using base::text::equals_ignore_ascii_case;
  if (!equals_ignore_ascii_case(type, "application")) return false;
  return equals_ignore_ascii_case(subtype, "json") || base::text::ends_with_ignore_ascii_case(subtype, "+json");
}

std::optional<Rejection> json_request_rejection(ContentType content_type, const ReadBody& body) {
  if (!content_type || !is_json_content_type(*content_type)) return plain(415, std::string(texts::json_content_type));
  return body_rejection(body);
}

std::optional<Rejection> form_request_rejection(ContentType content_type, const ReadBody& body) {
  // A prefix test, so parameters such as "; charset=utf-8" may follow. A missing header is refused
  // as well.
  if (!content_type || !content_type->starts_with("application/x-www-form-urlencoded")) {
    return plain(415, std::string(texts::form_content_type));
  }
  return body_rejection(body);
}

Rejection json_body_rejection(json::Error error) {
  // The category alone decides between the two statuses.
  if (error.category == json::Category::syntax) return reject(400, texts::json_syntax, std::move(error));
  return reject(422, texts::json_data, std::move(error));
}

Rejection form_body_rejection(json::Error error) { return reject(422, texts::form_body, std::move(error)); }

Rejection query_rejection(json::Error error) { return reject(400, texts::query_string, std::move(error)); }

Rejection path_rejection(json::Error error) { return reject(400, texts::invalid_url, std::move(error)); }

std::vector<json::Member> form_members(std::string_view text) {
  std::vector<json::Member> members;
  // "a=1&a=2" gives two members named "a", so a repeated key is still visible to the record
  // reader.
  for (auto& [name, value] : base::net::parse_form_urlencoded(text)) {
    members.emplace_back(std::move(name), json::Value(std::move(value)));
  }
  return members;
}

std::expected<std::vector<json::Member>, Rejection> path_members(PathParams params) {
  std::vector<json::Member> members;
  for (const auto& [name, raw] : params) {
    std::string value = base::net::percent_decode(raw);
    // Checked after decoding, because "%FF" is plain ASCII as it arrives and becomes an invalid
    // byte only then. The first bad parameter ends the loop, and the members gathered so far are
    // dropped.
    if (!base::text::is_valid_utf8(value)) {
      return std::unexpected(path_rejection(json::make_error(fmt::format("Invalid UTF-8 in `{}`", name))));
    }
    members.emplace_back(std::string(name), json::Value(std::move(value)));
  }
  return members;
}

}  // namespace desktop::server

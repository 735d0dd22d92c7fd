#include "desktop/server/decode.hpp"

#include <fmt/format.h>

#include "base/net/url.hpp"
#include "base/text/utf8.hpp"

namespace desktop::server {

namespace json = base::json;

namespace {

Rejection reject(std::uint16_t status, std::string_view what, json::Error error) {
  Rejection r{status, fmt::format("{}: {}", what, error.to_string_with_path()), std::move(error)};
  return r;
}

}  // namespace

Rejection json_body_rejection(json::Error error) {
  if (error.category == json::Category::syntax) return reject(400, texts::json_syntax, std::move(error));
  return reject(422, texts::json_data, std::move(error));
}

Rejection form_body_rejection(json::Error error) { return reject(422, texts::form_body, std::move(error)); }

Rejection query_rejection(json::Error error) { return reject(400, texts::query_string, std::move(error)); }

Rejection path_rejection(json::Error error) { return reject(400, texts::invalid_url, std::move(error)); }

std::vector<json::Member> form_members(std::string_view text) {
  std::vector<json::Member> members;
  for (auto& [name, value] : base::net::parse_form_urlencoded(text)) {
    members.emplace_back(std::move(name), json::Value(std::move(value)));
  }
  return members;
}

std::expected<std::vector<json::Member>, Rejection> path_members(PathParams params) {
  std::vector<json::Member> members;
  for (const auto& [name, raw] : params) {
    std::string value = base::net::percent_decode(raw);
    if (!base::text::is_valid_utf8(value)) {
      return std::unexpected(path_rejection(json::make_error(fmt::format("Invalid UTF-8 in `{}`", name))));
    }
    members.emplace_back(std::string(name), json::Value(std::move(value)));
  }
  return members;
}

}  // namespace desktop::server

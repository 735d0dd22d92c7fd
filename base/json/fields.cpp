/*
 * Turns UUIDs, points in time and file-system paths into JSON strings and back. Each read gets its
 * text through expect_string, parses or copies it, and assigns to out only on success, so a failed
 * read leaves out as it was. Parse errors go through in.locate to gain a position where the input
 * has one.
 */
#include "base/json/fields.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace base::json {

namespace {

// The string of the next value, or an invalid-type error naming what was expected.
Result<std::string_view> expect_string(Input& in, std::string_view expected) {
  // Peeking takes nothing, so invalid_type can still read the value to describe it. The view
  // returned lasts only until the next call on in, so callers parse or copy it first.
  auto t = in.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t != Token::string) return std::unexpected(in.invalid_type(expected));
  return in.read_string();
}

}  // namespace

Status Codec<base::text::Uuid>::read(Input& in, base::text::Uuid& out) {
  auto s = expect_string(in, text::uuid);
  if (!s) return std::unexpected(std::move(s.error()));
  auto u = base::text::Uuid::parse(*s);
  if (!u) return std::unexpected(in.locate(make_error(fmt::format("UUID parsing failed: {}", u.error()))));
  out = *u;
  return {};
}

Status Codec<base::text::Uuid>::write(Output& out, const base::text::Uuid& u) {
  out.string(u.to_string());
  return {};
}

Status Codec<base::text::Timestamp>::read(Input& in, base::text::Timestamp& out) {
  auto s = expect_string(in, text::date_time);
  if (!s) return std::unexpected(std::move(s.error()));
  auto t = base::text::parse_rfc3339(*s);
  if (!t) return std::unexpected(in.locate(make_error(t.error())));
  out = *t;
  return {};
}

Status Codec<base::text::Timestamp>::write(Output& out, const base::text::Timestamp& t) {
  out.string(base::text::format_rfc3339(t));
  return {};
}

Status write_time_offset(Output& out, const base::text::Timestamp& t) {
  out.string(base::text::format_rfc3339_offset(t));
  return {};
}

Status write_optional_time_offset(Output& out, const std::optional<base::text::Timestamp>& t) {
  if (!t) {
    out.null();
    return {};
  }
  return write_time_offset(out, *t);
}

Status Codec<std::filesystem::path>::read(Input& in, std::filesystem::path& out) {
  auto s = expect_string(in, text::path_string);
  if (!s) return std::unexpected(std::move(s.error()));
  out = std::filesystem::path(std::string(*s));
  return {};
}

Status Codec<std::filesystem::path>::write(Output& out, const std::filesystem::path& p) {
  const std::string& s = p.native();
  // POSIX file names may hold bytes that are not UTF-8, which JSON text cannot carry, so such a
  // path is refused before anything reaches out.
  if (!base::text::is_valid_utf8(s)) return std::unexpected(make_error(text::path_not_utf8));
  out.string(s);
  return {};
}

}  // namespace base::json

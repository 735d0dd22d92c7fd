/*
 * Builds the errors of the JSON code and turns them into text. The describe functions word the
 * value that was found, and the builders put that wording into a message with no position and an
 * empty path. While an error travels outwards through nested values, prepend_key and prepend_index
 * extend its path at the front, so they must be called from the innermost level to the outermost.
 * The two to_string functions then join message, position and path.
 */
#include "base/json/error.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/text/quote.hpp"

namespace base::json {

std::string Error::to_string() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string Error::to_string_with_path() const {
  if (path.empty()) return to_string();
  return fmt::format("{}: {}", path, to_string());
}

// A dot separates this key from a following key, but not from a following index. From the inside
// out, "capabilities", index 0 and "applications" give "capabilities", "[0].capabilities" and
// "applications[0].capabilities".
void Error::prepend_key(std::string_view key) {
  if (path.empty() || path.front() == '[') {
    path.insert(0, key);
  } else {
    path.insert(0, 1, '.');
    path.insert(0, key);
  }
}

void Error::prepend_index(std::size_t index) {
  std::string seg = fmt::format("[{}]", index);
  // The dot belongs to the key that follows; nested indexes join directly, as in "[0][1]".
  if (!path.empty() && path.front() != '[') seg += '.';
  path.insert(0, seg);
}

std::string describe_string(std::string_view s) { return "string " + base::text::debug_quoted(s); }

std::string describe_unsigned(std::uint64_t u) { return fmt::format("integer `{}`", u); }
std::string describe_signed(std::int64_t i) { return fmt::format("integer `{}`", i); }
// Messages name a number by its shortest digits in plain decimal notation, never with an exponent
// (1e21 is 1000000000000000000000.0, 1e-7 is 0.0000001, 2^64 is 18446744073709552000.0), a whole number
// with ".0".
std::string describe_double(double d) {
  // NaN and the infinities must leave here, since their text has no exponent for the steps below
  // to parse.
  if (std::isnan(d)) return "floating point `NaN`";
  if (std::isinf(d)) return d < 0 ? "floating point `-inf`" : "floating point `inf`";
  char buf[64];
  // The shortest scientific form of a double takes at most 24 characters, as in
  // -1.7976931348623157e+308, so the buffer cannot run out and the error code needs no check.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  // Keeps the digits alone, without sign and point: "-1.25e+01" gives "125".
  for (char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  std::string out = "floating point `";
  if (sci.front() == '-') out += '-';
  const int point = exponent + 1;  // digits before the decimal point
  // For 1e-7 `point` is -6, so six zeros follow "0." before the digit 1.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // For 1e21 the single digit gets 22 - 1 = 21 zeros. Zero itself also comes here, with one
    // digit and `point` 1, and gives "0.0".
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 12.5 has digits "125" and `point` 2.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  out += '`';
  return out;
}

// Scalars are shown with their value, arrays and objects by kind alone, which keeps messages short
// whatever the size of the container.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer: return describe_unsigned(v.as_u64());
    case Kind::signed_integer: return describe_signed(v.as_i64());
    case Kind::floating: return describe_double(v.as_double());
    case Kind::string: return describe_string(v.as_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "null";
}

Error make_error(std::string_view message) { return Error{std::string(message), {}, 0, 0, Category::data}; }

Error syntax_error(std::string_view message) { return Error{std::string(message), {}, 0, 0, Category::syntax}; }

Error missing_field(std::string_view name) { return make_error(fmt::format("missing field `{}`", name)); }

Error duplicate_field(std::string_view name) { return make_error(fmt::format("duplicate field `{}`", name)); }

Error invalid_type(std::string_view found, std::string_view expected) {
  return make_error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return make_error(fmt::format("invalid value: {}, expected {}", found, expected));
}

Error invalid_length(std::size_t n, std::string_view expected) {
  return make_error(fmt::format("invalid length {}, expected {}", n, expected));
}

// An empty list gives an empty string, which is why unknown_variant and unknown_field handle that
// case before calling this; their message would otherwise end in a bare "expected ".
std::string name_list(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return make_error(fmt::format("unknown variant `{}`, there are no variants", name));
  return make_error(fmt::format("unknown variant `{}`, expected {}", name, name_list(names)));
}

Error unknown_field(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return make_error(fmt::format("unknown field `{}`, there are no fields", name));
  return make_error(fmt::format("unknown field `{}`, expected {}", name, name_list(names)));
}

Error untagged_mismatch(std::string_view enum_name) {
  return make_error(fmt::format("data did not match any variant of untagged enum {}", enum_name));
}

std::string with_elements(std::string_view expected, std::size_t n) {
  return fmt::format("{} with {} element{}", expected, n, n == 1 ? "" : "s");
}

std::string elements_in_sequence(std::size_t n) {
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

}  // namespace base::json

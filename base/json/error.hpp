// Errors of the JSON reader and of the record mappings, and every text they show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace base::json {

class Value;

// What kind of fault: the text is not well-formed JSON (syntax), or well-formed JSON does not fit what was
// asked of it (data). A caller may answer them differently (a bad request against an unprocessable one).
enum class Category : std::uint8_t { data, syntax };

struct Error {
  std::string message;
  // Where inside the document the fault lies ("applications[0].capabilities"), built as the error leaves
  // nested fields; empty when it concerns the top-level value itself. Shown only by to_string_with_path().
  std::string path;
  // 1-based line and column in the text being read; 0 when the error was not found in a text. The column
  // counts the bytes of that line that the reader had taken when it found the fault (0 right after a line
  // feed). A fault inside a buffered value (a tagged or untagged enum's) is placed by the value's holder.
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  Category category = Category::data;

  bool has_position() const { return line != 0; }
  // The message, followed by " at line L column C" when the error has a place in a text.
  std::string to_string() const;
  // As to_string(), preceded by "<path>: " when the fault lies inside a nested value.
  std::string to_string_with_path() const;

  void prepend_key(std::string_view key);
  void prepend_index(std::size_t index);
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The reader's own texts.
namespace text {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_code_point = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
inline constexpr std::string_view path_not_utf8 = "path contains invalid UTF-8 characters";
inline constexpr std::string_view fewer_elements_in_array = "fewer elements in array";

// What a field expected, for "invalid type" and "invalid value".
inline constexpr std::string_view a_string = "a string";
inline constexpr std::string_view a_boolean = "a boolean";
inline constexpr std::string_view a_sequence = "a sequence";
inline constexpr std::string_view a_map = "a map";
inline constexpr std::string_view a_string_key = "a string key";
inline constexpr std::string_view any_value = "any valid JSON value";
inline constexpr std::string_view unit = "unit";
inline constexpr std::string_view path_string = "path string";
inline constexpr std::string_view f64 = "f64";
inline constexpr std::string_view uuid = "a formatted UUID string";
inline constexpr std::string_view date_time = "an RFC 3339 formatted date and time string";
inline constexpr std::string_view string_or_map = "string or map";
inline constexpr std::string_view map_with_single_key = "map with a single key";
inline constexpr std::string_view variant_identifier = "variant identifier";
inline constexpr std::string_view field_identifier = "field identifier";
}  // namespace text

// A found value as the messages show it: "null", "boolean `true`", "integer `-1`", "floating point `5.0`",
// "string \"text\"", "sequence", "map".
std::string describe(const Value& v);
std::string describe_string(std::string_view s);
std::string describe_unsigned(std::uint64_t u);
std::string describe_signed(std::int64_t i);
std::string describe_double(double d);

// Message builders (no position; the reader adds it).
Error make_error(std::string_view message);
Error syntax_error(std::string_view message);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t n, std::string_view expected);
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);
Error unknown_field(std::string_view name, std::span<const std::string_view> names);
Error untagged_mismatch(std::string_view enum_name);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);
// "struct X with N elements" (" element" when N is 1).
std::string with_elements(std::string_view expected, std::size_t n);
// "N elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(std::size_t n);

}  // namespace base::json

/*
 * Converts single C++ values to JSON values and stores them under a key in an object the caller
 * owns. The key is copied into a string of its own, so the view passed in need not outlive the
 * call. The path writer alone can fail, so its caller has a status to check before going on.
 */
#include "edge-core/to_value.hpp"

#include <cmath>

#include "base/text/utf8.hpp"

namespace edge::to_value {

void field_string(Object& object, std::string_view key, const std::string& value) {
  object.insert_or_assign(std::string(key), Value(value));
}

void field_str(Object& object, std::string_view key, std::string_view value) {
  object.insert_or_assign(std::string(key), Value(value));
}

void field_optional_string(Object& object, std::string_view key, const std::optional<std::string>& value) {
  object.insert_or_assign(std::string(key), value ? Value(*value) : Value());
}

void field_bool(Object& object, std::string_view key, bool value) {
  object.insert_or_assign(std::string(key), Value(value));
}

// The test is for presence, not for truth: an optional holding false is written as false, and an
// empty one as null.
void field_optional_bool(Object& object, std::string_view key, std::optional<bool> value) {
  object.insert_or_assign(std::string(key), value ? Value(*value) : Value());
}

void field_i32(Object& object, std::string_view key, std::int32_t value) {
  object.insert_or_assign(std::string(key), Value(static_cast<long long>(value)));
}

void field_u32(Object& object, std::string_view key, std::uint32_t value) {
  // The cast settles which Value constructor is taken, and the unsigned type keeps 4294967295 from
  // turning negative.
  object.insert_or_assign(std::string(key), Value(static_cast<unsigned long long>(value)));
}

void field_u64(Object& object, std::string_view key, std::uint64_t value) {
  object.insert_or_assign(std::string(key), Value(static_cast<unsigned long long>(value)));
}

// JSON has no number for NaN or an infinity, so these must not reach the Value constructor for
// doubles.
Value float_value(double value) { return std::isfinite(value) ? Value(value) : Value(); }

void field_float(Object& object, std::string_view key, double value) {
  object.insert_or_assign(std::string(key), float_value(value));
}

void field_datetime(Object& object, std::string_view key, base::text::Timestamp value) {
  object.insert_or_assign(std::string(key), Value(base::text::format_rfc3339(value)));
}

base::json::Status field_path(Object& object, std::string_view key, const std::filesystem::path& value) {
  const std::string& text = value.native();
  // Checked before the insertion, so a failed call leaves the object as it was.
  if (!base::text::is_valid_utf8(text)) {
    return std::unexpected(base::json::make_error(base::json::text::path_not_utf8));
  }
  object.insert_or_assign(std::string(key), Value(text));
  return {};
}

void field_string_list(Object& object, std::string_view key, std::span<const std::string> value) {
  base::json::Array items;
  items.reserve(value.size());
  for (const auto& s : value) items.emplace_back(s);
  // An empty span gives an empty array, not null.
  object.insert_or_assign(std::string(key), Value(std::move(items)));
}

void field_value(Object& object, std::string_view key, const Value& value) {
  object.insert_or_assign(std::string(key), value);
}

void field_optional_value(Object& object, std::string_view key, const std::optional<Value>& value) {
  object.insert_or_assign(std::string(key), value ? *value : Value());
}

// The pointed-to value is copied into the object, so the pointer need be valid only during the
// call.
void field_optional_value_ref(Object& object, std::string_view key, const Value* value) {
  object.insert_or_assign(std::string(key), value ? *value : Value());
}

}  // namespace edge::to_value

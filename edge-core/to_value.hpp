// Field writers for records that are built as in-memory JSON values rather than written straight to text.
//
// A record's serializer starts an empty object and adds its members one by one, each through the writer of the
// member's value type. The object keeps its keys in ascending byte order, so the printed text lists them in that
// order, not in the order they were added; adding a key twice keeps the second value. A writer never leaves its
// member out: an absent optional value is written as null. Digests are taken over these values, so every rule
// here (null for absent, number kinds, the time form) is part of the wire format.
//
// Writers of whole records (a tool call, window identity, ...) live beside their records, in this namespace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/text/time.hpp"

namespace edge::to_value {

using base::json::Object;
using base::json::Value;

void field_string(Object& object, std::string_view key, const std::string& value);
// An enumeration value's name (the tags of events and outcomes).
void field_str(Object& object, std::string_view key, std::string_view value);
void field_optional_string(Object& object, std::string_view key, const std::optional<std::string>& value);
void field_bool(Object& object, std::string_view key, bool value);
void field_optional_bool(Object& object, std::string_view key, std::optional<bool> value);
void field_i32(Object& object, std::string_view key, std::int32_t value);
void field_u32(Object& object, std::string_view key, std::uint32_t value);
void field_u64(Object& object, std::string_view key, std::uint64_t value);
// Not-a-number and the infinities are written as null.
void field_float(Object& object, std::string_view key, double value);
// RFC 3339 in UTC ending in "Z"; the fraction has 3, 6 or 9 digits and is left out when zero.
void field_datetime(Object& object, std::string_view key, base::text::Timestamp value);
// The path's text; a path that is not valid UTF-8 has none and fails with
// "path contains invalid UTF-8 characters".
base::json::Status field_path(Object& object, std::string_view key, const std::filesystem::path& value);
void field_string_list(Object& object, std::string_view key, std::span<const std::string> value);
void field_value(Object& object, std::string_view key, const Value& value);
void field_optional_value(Object& object, std::string_view key, const std::optional<Value>& value);
// A borrowed value; nullptr is absent.
void field_optional_value_ref(Object& object, std::string_view key, const Value* value);

// The JSON number of a double as field_float writes it: null when not finite.
Value float_value(double value);

}  // namespace edge::to_value

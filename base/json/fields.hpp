// Field kinds beyond the built-in ones: UUIDs, points in time and file-system paths.
//
// - UUID: written as 36 lowercase hyphenated characters; read from 32 hexadecimal digits, the hyphenated form,
//   that form between braces or after "urn:uuid:", digits of either case.
// - Point in time: written as RFC 3339 in UTC with "Z" (write_time_offset gives the "+00:00" form); read from
//   RFC 3339 with any offset, converted to the same instant in UTC.
// - Path: written as its text, which must be valid UTF-8; read from any string, unchanged.
#pragma once

#include <filesystem>

#include "base/json/record.hpp"
#include "base/text/time.hpp"
#include "base/text/uuid.hpp"

namespace base::json {

template <>
struct Codec<base::text::Uuid> {
  static Status read(Input& in, base::text::Uuid& out);
  static Status write(Output& out, const base::text::Uuid& u);
};

template <>
struct Codec<base::text::Timestamp> {
  static Status read(Input& in, base::text::Timestamp& out);
  static Status write(Output& out, const base::text::Timestamp& t);
};

template <>
struct Codec<std::filesystem::path> {
  static Status read(Input& in, std::filesystem::path& out);
  static Status write(Output& out, const std::filesystem::path& p);
};

// The "+00:00" form of a point in time, for records that write it so: .write_with(&json::write_time_offset).
Status write_time_offset(Output& out, const base::text::Timestamp& t);
Status write_optional_time_offset(Output& out, const std::optional<base::text::Timestamp>& t);

}  // namespace base::json

// Members of a peer's reply read leniently, for replies whose members take a default when missing or of
// another type rather than failing the reading.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace base::json {

// The member's text when it is a string, else empty (also when `v` is no object).
inline std::string string_member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// The member's value when it is a boolean, else `fallback`.
inline bool bool_member(const Value& v, std::string_view key, bool fallback) {
  const Value* m = v.find(key);
  return m && m->is_bool() ? m->as_bool() : fallback;
}

// The string elements of an array member, in order, other elements dropped; empty when it is no array.
inline std::vector<std::string> string_elements(const Value& v, std::string_view key) {
  std::vector<std::string> out;
  const Value* m = v.find(key);
  if (!m || !m->is_array()) return out;
  for (const auto& e : m->as_array()) {
    if (e.is_string()) out.push_back(e.as_string());
  }
  return out;
}

}  // namespace base::json

// What reading a record gives, as one line a table can hold: "ok " and the record written back compact, or the
// error's text.
#pragma once

#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"

namespace edge::run_records::testing {

template <class T>
std::string written(const base::json::Result<T>& r) {
  if (!r) return r.error().to_string();
  auto text = base::json::write(*r);
  return text ? "ok " + *text : "unwritable: " + text.error().to_string();
}

// Read straight from the text.
template <class T>
std::string from_text(std::string_view text) {
  return written(base::json::read<T>(text));
}

// Parsed first, then read from the value.
template <class T>
std::string from_value(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) return "unparsable: " + v.error().to_string();
  return written(base::json::from_value<T>(*v));
}

// The outcome as a table row expects it: a row whose text names no place compares the message alone.
inline std::string as_expected(std::string outcome, std::string_view expected) {
  if (expected.find(" at line ") != std::string_view::npos) return outcome;
  if (auto at = outcome.rfind(" at line "); at != std::string::npos) outcome.resize(at);
  return outcome;
}

}  // namespace edge::run_records::testing

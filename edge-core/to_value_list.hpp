// List conversions: a list of declared records as a JSON array of their value forms.
#pragma once

#include <span>
#include <utility>

#include "base/json/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace edge::to_value {

// Each element's value form, in list order; the first element that fails fails the list.
template <class T>
base::json::Result<base::json::Value> list_value(std::span<const T> items) {
  base::json::Array array;
  array.reserve(items.size());
  for (const auto& item : items) {
    auto v = base::json::to_value(item);
    if (!v) return std::unexpected(std::move(v.error()));
    array.push_back(std::move(*v));
  }
  return base::json::Value(std::move(array));
}

}  // namespace edge::to_value

/*
 * Turns lists of grants and catalog entries into JSON arrays, keeping the order of the elements.
 */
#include "desktop/records/lists.hpp"

#include "base/json/fields.hpp"
#include "edge-core/to_value_list.hpp"

namespace desktop::records {

namespace json = base::json;

json::Result<json::Value> to_value_grants_reply(std::span<const AgentGrantsEntry> entries) {
  return edge::to_value::list_value(entries);
}

json::Result<json::Value> to_value_application_grants(std::span<const edge::records::ApplicationGrant> applications) {
  return edge::to_value::list_value(applications);
}

// Returns a plain value, not a Result, because each entry's serialize() yields its value directly;
// an empty catalog gives an empty array.
json::Value to_value_app_catalog(std::span<const edge::computer::app_catalog::AppCatalogEntry> entries) {
  json::Array array;
  array.reserve(entries.size());
  for (const auto& entry : entries) array.push_back(entry.serialize());
  return json::Value(std::move(array));
}

}  // namespace desktop::records

/*
 * Fills one backend entry from a provider connection, with no state of its own; the only lookup is
 * in the caller's model map, and a provider missing there is no error.
 */
#include "edge-core/runtime_drivers/model_run/backend_entry.hpp"

#include <fmt/format.h>

namespace edge::personal_runtimes::model_run {

SelectableModel personal_backend_entry(const ProviderConnection& connection, std::string_view device_id,
                                       std::string_view device_name, const ModelsByProvider& models) {
  SelectableModel entry;
  entry.id = fmt::format("personal:{}:{}", device_id, connection.id.to_string());
  entry.label = fmt::format("My {} on {}", display_name(connection.provider), device_name);
  entry.provider = connection.provider;
  entry.connection_id = connection.id;
  // Owned copies, as the entry may outlive the text behind the string views.
  entry.device_id = std::string(device_id);
  entry.device_name = std::string(device_name);
  entry.selectable = connection.status == ConnectionStatus::connected;
  if (!entry.selectable) {
    entry.blocked_reason = fmt::format("{} — connect it in Settings", display_name(connection.status));
  }
  for (auto task_class : task_class_list(connection.allowed_task_classes)) {
    entry.allowed_task_classes.emplace_back(records::name(task_class));
  }
  entry.model = connection.model;
  // Uses find because operator[] would insert and so does not compile on a const map; without a
  // match, models keeps its default value.
  if (auto it = models.find(connection.provider); it != models.end()) entry.models = it->second;
  return entry;
}

}  // namespace edge::personal_runtimes::model_run

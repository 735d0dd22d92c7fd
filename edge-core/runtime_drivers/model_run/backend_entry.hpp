// The entry of one personal runtime connection in the list of backends a chat may run on.
#pragma once

#include <map>
#include <string_view>
#include <vector>

#include "edge-core/personal_runtimes/replies.hpp"

namespace edge::personal_runtimes::model_run {

using ModelsByProvider = std::map<PersonalProvider, std::vector<RuntimeModel>>;

// "personal:{device id}:{connection id}", "My {display name} on {device name}", selectable only when connected
// (otherwise blocked with "{status} — connect it in Settings"), with the connection's task classes, its chosen
// model and the provider's models when there are any.
SelectableModel personal_backend_entry(const ProviderConnection& connection, std::string_view device_id,
                                       std::string_view device_name, const ModelsByProvider& models);

}  // namespace edge::personal_runtimes::model_run

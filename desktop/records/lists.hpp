// The list conversions the desktop's routes call: each list as a JSON array of its elements' value forms, whose
// objects print with their keys in ascending byte order.
#pragma once

#include <span>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "desktop/records/grants_file.hpp"
#include "edge-core/computer/app_catalog.hpp"
#include "edge-core/records/service.hpp"

namespace desktop::records {

// GET /edge/grants: the array under `agents`.
base::json::Result<base::json::Value> to_value_grants_reply(std::span<const AgentGrantsEntry> entries);
// The applications of a run's grant set, for the consent record's detail.
base::json::Result<base::json::Value> to_value_application_grants(
    std::span<const edge::records::ApplicationGrant> applications);
// GET /edge/applications: the array under `applications`.
base::json::Value to_value_app_catalog(std::span<const edge::computer::app_catalog::AppCatalogEntry> entries);

}  // namespace desktop::records

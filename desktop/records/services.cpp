/*
 * Describes ServiceView for the JSON writer and reads the statuses out of a status reply.
 */
#include "desktop/records/services.hpp"

#include "base/json/record.hpp"

namespace desktop::records {

namespace json = base::json;

const json::Record<ServiceView>& json_describe(json::Tag<ServiceView>) {
  static const json::Record<ServiceView> r("ServiceView", {
      json::field<&ServiceView::spec>("spec"),
      json::field<&ServiceView::status>("status"),
  });
  return r;
}

json::Result<std::vector<ServiceStatusInfo>> services_from_status(const json::Value& status) {
  // A default value is null. Passing it on lets from_value produce the refusal, so an absent
  // member needs no error of its own.
  static const json::Value none;
  const json::Value* services = status.is_object() ? status.find("services") : nullptr;
  return json::from_value<std::vector<ServiceStatusInfo>>(services ? *services : none);
}

}  // namespace desktop::records

/*
 * Orders status rows by name and describes them, and the service state inside them, to the JSON
 * layer. The three descriptions nest: the row flattens the state into itself, and the state picks
 * its alternative by tag, with Errored adding its message. Each is a function-local static, built
 * on the first call and returned by reference from then on.
 */
#include "edge-core/services/status.hpp"

#include <algorithm>

#include "base/json/fields.hpp"
#include "base/json/record.hpp"

namespace edge::services::supervisor {

namespace json = base::json;

void sort_by_name(std::vector<ServiceStatusInfo>& rows) {
  // std::string compares its characters as unsigned bytes, which is the order the status promises.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ServiceStatusInfo& a, const ServiceStatusInfo& b) { return a.name < b.name; });
}

const json::Record<Errored>& json_describe(json::Tag<Errored>) {
  static const json::Record<Errored> r =
      json::Record<Errored>("ServiceState::Errored", {json::field<&Errored::message>("message")}).variant();
  return r;
}

const json::Tagged<ServiceState>& json_describe(json::Tag<ServiceState>) {
  // The tags stand in the order of the variant's alternatives, so a new state needs its name at
  // the same position. With integer_tags a number is read as that position, from 0: 1 is Running.
  static const json::Tagged<ServiceState> t =
      json::Tagged<ServiceState>("ServiceState", "state", {"stopped", "running", "errored"}).integer_tags();
  return t;
}

const json::Record<ServiceStatusInfo>& json_describe(json::Tag<ServiceStatusInfo>) {
  static const json::Record<ServiceStatusInfo> r =
      json::Record<ServiceStatusInfo>("ServiceStatusInfo",
                                      {
                                          json::field<&ServiceStatusInfo::id>("id"),
                                          json::field<&ServiceStatusInfo::name>("name"),
                                          json::flatten<&ServiceStatusInfo::state>(),
                                          json::field<&ServiceStatusInfo::last_event>("last_event"),
                                          json::field<&ServiceStatusInfo::last_event_ts>("last_event_ts"),
                                      })
          .object_only();
  return r;
}

}  // namespace edge::services::supervisor

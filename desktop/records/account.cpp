/*
 * Describes the account records to the JSON layer and reads agents out of the platform's JSON.
 * Each json_describe overload is selected by its Tag argument and ties member pointers to the key
 * names used in JSON. The descriptions are function-local statics, built on the first call and
 * returned by reference, so they stay valid for later callers. Agents from the platform are read
 * member by member instead of through their record.
 */
#include "desktop/records/account.hpp"

#include "base/json/members.hpp"
#include "base/json/record.hpp"

namespace desktop::records {

namespace json = base::json;

namespace session_status {

const json::Record<Ok>& json_describe(json::Tag<Ok>) {
  static const json::Record<Ok> r = json::Record<Ok>("PlatformSessionStatus::Ok", {
      json::field<&Ok::user>("user"),
      json::field<&Ok::session>("session"),
  }).variant();
  return r;
}

// The member "status" carries the name of the case. Of the four names, "ok" is the one whose
// payload is described above, with a user and a session.
const json::Tagged<PlatformSessionStatus>& json_describe(json::Tag<PlatformSessionStatus>) {
  static const json::Tagged<PlatformSessionStatus> t("PlatformSessionStatus", "status",
                                                     {"ok", "invalid_credentials", "email_not_verified", "disabled"});
  return t;
}

}  // namespace session_status

const json::Record<PlatformQuota>& json_describe(json::Tag<PlatformQuota>) {
  static const json::Record<PlatformQuota> r("PlatformQuota", {
      json::field<&PlatformQuota::monthly_spent>("monthly_spent"),
      json::field<&PlatformQuota::purchased_balance>("purchased_balance"),
      json::field<&PlatformQuota::limit_monthly>("limit_monthly"),
      json::field<&PlatformQuota::allowed>("allowed"),
  });
  return r;
}

const json::Record<PlatformAgent>& json_describe(json::Tag<PlatformAgent>) {
  static const json::Record<PlatformAgent> r("PlatformAgent", {
      json::field<&PlatformAgent::id>("id"),
      json::field<&PlatformAgent::name>("name"),
      json::field<&PlatformAgent::description>("description"),
      json::field<&PlatformAgent::system_prompt>("system_prompt"),
      json::field<&PlatformAgent::tools_enabled>("tools_enabled"),
  });
  return r;
}

const json::Record<EmergencyShortcutStatus>& json_describe(json::Tag<EmergencyShortcutStatus>) {
  static const json::Record<EmergencyShortcutStatus> r("EmergencyShortcutStatus", {
      json::field<&EmergencyShortcutStatus::configured>("configured"),
      json::field<&EmergencyShortcutStatus::active_shortcuts>("active_shortcuts"),
      json::field<&EmergencyShortcutStatus::choices>("choices"),
      json::field<&EmergencyShortcutStatus::unavailable_reason>("unavailable_reason"),
  });
  return r;
}

// Keeps the order of the input and does not merge repeated ids. An element whose id reads as empty
// is dropped without an error, so the result can be shorter than the input.
std::vector<PlatformAgent> PlatformAgent::from_platform_json(std::span<const json::Value> elements) {
  std::vector<PlatformAgent> agents;
  for (const auto& e : elements) {
    // The values are matched to members by position. The first four are all strings, so swapping
    // two of them would still compile and mix up the fields.
    PlatformAgent agent{json::string_member(e, "id"), json::string_member(e, "name"),
                        json::string_member(e, "description"), json::string_member(e, "system_prompt"),
                        json::string_elements(e, "tools_enabled")};
    if (!agent.id.empty()) agents.push_back(std::move(agent));
  }
  return agents;
}

}  // namespace desktop::records

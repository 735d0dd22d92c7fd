// The platform account as the desktop's commands report it (sign-in, credits, the user's agents), and the
// emergency shortcut's reply. Written as compact text in declared order.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/describe.hpp"
#include "base/json/value.hpp"
#include "edge-core/velmor/identity.hpp"

namespace desktop::records {

using edge::velmor::PlatformUser;

// The reply of `velmor_login`, tagged by `status`. `session` is always empty: the session itself stays in the
// credential store.
namespace session_status {
struct Ok {
  PlatformUser user;
  std::string session;
};
struct InvalidCredentials {};
struct EmailNotVerified {};
struct Disabled {};
}  // namespace session_status
using PlatformSessionStatus = std::variant<session_status::Ok, session_status::InvalidCredentials,
                                           session_status::EmailNotVerified, session_status::Disabled>;

// The reply of `velmor_credits`: amounts as text (empty when the platform gave none), `limit_monthly` null when
// none.
struct PlatformQuota {
  std::string monthly_spent;
  std::string purchased_balance;
  std::optional<std::string> limit_monthly;
  bool allowed = true;
  friend bool operator==(const PlatformQuota&, const PlatformQuota&) = default;
};

// One of the user's platform agents.
struct PlatformAgent {
  std::string id;
  std::string name;
  std::string description;
  std::string system_prompt;
  std::vector<std::string> tools_enabled;

  // The elements of the platform's `agents` list, read leniently: members of another type take their
  // defaults, and an element without a string id that is not empty is left out.
  static std::vector<PlatformAgent> from_platform_json(std::span<const base::json::Value> elements);

  friend bool operator==(const PlatformAgent&, const PlatformAgent&) = default;
};

// The shortcuts the emergency stop may be bound to, in the order offered; the first is the default.
inline constexpr std::array<std::string_view, 3> kEmergencyShortcutChoices = {"Ctrl+Alt+K", "Ctrl+Shift+F12",
                                                                              "Ctrl+Alt+F12"};
inline constexpr std::string_view kDefaultEmergencyShortcut = kEmergencyShortcutChoices[0];

// GET and PUT /edge/emergency-shortcut.
struct EmergencyShortcutStatus {
  std::string configured{kDefaultEmergencyShortcut};
  std::vector<std::string> active_shortcuts;  // the registered ones among the choices, in choice order
  std::vector<std::string> choices{kEmergencyShortcutChoices.begin(), kEmergencyShortcutChoices.end()};
  // While `configured` is not active: why, when that is known (none otherwise, and while it is active).
  std::optional<std::string> unavailable_reason;
  friend bool operator==(const EmergencyShortcutStatus&, const EmergencyShortcutStatus&) = default;
};

namespace session_status {
const base::json::Record<Ok>& json_describe(base::json::Tag<Ok>);
// Found by argument-dependent lookup through the variants, so declared among them.
const base::json::Tagged<PlatformSessionStatus>& json_describe(base::json::Tag<PlatformSessionStatus>);
}  // namespace session_status
const base::json::Record<PlatformQuota>& json_describe(base::json::Tag<PlatformQuota>);
const base::json::Record<PlatformAgent>& json_describe(base::json::Tag<PlatformAgent>);
const base::json::Record<EmergencyShortcutStatus>& json_describe(base::json::Tag<EmergencyShortcutStatus>);

}  // namespace desktop::records

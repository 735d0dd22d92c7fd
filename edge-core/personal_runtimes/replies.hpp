// The personal-runtimes API's replies that the manager's results fill: the status of each provider's card with
// its runtime's install state, the quota, the selectable backends, an install's outcome and a sign-in's
// progress. Each record has one declaration: the compact text of a reply body in declared order, and, for the
// backends, the value form whose keys print in ascending byte order.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/json/describe.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/personal_runtimes/events.hpp"
#include "edge-core/personal_runtimes/manager.hpp"
#include "edge-core/personal_runtimes/runtime.hpp"
#include "edge-core/personal_runtimes/store.hpp"
#include "edge-core/records/task_start.hpp"

namespace edge::personal_runtimes {

struct MissingPrerequisite {
  std::string name;
  std::string docs_url;
  friend bool operator==(const MissingPrerequisite&, const MissingPrerequisite&) = default;
};

// `command` is left out when the runtime has no command line that installs it.
struct InstallHint {
  std::string docs_url;
  std::optional<std::string> command;
  friend bool operator==(const InstallHint&, const InstallHint&) = default;
};

// A found version against the tested range, a nested object tagged by `verdict`.
using VersionVerdict = std::variant<RuntimeProbe::Supported, RuntimeProbe::NewerThanTested, RuntimeProbe::TooOld>;

// The install state of one runtime, the `probe` of its card. `version` and `verdict` are left out when none.
struct RuntimeInstallStatus {
  PersonalProvider provider = PersonalProvider::codex;
  bool installed = false;
  std::optional<RuntimeVersion> version;
  std::optional<VersionVerdict> verdict;
  std::vector<MissingPrerequisite> missing_prerequisites;
  InstallHint install;
};

// How far a sign-in has come; every text is left out when none.
struct LoginProgress {
  std::optional<std::string> account_label;
  std::optional<std::string> plan_label;
  std::optional<std::string> verification_uri;
  std::optional<std::string> user_code;
  bool pending = false;
  friend bool operator==(const LoginProgress&, const LoginProgress&) = default;
};

// A provider's quota, tagged by `kind`: its console's page, or its windows (possibly none).
namespace quota_view {
struct Managed {
  std::string console_url;
};
struct Buckets {
  std::vector<UsageWindow> buckets;
};
}  // namespace quota_view
using QuotaView = std::variant<quota_view::Managed, quota_view::Buckets>;

// One provider's status card.
struct ProviderCard {
  PersonalProvider provider = PersonalProvider::codex;
  std::string display_name;
  bool unverified = false;
  bool enabled = false;
  ProviderConnection connection;
  RuntimeInstallStatus probe;
  std::string device_name;
  std::string console_url;
  DataFlowNotice copy;
  std::vector<records::TaskClass> allowed_task_classes;  // as listed; task_class_list gives enum order
};

// GET /edge/personal-runtimes.
struct DevicePairingStatus {
  bool enabled = false;
  bool unverified_enabled = false;
  std::string device_id;
  std::string device_name;
  std::vector<ProviderCard> cards;
};

// One backend that a run may be given, one per stored connection.
struct SelectableModel {
  std::string id;
  std::string label;
  std::optional<PersonalProvider> provider;     // null when none
  std::optional<base::text::Uuid> connection_id;  // null when none
  std::string device_id;
  std::string device_name;
  bool selectable = false;
  std::optional<std::string> blocked_reason;  // left out when none
  std::vector<std::string> allowed_task_classes;
  std::optional<std::string> model;     // left out when none
  std::vector<RuntimeModel> models;     // left out when empty
};

// A provider's task classes as a card lists them: in the enumeration's order.
std::vector<records::TaskClass> task_class_list(const std::set<records::TaskClass>& classes);

// GET /edge/personal-runtimes/backends: the array under `backends`.
base::json::Result<base::json::Value> to_value_selectable_models(std::span<const SelectableModel> models);

const base::json::Record<MissingPrerequisite>& json_describe(base::json::Tag<MissingPrerequisite>);
const base::json::Record<InstallHint>& json_describe(base::json::Tag<InstallHint>);
const base::json::Record<RuntimeProbe::NewerThanTested>& json_describe(base::json::Tag<RuntimeProbe::NewerThanTested>);
const base::json::Record<RuntimeProbe::TooOld>& json_describe(base::json::Tag<RuntimeProbe::TooOld>);
const base::json::Tagged<VersionVerdict>& json_describe(base::json::Tag<VersionVerdict>);
const base::json::Record<RuntimeInstallStatus>& json_describe(base::json::Tag<RuntimeInstallStatus>);
const base::json::Record<LoginProgress>& json_describe(base::json::Tag<LoginProgress>);
const base::json::Record<ProviderCard>& json_describe(base::json::Tag<ProviderCard>);
const base::json::Record<DevicePairingStatus>& json_describe(base::json::Tag<DevicePairingStatus>);
const base::json::Record<SelectableModel>& json_describe(base::json::Tag<SelectableModel>);

namespace quota_view {
const base::json::Record<Managed>& json_describe(base::json::Tag<Managed>);
const base::json::Record<Buckets>& json_describe(base::json::Tag<Buckets>);
// Found by argument-dependent lookup through the variants, so declared among them.
const base::json::Tagged<QuotaView>& json_describe(base::json::Tag<QuotaView>);
}  // namespace quota_view

}  // namespace edge::personal_runtimes

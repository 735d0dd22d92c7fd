/*
 * Declares how the reply records become JSON: one json_describe overload per type, picked by its
 * Tag argument, returning a reference to a function-local static that is built on the first call.
 * Nested records bring in their own declarations, so a ProviderCard's text also depends on those
 * of its probe, verdict and install hint. The order of the fields in a list is the order of the
 * compact text, so moving a line here changes the reply. Alternatives of a variant are marked with
 * variant() and get their tag from a Tagged declaration.
 */
#include "edge-core/personal_runtimes/replies.hpp"

#include "base/json/fields.hpp"
#include "base/json/record.hpp"
#include "edge-core/to_value_list.hpp"

namespace edge::personal_runtimes {

namespace json = base::json;

const json::Record<MissingPrerequisite>& json_describe(json::Tag<MissingPrerequisite>) {
  static const json::Record<MissingPrerequisite> r("MissingPrerequisite", {
      json::field<&MissingPrerequisite::name>("name"),
      json::field<&MissingPrerequisite::docs_url>("docs_url"),
  });
  return r;
}

const json::Record<InstallHint>& json_describe(json::Tag<InstallHint>) {
  static const json::Record<InstallHint> r("InstallHint", {
      json::field<&InstallHint::docs_url>("docs_url"),
      json::field<&InstallHint::command>("command").omit_absent(),
  });
  return r;
}

const json::Record<RuntimeProbe::NewerThanTested>& json_describe(json::Tag<RuntimeProbe::NewerThanTested>) {
  using N = RuntimeProbe::NewerThanTested;
  // The tag is not listed as a field: the Tagged declaration of VersionVerdict puts it first,
  // giving {"verdict":"newer_than_tested","found":...,"tested":...}.
  static const json::Record<N> r = json::Record<N>("VersionVerdict::NewerThanTested", {
      json::field<&N::found>("found"),
      json::field<&N::tested>("tested"),
  }).variant();
  return r;
}

const json::Record<RuntimeProbe::TooOld>& json_describe(json::Tag<RuntimeProbe::TooOld>) {
  using T = RuntimeProbe::TooOld;
  static const json::Record<T> r = json::Record<T>("VersionVerdict::TooOld", {
      json::field<&T::found>("found"),
      json::field<&T::required>("required"),
  }).variant();
  return r;
}

const json::Tagged<VersionVerdict>& json_describe(json::Tag<VersionVerdict>) {
  // The names pair with the variant's alternatives by position, so "too_old" belongs to the third,
  // TooOld. Reordering either list alone would send the wrong verdict.
  static const json::Tagged<VersionVerdict> t("VersionVerdict", "verdict",
                                              {"supported", "newer_than_tested", "too_old"});
  return t;
}

const json::Record<RuntimeInstallStatus>& json_describe(json::Tag<RuntimeInstallStatus>) {
  using S = RuntimeInstallStatus;
  // Only version and verdict can vanish; missing_prerequisites stays in the text as [] when
  // nothing is missing.
  static const json::Record<S> r("RuntimeInstallStatus", {
      json::field<&S::provider>("provider"),
      json::field<&S::installed>("installed"),
      json::field<&S::version>("version").omit_absent(),
      json::field<&S::verdict>("verdict").omit_absent(),
      json::field<&S::missing_prerequisites>("missing_prerequisites"),
      json::field<&S::install>("install"),
  });
  return r;
}

const json::Record<LoginProgress>& json_describe(json::Tag<LoginProgress>) {
  using L = LoginProgress;
  // pending has no omit_absent, so a sign-in that has no texts yet is still written as
  // {"pending":true}.
  static const json::Record<L> r("LoginProgress", {
      json::field<&L::account_label>("account_label").omit_absent(),
      json::field<&L::plan_label>("plan_label").omit_absent(),
      json::field<&L::verification_uri>("verification_uri").omit_absent(),
      json::field<&L::user_code>("user_code").omit_absent(),
      json::field<&L::pending>("pending"),
  });
  return r;
}

namespace quota_view {

const json::Record<Managed>& json_describe(json::Tag<Managed>) {
  static const json::Record<Managed> r =
      json::Record<Managed>("QuotaView::Managed", {json::field<&Managed::console_url>("console_url")}).variant();
  return r;
}

const json::Record<Buckets>& json_describe(json::Tag<Buckets>) {
  static const json::Record<Buckets> r =
      json::Record<Buckets>("QuotaView::Buckets", {json::field<&Buckets::buckets>("buckets")}).variant();
  return r;
}

const json::Tagged<QuotaView>& json_describe(json::Tag<QuotaView>) {
  // The order follows the variant: Managed first, Buckets second. With no windows the reply is
  // {"kind":"buckets","buckets":[]}, which keeps it distinct from a managed quota.
  static const json::Tagged<QuotaView> t("QuotaView", "kind", {"managed", "buckets"});
  return t;
}

}  // namespace quota_view

const json::Record<ProviderCard>& json_describe(json::Tag<ProviderCard>) {
  using C = ProviderCard;
  // Nothing is omitted at this level; gaps in a card come from the records nested in it.
  static const json::Record<C> r("ProviderCard", {
      json::field<&C::provider>("provider"),
      json::field<&C::display_name>("display_name"),
      json::field<&C::unverified>("unverified"),
      json::field<&C::enabled>("enabled"),
      json::field<&C::connection>("connection"),
      json::field<&C::probe>("probe"),
      json::field<&C::device_name>("device_name"),
      json::field<&C::console_url>("console_url"),
      json::field<&C::copy>("copy"),
      json::field<&C::allowed_task_classes>("allowed_task_classes"),
  });
  return r;
}

const json::Record<DevicePairingStatus>& json_describe(json::Tag<DevicePairingStatus>) {
  using D = DevicePairingStatus;
  static const json::Record<D> r("DevicePairingStatus", {
      json::field<&D::enabled>("enabled"),
      json::field<&D::unverified_enabled>("unverified_enabled"),
      json::field<&D::device_id>("device_id"),
      json::field<&D::device_name>("device_name"),
      json::field<&D::cards>("cards"),
  });
  return r;
}

const json::Record<SelectableModel>& json_describe(json::Tag<SelectableModel>) {
  using M = SelectableModel;
  // Three treatments of a missing value meet here: provider and connection_id are written as null,
  // blocked_reason, model and an empty models list are left out, and an empty allowed_task_classes
  // is written as [].
  static const json::Record<M> r("SelectableModel", {
      json::field<&M::id>("id"),
      json::field<&M::label>("label"),
      json::field<&M::provider>("provider"),
      json::field<&M::connection_id>("connection_id"),
      json::field<&M::device_id>("device_id"),
      json::field<&M::device_name>("device_name"),
      json::field<&M::selectable>("selectable"),
      json::field<&M::blocked_reason>("blocked_reason").omit_absent(),
      json::field<&M::allowed_task_classes>("allowed_task_classes"),
      json::field<&M::model>("model").omit_absent(),
      json::field<&M::models>("models").omit_absent(),
  });
  return r;
}

// The braces pick the vector's iterator-range constructor, since set iterators do not convert to
// TaskClass. A set filled with interactive_agent, then coding, gives coding first.
std::vector<records::TaskClass> task_class_list(const std::set<records::TaskClass>& classes) {
  // The set is ordered as the enumeration is.
  return {classes.begin(), classes.end()};
}

// The order declared for SelectableModel does not survive here: allowed_task_classes prints first
// and id comes later. An empty span gives an empty array, and a failed conversion reaches the
// caller as the Result's error.
json::Result<json::Value> to_value_selectable_models(std::span<const SelectableModel> models) {
  return to_value::list_value(models);
}

}  // namespace edge::personal_runtimes

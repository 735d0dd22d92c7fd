/*
 * Maps a service record to and from JSON, from ServiceSpec down to the single grants and triggers.
 * Each mapping is a function-local static, built on first use and shared by later calls, and it
 * serves reading as well as writing. A record may also arrive as an array read by position, so
 * reordering the fields of a mapping changes which input is accepted, not just the look of the
 * output. Here a field marked neither or_default nor omit_absent must be present.
 */
#include "edge-core/records/service.hpp"

#include "base/json/fields.hpp"
#include "base/json/record.hpp"

namespace edge::records {

namespace json = base::json;

const json::UnitEnum<ComputerCapability>& json_describe(json::Tag<ComputerCapability>) {
  // The list has to follow the enumerators one for one: a name inserted in the middle here but not
  // there would shift the meaning of those after it.
  static const json::UnitEnum<ComputerCapability> e(
      "ComputerCapability", {"observe_windows", "capture_window", "observe_accessibility", "invoke_control",
                             "pointer_click", "type_text", "activate_window"});
  return e;
}

const json::Record<FolderGrant>& json_describe(json::Tag<FolderGrant>) {
  static const json::Record<FolderGrant> r("FolderGrant", {
      json::field<&FolderGrant::path>("path"),
      json::field<&FolderGrant::read>("read"),
      json::field<&FolderGrant::write>("write"),
  });
  return r;
}

const json::Record<SandboxGrant>& json_describe(json::Tag<SandboxGrant>) {
  static const json::Record<SandboxGrant> r("SandboxGrant", {
      json::field<&SandboxGrant::executable>("executable"),
      json::field<&SandboxGrant::max_runtime_secs>("max_runtime_secs"),
      json::field<&SandboxGrant::memory_limit_mb>("memory_limit_mb"),
  });
  return r;
}

const json::Record<ApplicationGrant>& json_describe(json::Tag<ApplicationGrant>) {
  static const json::Record<ApplicationGrant> r("ApplicationGrant", {
      json::field<&ApplicationGrant::executable>("executable"),
      json::field<&ApplicationGrant::capabilities>("capabilities"),
  });
  return r;
}

const json::Record<GrantSet>& json_describe(json::Tag<GrantSet>) {
  // With a default for each member, both `{}` and `[]` read as GrantSet{}. Nothing is omitted in
  // writing, so empty grants still come out with all five members.
  static const json::Record<GrantSet> r("GrantSet", {
      json::field<&GrantSet::folders>("folders").or_default(),
      json::field<&GrantSet::allow_overwrite>("allow_overwrite").or_default(),
      json::field<&GrantSet::net_allowlist>("net_allowlist").or_default(),
      json::field<&GrantSet::applications>("applications").or_default(),
      json::field<&GrantSet::sandbox>("sandbox").or_default(),
  });
  return r;
}

const json::Record<TelegramBot>& json_describe(json::Tag<TelegramBot>) {
  // As a variant, the record is called "struct variant" in length errors, where a plain one is
  // called "struct".
  static const json::Record<TelegramBot> r = json::Record<TelegramBot>("TriggerSpec::TelegramBot", {
      json::field<&TelegramBot::allowed_chat_ids>("allowed_chat_ids"),
  }).variant();
  return r;
}

const json::Record<FolderWatch>& json_describe(json::Tag<FolderWatch>) {
  // An absent `glob` is not written, but `debounce_ms` is: left out it becomes 750, while an
  // explicit 0 stays 0.
  static const json::Record<FolderWatch> r = json::Record<FolderWatch>("TriggerSpec::FolderWatch", {
      json::field<&FolderWatch::path>("path"),
      json::field<&FolderWatch::glob>("glob").omit_absent(),
      json::field<&FolderWatch::debounce_ms>("debounce_ms").or_default(),
  }).variant();
  return r;
}

const json::Record<Schedule>& json_describe(json::Tag<Schedule>) {
  static const json::Record<Schedule> r = json::Record<Schedule>("TriggerSpec::Schedule", {
      json::field<&Schedule::cron>("cron"),
  }).variant();
  return r;
}

const json::Tagged<TriggerSpec>& json_describe(json::Tag<TriggerSpec>) {
  // The tags follow the order of the alternatives in TriggerSpec. CloudTasks, the fourth, has no
  // members and no record of its own.
  static const json::Tagged<TriggerSpec> t("TriggerSpec", "type",
                                           {"telegram_bot", "folder_watch", "schedule", "cloud_tasks"});
  return t;
}

const json::Record<ServiceSpec>& json_describe(json::Tag<ServiceSpec>) {
  static const json::Record<ServiceSpec> r("ServiceSpec", {
      json::field<&ServiceSpec::id>("id"),
      json::field<&ServiceSpec::name>("name"),
      json::field<&ServiceSpec::enabled>("enabled"),
      json::field<&ServiceSpec::trigger>("trigger"),
      json::field<&ServiceSpec::agent>("agent"),
      json::field<&ServiceSpec::grants>("grants"),
      json::field<&ServiceSpec::task_template>("task_template"),
  });
  return r;
}

}  // namespace edge::records

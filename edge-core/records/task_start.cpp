/*
 * Turns a parsed JSON value into a TaskStart. TaskStart::from_value wraps the value as an input
 * and runs the record mapping over it, which in turn uses the mappings of TaskClass and
 * TaskContent for the members of those types. The record mapping of TaskStart itself stays in an
 * unnamed namespace, so from_value is the way in for other files.
 */
#include "edge-core/records/task_start.hpp"

#include "base/json/fields.hpp"
#include "base/json/record.hpp"

namespace edge::records {

namespace json = base::json;

const json::UnitEnum<TaskClass>& json_describe(json::Tag<TaskClass>) {
  static const json::UnitEnum<TaskClass> e("TaskClass", {"coding", "interactive_agent"});
  return e;
}

// Takes the name from the JSON mapping, so the two cannot drift apart.
std::string_view name(TaskClass task_class) { return json_describe(json::Tag<TaskClass>{}).name_of(task_class); }

json::Result<TaskClass> task_class_from_value(const json::Value& value) { return json::from_value<TaskClass>(value); }

const json::Record<TaskContent::Text>& json_describe(json::Tag<TaskContent::Text>) {
  static const json::Record<TaskContent::Text> r =
      json::Record<TaskContent::Text>("TaskContent::Text", {json::field<&TaskContent::Text::text>("text")})
          .variant();
  return r;
}

const json::Record<TaskContent::Reference>& json_describe(json::Tag<TaskContent::Reference>) {
  static const json::Record<TaskContent::Reference> r =
      json::Record<TaskContent::Reference>("TaskContent::Reference",
                                           {json::field<&TaskContent::Reference::reference>("reference")})
          .variant();
  return r;
}

// TaskContent wraps its variant, so its mapping forwards to the tagged one.
class TaskContentCodec {
 public:
  // The wrapper adds no level to the JSON: `{"kind":"text","text":"x"}` goes straight into the
  // Text alternative of `value`.
  json::Status read(json::Input& in, TaskContent& out) const { return tagged().read(in, out.value); }
  json::Status write(json::Output& out, const TaskContent& v) const { return tagged().write(out, v.value); }

 private:
  using Variant = std::variant<TaskContent::Text, TaskContent::Reference>;
  static const json::Tagged<Variant>& tagged() {
    // The kinds follow the order of the alternatives in Variant: "text" for Text, "reference" for
    // Reference.
    static const json::Tagged<Variant> t("TaskContent", "kind", {"text", "reference"});
    return t;
  }
};

const TaskContentCodec& json_describe(json::Tag<TaskContent>) {
  static const TaskContentCodec c;
  return c;
}

namespace {

const json::Record<TaskStart>& task_start_record() {
  // This order is the positional order of the array form and decides which missing field is named
  // first, `task_id` before `content`. The two std::optional members may be absent without a mark,
  // while the vector needs or_default for that and still rejects null.
  static const json::Record<TaskStart> r("TaskStart", {
      json::field<&TaskStart::protocol_version>("protocol_version"),
      json::field<&TaskStart::task_id>("task_id"),
      json::field<&TaskStart::agent_id>("agent_id"),
      json::field<&TaskStart::provider_connection_id>("provider_connection_id"),
      json::field<&TaskStart::device_id>("device_id"),
      json::field<&TaskStart::task_class>("task_class"),
      json::field<&TaskStart::content>("content"),
      json::field<&TaskStart::local_workspace_capability_id>("local_workspace_capability_id"),
      json::field<&TaskStart::allowed_tool_capabilities>("allowed_tool_capabilities").or_default(),
      json::field<&TaskStart::policy_snapshot_hash>("policy_snapshot_hash"),
      json::field<&TaskStart::deadline>("deadline"),
      json::field<&TaskStart::cancellation_token>("cancellation_token"),
      json::field<&TaskStart::resume_provider_session_id>("resume_provider_session_id"),
  });
  return r;
}

}  // namespace

json::Result<TaskStart> TaskStart::from_value(const json::Value& value) {
  json::ValueInput in(value);
  TaskStart out;
  // On failure the partly filled `out` is dropped and the caller gets the reader's error
  // unchanged.
  if (auto st = task_start_record().read(in, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace edge::records

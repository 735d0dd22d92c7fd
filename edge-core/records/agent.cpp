/*
 * Builds the JSON mappings of an agent and its model reference, each as a function-local static
 * that is constructed on the first call and returned by reference from then on. The Tag argument
 * selects the overload, and the `model` field of AgentSpec leads to the mapping of ModelRef.
 */
#include "edge-core/records/agent.hpp"

#include "base/json/fields.hpp"
#include "base/json/record.hpp"

namespace edge::records {

namespace json = base::json;

std::string_view debug_name(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::anthropic: return "Anthropic";
    case ProviderKind::open_ai_compat: return "OpenAiCompat";
    case ProviderKind::velmor: return "Velmor";
  }
  return "Velmor";  // unreachable: every value is named above
}

const json::UnitEnum<ProviderKind>& json_describe(json::Tag<ProviderKind>) {
  // Names stand in enumerator order, since position alone ties a name to its value.
  static const json::UnitEnum<ProviderKind> e("ProviderKind", {"anthropic", "open_ai_compat", "velmor"});
  return e;
}

const json::Record<ModelRef>& json_describe(json::Tag<ModelRef>) {
  static const json::Record<ModelRef> r("ModelRef", {
      json::field<&ModelRef::provider>("provider"),
      json::field<&ModelRef::model>("model"),
      json::field<&ModelRef::base_url>("base_url").omit_absent(),
  });
  return r;
}

// A missing `max_turns` keeps the member's initial 24 and is written back, while an empty
// `tools_enabled` is left out.
const json::Record<AgentSpec>& json_describe(json::Tag<AgentSpec>) {
  static const json::Record<AgentSpec> r("AgentSpec", {
      json::field<&AgentSpec::id>("id"),
      json::field<&AgentSpec::name>("name"),
      json::field<&AgentSpec::system_prompt>("system_prompt"),
      json::field<&AgentSpec::model>("model"),
      json::field<&AgentSpec::max_turns>("max_turns").or_default(),
      json::field<&AgentSpec::platform_id>("platform_id").omit_absent(),
      json::field<&AgentSpec::tools_enabled>("tools_enabled").or_default().omit_absent(),
  });
  return r;
}

}  // namespace edge::records

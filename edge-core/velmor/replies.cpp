/*
 * Converts an agent's runtime configuration and knowledge search hits from JSON, and a hit back to
 * JSON. Each type has one static record that pairs JSON names with members, and the generic
 * readers behind from_json() and from_value() work from it. Writing a hit does not use the record
 * but builds the object by hand.
 */
#include "edge-core/velmor/replies.hpp"

#include <array>

#include "base/json/record.hpp"
#include "edge-core/to_value.hpp"

namespace edge::velmor {

namespace json = base::json;

// The order of the fields is also their position when the reply is an array. or_default() covers
// an absent member, not a null one: "skills": null is still an error.
const json::Record<AgentRuntimeConfig>& json_describe(json::Tag<AgentRuntimeConfig>) {
  using C = AgentRuntimeConfig;
  static const json::Record<C> r("AgentRuntimeConfig", {
      json::field<&C::name>("name"),
      json::field<&C::system_prompt>("system_prompt"),
      json::field<&C::model>("model"),
      json::field<&C::tools_enabled>("tools_enabled").or_default(),
      json::field<&C::collections>("collections").or_default(),
      json::field<&C::documents>("documents").or_default(),
      json::field<&C::skills>("skills").or_default(),
  });
  return r;
}

json::Result<AgentRuntimeConfig> AgentRuntimeConfig::from_json(std::string_view text) {
  return json::read<AgentRuntimeConfig>(text);
}

// Exact, case-sensitive search: "model" gives 2, "Model" gives 7. The names repeat those of the
// record above in the same order, so a new member has to go into both.
std::size_t AgentRuntimeConfig::field_of(std::string_view member) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "name", "system_prompt", "model", "tools_enabled", "collections", "documents", "skills"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == member) return i;
  }
  return kNames.size();
}

const json::Record<RagChunk>& json_describe(json::Tag<RagChunk>) {
  static const json::Record<RagChunk> r("RagChunk", {
      json::field<&RagChunk::text>("text"),
      json::field<&RagChunk::score>("score"),
      json::field<&RagChunk::collection>("collection"),
      json::field<&RagChunk::filename>("filename"),
  });
  return r;
}

json::Result<RagChunk> RagChunk::from_value(const json::Value& value) { return json::from_value<RagChunk>(value); }

json::Result<std::vector<RagChunk>> RagChunk::list_from_value(std::span<const json::Value> elements) {
  std::vector<RagChunk> chunks;
  chunks.reserve(elements.size());
  for (const auto& e : elements) {
    auto c = from_value(e);
    // The hits read so far are dropped with the error; an empty input gives an empty list.
    if (!c) return std::unexpected(std::move(c.error()));
    chunks.push_back(std::move(*c));
  }
  return chunks;
}

json::Value RagChunk::serialize() const {
  json::Object o;
  to_value::field_string(o, "text", text);
  to_value::field_float(o, "score", score);
  to_value::field_string(o, "collection", collection);
  to_value::field_optional_string(o, "filename", filename);
  return o;
}

}  // namespace edge::velmor

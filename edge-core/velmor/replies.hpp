// Replies of the platform that the edge core reads: an agent's runtime configuration and the hits of its
// knowledge search.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace edge::velmor {

struct AgentRuntimeConfig {
  std::string name;
  std::string system_prompt;
  std::string model;  // a plain model name, not a model reference object
  std::vector<std::string> tools_enabled;
  std::vector<std::string> collections;
  std::vector<std::string> documents;
  std::vector<std::string> skills;

  // The reply's whole text; only white space may follow the value.
  static base::json::Result<AgentRuntimeConfig> from_json(std::string_view text);
  // The index of a member by exact name: "name" 0 ... "skills" 6, any other name 7 (skipped).
  static std::size_t field_of(std::string_view member);

  friend bool operator==(const AgentRuntimeConfig&, const AgentRuntimeConfig&) = default;
};

// One hit of the knowledge search.
struct RagChunk {
  std::string text;
  double score = 0;
  std::string collection;
  std::optional<std::string> filename;

  // An object by member or an array by position (three or four elements).
  static base::json::Result<RagChunk> from_value(const base::json::Value& value);
  // The hits in order, or the error of the first one that does not read.
  static base::json::Result<std::vector<RagChunk>> list_from_value(std::span<const base::json::Value> elements);
  // `text`, `score` (null when not finite), `collection`, `filename` (null when absent), printed in key order.
  base::json::Value serialize() const;

  friend bool operator==(const RagChunk&, const RagChunk&) = default;
};

}  // namespace edge::velmor

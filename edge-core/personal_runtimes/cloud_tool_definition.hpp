// A cloud tool as a runtime is offered it: the tool's name, what it does and the JSON Schema of its input. The
// personal model runs take these from the dispatch and the cloud-tool bridge serves them.
#pragma once

#include <string>

#include "base/json/value.hpp"

namespace edge::personal_runtimes {

struct CloudToolDefinition {
  std::string name;
  std::string description;
  base::json::Value parameters;  // a JSON Schema
  friend bool operator==(const CloudToolDefinition&, const CloudToolDefinition&) = default;
};

}  // namespace edge::personal_runtimes

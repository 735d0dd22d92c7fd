// The applications that the user has granted to each agent on this PC, as "desktop-agent-grants.json" holds
// them. The same two records, `ApplicationGrantDto` and `AgentGrantsDto`, are the bodies of the local API's grant
// routes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/describe.hpp"
#include "base/json/error.hpp"

namespace desktop::records {

// One application granted to an agent. Capability names are kept as sent, unknown names and repeats included;
// they take a meaning only where a run turns them into computer-use capabilities.
struct ApplicationGrantDto {
  std::string executable;
  std::vector<std::string> capabilities;
  std::optional<std::string> display_name;

  friend bool operator==(const ApplicationGrantDto&, const ApplicationGrantDto&) = default;
};

// One agent's grants, in the order given.
struct AgentGrantsDto {
  std::vector<ApplicationGrantDto> applications;

  friend bool operator==(const AgentGrantsDto&, const AgentGrantsDto&) = default;
};

// One row of the listing of every agent's grants (GET /edge/grants).
struct AgentGrantsEntry {
  std::string agent_id;
  std::vector<ApplicationGrantDto> applications;

  friend bool operator==(const AgentGrantsEntry&, const AgentGrantsEntry&) = default;
};

// The whole file: agent id text (as written, no form checked) to that agent's grants. An id given twice keeps
// its later entry; an agent with no applications stays in the table.
struct GrantsFile {
  std::map<std::string, AgentGrantsDto> agents;

  friend bool operator==(const GrantsFile&, const GrantsFile&) = default;

  // The whole text of the file: one JSON value, white space around it allowed.
  static base::json::Result<GrantsFile> deserialize(std::string_view text);
  // The file's written form: two-space indentation, applications and capabilities in list order,
  // `display_name` left out when there is none.
  std::string serialize() const;
};

const base::json::Record<ApplicationGrantDto>& json_describe(base::json::Tag<ApplicationGrantDto>);
const base::json::Record<AgentGrantsDto>& json_describe(base::json::Tag<AgentGrantsDto>);
const base::json::Record<AgentGrantsEntry>& json_describe(base::json::Tag<AgentGrantsEntry>);
const base::json::Record<GrantsFile>& json_describe(base::json::Tag<GrantsFile>);

}  // namespace desktop::records

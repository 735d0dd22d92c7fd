/*
 * Describes the grant records to the JSON layer and turns the whole grants file into text and
 * back. The descriptions nest: the file's map holds agents, whose lists hold applications, so one
 * read or write call covers all levels.
 */
#include "desktop/records/grants_file.hpp"

#include "base/json/record.hpp"

namespace desktop::records {

namespace json = base::json;

const json::Record<ApplicationGrantDto>& json_describe(json::Tag<ApplicationGrantDto>) {
  // Only `display_name` may be missing, and none is written as no key at all. `capabilities` has
  // no default, so an application without it fails the whole read.
  static const json::Record<ApplicationGrantDto> r("ApplicationGrantDto", {
      json::field<&ApplicationGrantDto::executable>("executable"),
      json::field<&ApplicationGrantDto::capabilities>("capabilities"),
      json::field<&ApplicationGrantDto::display_name>("display_name").omit_absent(),
  });
  return r;
}

const json::Record<AgentGrantsDto>& json_describe(json::Tag<AgentGrantsDto>) {
  // With the default, an agent given as {} or [] reads as one with no applications.
  static const json::Record<AgentGrantsDto> r("AgentGrantsDto", {
      json::field<&AgentGrantsDto::applications>("applications").or_default(),
  });
  return r;
}

const json::Record<AgentGrantsEntry>& json_describe(json::Tag<AgentGrantsEntry>) {
  // Unlike in AgentGrantsDto, `applications` has no default here.
  static const json::Record<AgentGrantsEntry> r("AgentGrantsEntry", {
      json::field<&AgentGrantsEntry::agent_id>("agent_id"),
      json::field<&AgentGrantsEntry::applications>("applications"),
  });
  return r;
}

const json::Record<GrantsFile>& json_describe(json::Tag<GrantsFile>) {
  static const json::Record<GrantsFile> r("GrantsFile", {
      json::field<&GrantsFile::agents>("agents").or_default(),
  });
  return r;
}

json::Result<GrantsFile> GrantsFile::deserialize(std::string_view text) { return json::read<GrantsFile>(text); }

std::string GrantsFile::serialize() const {
  // Every value of these records can be written.
  return json::write_pretty(*this).value();
}

}  // namespace desktop::records

// The applications each agent may observe and drive on this PC: one table in memory, kept in
// "desktop-agent-grants.json" in the configuration folder. The local server opens one store at start-up and
// shares it with the grant routes, the run start and the chat websockets; desktop runs and local chat turns open
// a private copy from the file for each task.
//
// Every change rewrites the whole file from the whole table under one hold of the table's lock, so two saves
// never interleave and each write holds every agent. A write that fails is reported and the change is undone in
// memory, so the table never claims more than the file keeps. A file that exists but cannot be read is not
// overwritten: the first save moves it aside (".unreadable-<UTC time>") and says so in the log.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/files.hpp"
#include "base/rt/task.hpp"
#include "desktop/records/grants_file.hpp"
#include "edge-core/config/config.hpp"
#include "edge-core/records/service.hpp"

namespace desktop::grants {

using records::AgentGrantsDto;
using records::AgentGrantsEntry;
using records::ApplicationGrantDto;

inline constexpr std::string_view kGrantsFileName = "desktop-agent-grants.json";
inline constexpr std::string_view kLogTarget = "velmor_desktop_lib::edge_api";

// Why a save did not reach the file: the file or folder and the system's error, or the save worker's failure.
struct SaveError {
  base::fs::Error error;
  std::optional<std::string> worker;  // set: the worker ended without an answer
  std::string message() const { return worker ? *worker : error.message(); }
};

template <class T>
using Saved = std::expected<T, SaveError>;

// A small copyable handle: every copy shares one table and its lock.
class AgentGrantsStore {
 public:
  struct Shared;

  AgentGrantsStore(std::filesystem::path file, std::shared_ptr<Shared> shared)
      : file_(std::move(file)), shared_(std::move(shared)) {}

  const std::filesystem::path& file() const { return file_; }
  Shared& shared() const { return *shared_; }

 private:
  std::filesystem::path file_;
  std::shared_ptr<Shared> shared_;
};

// Opens the store of "desktop-agent-grants.json" in the configuration folder. Never fails and never writes: a
// missing file, or one that does not read whole as the grants file, gives an empty table.
AgentGrantsStore load_grants(const edge::config::EdgePaths& paths);
AgentGrantsStore load_grants_file(const std::filesystem::path& file);

// A copy of the agent's applications (looked up byte for byte); empty when the agent has none.
std::vector<ApplicationGrantDto> agent_grants(const AgentGrantsStore& store, std::string_view agent_id);

// One row per agent with at least one application, in ascending byte order of agent id.
std::vector<AgentGrantsEntry> all_grants(const AgentGrantsStore& store);

// Blocking. Replaces the agent's applications (an empty list removes the agent), rewrites the file, and returns
// `applications`. When the file cannot be written the agent's earlier list is put back and the error returned.
Saved<std::vector<ApplicationGrantDto>> set_agent_grants(const AgentGrantsStore& store, std::string_view agent_id,
                                                         std::vector<ApplicationGrantDto> applications);

// Blocking. Reads the agent's list, lets `change` make the new one and stores it as set_agent_grants does, all
// under one hold of the lock, so that an add and a remove issued together both take effect.
using GrantsChange = std::function<std::vector<ApplicationGrantDto>(std::vector<ApplicationGrantDto>)>;
Saved<std::vector<ApplicationGrantDto>> change_agent_grants(const AgentGrantsStore& store, std::string_view agent_id,
                                                            const GrantsChange& change);

// set_agent_grants and change_agent_grants on the runtime's blocking workers, for the routes. When the worker
// ends without an answer the warning "grants save join: {}" is logged, the agent's list as it was before the
// call is put back in memory (the file is not touched) and the worker's failure returned.
base::rt::Task<Saved<std::vector<ApplicationGrantDto>>> save_agent_grants(AgentGrantsStore store, std::string agent_id,
                                                                          std::vector<ApplicationGrantDto> applications);
base::rt::Task<Saved<std::vector<ApplicationGrantDto>>> save_changed_agent_grants(AgentGrantsStore store,
                                                                                  std::string agent_id,
                                                                                  GrantsChange change);

// The run grants of one agent's applications: one per application in order, the executable as given, each
// capability name that is exactly one of the computer capabilities (others skipped, repeats kept). Display
// names are not carried over.
std::vector<edge::records::ApplicationGrant> to_application_grants(std::span<const ApplicationGrantDto> applications);

}  // namespace desktop::grants

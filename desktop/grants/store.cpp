/*
 * Keeps each agent's list of application grants in a table in memory and in one file, and keeps
 * the two in step. A change swaps the agent's list, writes the whole table out, and puts the
 * earlier list back if the write fails, all under one mutex. The coroutine versions run that work
 * on a blocking worker, and restore the list they read beforehand if the worker gives no result. A
 * file that was there but could not be read leaves the table empty at loading.
 */
#include "desktop/grants/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/json/record.hpp"
#include "base/log/log.hpp"
#include "base/rt/blocking.hpp"
#include "base/text/time.hpp"

namespace desktop::grants {

namespace fs = std::filesystem;
namespace json = base::json;

// The mutex guards both the table and the flag. The helpers marked "under the lock" expect the
// caller to hold it and must not take it again.
struct AgentGrantsStore::Shared {
  std::mutex mutex;
  std::map<std::string, AgentGrantsDto, std::less<>> table;
  // The file was there at opening but did not read; the first save moves it aside before writing.
  bool unreadable = false;
};

namespace {

using Applications = std::vector<ApplicationGrantDto>;

// "<file>.unreadable-<UTC %Y%m%d-%H%M%S>", with "-<n>" after it should a file of that name be there already.
fs::path set_aside_name(const fs::path& file) {
  const auto t = base::text::to_civil(base::text::now_utc());
  const std::string name = fmt::format("{}.unreadable-{:04}{:02}{:02}-{:02}{:02}{:02}", file.string(), t.year, t.month,
                                       t.day, t.hour, t.minute, t.second);
  fs::path aside(name);
  std::error_code ec;
  // Each try is built from the base name, so a second clash gives "-2" and not "-1-2".
  // symlink_status does not follow links, so a dangling link also counts as a taken name.
  for (int n = 1; fs::exists(fs::symlink_status(aside, ec)); ++n) aside = fmt::format("{}-{}", name, n);
  return aside;
}

// Under the lock: moves an unreadable file aside once, then writes the whole table.
std::expected<void, SaveError> write_table(const AgentGrantsStore& store) {
  auto& shared = store.shared();
  const fs::path& file = store.file();
  if (auto made = base::fs::create_private_dirs(file.parent_path()); !made) return std::unexpected(SaveError{made.error()});
  if (shared.unreadable) {
    const fs::path aside = set_aside_name(file);
    std::error_code ec;
    fs::rename(file, aside, ec);
    // A file that has gone since opening leaves nothing to keep, so the save goes on. Any other
    // failure returns before the write, which would replace the unreadable contents, and leaves
    // the flag set so that the next save tries the move again.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(SaveError{{file, ec}});
    if (!ec) {
      base::log::warn(kLogTarget, fmt::format("grants file could not be read; set aside as {}", aside.string()));
    }
    // Cleared before the write, whether or not that succeeds: the old file has been dealt with,
    // and whatever stands there next comes from a save.
    shared.unreadable = false;
  }
  records::GrantsFile content;
  content.agents.insert(shared.table.begin(), shared.table.end());
  if (auto written = base::fs::replace_file(file, content.serialize()); !written) {
    return std::unexpected(SaveError{written.error()});
  }
  return {};
}

// Under the lock: stores `applications` for the agent, writes the file, and puts the earlier list back when the
// write fails.
Saved<Applications> store_locked(const AgentGrantsStore& store, std::string_view agent_id, Applications applications) {
  auto& table = store.shared().table;
  std::optional<AgentGrantsDto> before;
  if (auto it = table.find(agent_id); it != table.end()) {
    before = std::move(it->second);
    table.erase(it);
  }
  // An empty list removes the agent's entry instead of storing an empty one. The list is copied
  // in, because it is also the return value.
  if (!applications.empty()) table.emplace(std::string(agent_id), AgentGrantsDto{applications});
  if (auto written = write_table(store); !written) {
    // The new entry must go first: emplace does nothing when the key is already there, and the new
    // list would stay.
    table.erase(std::string(agent_id));
    if (before) table.emplace(std::string(agent_id), std::move(*before));
    return std::unexpected(std::move(written.error()));
  }
  return applications;
}

// A save worker that never answered may have changed the table and not the file: the list read before the
// save goes back, so the table claims no more than the file may keep.
Saved<Applications> join_failed(const AgentGrantsStore& store, std::string_view agent_id,
                                const base::rt::Error& error, Applications before) {
  base::log::warn(kLogTarget, fmt::format("grants save join: {}", error.message()));
  {
    auto& shared = store.shared();
    std::lock_guard lock(shared.mutex);
    shared.table.erase(std::string(agent_id));
    if (!before.empty()) shared.table.emplace(std::string(agent_id), AgentGrantsDto{std::move(before)});
  }
  SaveError failed;
  failed.error = base::fs::Error{store.file(), std::make_error_code(std::errc::interrupted)};
  failed.worker = error.message();
  return std::unexpected(std::move(failed));
}

}  // namespace

AgentGrantsStore load_grants(const edge::config::EdgePaths& paths) {
  return load_grants_file(paths.config_dir / kGrantsFileName);
}

AgentGrantsStore load_grants_file(const fs::path& file) {
  auto shared = std::make_shared<AgentGrantsStore::Shared>();
  if (auto text = base::fs::read_file(file)) {
    if (auto parsed = records::GrantsFile::deserialize(*text)) {
      shared->table.insert(std::make_move_iterator(parsed->agents.begin()),
                           std::make_move_iterator(parsed->agents.end()));
    } else {
      shared->unreadable = true;
    }
  } else if (!text.error().not_found()) {
    // Only a missing file counts as a plain fresh start. After any other read error the file may
    // still hold grants, so it is marked to be set aside.
    shared->unreadable = true;
  }
  return AgentGrantsStore(file, std::move(shared));
}

std::vector<ApplicationGrantDto> agent_grants(const AgentGrantsStore& store, std::string_view agent_id) {
  auto& shared = store.shared();
  std::lock_guard lock(shared.mutex);
  auto it = shared.table.find(agent_id);
  return it == shared.table.end() ? Applications{} : it->second.applications;
}

std::vector<AgentGrantsEntry> all_grants(const AgentGrantsStore& store) {
  auto& shared = store.shared();
  std::vector<AgentGrantsEntry> rows;
  std::lock_guard lock(shared.mutex);
  // The table is ordered by byte order of its keys already.
  for (const auto& [id, grants] : shared.table) {
    // Saves leave no empty lists in the table, but a loaded file may contain them.
    if (!grants.applications.empty()) rows.push_back({id, grants.applications});
  }
  return rows;
}

Saved<Applications> set_agent_grants(const AgentGrantsStore& store, std::string_view agent_id,
                                     Applications applications) {
  std::lock_guard lock(store.shared().mutex);
  return store_locked(store, agent_id, std::move(applications));
}

// Reading, changing and saving happen under one hold of the mutex, so no other save can slip in
// between. `change` runs inside it and must not call back into this store, or it would lock the
// mutex twice.
Saved<Applications> change_agent_grants(const AgentGrantsStore& store, std::string_view agent_id,
                                        const GrantsChange& change) {
  auto& shared = store.shared();
  std::lock_guard lock(shared.mutex);
  auto it = shared.table.find(agent_id);
  Applications current = it == shared.table.end() ? Applications{} : it->second.applications;
  return store_locked(store, agent_id, change(std::move(current)));
}

// The jobs are named locals: GCC 12 destroys a closure handed to a coroutine as a temporary twice.
base::rt::Task<Saved<Applications>> save_agent_grants(AgentGrantsStore store, std::string agent_id,
                                                      Applications applications) {
  Applications before = agent_grants(store, agent_id);
  auto job = [store, agent_id, applications]() mutable {
    return set_agent_grants(store, agent_id, std::move(applications));
  };
  auto joined = co_await base::rt::spawn_blocking(std::move(job));
  // Two layers of failure: `joined` is an error when the worker gave no result, while a failed
  // write comes back inside it, already rolled back.
  if (!joined) co_return join_failed(store, agent_id, joined.error(), std::move(before));
  co_return std::move(*joined);
}

base::rt::Task<Saved<Applications>> save_changed_agent_grants(AgentGrantsStore store, std::string agent_id,
                                                              GrantsChange change) {
  Applications before = agent_grants(store, agent_id);
  auto job = [store, agent_id, change] { return change_agent_grants(store, agent_id, change); };
  auto joined = co_await base::rt::spawn_blocking(std::move(job));
  if (!joined) co_return join_failed(store, agent_id, joined.error(), std::move(before));
  co_return std::move(*joined);
}

std::vector<edge::records::ApplicationGrant> to_application_grants(std::span<const ApplicationGrantDto> applications) {
  using edge::records::ComputerCapability;
  const auto& names = json_describe(json::Tag<ComputerCapability>{});
  // Relies on activate_window being the last enumerator and on the values running from 0 without
  // gaps; one added after it would not be matched.
  constexpr auto kCount = static_cast<std::size_t>(ComputerCapability::activate_window) + 1;
  std::vector<edge::records::ApplicationGrant> grants;
  grants.reserve(applications.size());
  for (const auto& app : applications) {
    auto& grant = grants.emplace_back();
    grant.executable = app.executable;
    for (const auto& name : app.capabilities) {
      for (std::size_t i = 0; i < kCount; ++i) {
        const auto capability = static_cast<ComputerCapability>(i);
        // A name that matches no capability is dropped without an error, and the application stays
        // in the result even if its list ends up empty.
        if (names.name_of(capability) == name) {
          grant.capabilities.push_back(capability);
          break;
        }
      }
    }
  }
  return grants;
}

}  // namespace desktop::grants

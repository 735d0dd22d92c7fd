/*
 * Stores and combines the desktop's shared records by running short functions on each table under
 * its mutex. Writers replace or erase the entry of one run, and readers take copies away, so no
 * reference into a table outlives the lock.
 */
#include "desktop/state/shared_records.hpp"

#include <algorithm>

namespace desktop::state {

void record_task_result(RunResults& results, records::TaskRunResult result) {
  results.with([&](auto& table) { table.insert_or_assign(result.run_id, std::move(result)); });
}

std::optional<records::TaskRunResult> run_status(const RunResults& results, const base::text::Uuid& run_id) {
  return results.with([&](const auto& table) -> std::optional<records::TaskRunResult> {
    auto found = table.find(run_id);
    if (found == table.end()) return std::nullopt;
    return found->second;
  });
}

void set_computer_session(ComputerSessions& sessions, records::ComputerSessionView view) {
  sessions.with([&](auto& table) {
    if (view.active) {
      table.insert_or_assign(view.run_id, std::move(view));
    } else {
      table.erase(view.run_id);
    }
  });
}

std::optional<records::ComputerSessionView> computer_session(const ComputerSessions& sessions) {
  return sessions.with([](const auto& table) -> std::optional<records::ComputerSessionView> {
    if (table.empty()) return std::nullopt;
    const auto& first = table.begin()->second;
    // The application list starts empty because the loop below adds those of every session, this
    // first one included.
    records::ComputerSessionView view{first.active, first.run_id, first.agent, {}};
    for (const auto& [id, session] : table)
      view.applications.insert(view.applications.end(), session.applications.begin(), session.applications.end());
    // unique removes only neighbouring repeats, so sorting has to come first: "b", "a" and "b",
    // "c" become a, b, b, c and then a, b, c.
    std::sort(view.applications.begin(), view.applications.end());
    view.applications.erase(std::unique(view.applications.begin(), view.applications.end()), view.applications.end());
    return view;
  });
}

}  // namespace desktop::state

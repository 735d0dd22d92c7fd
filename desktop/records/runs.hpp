// The desktop's computer-use runs as the page and the window see them: a finished run's result and the
// current session.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/describe.hpp"
#include "base/text/uuid.hpp"

namespace desktop::records {

// The end of a desktop agent run (the `task_result` event, GET /edge/runs/{run_id}); `error` is null when the
// run succeeded.
struct TaskRunResult {
  base::text::Uuid run_id;
  bool ok = false;
  std::string final_text;
  std::vector<std::string> files_created;
  std::optional<std::string> error;

  friend bool operator==(const TaskRunResult&, const TaskRunResult&) = default;
};

// The current computer-use session (the `computer_session` event, GET /edge/session).
struct ComputerSessionView {
  bool active = false;
  base::text::Uuid run_id;
  std::string agent;
  std::vector<std::string> applications;

  friend bool operator==(const ComputerSessionView&, const ComputerSessionView&) = default;
};

const base::json::Record<TaskRunResult>& json_describe(base::json::Tag<TaskRunResult>);
const base::json::Record<ComputerSessionView>& json_describe(base::json::Tag<ComputerSessionView>);

}  // namespace desktop::records

/*
 * Declares how the two run records map to JSON, as tables that the generic reader and writer find
 * through json_describe.
 */
#include "desktop/records/runs.hpp"

#include "base/json/fields.hpp"
#include "base/json/record.hpp"

namespace desktop::records {

namespace json = base::json;

// The order of the fields is the order of the compact text, so moving a line changes what is sent.
// The table is built at the first call and lives until the program ends, which lets a reference be
// returned.
const json::Record<TaskRunResult>& json_describe(json::Tag<TaskRunResult>) {
  static const json::Record<TaskRunResult> r("TaskRunResult", {
      json::field<&TaskRunResult::run_id>("run_id"),
      json::field<&TaskRunResult::ok>("ok"),
      json::field<&TaskRunResult::final_text>("final_text"),
      json::field<&TaskRunResult::files_created>("files_created"),
      json::field<&TaskRunResult::error>("error"),
  });
  return r;
}

const json::Record<ComputerSessionView>& json_describe(json::Tag<ComputerSessionView>) {
  static const json::Record<ComputerSessionView> r("ComputerSessionView", {
      json::field<&ComputerSessionView::active>("active"),
      json::field<&ComputerSessionView::run_id>("run_id"),
      json::field<&ComputerSessionView::agent>("agent"),
      json::field<&ComputerSessionView::applications>("applications"),
  });
  return r;
}

}  // namespace desktop::records

/*
 * Returns a newly built JSON object of constant flags on each call, with nothing read from
 * settings or the platform; approvals is the one flag set to false.
 */
#include "desktop/app_config/capabilities.hpp"

namespace desktop::app_config {

base::json::Value capabilities_json() {
  return base::json::Value(base::json::Object{
      {"approvals", false},
      {"computerUse", true},
      {"diagnostics", true},
      {"firstRun", true},
      {"localGrants", true},
      {"localRun", true},
      {"personalModelRunsV3", true},
      {"personalRuntimes", true},
      {"pickApplication", true},
      {"unifiedMainWindow", true},
      {"updateScheduler", true},
      {"updates", true},
  });
}

}  // namespace desktop::app_config

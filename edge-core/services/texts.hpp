// The services' own texts: activity lines, error messages and reply texts, exactly as users and peers see them.
#pragma once

#include <string_view>

namespace edge::services::texts {

// Kill switch.
inline constexpr std::string_view kill_switch_engaged = "Kill switch engaged: all service runs suppressed";
inline constexpr std::string_view services_resumed = "Services resumed";

// Starting services.
inline constexpr std::string_view autostart_failed = "Autostart failed: {}";
inline constexpr std::string_view application_grants_refused =
    "computer-use grants are interactive-only until durable background consent is implemented";
inline constexpr std::string_view already_running = "service '{}' is already running";
inline constexpr std::string_view service_grants = "service grants: {}";
inline constexpr std::string_view telegram_token_missing = "service '{}': telegram token missing from secret store";
inline constexpr std::string_view watch_path = "watch path: {}";
inline constexpr std::string_view watch_path_not_directory = "watch path is not a directory: {}";
inline constexpr std::string_view platform_not_configured =
    "service '{}': Velmor connection is not configured on this node";
inline constexpr std::string_view telegram_token_secret = "telegram_token";
inline constexpr std::string_view trigger_not_built = "service '{}': {} triggers are not available in this build";

// The trigger task.
inline constexpr std::string_view trigger_error = "Trigger error: {} (attempt {}/{})";

// The event task.
inline constexpr std::string_view suppressed = "Suppressed by kill switch: {}";
inline constexpr std::string_view suppression_audit_failed =
    "Suppression audit failed; service remains fail-closed: {}";
inline constexpr std::string_view run_skipped = "Run skipped because audit is unavailable: {}";
inline constexpr std::string_view result_withheld = "Result withheld because completion audit failed: {}";
inline constexpr std::string_view run_error_unaudited = "Run error could not be audited: {}";
inline constexpr std::string_view suppressed_failure = "suppressed by kill switch";
inline constexpr std::string_view delegation_turned_off =
    "A task was delegated to a personal AI runtime, but this device has the feature turned off";

// Result delivery.
inline constexpr std::string_view replied = "Replied in chat {}";
inline constexpr std::string_view reply_failed = "Reply failed: {}";
inline constexpr std::string_view result_delivered = "Result delivered to your Velmor account";
inline constexpr std::string_view result_delivery_failed = "Result delivery failed: {}";
inline constexpr std::string_view signed_out = "Result not delivered: signed out of Velmor";
inline constexpr std::string_view done = "Done.";
inline constexpr std::string_view created_files = "\n\nCreated:\n";

// Daemon requests.
inline constexpr std::string_view service_not_found = "service not found";
inline constexpr std::string_view not_running = "service '{}' is not running";
inline constexpr std::string_view stopped = "service '{}' is stopped";
inline constexpr std::string_view consumer_gone = "service consumer gone";
inline constexpr std::string_view manual_run = "Manual run";

// Audit records.
inline constexpr std::string_view action_start = "service_start";
inline constexpr std::string_view action_stop = "service_stop";
inline constexpr std::string_view action_fire = "service_fire";
inline constexpr std::string_view action_run = "service_run";
inline constexpr std::string_view outcome_ok = "ok";
inline constexpr std::string_view outcome_started = "started";
inline constexpr std::string_view outcome_suppressed = "suppressed_killswitch";
inline constexpr std::string_view outcome_error = "error";

}  // namespace edge::services::texts

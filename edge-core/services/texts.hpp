// The services' own texts: activity lines, error messages and reply texts, exactly as users and peers see them.
#pragma once

#include <cstddef>
#include <string_view>

namespace edge::services::texts {

// Kill switch.
inline constexpr std::string_view kill_switch_engaged = "Kill switch engaged: all service runs suppressed";
inline constexpr std::string_view services_resumed = "Services resumed";

// Starting services.
inline constexpr std::string_view autostart_failed = "Autostart failed: {}";
// The warning beside it, with the fields `service`, `id` and `error`, for a log that shows problems only.
inline constexpr std::string_view start_failed_log = "service could not start";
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

// The schedule trigger and its cron parser.
inline constexpr std::string_view invalid_cron = "invalid cron '{}': {}";
inline constexpr std::string_view cron_no_next = "cron '{}': {}";
inline constexpr std::string_view scheduled_run = "Scheduled run at {}";
inline constexpr std::string_view cron_invalid_pattern = "Invalid pattern: {}";
inline constexpr std::string_view cron_six_fields =
    "Pattern must consist of five fields, seconds are not allowed by configuration.";
inline constexpr std::string_view cron_field_count =
    "Pattern must consist of five or six fields (minute, hour, day, month, day of week, and optional second).";
inline constexpr std::string_view cron_empty = "Pattern must not be empty.";
inline constexpr std::string_view cron_search_limit = "Time search limit exceeded";

// The folder-watch trigger.
inline constexpr std::string_view invalid_glob = "invalid glob '{}': {}";
inline constexpr std::string_view watcher_init = "watcher init: {}";
inline constexpr std::string_view poll_watcher_init = "poll watcher init: {}";
inline constexpr std::string_view poll_watch = "poll watch {}: {}";
inline constexpr std::string_view watch_failed = "watch {}: {}";
inline constexpr std::string_view files_changed = "{} file(s) changed";
// The folder that runs write their results into; changes inside it never fire a watch.
inline constexpr std::string_view output_folder = "_velmor_output";

// The Telegram trigger.
inline constexpr std::string_view telegram_poll_error = "telegram poll error: {}; backing off {}s";
inline constexpr std::string_view telegram_disallowed_chat = "telegram: ignored message from disallowed chat {}";

// The cloud-tasks trigger.
inline constexpr std::string_view cloud_task = "Cloud task: {}";
inline constexpr std::string_view cloud_tasks_poll_error = "cloud tasks poll error: {}; backing off {}s";
inline constexpr std::string_view cloud_tasks_signed_out = "cloud tasks: sign in to Velmor to receive tasks";

// Event texts of the triggers quote at most this many characters of a message or prompt, then the marker.
inline constexpr std::size_t event_text_chars = 80;
inline constexpr std::string_view cut_marker = "\u2026";

// The log target of the services' own lines.
inline constexpr std::string_view log_target = "velmor_edge::services";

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

// The node's log: a firing that did not run, a run that failed, a service that gave up.
inline constexpr std::string_view firing_refused = "service firing refused";
inline constexpr std::string_view run_failed = "service run failed";
inline constexpr std::string_view service_errored = "service trigger gave up after {} attempts; the service is now errored";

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

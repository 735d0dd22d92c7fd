// The runner's fixed texts: what users see in the activity feed, what models read, and the log lines.
#pragma once

#include <cstdint>
#include <string_view>

namespace edge::agent::texts {

// The views point at string literals, which live as long as the program, so they can be stored or
// passed on without a copy; inline gives all including files the same object.
inline constexpr std::string_view kLogTarget = "velmor_edge::agent";

// Preparation.
inline constexpr std::string_view kRefreshFailed = "cloud-linked agent: config refresh failed, using cache: {}";
inline constexpr std::string_view kSignInForPlatformModels = "sign in to Velmor to use platform models";
// The dash takes three bytes in UTF-8, so size() is two more than the number of characters shown.
inline constexpr std::string_view kNoApiKey = "no API key stored for provider {} — add one in Settings";
inline constexpr std::string_view kChatNoMessages = "chat: no messages";
// Starts with a slash and ends without one: appended to "base" it gives "base/llm", but to "base/"
// it gives "base//llm".
inline constexpr std::string_view kModelServiceSuffix = "/llm";

// Appended to every system prompt, byte for byte.
inline constexpr std::string_view kStandingRules =
    "\n\nStanding rules:\n"
    "- You can only access folders the user granted for this run; use fs_list to discover contents.\n"
    "- Computer tools reveal and activate only applications explicitly granted for this run.\n"
    "- For GUI work: call computer_windows, activate the target, then prefer computer_accessibility_tree when "
    "controls are structured. Use the computer tool (screenshot / left_click / type / key / scroll) when the "
    "accessibility tree is sparse (Electron, custom UI). Coordinates are relative to the last screenshot of the "
    "active granted window — never invent window state; screenshot after each action.\n"
    "- To find something inside an app, use the app's own search box, and if the first query misses, try "
    "sensible variations before giving up: transliterations (e.g. a Cyrillic term to its Latin brand name), "
    "alternate spellings, and shorter partial terms.\n"
    "- Write artifacts as files with fs_write; keep chat replies short and factual.\n"
    "- Never invent file contents — read before summarizing.";

// The run loop.
inline constexpr std::string_view kTaskStarted = "Task: {}";
inline constexpr std::string_view kRunCancelled = "Run cancelled";
inline constexpr std::string_view kRunFinished = "Run finished";
// Only position tells the two slots apart: "a" and "b" give "a: b", and two swapped strings would
// still format without an error.
inline constexpr std::string_view kToolFailed = "{}: {}";
inline constexpr std::string_view kFileRead = "Read file";
inline constexpr std::string_view kFileCreated = "Created {}";
// The slot takes the same limit as those in kSummaryRequest and kSummaryFallback; different values
// would give the user and the model conflicting numbers.
inline constexpr std::string_view kStepLimitNotice = "Reached the step limit ({}); summarizing progress";
inline constexpr std::string_view kSummaryRequest =
    "You have reached the step limit ({} steps). Stop taking actions now. In a few sentences, tell the user what "
    "you found and what still needs doing. If you already have the answer they asked for, state it plainly.";
inline constexpr std::string_view kSummaryFallback = "I reached the step limit ({}) before finishing the task.";
inline constexpr std::string_view kUnknownTool = "unknown tool: {}";
// Kept apart from kComputerCancelled so that the reader can tell a stop by the switch from the end
// of this one run.
inline constexpr std::string_view kComputerStopped = "computer use is stopped by the kill switch";
inline constexpr std::string_view kComputerCancelled = "computer use is stopped because the run was cancelled";

inline constexpr std::uint32_t kStepMaxTokens = 16000;
// A fraction of kStepMaxTokens (1200 / 16000 = 7.5%), enough because kSummaryRequest asks for only
// a few sentences and no further actions.
inline constexpr std::uint32_t kSummaryMaxTokens = 1200;
// Computer use needs many small steps; its runs are never limited below this.
inline constexpr std::uint32_t kComputerUseStepFloor = 80;

}  // namespace edge::agent::texts

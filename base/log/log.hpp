// Levelled log lines with named targets (such as "velmor_edge_node::ipc_server"), filtered by the VELMOR_LOG
// variable, written to the console or to a file.
//
// Line layout: "2025-03-01T10:00:00.123456Z  INFO velmor_edge_node::ipc_server: message key=value".
#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::log {

enum class Level { trace, debug, info, warn, error, off };

// The environment variable that overrides the filter.
inline constexpr std::string_view kFilterVariable = "VELMOR_LOG";

// Which events pass: a default level and per-target levels. A directive's target matches every target that
// starts with it, and the longest matching directive decides.
struct Filter {
  Level default_level = Level::info;
  std::vector<std::pair<std::string, Level>> targets;

  // Directive syntax: comma-separated entries, each a level ("debug"), a target and a level
  // ("velmor_edge_node::ipc_server=debug") or a bare target (all its events). Levels: trace, debug, info, warn,
  // error, off, in any case. Without a bare level, only the named targets log. Gives nothing when any entry is
  // malformed.
  static std::optional<Filter> parse(std::string_view directives);
  // The filter of VELMOR_LOG; "info" when the variable is unset, empty or malformed.
  static Filter from_env();
  // The same for a program whose log targets each begin with one of `roots`: a value that names no level and
  // no target that any of them answers to (a beginning of a root, a root, or a root followed by "::" and more)
  // would silence every line, so it gives "info" too and is put into `unknown`, for warn_unknown_filter once
  // the sink is installed.
  static Filter from_env(std::span<const std::string_view> roots, std::optional<std::string>& unknown);

  Level level_for(std::string_view target) const;
  bool enabled(std::string_view target, Level level) const;
};

// Where lines go. A mode that owns standard output (the MCP bridge speaks its protocol there) uses stderr.
enum class Output { standard_output, standard_error, file };

struct Options {
  Filter filter = Filter::from_env();
  Output output = Output::standard_output;
  // The log file for Output::file: appended to, created 0600 when missing, never truncated.
  std::filesystem::path file;
  // Colours on the console when it is a terminal; by default on unless NO_COLOR is set to a non-empty value.
  // Files, pipes and other streams that are not a terminal are never coloured.
  bool color = color_from_env();

  static bool color_from_env();
};

// Installs the process-wide sink and filter, replacing any earlier ones (also for targets already in use). When
// the log file cannot be opened, lines go to standard output instead and the error says why. Until init is
// called, lines of level info and above go to standard error without colour.
std::expected<void, std::string> init(const Options& options);

// The warning that VELMOR_LOG's value (from Filter::from_env) was not used, logged under `target`.
void warn_unknown_filter(std::string_view target, std::string_view value);

// Forces written lines out of any buffer.
void flush();

// One event: the message, then each field as key=value; values with blanks, quotes or line breaks are quoted.
// An event is always one line: line feeds and other control characters in the message are written as escapes
// (\n, \r, \t, \u00XX).
struct Field {
  std::string_view key;
  std::string value;
};
void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
inline void write(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
bool enabled(std::string_view target, Level level);

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::error, target, message, fields);
}

}  // namespace base::log

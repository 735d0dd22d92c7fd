/*
 * Turns messages with key=value fields into single lines and hands them to spdlog, which sends
 * them to a file, standard output or standard error. One process-wide state holds the filter, the
 * sink and a logger per target, all guarded by one mutex. Writing looks up the target's logger,
 * creating it on first use, tests its level and only then builds the line. Filters come from
 * comma-separated directives, and the level they give a target is fixed in its logger when that is
 * made. Installing new options therefore swaps filter and sink and rebuilds the cached loggers
 * under the exclusive lock.
 */
#include "base/log/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/fs/files.hpp"
#include "base/text/ascii.hpp"

namespace base::log {

namespace {

// The whole text must match a name, in upper or lower case. Spaces are not trimmed here, so the "
// info" of "net= info" gives nullopt and the directives around it are refused.
std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off},
  };
  for (const auto& [name, level] : kNames) {
    if (text::equals_ignore_ascii_case(text, name)) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    if (c == '=' || c == ',' || c == ' ' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"') return false;
  }
  return true;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

// The level word, upper case and right-aligned in five columns.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // Each word is exactly five characters wide, which keeps the columns after it aligned. The
  // default branch takes err and whatever else is not listed, such as critical.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view word;
    switch (msg.level) {
      case spdlog::level::trace: word = "TRACE"; break;
      case spdlog::level::debug: word = "DEBUG"; break;
      case spdlog::level::info: word = " INFO"; break;
      case spdlog::level::warn: word = " WARN"; break;
      default: word = "ERROR"; break;
    }
    dest.append(word.data(), word.data() + word.size());
  }
  // A pattern_formatter clones its custom flags when it is itself cloned. This class adds no
  // state, so a fresh object serves as the copy.
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag has to be registered before set_pattern, which compiles the pattern and looks up '*'
  // at that moment. The "Z" in the pattern holds because the formatter was made with UTC time; %^
  // and %$ limit colour to the level word.
  f->add_flag<LevelFlag>('*');
  f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return f;
}

// The installed sink and filter, and one spdlog logger per target seen so far.
struct State {
  // Taken shared to look up a logger or flush, and exclusively to add a logger or replace the
  // filter and sink.
  std::shared_mutex mutex;
  Filter filter;
  spdlog::sink_ptr sink;
  // std::less<> lets a string_view be looked up without building a std::string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

State& state() {
  static State* s = [] {
    auto* st = new State;  // never destroyed: threads may still log while the process exits
    // Standard error is in place from the first use, so lines written before init have somewhere
    // to go and the sink is never null.
    st->sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    st->sink->set_formatter(make_formatter());
    return st;
  }();
  return *s;
}

// Reads the filter and sink from the state, so the caller must hold its mutex.
std::shared_ptr<spdlog::logger> make_logger(const State& s, std::string_view target) {
  auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  logger->set_level(to_spdlog(s.filter.level_for(target)));
  // Every line reaches the file at once, so that nothing is lost when the process dies.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// Known targets need only the shared lock. The search is repeated under the exclusive lock because
// another thread may have added the target between the two locks. The returned shared_ptr keeps a
// logger and its sink alive even if init replaces the map entry meanwhile.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  State& s = state();
  {
    std::shared_lock lock(s.mutex);
    if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
  }
  std::unique_lock lock(s.mutex);
  auto it = s.loggers.find(target);
  if (it == s.loggers.end()) it = s.loggers.emplace(std::string(target), make_logger(s, target)).first;
  return it->second;
}

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (char c : value) {
    // The cast matters where char is signed: without it the bytes of UTF-8 text from 0x80 on would
    // be negative and count as control characters.
    if (c == ' ' || c == '"' || c == '\\' || c == '=' || static_cast<unsigned char>(c) < 0x20 || c == '\x7f') return true;
  }
  return false;
}

// A control character as its escape; false for every other byte.
bool append_control_escape(std::string& out, char c) {
  switch (c) {
    case '\n': out.append("\\n"); return true;
    case '\r': out.append("\\r"); return true;
    case '\t': out.append("\\t"); return true;
    default:
      if (static_cast<unsigned char>(c) >= 0x20 && c != '\x7f') return false;
      static constexpr char kHex[] = "0123456789abcdef";
      out.append("\\u00");
      out.push_back(kHex[(c >> 4) & 0xF]);
      out.push_back(kHex[c & 0xF]);
      return true;
  }
}

// Plain values go out as they are. Others are quoted, so that a reader can tell where they end: an
// empty value becomes "" and a b becomes "a b". A backslash forces quotes too, because it is
// doubled inside them.
void append_field_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (!append_control_escape(out, c)) {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// The message as one line.
void append_message(std::string& out, std::string_view message) {
  for (char c : message) {
    if (!append_control_escape(out, c)) out.push_back(c);
  }
}

}  // namespace

// Written once the sink is installed, by the program that ignored the value.
constexpr std::string_view kUnknownFilter = "VELMOR_LOG names no known level or target: {}; using info";
static_assert(kUnknownFilter.starts_with(kFilterVariable));

// Whether a directive's target reaches a target that begins with one of `roots`.
bool reaches_any(std::string_view target, std::span<const std::string_view> roots) {
  for (std::string_view root : roots) {
    // With the root "app", the target "ap" passes here as a prefix of the root and "app::net"
    // passes below as a part of it, while "apple" passes neither test.
    if (root.starts_with(target)) return true;
    if (target.starts_with(root) && target.substr(root.size()).starts_with("::")) return true;
  }
  return false;
}

// The parse of `directives`, and whether one of them is a bare level.
std::optional<Filter> parse_directives(std::string_view directives, bool& level_named) {
  level_named = false;
  Filter filter;
  // Without a bare level, targets that no directive matches stay silent: "net=debug" logs net and
  // nothing else.
  filter.default_level = Level::off;
  bool any = false;
  std::size_t start = 0;
  // The bound includes the end of the text, so an empty text and the empty entry after a trailing
  // comma each get a pass: "" is refused, "info," is accepted.
  while (start <= directives.size()) {
    const std::size_t comma = directives.find(',', start);
    std::string_view entry = directives.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                       : comma - start);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry.empty()) {
      // A trailing comma is harmless; an empty entry between two others is a typo.
      if (comma != std::string_view::npos || !any) return std::nullopt;
    } else if (const std::size_t eq = entry.find('='); eq != std::string_view::npos) {
      const auto level = parse_level(entry.substr(eq + 1));
      const std::string_view target = entry.substr(0, eq);
      if (!level || !valid_target(target)) return std::nullopt;
      filter.targets.emplace_back(std::string(target), *level);
    } else if (const auto level = parse_level(entry)) {
      // The last bare level wins: "warn,debug" gives debug.
      filter.default_level = *level;
      level_named = true;
    } else if (valid_target(entry)) {
      // A target without a level gets everything. Level names were tried first, so "debug" is
      // never taken as a target.
      filter.targets.emplace_back(std::string(entry), Level::trace);
    } else {
      return std::nullopt;
    }
    any = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return filter;
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  bool level_named = false;
  return parse_directives(directives, level_named);
}

Filter Filter::from_env() {
  const char* value = std::getenv(std::string(kFilterVariable).c_str());
  if (value == nullptr || *value == '\0') return Filter{};
  return parse(value).value_or(Filter{});
}

// A misspelt level such as "inf" parses as a target, which is why targets are held against the
// roots. With the root "app", "app=debug" is kept, "inf" is handed back in unknown with the
// default filter, and "inf,warn" is kept because it has a bare level.
Filter Filter::from_env(std::span<const std::string_view> roots, std::optional<std::string>& unknown) {
  unknown.reset();
  const char* value = std::getenv(std::string(kFilterVariable).c_str());
  if (value == nullptr || *value == '\0') return Filter{};
  bool level_named = false;
  auto filter = parse_directives(value, level_named);
  if (!filter) return Filter{};
  if (level_named) return std::move(*filter);
  for (const auto& [target, _] : filter->targets) {
    if (reaches_any(target, roots)) return std::move(*filter);
  }
  unknown = value;
  return Filter{};
}

// The longest matching prefix decides, whatever the order of the directives. With
// "warn,net::http=debug,net=info", the target net::http::client gets debug, net::dns gets info and
// db gets warn.
Level Filter::level_for(std::string_view target) const {
  Level level = default_level;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [prefix, prefix_level] : targets) {
    // A later directive for the same target replaces an earlier one.
    if (target.starts_with(prefix) && (!found || prefix.size() >= best)) {
      level = prefix_level;
      best = prefix.size();
      found = true;
    }
  }
  return level;
}

bool Filter::enabled(std::string_view target, Level level) const {
  const Level threshold = level_for(target);
  // The comparison relies on Level rising with severity. Off is tested apart because it is no
  // severity: nothing passes a threshold of off, and a message of level off passes none.
  return level != Level::off && threshold != Level::off && level >= threshold;
}

bool Options::color_from_env() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || *value == '\0';
}

// An error here does not mean that logging is missing: when the file cannot be opened, standard
// output is installed instead and the reason is returned.
std::expected<void, std::string> init(const Options& options) {
  std::expected<void, std::string> result;
  spdlog::sink_ptr sink;
  Output output = options.output;
  if (output == Output::file) {
    try {
      // The file is created 0600 first; the sink then only opens it for appending.
      if (auto made = fs::touch_private_file(options.file); !made) {
        result = std::unexpected(made.error().message());
        output = Output::standard_output;
      } else {
        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(options.file.string(), false);
      }
    } catch (const spdlog::spdlog_ex& e) {
      result = std::unexpected(std::string(e.what()));
      output = Output::standard_output;
    }
  }
  if (output == Output::standard_output || output == Output::standard_error) {
    const int fd = output == Output::standard_output ? STDOUT_FILENO : STDERR_FILENO;
    if (options.color && ::isatty(fd) == 1) {
      // The terminal check has just been made, so the sink is told to colour in any case.
      auto console = output == Output::standard_output
                         ? spdlog::sink_ptr(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always))
                         : spdlog::sink_ptr(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::always));
      sink = console;
    } else {
      sink = output == Output::standard_output ? spdlog::sink_ptr(std::make_shared<spdlog::sinks::stdout_sink_mt>())
                                      : spdlog::sink_ptr(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    }
  }
  // Set before the sink is published, so no thread can write a line through it in spdlog's default
  // layout.
  sink->set_formatter(make_formatter());

  State& s = state();
  std::unique_lock lock(s.mutex);
  if (s.sink) s.sink->flush();
  // Filter and sink must both be replaced before the loop, since make_logger reads them from the
  // state.
  s.filter = options.filter;
  s.sink = sink;
  // Loggers handed out earlier keep working: each is rebuilt on the new sink with its new level.
  for (auto& [target, logger] : s.loggers) logger = make_logger(s, target);
  return result;
}

void warn_unknown_filter(std::string_view target, std::string_view value) {
  warn(target, fmt::format(kUnknownFilter, value));
}

void flush() {
  State& s = state();
  std::shared_lock lock(s.mutex);
  s.sink->flush();
}

bool enabled(std::string_view target, Level level) {
  // Off is spdlog's highest level, so should_log would accept it under any threshold.
  if (level == Level::off) return false;
  return logger_for(target)->should_log(to_spdlog(level));
}

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (level == Level::off) return;
  const auto logger = logger_for(target);
  const auto spd_level = to_spdlog(level);
  // Tested before the line is built, so that a filtered message costs only the lookup.
  if (!logger->should_log(spd_level)) return;
  std::string line;
  line.reserve(message.size());
  append_message(line, message);
  for (const auto& field : fields) {
    line.push_back(' ');
    line.append(field.key);
    line.push_back('=');
    append_field_value(line, field.value);
  }
  // Passed as a string view, the line is logged as it stands, and braces in it are not read as
  // format fields. The message "up" with the fields port 80 and host "a b" arrives as: up port=80
  // host="a b"
  logger->log(spd_level, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace base::log

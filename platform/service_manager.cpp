#include "platform/service_manager.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/service_manager_standin.hpp"
#include "platform/service_manager_systemd.hpp"

namespace platform::service_manager {
namespace {

namespace text {
constexpr std::string_view unknown_error = "the service manager failed (error {})";
constexpr std::string_view bad_choice = "VELMOR_SERVICE_MANAGER must be 'systemd' or 'standin', not '{}'";
}  // namespace text

// What each number this layer gives means here, in this system's own words.
std::string message(std::uint32_t code) {
  switch (code) {
    case error::file_not_found: return "the service's program was not found";
    case error::access_denied: return "the service's program may not be run (permission denied)";
    case error::call_not_implemented: return "the service does not handle this control";
    case error::invalid_service_control: return "the service does not accept this control now";
    case error::request_timeout: return "the service did not answer the start or control request in time";
    case error::already_running: return "the service is already running";
    case error::does_not_exist: return "the service is not installed";
    case error::not_active: return "the service is not running";
    case error::controller_connect: return "this process was not started by a service manager";
    case error::process_aborted: return "the service's process ended without reporting its stop";
    case error::marked_for_delete: return "the service is being removed; it goes once it has stopped";
    case error::service_exists: return "the service is already installed";
    // A number without a text of its own stays visible: 1061 gives "the service manager failed
    // (error 1061)".
    default: return fmt::format(text::unknown_error, code);
  }
}

// Unset and set to nothing both come back empty, so callers only test for empty.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

ManagerError ManagerError::of(std::uint32_t code) {
  return ManagerError{code, message(code)};
}

std::string_view state_name(State state) {
  switch (state) {
    case State::stopped: return "Stopped";
    case State::start_pending: return "StartPending";
    case State::stop_pending: return "StopPending";
    case State::running: return "Running";
    case State::continue_pending: return "ContinuePending";
    case State::pause_pending: return "PausePending";
    case State::paused: return "Paused";
  }
  // Reached only by a value cast from outside the enumeration.
  return "Stopped";
}

Result<std::shared_ptr<ServiceManager>> open_manager(StandinCommand standin_command) {
  std::string forced = env("VELMOR_SERVICE_MANAGER");
  if (forced.empty()) forced = systemd::available() ? "systemd" : "standin";
  if (forced == "systemd") return systemd::make_manager();
  // A misspelt choice is an error and does not fall back to detection.
  if (forced != "standin") return std::unexpected(ManagerError::other(fmt::format(text::bad_choice, forced)));
  auto dir = standin::default_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return standin::make_manager(std::move(*dir), standin::process_launcher(std::move(standin_command)));
}

// Reads its variables before removing the two socket entries, so a second call in the same process
// finds neither and gives controller_connect.
Result<std::unique_ptr<ServiceConnection>> connect_service(std::string_view) {
  std::string forced = env("VELMOR_SERVICE_MANAGER");
  std::string notify = env("NOTIFY_SOCKET");
  std::string standin_socket = env(std::string(standin::socket_variable).c_str());
  // The service's own children must not report in its name.
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv(std::string(standin::socket_variable).c_str());
  // Without a forced choice systemd wins when both sockets are set. A forced back end whose own
  // socket is absent gives controller_connect, even if the other's is there.
  if (forced != "standin" && !notify.empty()) return systemd::connect_as_service(notify);
  if (forced != "systemd" && !standin_socket.empty()) return standin::connect_as_service(standin_socket);
  return std::unexpected(ManagerError::of(error::controller_connect));
}

// ---- command lines ------------------------------------------------------------------------------------------

std::string quote_element(std::string_view element) {
  // Without quotes an empty element would vanish between two blanks when the line is split.
  bool needs_quotes = element.empty() || element.find_first_of(" \t\n\v\"") != std::string_view::npos;
  if (!needs_quotes) return std::string(element);
  std::string out = "\"";
  // Backslashes are held back until the next character shows whether they stand before a quote.
  std::size_t backslashes = 0;
  for (char c : element) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each held backslash is doubled and one more escapes the quote: one backslash and a quote
      // become three backslashes and a quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string join_command_line(const std::vector<std::string>& elements) {
  std::string out;
  for (const auto& element : elements) {
    if (!out.empty()) out += ' ';
    out += quote_element(element);
  }
  return out;
}

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string element;
    // Quotes may open and close inside an element: a"b c"d is the single element ab cd.
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t run = 0;
        while (i < line.size() && line[i] == '\\') ++run, ++i;
        if (i < line.size() && line[i] == '"') {
          // 2n backslashes and a quote: n backslashes, and the quote opens or closes; 2n+1: n and a literal quote.
          element.append(run / 2, '\\');
          // After an even run the quote stays unread, and the next round of the loop handles it
          // like any other quote.
          if (run % 2 == 1) {
            element += '"';
            ++i;
          }
        } else {
          element.append(run, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes, a doubled quote is one literal quote.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          element += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      element += c;
      ++i;
    }
    // Two quotes alone arrive here as an empty element, which is kept, so empty arguments survive
    // the round trip.
    out.push_back(std::move(element));
  }
  return out;
}

}  // namespace platform::service_manager

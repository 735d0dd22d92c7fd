// Runtime children: a personal runtime started with exactly its prepared environment, its standard output as a
// bounded queue of lines, the last lines of its standard error (redacted) and an orderly stop.
//
//   auto child = process::spawn_runtime(std::move(command));   // inside the runtime: starts two reader tasks
//   co_await child->write_line(R"({"id":1})");
//   while (auto line = co_await child->next_line()) handle(*line);
//   co_await process::shutdown_child(std::move(*child));      // input closed, 5 s, then killed
//
// The child runs in a session of its own below a keeper process that holds every process it starts; dropping
// the RuntimeChild kills all of them (also one that opened a session of its own) and reaps the child.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/task.hpp"
#include "edge-core/personal_runtimes/environment.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"

namespace platform::process {
class Child;
}

namespace edge::bridges {

// What a driver asks to start.
struct RuntimeCommand {
  std::string program;  // a path, or a name looked up on the PATH of `env`; also the child's label in the log
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  platform::child_environment::RuntimeEnvironment env;  // the child's complete environment
};

namespace process {

inline constexpr std::size_t kStdoutQueueLines = 256;
inline constexpr std::size_t kStderrTailLines = 64;
inline constexpr std::string_view kLogTarget = "velmor_edge_core::personal_runtimes::process";

inline constexpr std::string_view kStdinClosed = "runtime stdin is closed";

// The longest line read from a child's output or error stream (an image in base64 fits). Past it, standard
// output ends with kOutputLineTooLong as the newest standard-error line; a standard-error line is cut.
inline constexpr std::size_t kLineLimit = std::size_t{64} << 20;
inline constexpr std::string_view kOutputLineTooLong = "runtime output line longer than 64 MiB; output closed";

// The newest standard-error lines of a child, redacted, shared by its reader and every holder of a handle.
class StderrTail {
 public:
  void push(std::string line);
  std::optional<std::string> last() const;
  std::vector<std::string> lines() const;
  std::vector<std::string> take();
  // Set by the reader once standard error has ended and its last line is kept.
  void mark_ended() { ended_.store(true); }
  bool ended() const { return ended_.load(); }

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::atomic<bool> ended_{false};
};
using StderrTailHandle = std::shared_ptr<StderrTail>;

// Appends a line, dropping the oldest when 64 are held.
void push_stderr_line(const StderrTailHandle& tail, std::string line);
// The newest line, or nothing.
std::optional<std::string> last_stderr_line(const StderrTailHandle& tail);
// Copies of every line, oldest first.
std::vector<std::string> stderr_lines(const StderrTailHandle& tail);
// Every line, oldest first, leaving the tail empty.
std::vector<std::string> take_stderr_lines(const StderrTailHandle& tail);

}  // namespace process

class RuntimeChild;
namespace process {
std::expected<RuntimeChild, personal_runtimes::ProviderFailure> spawn_runtime(RuntimeCommand command);
}

// A started runtime child, owned by one holder at a time.
class RuntimeChild {
 public:
  RuntimeChild(RuntimeChild&&) noexcept;
  RuntimeChild& operator=(RuntimeChild&&) noexcept;
  ~RuntimeChild();

  // The next line of standard output (without its terminator; bytes that are not UTF-8 replaced by U+FFFD),
  // or nothing once the output has ended and every line was taken. Lines already read stay available after the
  // child has exited.
  base::rt::Task<std::optional<std::string>> next_line();
  // Writes the bytes and "\n" as one line. Failures: "runtime stdin is closed", "write to runtime failed: {}",
  // "flush to runtime failed: {}", redacted.
  base::rt::Task<std::expected<void, std::string>> write_line(std::string_view bytes);
  // Closes standard input, so that the child reads the end of its input.
  void close_stdin();

  const process::StderrTailHandle& stderr_tail() const;
  platform::process::Child& child();
  const std::string& program() const;

 private:
  friend std::expected<RuntimeChild, personal_runtimes::ProviderFailure> process::spawn_runtime(RuntimeCommand command);
  struct State;
  explicit RuntimeChild(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

namespace process {

// Starts the child with its three streams piped and exactly `command.env` as its environment, and its two
// reader tasks (call it inside the runtime). A program that does not exist is runtime_not_installed, any other
// failure to start runtime_start_failed, both "{program}: {system text}".
std::expected<RuntimeChild, personal_runtimes::ProviderFailure> spawn_runtime(RuntimeCommand command);

// Closes the child's input, waits at most 5 s (on the runtime's clock) for it to exit, kills it if it has not,
// and drops it, which kills whatever else it started that is still running.
base::rt::Task<void> shutdown_child(RuntimeChild child);

// Every line of the child's standard output, until the output ends.
base::rt::Task<std::vector<std::string>> output_lines(RuntimeChild& child);

// The lines with "\n" between them, as a runtime printed them.
std::string joined_lines(const std::vector<std::string>& lines);

// Standard error is read by a task of its own: waits (up to a second) until it has kept the last lines of a
// child that has ended.
base::rt::Task<void> settle_stderr(const StderrTailHandle& tail);

}  // namespace process

}  // namespace edge::bridges

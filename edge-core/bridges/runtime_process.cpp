#include "edge-core/bridges/runtime_process.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/rt/channel.hpp"
#include "base/rt/select.hpp"
#include "base/text/utf8.hpp"
#include "edge-core/redact/redact.hpp"
#include "platform/process.hpp"

namespace edge::bridges {

namespace rt = base::rt;
namespace pp = platform::process;
using namespace std::chrono_literals;

namespace process {

void StderrTail::push(std::string line) {
  std::lock_guard lock(mutex_);
  if (lines_.size() >= kStderrTailLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::optional<std::string> StderrTail::last() const {
  std::lock_guard lock(mutex_);
  if (lines_.empty()) return std::nullopt;
  return lines_.back();
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::vector<std::string> StderrTail::take() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
  lines_.clear();
  return out;
}

void push_stderr_line(const StderrTailHandle& tail, std::string line) { tail->push(std::move(line)); }
std::optional<std::string> last_stderr_line(const StderrTailHandle& tail) { return tail->last(); }
std::vector<std::string> stderr_lines(const StderrTailHandle& tail) { return tail->lines(); }
std::vector<std::string> take_stderr_lines(const StderrTailHandle& tail) { return tail->take(); }

namespace {

// Splits a byte stream into lines at "\n", dropping a "\r" just before it. Bytes that are not UTF-8 become
// U+FFFD instead of ending the stream, so a stray byte never stops a reader.
class LineSplitter {
 public:
  void feed(std::string_view bytes) {
    if (skipping_) {
      const auto end = bytes.find('\n');
      if (end == std::string_view::npos) return;
      skipping_ = false;
      bytes.remove_prefix(end + 1);
    }
    pending_.append(bytes);
  }

  // Whether the line being read, not ended yet, is already longer than a line may be.
  bool overlong() const { return pending_.size() - start_ > kLineLimit; }

  // The overlong line cut at the limit; the rest of it, up to its end, is dropped as it arrives.
  std::string cut() {
    std::string out = base::text::decode_lossy(std::string_view(pending_).substr(start_, kLineLimit));
    const auto end = pending_.find('\n', start_);
    if (end == std::string::npos) {
      pending_.clear();
      skipping_ = true;
    } else {
      pending_.erase(0, end + 1);
    }
    start_ = scanned_ = 0;
    return out;
  }

  std::optional<std::string> next() {
    const auto end = pending_.find('\n', scanned_);
    if (end == std::string::npos) {
      scanned_ = pending_.size();
      return std::nullopt;
    }
    std::string_view line(pending_.data() + start_, end - start_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string out = base::text::decode_lossy(line);
    start_ = scanned_ = end + 1;
    return out;
  }

  // Compacts the buffer once every complete line has been taken.
  void compact() {
    pending_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }

  // The last line, which needs no terminator.
  std::optional<std::string> finish() {
    if (start_ >= pending_.size()) return std::nullopt;
    std::string out = base::text::decode_lossy(std::string_view(pending_).substr(start_));
    pending_.clear();
    start_ = scanned_ = 0;
    return out;
  }

 private:
  std::string pending_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
  bool skipping_ = false;
};

constexpr std::size_t kReadBuffer = 8192;

// A line of standard output past the limit ends the output as a broken stream would: the consumer sees the
// end, the reason is the newest line of the standard-error tail, and the child, whose output is closed, is
// stopped by its holder as one that has exited.
rt::Task<void> read_stdout_lines(pp::Pipe pipe, rt::Sender<std::string> lines, std::string label,
                                 StderrTailHandle tail) {
  LineSplitter split;
  std::string buffer(kReadBuffer, '\0');
  for (;;) {
    auto n = co_await pipe.read_some(buffer);
    if (!n || *n == 0) break;
    split.feed(std::string_view(buffer.data(), *n));
    while (auto line = split.next()) {
      if (!co_await lines.send(std::move(*line))) co_return;
    }
    if (split.overlong()) {
      base::log::warn(kLogTarget, kOutputLineTooLong, {{"runtime", label}});
      push_stderr_line(tail, std::string(kOutputLineTooLong));
      co_return;
    }
    split.compact();
  }
  if (auto last = split.finish()) co_await lines.send(std::move(*last));
}

rt::Task<void> read_stderr_lines(pp::Pipe pipe, std::string label, StderrTailHandle tail) {
  LineSplitter split;
  std::string buffer(kReadBuffer, '\0');
  const auto keep = [&](const std::string& line) {
    std::string clean = redact::redact(line);
    base::log::debug(kLogTarget, clean, {{"runtime", label}});
    push_stderr_line(tail, std::move(clean));
  };
  for (;;) {
    auto n = co_await pipe.read_some(buffer);
    if (!n || *n == 0) break;
    split.feed(std::string_view(buffer.data(), *n));
    while (auto line = split.next()) keep(*line);
    // Standard error is always drained: an overlong line is kept cut, the rest of it dropped.
    if (split.overlong()) keep(split.cut());
    split.compact();
  }
  if (auto last = split.finish()) keep(*last);
  tail->mark_ended();
}

}  // namespace
}  // namespace process

struct RuntimeChild::State {
  State(std::string program, pp::Child child, pp::Pipe stdin_pipe, rt::Receiver<std::string> lines,
        process::StderrTailHandle tail)
      : program(std::move(program)),
        child(std::move(child)),
        stdin_pipe(std::move(stdin_pipe)),
        stdout_lines(std::move(lines)),
        tail(std::move(tail)) {}

  // Destroyed in reverse order: the queue's receiver first, so that a waiting reader lets go, the child last,
  // which kills its group.
  std::string program;
  pp::Child child;
  std::optional<pp::Pipe> stdin_pipe;
  rt::Receiver<std::string> stdout_lines;
  process::StderrTailHandle tail;
};

RuntimeChild::RuntimeChild(std::unique_ptr<State> state) : state_(std::move(state)) {}
RuntimeChild::RuntimeChild(RuntimeChild&&) noexcept = default;
RuntimeChild& RuntimeChild::operator=(RuntimeChild&&) noexcept = default;
RuntimeChild::~RuntimeChild() = default;

rt::Task<std::optional<std::string>> RuntimeChild::next_line() { co_return co_await state_->stdout_lines.recv(); }

rt::Task<std::expected<void, std::string>> RuntimeChild::write_line(std::string_view bytes) {
  auto& pipe = state_->stdin_pipe;
  if (!pipe || !pipe->is_open()) co_return std::unexpected(redact::redact(process::kStdinClosed));
  std::string line;
  line.reserve(bytes.size() + 1);
  line.append(bytes);
  line.push_back('\n');
  // A pipe holds no buffer of ours, so once the line is written it is flushed as well.
  auto written = co_await pipe->write_all(line);
  if (!written) {
    co_return std::unexpected(redact::redact(fmt::format("write to runtime failed: {}", written.error().message())));
  }
  co_return std::expected<void, std::string>{};
}

void RuntimeChild::close_stdin() { state_->stdin_pipe.reset(); }

const process::StderrTailHandle& RuntimeChild::stderr_tail() const { return state_->tail; }
pp::Child& RuntimeChild::child() { return state_->child; }
const std::string& RuntimeChild::program() const { return state_->program; }

namespace process {

std::expected<RuntimeChild, personal_runtimes::ProviderFailure> spawn_runtime(RuntimeCommand command) {
  pp::Command c;
  c.program = command.program;
  c.args = std::move(command.args);
  c.working_dir = std::move(command.working_dir);
  std::vector<pp::EnvVar> env;
  env.reserve(command.env.size());
  for (const auto& [name, v] : command.env.vars()) env.push_back({name, v.value});
  c.env = std::move(env);
  // Whatever the runtime starts ends with it, also a program that opens a session of its own.
  c.contain_descendants = true;

  auto child = pp::Child::spawn(c);
  if (!child) {
    const auto code = child.error().program_not_found() ? personal_runtimes::ProviderErrorCode::runtime_not_installed
                                                        : personal_runtimes::ProviderErrorCode::runtime_start_failed;
    return std::unexpected(
        personal_runtimes::ProviderFailure(code, fmt::format("{}: {}", command.program, child.error().system_text())));
  }
  pp::Pipe stdin_pipe(child->take_stdin());
  auto [tx, rx] = rt::channel<std::string>(kStdoutQueueLines);
  auto tail = std::make_shared<StderrTail>();
  rt::spawn(read_stdout_lines(pp::Pipe(child->take_stdout()), std::move(tx), command.program, tail));
  rt::spawn(read_stderr_lines(pp::Pipe(child->take_stderr()), command.program, tail));
  return RuntimeChild(std::make_unique<RuntimeChild::State>(std::move(command.program), std::move(*child),
                                                            std::move(stdin_pipe), std::move(rx), std::move(tail)));
}

rt::Task<void> shutdown_child(RuntimeChild child) {
  child.close_stdin();
  auto& process = child.child();
  auto exited = co_await rt::timeout(5s, process.wait());
  if (!exited) {
    process.kill();
    (void)co_await process.wait();
  }
}

rt::Task<std::vector<std::string>> output_lines(RuntimeChild& child) {
  std::vector<std::string> lines;
  while (auto line = co_await child.next_line()) lines.push_back(std::move(*line));
  co_return lines;
}

rt::Task<void> settle_stderr(const StderrTailHandle& tail) {
  for (int i = 0; i < 100 && !tail->ended(); ++i) co_await rt::sleep(10ms);
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace process


}  // namespace edge::bridges

// The one error type of the async runtime: why an awaited operation produced no result.
#pragma once

#include <exception>
#include <string>

namespace base::rt {

enum class ErrorKind {
  aborted,    // the task was aborted through its join handle
  cancelled,  // a cancellation token fired before the operation finished
  timed_out,  // the time limit passed before the operation finished
  closed,     // the other end of a channel went away
  failed,     // the task's body threw; the detail holds what it said
};

class Error {
 public:
  explicit Error(ErrorKind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  static Error aborted() { return Error(ErrorKind::aborted); }
  static Error cancelled() { return Error(ErrorKind::cancelled); }
  static Error timed_out() { return Error(ErrorKind::timed_out); }
  static Error closed() { return Error(ErrorKind::closed); }
  static Error failed(std::string what) { return Error(ErrorKind::failed, std::move(what)); }

  ErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The display text, e.g. "task aborted" or "task failed: disk full".
  std::string message() const;

  friend bool operator==(const Error& a, const Error& b) = default;

 private:
  ErrorKind kind_;
  std::string detail_;
};

namespace detail {
// What an exception that ended a task said, for ErrorKind::failed.
std::string describe(std::exception_ptr error);
}  // namespace detail

}  // namespace base::rt

/*
 * Turns runtime errors and captured exceptions into display text; only a failed task's message
 * includes the stored detail.
 */
#include "base/rt/error.hpp"

namespace base::rt {

std::string Error::message() const {
  switch (kind_) {
    case ErrorKind::aborted:
      return "task aborted";
    case ErrorKind::cancelled:
      return "operation cancelled";
    case ErrorKind::timed_out:
      return "operation timed out";
    case ErrorKind::closed:
      return "channel closed";
    case ErrorKind::failed:
      return detail_.empty() ? std::string("task failed") : "task failed: " + detail_;
  }
  // Reached only by a value outside the enumerators.
  return "task failed";
}

}  // namespace base::rt

namespace base::rt::detail {

// An exception_ptr can only be inspected by rethrowing it, so `error` must not be null.
std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace base::rt::detail

// Another user of this computer, played by a test that runs as root.
#pragma once

#include <sys/fsuid.h>
#include <sys/types.h>
#include <unistd.h>

#include <utility>

namespace test_support {

// The user that plays the stranger: nobody.
inline constexpr uid_t kStranger = 65534;

// Whether this process may act as another user.
inline bool can_play_stranger() { return ::geteuid() == 0; }

// Runs `make` on this thread with the file-system identity of `uid`. A socket opened meanwhile belongs to that
// user, as the kernel tells every other process (its socket diagnostics, `ss -e`), just as one that a process of
// that user opened would; the thread is itself again afterwards.
template <class Make>
auto opened_as(uid_t uid, Make&& make) {
  const auto was = static_cast<uid_t>(::setfsuid(uid));
  struct Back {
    uid_t uid;
    ~Back() { ::setfsuid(uid); }
  } back{was};
  return std::forward<Make>(make)();
}

}  // namespace test_support

/*
 * Checks that profile_dir prefers a non-empty HOME and falls back to the password database when
 * HOME is empty.
 */
#include "platform/host.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

namespace platform::host {
namespace {

TEST(ProfileDir, HomeElseThePasswordDatabase) {
  const char* saved = std::getenv("HOME");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", "/srv/someone", 1);
  const auto from_home = profile_dir();
  ::setenv("HOME", "", 1);
  const auto from_database = profile_dir();
  // Restored before the checks, so that the skip below cannot leave HOME changed.
  if (saved) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");

  EXPECT_EQ(from_home, std::filesystem::path("/srv/someone"));
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr) GTEST_SKIP() << "this user has no password database entry";
  EXPECT_EQ(from_database, std::filesystem::path(entry->pw_dir));
}

}  // namespace
}  // namespace platform::host

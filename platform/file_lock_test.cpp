/*
 * Checks both locks on real files in a temporary folder, with rival claims from threads of one
 * process and from a forked child. A child reports its claim as one byte through a pipe, 'y' or
 * 'n', and the parent's blocking read puts its own claim after the child's. The tests that create
 * files remove the shared folder as their last step.
 */
#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace platform {
namespace {

// The pid keeps test runs in separate processes apart; within one process each call gives the same
// folder.
std::filesystem::path temp_dir() {
  auto dir = std::filesystem::temp_directory_path() / ("velmor-lock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(FileLock, ExcludesAnotherHolderInTheSameProcess) {
  auto path = temp_dir() / "a.lock";
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto work = [&] {
    for (int i = 0; i < 50; ++i) {
      auto lock = FileLock::acquire(path);
      ASSERT_TRUE(lock);
      int now = ++inside;
      // While the lock excludes, `now` is 1; a second thread inside would count 2, and `most`
      // keeps that after the count falls.
      most = std::max(most.load(), now);
      std::this_thread::yield();
      --inside;
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(most.load(), 1);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(path.parent_path());
}

TEST(FileLock, ExcludesAnotherProcessUntilReleased) {
  auto path = temp_dir() / "b.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = FileLock::acquire(path);
    char c = lock ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    // `_exit` runs no destructors, so it is the kernel's closing of the descriptor that releases
    // the lock after these 200 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto start = std::chrono::steady_clock::now();
  auto lock = FileLock::acquire(path);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(lock);
  // Half the hold time, since part of the 200 ms may pass before the parent's clock starts.
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  ::close(ready[1]);
  std::filesystem::remove_all(path.parent_path());
}

TEST(FileLock, MissingFolderIsAnError) {
  auto lock = FileLock::acquire("/nonexistent-velmor/x.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), std::errc::no_such_file_or_directory);
}

// One process hosts a node folder's services: a second claim, in this process or another, is refused at once with
// the holder's pid, and the claim ends with its holder, also when the holder is killed.
TEST(FolderLock, OneHolderAtATimeNamedInTheRefusal) {
  auto dir = temp_dir() / "node";
  std::filesystem::create_directories(dir);
  {
    // The scope ends this claim before the fork; still held, it would make the child report 'n'.
    auto held = FolderLock::try_acquire(dir);
    ASSERT_TRUE(held);
    auto again = FolderLock::try_acquire(dir);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().holder, ::getpid());
    struct stat st {};
    ASSERT_EQ(::stat((dir / FolderLock::file_name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = FolderLock::try_acquire(dir);
    char c = held ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto refused = FolderLock::try_acquire(dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().holder, child);
  ::kill(child, SIGKILL);
  int status = 0;
  // A reaped child has no open descriptors left, so the next claim cannot race with the kill.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(FolderLock::try_acquire(dir).has_value());
  ::close(ready[0]);
  ::close(ready[1]);

  auto missing = FolderLock::try_acquire(dir / "missing");
  ASSERT_FALSE(missing);
  // An empty holder tells a failed open from a refusal, where the holder is set, if only to 0.
  EXPECT_FALSE(missing.error().holder.has_value());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  std::filesystem::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace platform

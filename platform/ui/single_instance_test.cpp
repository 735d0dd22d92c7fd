/*
 * Runs the first and the later instance inside one test process, each test in a temporary folder
 * of its own. That works because flock belongs to the open file: a second open of the lock file
 * conflicts even within one process. The helpers claim the folder as one role or the other, and a
 * recorder collects what the server's thread delivers. The relaunch tests use a real child process
 * and the environment variable instead.
 */
#include "platform/ui/single_instance.hpp"

#include "platform/process.hpp"
#include "platform/sockets.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

using namespace std::chrono_literals;

// Filled on the server's thread and awaited on the test's, hence the mutex and the condition
// variable.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SecondStart> starts;

  std::function<void(SecondStart)> sink() {
    return [this](SecondStart s) {
      std::lock_guard lock(mutex);
      starts.push_back(std::move(s));
      cv.notify_all();
    };
  }
  // Returns the count whether or not n was reached, so a test can also wait a short while and
  // expect 0.
  std::size_t wait_for(std::size_t n, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, limit, [&] { return starts.size() >= n; });
    return starts.size();
  }
};

// Gives null when the claim turned into a hand-over, without recording a failure for it; callers
// have to check the result. The server it returns listens but does not serve yet.
std::unique_ptr<InstanceServer> first(const std::filesystem::path& dir) {
  auto claim = claim_instance(dir, {{"velmor-desktop"}, "/"});
  EXPECT_TRUE(claim) << (claim ? "" : claim.error());
  if (!claim || !std::holds_alternative<std::unique_ptr<InstanceServer>>(*claim)) return nullptr;
  return std::move(std::get<std::unique_ptr<InstanceServer>>(*claim));
}

// Gives none when this start became the first instance instead of a later one.
std::optional<Forwarded> later(const std::filesystem::path& dir, const SecondStart& self,
                               std::chrono::milliseconds timeout = kHandOverTimeout) {
  auto claim = claim_instance(dir, self, timeout);
  EXPECT_TRUE(claim) << (claim ? "" : claim.error());
  if (!claim || !std::holds_alternative<Forwarded>(*claim)) return std::nullopt;
  return std::get<Forwarded>(*claim);
}

// A first instance that takes hand-overs in.
struct Serving : testing::Test {
  test_support::TempDir dir;
  std::unique_ptr<InstanceServer> server = first(dir.path());
  Received received;
  void SetUp() override {
    ASSERT_TRUE(server);
    server->serve(received.sink());
  }
};

TEST_F(Serving, ASecondStartHandsItsArgumentsToTheFirstAndEndsWithZero) {
  const SecondStart self{{"/usr/bin/velmor-desktop", "velmor://run?task=a%20b", "--x"}, "/home/u/work"};
  const auto forwarded = later(dir.path(), self);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->status, 0);
  // The wait is needed even after status 0, because the server acknowledges before it delivers.
  ASSERT_EQ(received.wait_for(1), 1u);
  EXPECT_EQ(received.starts[0].args, self.args);
  EXPECT_EQ(received.starts[0].cwd, self.cwd);
  EXPECT_EQ(std::filesystem::status(dir / kInstanceSocket).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(SingleInstance, AFirstInstanceThatDoesNotAnswerEndsTheSecondWithOne) {
  test_support::TempDir dir;
  // The kernel completes connections into the listen backlog, so the later start connects and
  // sends, then runs out of time waiting for the reply.
  auto server = first(dir.path());  // listening, but not taking anything in
  ASSERT_TRUE(server);
  testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  const auto forwarded = later(dir.path(), {{"exe"}, "/"}, 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  // Ends the capture before the first assertion that could leave the test early.
  const auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->status, 1);
  EXPECT_EQ(err, std::string(kNoAnswer) + "\n");
  EXPECT_GE(took, 300ms);
  // Well below the default of five seconds, so it shows that the 300 ms passed in were used.
  EXPECT_LT(took, 3s);
}

TEST(SingleInstance, TheLockHoldersTakerReplacesAStaleSocket) {
  test_support::TempDir dir;
  {
    // A socket file left by an instance that died.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = sockets::address_of((dir / kInstanceSocket).string());
    ASSERT_TRUE(address);
    // Binding creates the socket file and closing the descriptor does not remove it. Nobody holds
    // the lock, so the next claim is a first one that finds the path taken.
    ASSERT_EQ(::bind(fd, address->get(), address->length), 0);
    ::close(fd);
  }
  auto server = first(dir.path());
  ASSERT_TRUE(server);
  Received received;
  server->serve(received.sink());
  const auto forwarded = later(dir.path(), {{"exe", "velmor://agent/x"}, "/"});
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->status, 0);
  EXPECT_EQ(received.wait_for(1), 1u);
}

// The byte E9 before a dot and a lone FF are not valid UTF-8; each arrives as EF BF BD, the
// encoding of U+FFFD. The argument after the damaged one must come through unchanged.
TEST_F(Serving, BytesThatAreNoTextStillHandOver) {
  const auto forwarded = later(dir.path(), {{"exe", "/tmp/caf\xe9.txt", "velmor://agent/1"}, "/home/\xff"});
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->status, 0);
  ASSERT_EQ(received.wait_for(1), 1u);
  EXPECT_EQ(received.starts[0].args,
            (std::vector<std::string>{"exe", "/tmp/caf\xef\xbf\xbd.txt", "velmor://agent/1"}));
  EXPECT_EQ(received.starts[0].cwd, "/home/\xef\xbf\xbd");
}

// Writes to the socket directly, since hand_over would refuse the long line itself and cannot
// produce the other two. The first line passes the limit through its JSON frame around
// kMaxHandOver letters; the others have args as a string and an array at the top.
TEST_F(Serving, AnOverlongOrMalformedHandOverIsDroppedUnanswered) {  const std::string too_long = "{\"args\":[\"" + std::string(kMaxHandOver, 'a') + "\"],\"cwd\":\"/\"}\n";
  for (const std::string& line : {too_long, std::string("{\"args\":\"exe\",\"cwd\":\"/\"}\n"), std::string("[1]\n")}) {
    auto conn = sockets::connect_to((dir / kInstanceSocket).string());
    ASSERT_TRUE(conn);
    (void)!::send(conn->get(), line.data(), line.size(), MSG_NOSIGNAL);
    ::shutdown(conn->get(), SHUT_WR);
    char c = 0;
    // Closing with unread data can show up as a reset (-1) instead of an end of stream (0); both
    // mean no reply.
    EXPECT_LE(::recv(conn->get(), &c, 1, 0), 0) << line.substr(0, 40);
  }
  EXPECT_EQ(received.wait_for(1, 200ms), 0u);
}

// The temporary server is destroyed at once. Had its lock stayed held, the second claim would
// become a hand-over and give null.
TEST(SingleInstance, DroppingTheFirstLetsTheNextStartBeFirst) {
  test_support::TempDir dir;
  first(dir.path()).reset();
  EXPECT_TRUE(first(dir.path()));
}

TEST(Relaunch, WaitsForThePredecessorAndForgetsIt) {
  process::Command cmd;
  cmd.program = "sleep";
  cmd.args = {"0.3"};
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child);
  const auto pid = std::to_string(child->pid());
  test_support::ScopedEnv env(std::string(kRelaunchAfterPid).c_str(), pid.c_str());
  const auto started = std::chrono::steady_clock::now();
  wait_for_predecessor();
  // Below the child's 300 ms, because the child is already running when the clock starts.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_TRUE(child->try_wait().has_value());
  EXPECT_EQ(std::getenv(std::string(kRelaunchAfterPid).c_str()), nullptr);
}

// The empty text and "abc" do not parse, "0" and "-5" are not positive, and 999999999 is above the
// largest pid Linux gives out, so no pidfd opens. A real wait would last the full 2 s and break
// the 500 ms bound.
TEST(Relaunch, NothingToWaitForWithoutAPredecessor) {
  for (const char* value : {"", "abc", "0", "-5", "999999999"}) {
    test_support::ScopedEnv env(std::string(kRelaunchAfterPid).c_str(), value);
    const auto started = std::chrono::steady_clock::now();
    wait_for_predecessor(2s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << value;
  }
}

}  // namespace
}  // namespace platform::ui

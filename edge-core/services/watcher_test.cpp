/*
 * Checks the pattern dialect and path filter directly, then runs the whole trigger against real
 * folders and real time. The shared fixture takes a bool that simulates the watch limit, so the
 * same scenarios run on inotify and on polling; a derived fixture holds what only inotify
 * promises. In each run a separate thread changes the folder while the trigger works on the
 * runtime's thread, and a collector records the events with their times. The last test covers runs
 * that fail before any watching starts.
 */
#include "edge-core/services/watcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "base/rt/clock.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::services::watcher {
namespace {

namespace fs = std::filesystem;
namespace rt = base::rt;
using namespace std::chrono_literals;

TEST(GlobTest, CompilesTheDialectAndMatchesNamesCaseSensitively) {
  struct Case {
    std::string pattern;
    std::string name;
    bool matches;
  };
  // Several cases pin one decision each: "é" is two bytes but one character, a leading "]" is a
  // class member, a backslash and a comma outside braces stand for themselves, and a pattern with
  // a folder part does not match a bare name.
  const std::vector<Case> cases = {
      {"*.pdf", "a.pdf", true},          {"*.pdf", "b.PDF", false},       {"*.pdf", ".pdf", true},
      {"?.txt", "a.txt", true},          {"?.txt", "ab.txt", false},      {"?.txt", "é.txt", true},
      {"[ab]*", "apple", true},          {"[ab]*", "cherry", false},      {"[!ab]*", "cherry", true},
      {"[a-c]x", "bx", true},            {"[a-c]x", "dx", false},         {"[]]", "]", true},
      {"{*.md,*.txt}", "notes.txt", true}, {"{*.md,*.txt}", "notes.pdf", false},
      {"a{b,c{d,e}}f", "acef", true},    {"a{b,c{d,e}}f", "acf", false},  {"a\\b", "a\\b", true},
      {"*a*b*c", "xxaxxbxxc", true},     {"*a*b*c", "xxaxxcxxb", false},  {"report*", "report", true},
      {"dir/*.txt", "a.txt", false},     {"a,b", "a,b", true},
  };
  for (const auto& c : cases) {
    auto glob = Glob::compile(c.pattern);
    ASSERT_TRUE(glob) << c.pattern << ": " << glob.error();
    EXPECT_EQ(glob->matches(c.name), c.matches) << c.pattern << " vs " << c.name;
  }
  // The messages are compared in full because run puts them into the error shown for an invalid
  // glob.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[abc", "unclosed character class"},
      {"{a,b", "unclosed alternate group"},
      {"a}", "unopened alternate group"},
      {"[z-a]", "invalid range in character class"},
      {std::string("\xff*"), "pattern is not valid UTF-8"},
  };
  for (const auto& [pattern, message] : refused) {
    auto glob = Glob::compile(pattern);
    ASSERT_FALSE(glob) << pattern;
    EXPECT_EQ(glob.error(), message);
  }
}

// No file is created here, only folders: glob_match asks the file system nothing except whether
// the path is a directory. The leading dot is tested on the last name alone, so a file inside
// .hidden counts, whereas the output folder excludes everything below it.
TEST(GlobTest, FilterTakesFilesByNameOnlyAndSkipsHiddenOutputAndFolders) {
  test_support::TempDir dir;
  fs::create_directories(dir / "sub" / ".hidden");
  fs::create_directories(dir / "_velmor_output");
  auto pdf = *Glob::compile("*.pdf");
  struct Case {
    fs::path path;
    const Glob* glob;
    bool counts;
  };
  const std::vector<Case> cases = {
      {dir / "a.txt", nullptr, true},
      {dir / "gone.txt", nullptr, true},  // no longer exists: not a folder
      {dir / ".env", nullptr, false},
      {dir / "sub" / ".hidden" / "x.txt", nullptr, true},
      {dir / "sub", nullptr, false},
      {dir / "_velmor_output" / "result.txt", nullptr, false},
      {dir / "_Velmor_Output" / "result.txt", nullptr, true},
      {dir / "_velmor_output", nullptr, false},
      {dir / "a.pdf", &pdf, true},
      {dir / "a.PDF", &pdf, false},
      {dir / "sub" / "a.pdf", &pdf, true},
      {dir / std::string("bad\xff.txt"), nullptr, false},
      {fs::path("/"), nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.path, c.glob), c.counts) << c.path;
}

// What a watch reported, with the moment each event came.
struct Seen {
  std::string text;
  std::string files;
  rt::Instant at;
};

// Ends only when the event channel closes. The times come from the same clock as the fixture's
// marks, so the two can be subtracted.
rt::Task<std::vector<Seen>> collect(supervisor::EventReceiver receiver, std::shared_ptr<rt::Clock> clock) {
  std::vector<Seen> seen;
  while (auto event = co_await receiver.recv()) {
    seen.push_back({event->text, event->variables.count("files") ? event->variables.at("files") : "", clock->now()});
  }
  co_return seen;
}

// The parameter is simulate_watch_limit: false keeps the inotify watcher, true forces the polling
// one.
class FolderWatchTest : public ::testing::TestWithParam<bool> {
 protected:
  // The folder has to exist before a trigger runs, as both watchers refuse a missing one.
  FolderWatchTest() { fs::create_directories(root); }

  FolderWatchTrigger trigger(std::optional<std::string> glob = std::nullopt, std::chrono::milliseconds debounce = 750ms) {
    return FolderWatchTrigger(root, std::move(glob), debounce, FolderWatchOptions{.simulate_watch_limit = GetParam()});
  }

  // Runs the trigger in real time while `act` changes the folder on a thread of its own, waits `after` and
  // stops it. The marks of `act` (the moments it calls `mark`) let a test tell when an event came.
  std::vector<Seen> watch(const FolderWatchTrigger& t, const std::function<void(std::function<void()> mark)>& act,
                          rt::Duration after = 2000ms) {
    std::vector<Seen> seen;
    auto done = runtime.block_on([&]() -> rt::Task<void> {
      auto [events, receiver] = supervisor::event_channel();
      rt::CancellationToken cancel;
      auto clock = co_await rt::current_clock();
      auto collector = rt::spawn(collect(std::move(receiver), clock));
      auto running = rt::spawn(t.run(std::move(events), cancel));
      // Lets the trigger set up its watch or first snapshot. A change made earlier would belong to
      // the starting state and go unreported.
      co_await rt::sleep(poll_settle());
      // The changes come from another thread, as they would from another program, while the run goes on here.
      std::atomic<bool> acted{false};
      // The runtime has a single thread, and act blocks in pause. Run on that thread, act would
      // hold up the trigger for as long as it sleeps, and all the changes would seem to arrive
      // together.
      std::thread actor([&] {
        act([&] { marks.push_back(clock->now()); });
        acted = true;
      });
      while (!acted) co_await rt::sleep(10ms);
      // Joining before anything reads marks matters, since the actor thread writes them without a
      // lock.
      actor.join();
      // The wait has to outlast the debounce plus a polling round: with the defaults, 750 + 250 ms
      // fits within 2000 ms. Otherwise the cancel would discard the last batch.
      co_await rt::sleep(after);
      // Only the cancel below may end the run. This is what shows that events such as the loss of
      // the folder do not stop it.
      EXPECT_FALSE(running.is_finished());
      cancel.cancel();
      auto ended = co_await running.join();
      CO_ASSERT_TRUE(ended.has_value());
      EXPECT_TRUE(ended->has_value()) << ended->error().display();
      // Joined after the run, which was given the sending end of the channel; the collector waits
      // until that end is gone.
      auto got = co_await collector.join();
      CO_ASSERT_TRUE(got.has_value());
      seen = std::move(*got);
    });
    EXPECT_TRUE(done);
    return seen;
  }
  // The polling watcher takes its first look when the watch begins; changes must come after it.
  rt::Duration poll_settle() const { return GetParam() ? 300ms : 50ms; }
  // Real-time pauses between changes, long enough for one round of the polling watcher to see each.
  static void pause(std::chrono::milliseconds ms) { ::usleep(static_cast<useconds_t>(ms.count() * 1000)); }
  // The names must be listed in the order of std::set<fs::path>, which compares component by
  // component, because the result is compared as one string.
  std::string under(std::initializer_list<const char*> names) const {
    std::string out;
    for (const char* n : names) out += (out.empty() ? "" : "\n") + (root / n).string();
    return out;
  }

  test_support::TempDir dir;
  // Made canonical so that the expected names agree with the reported ones even if the temporary
  // folder is reached through a link.
  fs::path root = fs::canonical(dir.path()) / "watched";
  std::vector<rt::Instant> marks;
  rt::Runtime runtime = rt::Runtime::current_thread();
};

// The pauses of 200 ms are shorter than the 750 ms debounce, so all writes fall into one burst.
// They are made in the order c, a, b to show that the list is sorted and not in order of arrival.
TEST_P(FolderWatchTest, ThreeFilesChangedApartGiveOneSortedEventAfterTheQuietInterval) {
  auto t = trigger();
  auto seen = watch(t, [&](auto mark) {
    test_support::write_text(root / "c.txt", "1");
    pause(200ms);
    test_support::write_text(root / "a.txt", "1");
    test_support::write_text(root / "a.txt", "22");  // saved twice: listed once
    pause(200ms);
    test_support::write_text(root / "b.txt", "1");
    mark();
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "3 file(s) changed");
  EXPECT_EQ(seen[0].files, under({"a.txt", "b.txt", "c.txt"}));
  const auto after_last = seen[0].at - marks.at(0);
  EXPECT_GE(after_last, 750ms);
  // Polling may notice the last write up to one 250 ms round late, which makes about 1000 ms; the
  // rest of the bound is slack for a busy machine.
  EXPECT_LT(after_last, 1900ms);
}

// Each rejected path breaks a different rule: output folder, directory, leading dot, letter case.
// The two that count prove that the rejected ones did not stop the run.
TEST_P(FolderWatchTest, HiddenFilesOutputFoldersFoldersAndUnmatchedNamesNeverCount) {
  auto t = trigger("*.pdf");
  auto seen = watch(t, [&](auto) {
    fs::create_directories(root / "_velmor_output" / "deep");
    fs::create_directories(root / ".cache");
    fs::create_directories(root / "new.pdf");  // a folder, whatever its name
    test_support::write_text(root / ".secret.pdf", "x");
    test_support::write_text(root / "_velmor_output" / "deep" / "r.pdf", "x");
    test_support::write_text(root / "b.PDF", "x");
    pause(300ms);
    test_support::write_text(root / ".cache" / "seen.pdf", "x");  // a file in a hidden folder counts
    test_support::write_text(root / "a.pdf", "x");
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "2 file(s) changed");
  EXPECT_EQ(seen[0].files, under({".cache/seen.pdf", "a.pdf"}));
}

// early.txt is written straight after its three folders, probably before inotify has a watch on
// them, so it depends on the scan in add_tree. late.txt comes 300 ms later, when a watch on x
// should be in place.
TEST_P(FolderWatchTest, FilesInAFolderThatAppearsAreSeenAlsoWhenMadeBeforeItsWatch) {
  auto t = trigger();
  auto seen = watch(t, [&](auto) {
    fs::create_directories(root / "x" / "y" / "z");
    test_support::write_text(root / "x" / "y" / "z" / "early.txt", "x");
    pause(300ms);
    test_support::write_text(root / "x" / "late.txt", "x");
  });
  ASSERT_EQ(seen.size(), 1u);
  // late.txt comes first because "late.txt" sorts before "y" as the second component.
  EXPECT_EQ(seen[0].files, under({"x/late.txt", "x/y/z/early.txt"}));
}

// The links exist before the run starts. Had the outer one been followed, out/private.txt and
// out/new-private.txt would be listed. The loop link leads back to the root, which polling stops
// by remembering visited folders and inotify by not entering links.
TEST_P(FolderWatchTest, LinksOutOfTheFolderAndLinkCyclesAreNotFollowed) {
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  test_support::write_text(outside / "private.txt", "x");
  fs::create_directories(root / "sub");
  fs::create_directory_symlink(outside, root / "out");
  fs::create_directory_symlink(root, root / "sub" / "loop");
  auto t = trigger();
  auto seen = watch(t, [&](auto) {
    test_support::write_text(outside / "private.txt", "changed");
    test_support::write_text(outside / "new-private.txt", "x");
    pause(300ms);
    test_support::write_text(root / "sub" / "mine.txt", "x");
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].files, under({"sub/mine.txt"}));
}

// inotify reports the removed file and the lost folder, and polling sees an empty snapshot; the
// trigger's handler ignores both kinds. That the run goes on is checked inside watch.
TEST_P(FolderWatchTest, DeletingTheWatchedFolderNeitherEndsTheRunNorReportsAnything) {
  test_support::write_text(root / "old.txt", "x");
  auto t = trigger();
  auto seen = watch(t, [&](auto) { fs::remove_all(root); });
  EXPECT_TRUE(seen.empty());
}

INSTANTIATE_TEST_SUITE_P(Watchers, FolderWatchTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polling" : "Native"; });

// A fixture of its own, so that these tests can be instantiated for inotify alone. Polling would
// see a rename as one created and one removed name, and it cannot tell apart changes that fall
// within one round.
class NativeWatchTest : public FolderWatchTest {};

// The two halves of a rename both arrive as modified. a.txt no longer exists by the time it is
// filtered, but it passes because a missing path is not a directory.
TEST_P(NativeWatchTest, ARenameListsBothNames) {
  test_support::write_text(root / "a.txt", "x");
  auto t = trigger();
  auto seen = watch(t, [&](auto) { fs::rename(root / "a.txt", root / "b.txt"); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "2 file(s) changed");
  EXPECT_EQ(seen[0].files, under({"a.txt", "b.txt"}));
}

TEST_P(NativeWatchTest, ABurstOfRejectedPathsStillWaitsForQuietAndAZeroDebounceEmitsAtOnce) {
  auto t = trigger("*.txt");
  auto seen = watch(t, [&](auto mark) {
    test_support::write_text(root / "skip.bin", "x");
    pause(400ms);  // inside the quiet interval that the rejected path began
    test_support::write_text(root / "keep.txt", "x");
    mark();
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].files, under({"keep.txt"}));
  // skip.bin opened the burst about 400 ms earlier. If keep.txt had not restarted the timer, the
  // event would come only some 350 ms after the mark.
  EXPECT_GE(seen[0].at - marks.at(0), 750ms);

  auto quick = trigger(std::nullopt, 0ms);
  seen = watch(quick, [&](auto) {
    test_support::write_text(root / "one.txt", "x");
    pause(200ms);
    test_support::write_text(root / "two.txt", "x");
  });
  // Each burst ends at the first chance, so a file's creation and its write may even come apart.
  std::vector<std::string> files;
  for (const auto& event : seen) {
    EXPECT_EQ(event.text, "1 file(s) changed");
    // Repeats of the same file in a row are folded into one, leaving the order of the two files as
    // what is tested.
    if (files.empty() || files.back() != event.files) files.push_back(event.files);
  }
  EXPECT_EQ(files, (std::vector<std::string>{under({"one.txt"}), under({"two.txt"})}));
}

INSTANTIATE_TEST_SUITE_P(Native, NativeWatchTest, ::testing::Values(false));

class FolderWatchFailureTest : public support::VirtualTimeTest {};

// Each case fails at a different stage of run: compiling the glob, adding the inotify watch, and
// starting the polling watcher. A missing folder is not a reached limit, so the second case ends
// with the inotify error and does not fall back; the third simulates the limit to get to the
// polling error.
TEST_F(FolderWatchFailureTest, RunsFailOnABadGlobAndAFolderThatCannotBeWatched) {
  test_support::TempDir dir;
  struct Case {
    FolderWatchTrigger trigger;
    std::string error;
  };
  const std::vector<Case> cases = {
      {FolderWatchTrigger(dir.path(), "[abc", 750ms), "config error: invalid glob '[abc': unclosed character class"},
      {FolderWatchTrigger(dir / "missing", std::nullopt, 750ms),
       "config error: watch " + (dir / "missing").string() + ": No such file or directory"},
      {FolderWatchTrigger(dir / "missing", std::nullopt, 750ms, {.simulate_watch_limit = true}),
       "config error: poll watch " + (dir / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto done = runtime.block_on([&]() -> rt::Task<void> {
      auto [events, receiver] = supervisor::event_channel();
      // Nothing cancels this token, so the run can return only through its own failure.
      rt::CancellationToken never;
      auto ran = co_await c.trigger.run(events, never);
      // Reading error() from a successful result is undefined, so the coroutine has to stop here
      // if the run did not fail.
      CO_ASSERT_TRUE(!ran.has_value());
      EXPECT_EQ(ran.error().display(), c.error);
    });
    ASSERT_TRUE(done);
  }
}

}  // namespace
}  // namespace edge::services::watcher

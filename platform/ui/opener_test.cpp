/*
 * Runs the opener against recording programs named xdg-open and dbus-send and compares the
 * arguments they were given. As reveal_items does its work on a detached thread, its own result
 * only tells that the paths were accepted; the recorded calls show what came after. The checked
 * open is taken through a failure, a success, a program that outlasts the limit and a missing
 * program.
 */
#include "platform/ui/opener.hpp"

#include "base/fs/files.hpp"
#include "base/rt/runtime.hpp"
#include "tests/support/recording_program.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

TEST(Opener, RevealsItemsThroughTheFileManagersCall) {
  test_support::RecordingProgram opener("xdg-open");
  test_support::RecordingProgram bus("dbus-send");
  ASSERT_TRUE(make_xdg_opener()->reveal_items({"/tmp/a,b c", "/tmp/d"}));
  // The comma inside the first path arrives as %2C, so the one bare comma in the list still
  // separates the two items.
  EXPECT_EQ(bus.calls(),
            "--session|--print-reply|--reply-timeout=5000|--dest=org.freedesktop.FileManager1|--type=method_call|"
            "/org/freedesktop/FileManager1|org.freedesktop.FileManager1.ShowItems|"
            "array:string:file:///tmp/a%2Cb%20c,file:///tmp/d|string:|\n");
  EXPECT_EQ(opener.calls(std::chrono::milliseconds(200)), "");
}

TEST(Opener, WithoutAFileManagerTheFolderIsOpened) {
  test_support::RecordingProgram opener("xdg-open");
  test_support::RecordingProgram bus("dbus-send", 1);
  ASSERT_TRUE(make_xdg_opener()->reveal_items({"/tmp/x/report.zip"}));
  // The failing dbus-send makes show_items return false, and the thread then opens the parent
  // folder of the first path.
  EXPECT_EQ(opener.calls(), "/tmp/x|\n");
}

// The checked open waits for xdg-open's end, without holding on to what it started.
TEST(Opener, ACheckedOpenReportsTheHandlersFailureAndLetsALongOneGoOn) {
  using namespace std::chrono_literals;
  auto rt = base::rt::Runtime::multi_thread(1);
  const auto open = [&](std::chrono::milliseconds wait) {
    return rt.block_on(make_xdg_opener()->open_url_checked("https://example.com/", wait)).value();
  };
  {
    test_support::RecordingProgram failing("xdg-open", 4);
    auto failed = open(5s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "exit status 4");
    EXPECT_EQ(failing.calls(), "https://example.com/|\n");
  }
  {
    test_support::RecordingProgram fine("xdg-open");
    EXPECT_TRUE(open(5s));
  }
  {
    // Still running at the limit: taken as opened, and not ended with the call.
    test_support::TempDir dir;
    const auto mark = dir / "ran";
    (void)base::fs::replace_file(dir / "xdg-open", "#!/bin/sh\nsleep 1\ntouch '" + mark.string() + "'\n");
    ::chmod((dir / "xdg-open").c_str(), 0755);
    // The script's directory comes first so that its xdg-open is the one found; the system
    // directories stay for the sleep and touch it calls.
    test_support::ScopedEnv path("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(open(200ms));
    // Less than the script's sleep of 1 s, so the call must have come back at its 200 ms limit and
    // not at the script's end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    // Waits up to 150 times 20 ms, about 3 s, for the mark, which appears only if the script
    // outlived the call.
    for (int i = 0; i < 150 && !std::filesystem::exists(mark); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(std::filesystem::exists(mark));
  }
  {
    test_support::TempDir empty;
    test_support::ScopedEnv path("PATH", empty.path().c_str());
    auto missing = open(5s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "could not start xdg-open: No such file or directory");
  }
}

// All three are turned away before a program or thread is started.
TEST(Opener, RefusesWhatIsNoWholePathOrLooksLikeAnOption) {
  const auto opener = make_xdg_opener();
  EXPECT_FALSE(opener->reveal_items({"relative/file"}));
  EXPECT_FALSE(opener->open_url("--help"));
  EXPECT_FALSE(opener->open_url(""));
}

}  // namespace
}  // namespace platform::ui

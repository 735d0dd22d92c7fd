#include "platform/ui/opener.hpp"

#include "tests/support/recording_program.hpp"

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

TEST(Opener, RevealsItemsThroughTheFileManagersCall) {
  test_support::RecordingProgram opener("xdg-open");
  test_support::RecordingProgram bus("dbus-send");
  ASSERT_TRUE(make_xdg_opener()->reveal_items({"/tmp/a,b c", "/tmp/d"}));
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
  EXPECT_EQ(opener.calls(), "/tmp/x|\n");
}

TEST(Opener, RefusesWhatIsNoWholePathOrLooksLikeAnOption) {
  const auto opener = make_xdg_opener();
  EXPECT_FALSE(opener->reveal_items({"relative/file"}));
  EXPECT_FALSE(opener->open_url("--help"));
  EXPECT_FALSE(opener->open_url(""));
}

}  // namespace
}  // namespace platform::ui

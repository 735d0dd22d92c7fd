#include "platform/ui/deep_links.hpp"

#include "base/fs/files.hpp"
#include "platform/ui/autostart.hpp"
#include "tests/support/recording_program.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

TEST(LinksIn, TakesOnlyTheSchemesArgumentsAfterTheExecutable) {
  const std::vector<std::string> args{"velmor:run", "--flag", "velmor://run?task=a", "VELMOR://agent/x",
                                      "velmorx://no", "velmor", "https://example.org/"};
  EXPECT_EQ(links_in(args, "velmor"), (std::vector<std::string>{"velmor://run?task=a", "VELMOR://agent/x"}));
  EXPECT_TRUE(links_in({"exe"}, "velmor").empty());
}

TEST(DeepLinkHub, RegistersThisExecutableAsTheSchemesHandlerWithoutAShell) {
  test_support::TempDir data;
  test_support::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  test_support::RecordingProgram mime("xdg-mime");
  DeepLinkHub hub({"/opt/Velmor Desktop/velmor-desktop"}, "/opt/Velmor Desktop/velmor-desktop");
  EXPECT_FALSE(hub.current());
  ASSERT_TRUE(hub.register_scheme());
  EXPECT_EQ(mime.calls(), "default|velmor-desktop-handler.desktop|x-scheme-handler/velmor|\n");
  const auto entry = base::fs::read_file(data / "applications/velmor-desktop-handler.desktop");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry,
            "[Desktop Entry]\nType=Application\nName=Velmor Desktop\nExec=\"/opt/Velmor Desktop/velmor-desktop\" %u\n"
            "MimeType=x-scheme-handler/velmor;\nNoDisplay=true\nTerminal=false\n");
}

TEST(Autostart, TheEntryStartsTheRunningExecutable) {
  test_support::TempDir config;
  test_support::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
  struct Case {
    std::string exe;
    std::string exec;
  };
  for (const auto& c : {Case{"/usr/bin/velmor-desktop", "/usr/bin/velmor-desktop"},
                        Case{"/home/a b/100%/$x\"q", R"("/home/a b/100%%/\\$x\\"q")"}}) {
    auto autostart = make_xdg_autostart(c.exe, "Velmor Desktop");
    EXPECT_EQ(autostart->is_enabled(), false);
    ASSERT_TRUE(autostart->enable());
    EXPECT_EQ(autostart->is_enabled(), true);
    const auto entry = base::fs::read_file(config / "autostart/velmor-desktop.desktop");
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, "[Desktop Entry]\nType=Application\nName=Velmor Desktop\nExec=" + c.exec +
                          "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n");
    ASSERT_TRUE(autostart->disable());
    EXPECT_EQ(autostart->is_enabled(), false);
  }
}

}  // namespace
}  // namespace platform::ui

/*
 * Checks how links are picked from a command line, how the scheme's handler is registered and how
 * the autostart entry is written. The file tests point XDG variables at temporary folders and
 * compare the resulting files as exact text, while a recorded xdg-mime shows the arguments it was
 * given. register_scheme() looks its folders up in the environment on each call, so the variables
 * have to be set before it runs.
 */
#include "platform/ui/deep_links.hpp"

#include "base/fs/files.hpp"
#include "platform/ui/autostart.hpp"
#include "tests/support/recording_program.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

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
  // The space in the path forces the quoted form of Exec that is expected below.
  DeepLinkHub hub({"/opt/Velmor Desktop/velmor-desktop"}, "/opt/Velmor Desktop/velmor-desktop");
  EXPECT_FALSE(hub.current());
  ASSERT_TRUE(hub.register_scheme());
  // xdg-mime is given the entry's file name, not its path.
  EXPECT_EQ(mime.calls(), "default|velmor-desktop.desktop|x-scheme-handler/velmor|\n");
  const auto entry = base::fs::read_file(data / "applications/velmor-desktop.desktop");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry,
            "[Desktop Entry]\nType=Application\nName=Velmor Desktop\nExec=\"/opt/Velmor Desktop/velmor-desktop\" %u\n"
            "MimeType=x-scheme-handler/velmor;\nNoDisplay=true\nTerminal=false\n");
}

// Earlier versions registered the entry as "velmor-desktop-handler.desktop": the entry goes, and so does the
// default that named it, while the user's other lines stay as they were.
TEST(DeepLinkHub, RemovesTheEntryOfTheOldNameAndItsDefault) {
  struct Case {
    std::string name;
    std::optional<std::string> list;  // mimeapps.list before; none: no such file
    std::optional<std::string> after;
  };
  const std::string others = "[Default Applications]\ntext/html=firefox.desktop\n";
  // The old name is dropped from the scheme's lines in whichever section they stand. In the second
  // case the first line keeps "other.desktop;" with its closing ";", while the line under "[Added
  // Associations]" has nothing left and goes, leaving the heading. In the third case nothing is
  // dropped, so the file is not rewritten and still lacks its final line break.
  const std::vector<Case> cases = {
      {"the old default alone", others + "x-scheme-handler/velmor=velmor-desktop-handler.desktop\n", others},
      {"in a list, and added", others + "x-scheme-handler/velmor=velmor-desktop-handler.desktop;other.desktop;\n"
                                        "[Added Associations]\nx-scheme-handler/velmor=velmor-desktop-handler.desktop;\n",
       others + "x-scheme-handler/velmor=other.desktop;\n[Added Associations]\n"},
      {"another handler, no final line break", others + "x-scheme-handler/velmor=other.desktop",
       others + "x-scheme-handler/velmor=other.desktop"},
      {"no list", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir data, config;
    test_support::ScopedEnv xdg_data("XDG_DATA_HOME", data.path().c_str());
    test_support::ScopedEnv xdg_config("XDG_CONFIG_HOME", config.path().c_str());
    test_support::RecordingProgram mime("xdg-mime");
    std::filesystem::create_directories(data / "applications");
    // The content does not matter here: the old entry is removed by its name alone.
    ASSERT_TRUE(base::fs::replace_file(data / "applications/velmor-desktop-handler.desktop", "[Desktop Entry]\n"));
    if (c.list) {
      ASSERT_TRUE(base::fs::replace_file(config / "mimeapps.list", *c.list, {.mode = 0644}));
    }

    DeepLinkHub hub({"/usr/bin/velmor-desktop"}, "/usr/bin/velmor-desktop");
    ASSERT_TRUE(hub.register_scheme());
    EXPECT_FALSE(std::filesystem::exists(data / "applications/velmor-desktop-handler.desktop"));
    EXPECT_TRUE(std::filesystem::exists(data / "applications/velmor-desktop.desktop"));
    const auto after = base::fs::read_file(config / "mimeapps.list");
    // A failed read becomes nullopt, so the "no list" case also proves that registering does not
    // create a mimeapps.list.
    EXPECT_EQ(after ? std::optional<std::string>(*after) : std::nullopt, c.after);
    if (c.list) {
      struct stat st {};
      ASSERT_EQ(::stat((config / "mimeapps.list").c_str(), &st), 0);
      // A rewritten list gets its mode from a stat of the old file; without that step the
      // replacement's default mode would apply.
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
  }
}

TEST(Autostart, TheEntryStartsTheRunningExecutable) {
  test_support::TempDir config;
  test_support::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
  struct Case {
    std::string exe;
    std::string exec;
  };
  // The second path needs quoting for its space, "%", "$" and quote: "%" becomes "%%", and "$" and
  // the quote each get two backslashes, one for the quoting rule and one for the file's string
  // rule.
  for (const auto& c : {Case{"/usr/bin/velmor-desktop", "/usr/bin/velmor-desktop"},
                        Case{"/home/a b/100%/$x\"q", R"("/home/a b/100%%/\\$x\\"q")"}}) {
    auto autostart = make_xdg_autostart(c.exe, "Velmor Desktop");
    EXPECT_EQ(autostart->is_enabled(), false);
    ASSERT_TRUE(autostart->enable());
    EXPECT_EQ(autostart->is_enabled(), true);
    // Both executables lead to the same file name, so it does not depend on the path.
    const auto entry = base::fs::read_file(config / "autostart/velmor-desktop.desktop");
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, "[Desktop Entry]\nType=Application\nName=Velmor Desktop\nExec=" + c.exec +
                          "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n");
    // Both rounds share one config folder, so the second one's first check holds only if this
    // removes what enable() set.
    ASSERT_TRUE(autostart->disable());
    EXPECT_EQ(autostart->is_enabled(), false);
  }
}

}  // namespace
}  // namespace platform::ui

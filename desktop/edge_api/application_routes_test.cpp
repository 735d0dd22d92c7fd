// The application search over a folder of desktop entries, and the picker through the framework's file dialog.
#include "desktop/edge_api/application_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs/files.hpp"
#include "desktop/edge_api/test_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace desktop::edge_api {
namespace {

namespace fs = std::filesystem;
using testing::EdgeServer;

// Two programs with desktop entries in the account's own applications folder, and no other folder searched.
struct Catalog {
  // Members are set up in the order they are declared, and both "dirs" and "bin" read the
  // account's home from "server", so "server" has to stay first.
  EdgeServer server;
  // Points at a folder that is not created here, so programs installed on the machine running the
  // test cannot slip into replies that are compared whole.
  test_support::ScopedEnv dirs{"XDG_DATA_DIRS", (server.account.home / "none").c_str()};
  test_support::ScopedEnv display{"DISPLAY", nullptr};
  fs::path bin = server.account.home / "bin";

  Catalog() {
    fs::create_directories(bin);
    const auto apps = server.account.home / "data" / "applications";
    fs::create_directories(apps);
    // For "zed" this leaves a script at bin/zed and a zed.desktop whose Exec is that path followed
    // by " %U". The expected replies hold the bare path, so the argument has to be gone from the
    // answer.
    for (auto [file, name] : {std::pair{"zed", "Zed Editor"}, std::pair{"calc", "Calculator"}}) {
      EXPECT_TRUE(base::fs::replace_file(bin / file, "#!/bin/sh\n"));
      fs::permissions(bin / file, fs::perms::owner_all);
      EXPECT_TRUE(base::fs::replace_file(apps / (std::string(file) + ".desktop"),
                                         "[Desktop Entry]\nType=Application\nName=" + std::string(name) +
                                             "\nExec=" + (bin / file).string() + " %U\n"));
    }
  }
  // One application as the reply writes it, built by hand: member order and the absence of spaces
  // are compared too. The name and path go in unescaped, so neither may hold a quote or a
  // backslash.
  std::string entry(std::string_view file, std::string_view name) const {
    return R"({"display_name":")" + std::string(name) + R"(","executable":")" + (bin / file).string() +
           R"(","source":"installed"})";
  }
};

TEST(ApplicationRoutes, SearchesTheCatalog) {
  Catalog c;
  // Calculator comes first although the constructor writes Zed first, so the expected order is not
  // that of creation.
  const std::string both = R"({"applications":[)" + c.entry("calc", "Calculator") + "," + c.entry("zed", "Zed Editor") + "]}";
  const std::string zed = R"({"applications":[)" + c.entry("zed", "Zed Editor") + "]}";
  // "+%20+" decodes to three spaces and has to count as no search at all. "zED" and "editor" both
  // find "Zed Editor", so case is ignored and a part of the name is enough. An unknown parameter
  // changes nothing.
  struct Case {
    std::string target;
    std::string reply;
  } cases[] = {
      {"/edge/applications", both},
      {"/edge/applications?q=+%20+", both},
      {"/edge/applications?q=zED", zed},
      {"/edge/applications?other=1&q=editor", zed},
      {"/edge/applications?q=nothing", R"({"applications":[]})"},
  };
  for (const auto& k : cases) {
    auto r = c.server.get(k.target);
    EXPECT_EQ(r.status, 200) << k.target;
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, k.reply) << k.target;
  }
  // The query is read before the cookie.
  auto twice = c.server.send({.target = "/edge/applications?q=a&q=b", .cookie = {}});
  // Without a cookie a well-formed request gets 403, as the last check shows, so a 400 here can
  // only come from the query being rejected first.
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `q`");
  EXPECT_EQ(c.server.send({.target = "/edge/applications", .cookie = {}}).status, 403);
}

// Runs the main loop until a dialog stands open and returns a copy of its record. Records already
// answered are passed over, which lets one server be used for several cases. If none opens in time
// the result is empty, and the caller has to check it.
std::optional<platform::ui::headless::DialogRecord> open_dialog(EdgeServer& server) {
  std::optional<platform::ui::headless::DialogRecord> found;
  server.pump_until([&] {
    for (auto& d : server.account.app->dialog_records())
      if (d.open) found = d;
    return found.has_value();
  });
  return found;
}

TEST(ApplicationRoutes, PickerAnswersThePickedPath) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> paths;
    int status;
    std::string reply;
  } cases[] = {
      {"picked", std::vector<std::string>{"/opt/Café/app"}, 200, R"({"executable":"/opt/Café/app"})"},
      {"not UTF-8", std::vector<std::string>{"/opt/caf\xe9"}, 200, "{\"executable\":\"/opt/caf\xef\xbf\xbd\"}"},
      {"cancelled", std::nullopt, 204, ""},
  };
  EdgeServer server;
  for (const auto& c : cases) {
    // The request is only started here: the route answers after the dialog does, and the dialog is
    // answered further down by this same thread, so waiting now would never end.
    auto pending = server.start({.method = "POST", .target = "/edge/pick-application", .content_type = {}});
    auto dialog = open_dialog(server);
    ASSERT_TRUE(dialog) << c.name;
    EXPECT_EQ(dialog->kind, "open_file");
    EXPECT_EQ(dialog->title, "Allow an app");
    ASSERT_EQ(dialog->filters.size(), 1u);
    EXPECT_EQ(dialog->filters[0].name, "Applications");
    EXPECT_EQ(dialog->filters[0].mime_types,
              (std::vector<std::string>{"application/x-executable", "application/x-shellscript"}));
    // No paths at all means the user cancelled, which the route turns into 204 with no body. In
    // the second case the lone byte E9 is not valid UTF-8 and comes back as the three bytes of
    // U+FFFD.
    ASSERT_TRUE(server.account.app->answer_dialog(dialog->id, std::nullopt, c.paths));
    auto r = server.wait(pending);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
}

TEST(ApplicationRoutes, PickerWithoutTheCookieShowsNoDialog) {
  EdgeServer server;
  auto r = server.send({.method = "POST", .target = "/edge/pick-application", .cookie = {}});
  EXPECT_EQ(r.status, 403);
  // The status alone would not show this: the route must refuse before it asks the framework for a
  // dialog.
  EXPECT_TRUE(server.account.app->dialog_records().empty());
  EdgeServer alone(testing::Desktop::none);
  EXPECT_EQ(alone.post("/edge/pick-application", "").body, "desktop runtime unavailable");
}

}  // namespace
}  // namespace desktop::edge_api

/*
 * Checks that a URL changed through the shared state survives a later settings save and is rolled
 * back when its own save fails, and that the connect page escapes and shows its texts. The save
 * tests run the coroutines on a two-thread runtime over a temporary directory. The page tests look
 * for exact HTML fragments, so a change of wording or attribute order breaks them.
 */
#include "desktop/server/connect.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/rt/runtime.hpp"
#include "desktop/state/edge_state.hpp"
#include "desktop/state/persist.hpp"
#include "tests/support/temp_dir.hpp"

namespace desktop::server {
namespace {

// The old URL exists in memory only; nothing is written to `paths` until a test saves.
std::shared_ptr<state::EdgeState> edge_state_in(const edge::config::EdgePaths& paths) {
  edge::config::NodeConfig loaded;
  loaded.settings.velmor_base_url = "https://old.example";
  auto s = std::make_shared<state::EdgeState>(loaded);
  s->paths = paths;
  return s;
}

TEST(ConnectSave, ThroughTheConfigurationLockALaterSettingsSaveKeepsTheNewUrl) {
  test_support::TempDir dir;
  const edge::config::EdgePaths paths{dir.path(), dir.path()};
  auto edge = edge_state_in(paths);
  base::rt::Runtime rt = base::rt::Runtime::multi_thread(2);
  auto saved = rt.block_on(save_platform_url_locked(edge, "https://new.example"));
  // Two layers of result: the outer one is the runtime's, the inner one the save's, and both must
  // hold.
  ASSERT_TRUE(saved && *saved) << (saved && !*saved ? saved->error() : "");
  // Another settings change before the restart, saved the way every settings change is.
  auto later = rt.block_on([edge]() -> base::rt::Task<std::expected<void, std::string>> {
    auto config = co_await edge->config.lock();
    config->current.settings.default_model = "other-model";
    auto r = co_await state::persist::save_config(edge->paths, *config);
    co_return r;
  });
  ASSERT_TRUE(later && *later);
  // Read back from disk, not from the state, to show that both changes reached the file.
  auto on_disk = edge::config::NodeConfig::load(paths);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->settings.velmor_base_url, "https://new.example");
  EXPECT_EQ(on_disk->settings.default_model, "other-model");
}

TEST(ConnectSave, AFailedSaveLeavesTheStateAsItWas) {
  test_support::TempDir dir;
  // A regular file stands where the configuration directory should be, so no file can be created
  // beneath it and the save must fail.
  std::ofstream(dir / "file") << "x";
  auto edge = edge_state_in({dir / "file", dir / "file"});
  base::rt::Runtime rt = base::rt::Runtime::multi_thread(2);
  auto saved = rt.block_on(save_platform_url_locked(edge, "https://new.example"));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(*saved);
  auto url = rt.block_on([edge]() -> base::rt::Task<std::string> {
    auto config = co_await edge->config.lock();
    co_return config->current.settings.velmor_base_url;
  });
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://old.example");
}

TEST(ConnectPage, EscapesWhatItShows) {
  const auto page = edge_connect_html("a\"b<c>&", "x<y>&\"z");
  EXPECT_NE(page.find(R"(value="a&quot;b&lt;c>&amp;")"), std::string::npos);
  // Text and attribute differ: here ">" is escaped and the quote stays, while in the value above
  // it is the other way round.
  EXPECT_NE(page.find(R"(<p class="err">x&lt;y&gt;&amp;"z</p>)"), std::string::npos);
  // The style sheet contains ".err" in any case, so the search is for the class attribute.
  EXPECT_EQ(edge_connect_html("u", std::nullopt).find("class=\"err\""), std::string::npos);
}

// The page says that a change restarts the desktop, before it is made, and leads back without one.
TEST(ConnectPage, SaysItRestartsAndHasAWayBack) {
  const auto page = edge_connect_html("https://app.example", std::nullopt);
  const auto form_end = page.find("</form>");
  const auto note = page.find("<p class=\"note\">Velmor Desktop restarts to connect to the server you choose.</p>");
  // Must stop the test here: npos is the largest position and would pass the comparison below.
  ASSERT_NE(note, std::string::npos) << page;
  EXPECT_GT(note, form_end);
  EXPECT_NE(page.find(R"(<a href="/" class="back">Back to Velmor Desktop</a>)"), std::string::npos) << page;
}

}  // namespace
}  // namespace desktop::server

/*
 * Tests the catalog's cache file, its order of sources, the built-in list and the JSON forms. The
 * file tests work in temporary folders, and one compares the exact text, so a change of member
 * order, spacing or time form shows up as a failure. The source test runs as one sequence: an
 * empty folder, a fetch that writes the cache, failed fetches that read it, then damaged files and
 * a blocked folder. Another test runs several writers at once and looks at what is left in the
 * folder.
 */
#include "edge-core/tools/catalog.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/fs/files.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/rt/clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace edge::tools {
namespace {

namespace fs = std::filesystem;

// Sorted because directory iteration has no set order. Hidden files are listed too, so a temporary
// file left behind would show.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

TEST(DiskCache, ReadsEntriesWithDefaults) {
  // The first entry is an object with an unknown member and three missing ones; the second is an
  // array that gives the five members by position. Both forms read, and the unknown u and extra
  // are skipped.
  auto cache = DiskCache::from_json(R"({"u": 1, "fetched_at": "", "tools": [
      {"key": "web_search", "label": "Web Search", "extra": {"a": [1]}},
      ["computer_use", "Computer use", "Drives apps", true, ["desktop"]]]})");
  ASSERT_TRUE(cache) << cache.error().to_string();
  EXPECT_EQ(cache->fetched_at, "");
  ASSERT_EQ(cache->tools.size(), 2u);
  EXPECT_EQ(cache->tools[0], (ToolCategory{"web_search", "Web Search", "", false, {}}));
  EXPECT_EQ(cache->tools[1], (ToolCategory{"computer_use", "Computer use", "Drives apps", true, {"desktop"}}));

  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1. In the first case null fills columns 70 to 73, and the error names the
  // last of them; for a missing field it names the closing brace, column 42 in the third case. The
  // array form gets no defaults here: one element where five are expected is a length error.
  const Case cases[] = {
      {R"({"fetched_at": "x", "tools": [{"key": "k", "label": "l", "required": null}]})",
       "invalid type: null, expected a boolean at line 1 column 73"},
      {R"({"fetched_at": "x", "tools": [{"key": "k", "label": "l", "runtimes": null}]})",
       "invalid type: null, expected a sequence at line 1 column 73"},
      {R"({"fetched_at": "x", "tools": [{"key": "k"}]})", "missing field `label` at line 1 column 42"},
      {R"({"fetched_at": "x", "tools": [{"description": "d"}]})", "missing field `key` at line 1 column 50"},
      {R"({})", "missing field `fetched_at` at line 1 column 2"},
      {R"({"fetched_at": "x", "tools": [["k"]]})",
       "invalid length 1, expected struct ToolCategory with 5 elements at line 1 column 35"},
      {R"(["x"])", "invalid length 1, expected struct DiskCache with 2 elements at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = DiskCache::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(DiskCache, SaveWritesThePrettyFormAndLoadTakesOnlyUsableCaches) {
  test_support::TempDir dir;
  const auto config = dir / "config" / "velmor-edge";
  const auto data = dir / "data" / "velmor-edge";
  EXPECT_FALSE(load_catalog_cache(config));

  const ToolCategory tools[] = {{"web_search", "Web Search", "", false, {"cloud", "desktop"}}};
  // 2026-01-02T08:15:30.250
  ASSERT_TRUE(save_catalog_cache(config, data, tools, base::text::Timestamp{1767341730, 250'000'000}));
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_EQ(names_in(config), std::vector<std::string>{"tools-catalog.json"});
  auto text = base::fs::read_file(config / "tools-catalog.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "fetched_at": "2026-01-02T08:15:30.250+00:00",
  "tools": [
    {
      "key": "web_search",
      "label": "Web Search",
      "description": "",
      "required": false,
      "runtimes": [
        "cloud",
        "desktop"
      ]
    }
  ]
})");
  auto loaded = load_catalog_cache(config);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->tools, std::vector<ToolCategory>(std::begin(tools), std::end(tools)));

  ASSERT_TRUE(save_catalog_cache(config, data, tools, base::text::Timestamp{1767341730, 0}));
  // With zero nanoseconds the fraction is gone, where 250'000'000 gave .250 above. The second save
  // also replaced the first file.
  EXPECT_EQ(load_catalog_cache(config)->fetched_at, "2026-01-02T08:15:30+00:00");

  // One text for each check on the content in the loader: no tools, JSON that breaks off, and a
  // byte that cannot occur in UTF-8.
  for (const char* unusable : {R"({"fetched_at": "x", "tools": []})", "{", "\xff"}) {
    ASSERT_TRUE(base::fs::replace_file(config / "tools-catalog.json", unusable));
    EXPECT_FALSE(load_catalog_cache(config)) << unusable;
  }
}

TEST(DiskCache, SaveNamesTheFolderItCannotCreate) {
  test_support::TempDir dir;
  // A plain file stands where a parent folder is needed. The configuration folder is made first
  // and succeeds, so the error has to name the second path.
  ASSERT_TRUE(base::fs::replace_file(dir / "file", "x"));
  auto r = save_catalog_cache(dir / "config", dir / "file" / "data", {}, {});
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), EdgeError::Kind::io);
  EXPECT_EQ(r.error().get_if<EdgeError::Io>()->path, dir / "file" / "data");
}

TEST(Catalog, NetworkThenCacheThenBuiltIn) {
  test_support::TempDir dir;
  const config::EdgePaths paths{dir / "config", dir / "data"};
  // 2026-01-02T08:15:30.123Z
  const base::rt::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1767341730123)));
  const std::vector<ToolCategory> fetched = {{"memory", "Vector Search", "Search.", true, {"cloud"}},
                                             {"web_search", "Web Search", "", false, {}}};

  // Nothing fetched, nothing cached: the built-in list, without a fetch time.
  const auto fallback = catalog(paths, std::nullopt, clock);
  EXPECT_EQ(fallback, (ToolCatalogView{builtin_categories(), std::nullopt, ToolCatalogSource::fallback}));
  // The built-in list is not saved; otherwise it would later pass for a cached platform list.
  EXPECT_FALSE(fs::exists(paths.config_dir / "tools-catalog.json"));

  const auto network = catalog(paths, fetched, clock);
  // The clock's 1767341730123 milliseconds end in 123, which is the fraction of the written time.
  EXPECT_EQ(network, (ToolCatalogView{fetched, "2026-01-02T08:15:30.123+00:00", ToolCatalogSource::network}));
  const auto written = base::fs::read_file(paths.config_dir / "tools-catalog.json");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, (DiskCache{"2026-01-02T08:15:30.123+00:00", fetched}.to_json()));
  EXPECT_TRUE(fs::is_directory(paths.data_dir));

  // A failed or empty fetch takes the cache and leaves the file alone, however old it is.
  for (const auto& failed : {std::optional<std::vector<ToolCategory>>{}, std::optional(std::vector<ToolCategory>{})}) {
    const auto cached = catalog(paths, failed, clock);
    EXPECT_EQ(cached, (ToolCatalogView{fetched, "2026-01-02T08:15:30.123+00:00", ToolCatalogSource::cache}));
    // The same bytes as before show that answering from the cache does not change the file.
    EXPECT_EQ(base::fs::read_file(paths.config_dir / "tools-catalog.json").value(), *written);
  }

  // An unusable cache counts as none.
  for (const char* unusable : {R"({"fetched_at": "x", "tools": []})", "{ not json"}) {
    ASSERT_TRUE(base::fs::replace_file(paths.config_dir / "tools-catalog.json", unusable));
    EXPECT_EQ(catalog(paths, std::nullopt, clock).source, ToolCatalogSource::fallback) << unusable;
  }

  // A configuration folder that cannot be made loses the cache, not the fetched list.
  test_support::TempDir other;
  ASSERT_TRUE(base::fs::replace_file(other / "file", "x"));
  const config::EdgePaths blocked{other / "file" / "config", other / "data"};
  EXPECT_EQ(catalog(blocked, fetched, clock).source, ToolCatalogSource::network);
  // Still the built-in list: the call before returned its tools but could save nothing.
  EXPECT_EQ(catalog(blocked, std::nullopt, clock).source, ToolCatalogSource::fallback);
}

TEST(Catalog, BuiltInCategories) {
  const auto list = builtin_categories();
  ASSERT_EQ(list.size(), 11u);
  std::vector<std::string> keys;
  for (const auto& c : list) {
    keys.push_back(c.key);
    // Compares two truth values, so memory must be required and the other ten must not be.
    EXPECT_EQ(c.required, c.key == "memory") << c.key;
    const std::vector<std::string> runtimes =
        c.key == "computer_use" ? std::vector<std::string>{"desktop"} : std::vector<std::string>{"cloud", "desktop"};
    EXPECT_EQ(c.runtimes, runtimes) << c.key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"memory", "subagents", "web_search", "web_browser", "browser_control",
                                            "email_send", "image_generation", "video_generation", "database",
                                            "workflows", "computer_use"}));
  EXPECT_EQ(list.front(), (ToolCategory{"memory", "Vector Search", "Search linked knowledge collections.", true,
                                        {"cloud", "desktop"}}));
  EXPECT_EQ(list.back(), (ToolCategory{"computer_use", "Computer Use",
                                       "Desktop app control via Velmor Desktop (grants + consent).", false,
                                       {"desktop"}}));
  EXPECT_EQ(display(ToolCatalogSource::network), "network");
  EXPECT_EQ(display(ToolCatalogSource::cache), "cache");
  EXPECT_EQ(display(ToolCatalogSource::fallback), "fallback");
}

TEST(DiskCache, WritersNeverMixAndClearWhatDeadOnesLeft) {
  test_support::TempDir dir;
  const auto config = dir / "config";
  ASSERT_TRUE(base::fs::create_private_dirs(config));
  // A writer that died before its rename, and a file that only looks alike.
  const auto dead = base::fs::temp_path_unique(config / "tools-catalog.json", "tmp-", base::fs::TempName::hidden);
  // Named with the same target, prefix and hidden form as the save uses, so the clean-up must
  // recognise and remove it.
  ASSERT_TRUE(base::fs::replace_file(dead, "half"));
  ASSERT_TRUE(base::fs::replace_file(config / ".tools-catalog.tmp-mine", "keep"));

  std::vector<std::string> texts;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // The lists have 50 to 53 entries and a key of their own for each writer, so the four texts
    // differ and a mixture of two would match none of them.
    std::vector<ToolCategory> tools(50 + w, ToolCategory{"k" + std::to_string(w), "l", "d", false, {"desktop"}});
    texts.push_back(DiskCache{"2026-01-02T08:15:30+00:00", tools}.to_json());
    // The list is captured by value because it ends with this turn of the loop while the thread
    // runs on. The folders are captured by reference, which holds because the threads are joined
    // below before the folders go.
    writers.emplace_back([&, tools] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(save_catalog_cache(config, dir / "data", tools, base::text::Timestamp{1767341730, 0}));
      }
    });
  }
  for (auto& t : writers) t.join();
  const auto final_text = base::fs::read_file(config / "tools-catalog.json").value();
  // Which writer comes last is open, but after the 80 saves the file must be one of the four
  // texts, whole.
  EXPECT_NE(std::ranges::find(texts, final_text), texts.end());
  EXPECT_EQ(names_in(config), (std::vector<std::string>{".tools-catalog.tmp-mine", "tools-catalog.json"}));
}

}  // namespace
}  // namespace edge::tools

namespace edge::tools {
namespace {

TEST(Catalog, ReplyOfTheCatalogCommand) {
  // The default source is the fallback, and with no fetch time the member is left out rather than
  // written as null.
  ToolCatalogView fallback;
  fallback.tools = {{"memory", "Memory", "", true, {"cloud", "desktop"}}};
  EXPECT_EQ(base::json::write(fallback).value(),
            R"({"source":"fallback","tools":[{"key":"memory","label":"Memory","description":"","required":true,)"
            R"("runtimes":["cloud","desktop"]}]})");
  // The fraction .5 comes out unchanged, since the stored time is passed on as text and not
  // formatted again.
  const ToolCatalogView cached{{}, "2026-01-02T08:15:30.5+00:00", ToolCatalogSource::cache};
  EXPECT_EQ(base::json::write(cached).value(),
            R"({"source":"cache","fetched_at":"2026-01-02T08:15:30.5+00:00","tools":[]})");
}

TEST(Catalog, PlatformCategoriesReadLeniently) {
  // Each pair is a platform element and the category written back, or none when it is dropped. In
  // the second case the number given as label becomes empty, the text "true" does not count as a
  // boolean, and the 1 is skipped among the runtimes.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"key":"web","label":"Web","description":"d","required":true,"runtimes":["cloud"]})",
       R"({"key":"web","label":"Web","description":"d","required":true,"runtimes":["cloud"]})"},
      {R"({"key":"web","label":5,"required":"true","runtimes":["a",1,"b"]})",
       R"({"key":"web","label":"","description":"","required":false,"runtimes":["a","b"]})"},
      {R"({"key":"web","runtimes":"cloud"})", R"({"key":"web","label":"","description":"","required":false,"runtimes":[]})"},
      {R"({"key":""})", "none"},
      {R"({"key":7,"label":"x"})", "none"},
      {R"({"label":"x"})", "none"},
      {R"(["web"])", "none"},
  };
  for (const auto& [element, expected] : cases) {
    auto category = ToolCategory::from_platform_json(base::json::parse(element).value());
    EXPECT_EQ(category ? base::json::write(*category).value() : "none", expected) << element;
  }
}

}  // namespace
}  // namespace edge::tools

#include "edge-core/tools/catalog.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/fs/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace edge::tools {
namespace {

TEST(DiskCache, ReadsEntriesWithDefaults) {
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
  EXPECT_FALSE(std::filesystem::exists(config / "tools-catalog.tmp"));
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
  EXPECT_EQ(load_catalog_cache(config)->fetched_at, "2026-01-02T08:15:30+00:00");

  for (const char* unusable : {R"({"fetched_at": "x", "tools": []})", "{", "\xff"}) {
    ASSERT_TRUE(base::fs::replace_file(config / "tools-catalog.json", unusable));
    EXPECT_FALSE(load_catalog_cache(config)) << unusable;
  }
}

TEST(DiskCache, SaveNamesTheFolderItCannotCreate) {
  test_support::TempDir dir;
  ASSERT_TRUE(base::fs::replace_file(dir / "file", "x"));
  auto r = save_catalog_cache(dir / "config", dir / "file" / "data", {}, {});
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), EdgeError::Kind::io);
  EXPECT_EQ(r.error().get_if<EdgeError::Io>()->path, dir / "file" / "data");
}

}  // namespace
}  // namespace edge::tools

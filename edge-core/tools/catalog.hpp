#pragma once
// The tool catalog's records and its cache "tools-catalog.json" in the configuration folder: the platform's
// last good catalog, kept for when the platform cannot be asked.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/error.hpp"
#include "base/text/time.hpp"
#include "edge-core/error.hpp"

namespace edge::tools {

// One tool or tool group as the catalog shows it.
struct ToolCategory {
  std::string key;
  std::string label;
  std::string description;
  bool required = false;
  std::vector<std::string> runtimes;  // "cloud", "desktop"
  friend bool operator==(const ToolCategory&, const ToolCategory&) = default;
};

struct DiskCache {
  std::string fetched_at;  // kept as written, never parsed
  std::vector<ToolCategory> tools;

  static base::json::Result<DiskCache> from_json(std::string_view text);
  // Pretty text, members in declared order.
  std::string to_json() const;
  friend bool operator==(const DiskCache&, const DiskCache&) = default;
};

inline constexpr std::string_view kCatalogCacheFile = "tools-catalog.json";

// Writes the cache with `fetched_at` = `now` in the "+00:00" form: creates the configuration folder and then
// the data folder, writes "tools-catalog.tmp" and renames it over "tools-catalog.json".
std::expected<void, EdgeError> save_catalog_cache(const std::filesystem::path& config_dir,
                                                  const std::filesystem::path& data_dir,
                                                  std::span<const ToolCategory> tools, base::text::Timestamp now);

// The cache, when the file reads as UTF-8 text, parses as a DiskCache and lists at least one tool; otherwise
// none, without a message.
std::optional<DiskCache> load_catalog_cache(const std::filesystem::path& config_dir);

}  // namespace edge::tools

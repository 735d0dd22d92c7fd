// The tool catalog: the tool categories that agents can be given on the platform, with the runtimes each runs
// on. Display data only; it decides nothing about the tools a run gets. The platform's last good catalog is
// kept in "tools-catalog.json" in the configuration folder for when the platform cannot be asked, however old.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/describe.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/rt/clock.hpp"
#include "base/text/time.hpp"
#include "edge-core/config/config.hpp"
#include "edge-core/error.hpp"

namespace edge::tools {

// One tool or tool group as the catalog shows it.
struct ToolCategory {
  std::string key;
  std::string label;
  std::string description;
  bool required = false;
  std::vector<std::string> runtimes;  // "cloud", "desktop"

  // One element of the platform's catalog reply, read leniently: nothing unless `key` is a non-empty string;
  // `label` and `description` empty unless strings, `required` false unless a boolean, `runtimes` the string
  // elements of an array.
  static std::optional<ToolCategory> from_platform_json(const base::json::Value& element);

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

// Where a catalog came from: fetched from the platform just now, read from the cache, or the built-in list.
enum class ToolCatalogSource : std::uint8_t { network, cache, fallback };

std::string_view display(ToolCatalogSource source);  // "network", "cache", "fallback"

struct ToolCatalogView {
  std::vector<ToolCategory> tools;
  std::optional<std::string> fetched_at;  // none for the built-in list
  ToolCatalogSource source = ToolCatalogSource::fallback;
  friend bool operator==(const ToolCatalogView&, const ToolCatalogView&) = default;
};

// The `tools_catalog` reply: `source`, then `fetched_at` as the view holds it (left out when none), then `tools`.
const base::json::UnitEnum<ToolCatalogSource>& json_describe(base::json::Tag<ToolCatalogSource>);
const base::json::Record<ToolCategory>& json_describe(base::json::Tag<ToolCategory>);
const base::json::Record<ToolCatalogView>& json_describe(base::json::Tag<ToolCatalogView>);

// The eleven categories a node knows without the platform, "memory" first and "computer_use" last.
std::vector<ToolCategory> builtin_categories();

// What the catalog shows: a fetched list that is not empty (saved as the cache, a failed save ignored), else
// the cache, else the built-in list. Never fails.
ToolCatalogView catalog(const config::EdgePaths& paths, std::optional<std::vector<ToolCategory>> fetched,
                        const base::rt::Clock& clock = *base::rt::system_clock());

// Writes the cache with `fetched_at` = `now` in the "+00:00" form: creates the configuration folder and then
// the data folder, writes a temporary file of a name of its own (hidden, beside the cache) and renames it over
// "tools-catalog.json", so concurrent writers never mix; the last rename wins with a whole file. Temporary files
// that earlier writers left behind are removed.
std::expected<void, EdgeError> save_catalog_cache(const std::filesystem::path& config_dir,
                                                  const std::filesystem::path& data_dir,
                                                  std::span<const ToolCategory> tools, base::text::Timestamp now);

// The cache, when the file reads as UTF-8 text, parses as a DiskCache and lists at least one tool; otherwise
// none, without a message.
std::optional<DiskCache> load_catalog_cache(const std::filesystem::path& config_dir);

}  // namespace edge::tools

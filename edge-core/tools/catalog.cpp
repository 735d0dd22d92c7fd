/*
 * Chooses which tool categories to show and keeps the last fetched list on disk. A fetched list
 * that is not empty is saved and returned; otherwise the saved file is read, and if that is
 * unusable the built-in list is returned. The JSON descriptions set the member order of the
 * written text and, for the cache, the rules for reading it back. Disk entries are read strictly
 * through them, while platform entries go through a lenient reader that fills in defaults. Saves
 * within the process take turns on one mutex.
 */
#include "edge-core/tools/catalog.hpp"

#include <cassert>
#include <mutex>

#include "base/fs/files.hpp"
#include "base/json/members.hpp"
#include "base/json/record.hpp"
#include "base/text/utf8.hpp"

namespace edge::tools {

namespace json = base::json;

// A missing description, required or runtimes takes its default, but a missing key or label fails
// the read. A default covers absence only: a null for required is still an error. The order here
// also fixes the positions when an entry is given as an array.
const json::Record<ToolCategory>& json_describe(json::Tag<ToolCategory>) {
  static const json::Record<ToolCategory> r("ToolCategory", {
      json::field<&ToolCategory::key>("key"),
      json::field<&ToolCategory::label>("label"),
      json::field<&ToolCategory::description>("description").or_default(),
      json::field<&ToolCategory::required>("required").or_default(),
      json::field<&ToolCategory::runtimes>("runtimes").or_default(),
  });
  return r;
}

// Names go by position, so they must follow the order of the enumerators.
const json::UnitEnum<ToolCatalogSource>& json_describe(json::Tag<ToolCatalogSource>) {
  static const json::UnitEnum<ToolCatalogSource> e("ToolCatalogSource", {"network", "cache", "fallback"});
  return e;
}

// The listed order, not the order of the struct's members, decides the text, which is why source
// comes first although it is declared last.
const json::Record<ToolCatalogView>& json_describe(json::Tag<ToolCatalogView>) {
  static const json::Record<ToolCatalogView> r("ToolCatalogView", {
      json::field<&ToolCatalogView::source>("source"),
      json::field<&ToolCatalogView::fetched_at>("fetched_at").omit_absent(),
      json::field<&ToolCatalogView::tools>("tools"),
  });
  return r;
}

std::optional<ToolCategory> ToolCategory::from_platform_json(const json::Value& element) {
  const json::Value* key = element.find("key");
  // An element that is not an object, such as the array ["web"], finds no key and is dropped here
  // too.
  if (!key || !key->is_string() || key->as_string().empty()) return std::nullopt;
  return ToolCategory{key->as_string(), json::string_member(element, "label"), json::string_member(element, "description"),
                      json::bool_member(element, "required", false), json::string_elements(element, "runtimes")};
}

const json::Record<DiskCache>& json_describe(json::Tag<DiskCache>) {
  static const json::Record<DiskCache> r("DiskCache", {
      json::field<&DiskCache::fetched_at>("fetched_at"),
      json::field<&DiskCache::tools>("tools"),
  });
  return r;
}

json::Result<DiskCache> DiskCache::from_json(std::string_view text) { return json::read<DiskCache>(text); }

std::string DiskCache::to_json() const {
  auto text = json::write_pretty(*this);
  assert(text);  // texts, booleans and lists only
  return std::move(*text);
}

namespace {

// Cleaning up and naming new temporary files must use the same prefix, or leftovers would not be
// recognised.
constexpr std::string_view kTempPrefix = "tmp-";

// The writers of this process; a write removes the temporary files of earlier writers, never one in use.
std::mutex cache_write_mutex;

ToolCategory builtin(std::string_view key, std::string_view label, std::string_view description, bool required,
                     std::initializer_list<std::string_view> runtimes) {
  return {std::string(key), std::string(label), std::string(description), required, {runtimes.begin(), runtimes.end()}};
}

}  // namespace

// Takes the name from the JSON table, so the displayed and the written form stay the same.
std::string_view display(ToolCatalogSource source) {
  return json_describe(json::Tag<ToolCatalogSource>{}).name_of(source);
}

std::vector<ToolCategory> builtin_categories() {
  return {
      builtin("memory", "Vector Search", "Search linked knowledge collections.", true, {"cloud", "desktop"}),
      builtin("subagents", "Sub-Agents", "Spawn helper agents.", false, {"cloud", "desktop"}),
      builtin("web_search", "Web Search", "Search the public web.", false, {"cloud", "desktop"}),
      builtin("web_browser", "Web Browser", "Headless browser fetch.", false, {"cloud", "desktop"}),
      builtin("browser_control", "Browser Control", "User browser automation.", false, {"cloud", "desktop"}),
      builtin("email_send", "Send Email", "Send email via platform / integrations.", false, {"cloud", "desktop"}),
      builtin("image_generation", "Image Generation", "Generate images.", false, {"cloud", "desktop"}),
      builtin("video_generation", "Video Generation", "Generate videos.", false, {"cloud", "desktop"}),
      builtin("database", "Database", "Per-agent structured SQL data.", false, {"cloud", "desktop"}),
      builtin("workflows", "Workflows", "Multi-step workflows.", false, {"cloud", "desktop"}),
      builtin("computer_use", "Computer Use", "Desktop app control via Velmor Desktop (grants + consent).", false,
              {"desktop"}),
  };
}

ToolCatalogView catalog(const config::EdgePaths& paths, std::optional<std::vector<ToolCategory>> fetched,
                        const base::rt::Clock& clock) {
  // An empty list counts as no fetch, so it cannot overwrite a good cache.
  if (fetched && !fetched->empty()) {
    // One reading of the clock, so that the cache later answers with the time this reply gives. A cache that
    // cannot be written only means there is no stand-by next time.
    const auto now = base::text::from_time_point(clock.wall_now());
    (void)save_catalog_cache(paths.config_dir, paths.data_dir, *fetched, now);
    auto fetched_at = base::text::format_rfc3339_offset(now);
    // The list may be moved out only now, since the save above reads it.
    return {std::move(*fetched), std::move(fetched_at), ToolCatalogSource::network};
  }
  if (auto cache = load_catalog_cache(paths.config_dir)) {
    // The time handed on is the one stored with the list, not the time of this call.
    return {std::move(cache->tools), std::move(cache->fetched_at), ToolCatalogSource::cache};
  }
  return {builtin_categories(), std::nullopt, ToolCatalogSource::fallback};
}

std::expected<void, EdgeError> save_catalog_cache(const std::filesystem::path& config_dir,
                                                  const std::filesystem::path& data_dir,
                                                  std::span<const ToolCategory> tools, base::text::Timestamp now) {
  for (const auto* dir : {&config_dir, &data_dir}) {
    if (auto r = base::fs::create_private_dirs(*dir); !r) {
      return std::unexpected(EdgeError::io_at(r.error().path, r.error().code));
    }
  }
  const DiskCache cache{base::text::format_rfc3339_offset(now), {tools.begin(), tools.end()}};
  const auto target = config_dir / kCatalogCacheFile;
  // Held until the return, so that no other thread's clean-up runs between the making of this
  // temporary file and its rename.
  std::lock_guard lock(cache_write_mutex);
  base::fs::remove_stale_temps(target, kTempPrefix, base::fs::TempName::hidden);
  base::fs::ReplaceOptions options;
  options.temp_path = base::fs::temp_path_unique(target, kTempPrefix, base::fs::TempName::hidden);
  if (auto r = base::fs::replace_file(target, cache.to_json(), options); !r) {
    return std::unexpected(EdgeError::io_at(r.error().path, r.error().code));
  }
  return {};
}

std::optional<DiskCache> load_catalog_cache(const std::filesystem::path& config_dir) {
  auto text = base::fs::read_file(config_dir / kCatalogCacheFile);
  if (!text || !base::text::is_valid_utf8(*text)) return std::nullopt;
  auto cache = DiskCache::from_json(*text);
  // A cache without tools is refused so that the caller falls back to the built-in list rather
  // than showing nothing.
  if (!cache || cache->tools.empty()) return std::nullopt;
  return std::move(*cache);
}

}  // namespace edge::tools

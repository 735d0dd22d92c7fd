#include "edge-core/tools/catalog.hpp"

#include <cassert>

#include "base/fs/files.hpp"
#include "base/json/record.hpp"
#include "base/text/utf8.hpp"

namespace edge::tools {

namespace json = base::json;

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
  base::fs::ReplaceOptions options;
  options.temp_path = base::fs::temp_path_with_extension(target, "tmp");
  options.create_new = false;
  if (auto r = base::fs::replace_file(target, cache.to_json(), options); !r) {
    return std::unexpected(EdgeError::io_at(r.error().path, r.error().code));
  }
  return {};
}

std::optional<DiskCache> load_catalog_cache(const std::filesystem::path& config_dir) {
  auto text = base::fs::read_file(config_dir / kCatalogCacheFile);
  if (!text || !base::text::is_valid_utf8(*text)) return std::nullopt;
  auto cache = DiskCache::from_json(*text);
  if (!cache || cache->tools.empty()) return std::nullopt;
  return std::move(*cache);
}

}  // namespace edge::tools

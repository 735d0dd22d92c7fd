// The layer's own asset store: files compressed with Brotli under their "/" keys, with the script hashes of the
// policy. The table is constant data made at build time (cmake/embed_web_ui.py); looking a file up decompresses
// it.
#pragma once

#include "platform/ui/assets.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::ui {

struct EmbeddedAsset {
  std::string_view key;                    // "/" + the file's path in the folder
  std::span<const std::uint8_t> compressed;  // one Brotli stream
  std::size_t size = 0;                    // of the decompressed bytes
};

struct PageHashes {
  std::string_view key;
  std::span<const PolicyHash> hashes;  // the page's inline scripts; may be empty
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> assets;      // ascending byte order of the keys
  std::span<const PolicyHash> global_hashes;  // one per script of the set
  std::span<const PageHashes> page_hashes;    // one per HTML page, ascending byte order of the keys

  // Exact, case-sensitive match of the whole key; no normalisation and no default page.
  const EmbeddedAsset* find(std::string_view key) const;
  // The decompressed bytes.
  std::optional<std::string> get(std::string_view key) const;
  // The page's own hashes: an empty list for a page without inline scripts, none for a key that is no page.
  std::optional<std::span<const PolicyHash>> page(std::string_view key) const;
  // The global hashes, then the page's own.
  std::vector<PolicyHash> csp_hashes(std::string_view key) const;
};

// The asset provider over a table that lives as long as the program.
std::shared_ptr<const AssetProvider> make_asset_provider(const EmbeddedAssetTable& table);

}  // namespace platform::ui

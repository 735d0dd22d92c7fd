// The embedded web UI: the framework layer's compressed asset table and the local server's uncompressed copy,
// made from one folder in one pass of the build (cmake/embed_web_ui.py).
#pragma once

#include "platform/ui/embedded_assets.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace desktop::app_config {

// A file of the uncompressed copy.
struct WebUiFile {
  std::string_view key;  // the path in the folder, without a leading "/"
  std::array<std::uint8_t, 32> sha256;
  std::int64_t modified = 0;  // seconds since the epoch
  std::int64_t created = 0;   // seconds since the epoch; 0 where the file system keeps no birth time
  std::span<const std::uint8_t> bytes;
};

struct WebUi {
  platform::ui::EmbeddedAssetTable assets;
  std::span<const WebUiFile> files;  // ascending byte order of the keys

  // Exact match of the whole key.
  const WebUiFile* find_file(std::string_view key) const {
    const auto it = std::lower_bound(files.begin(), files.end(), key,
                                     [](const WebUiFile& f, std::string_view k) { return f.key < k; });
    return it != files.end() && it->key == key ? &*it : nullptr;
  }
};

// The web UI of velmor-desktop, embedded from VELMOR_WEB_UI_DIR. An executable links exactly one library that
// defines it (velmor_embed_web_ui).
const WebUi& embedded_web_ui();

}  // namespace desktop::app_config

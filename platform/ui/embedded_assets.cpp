/*
 * Serves files built into the program from tables that are searched by key. A lookup finds the
 * row, and get() unpacks its brotli stream into a new string on every call, with no cache.
 * TableProvider offers the same lookups through the AssetProvider interface.
 */
#include "platform/ui/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cassert>

namespace platform::ui {
namespace {

// Rows must be sorted by key in ascending order, or the binary search misses keys that are there.
// It stops at the first row not less than `key`: "b" among "a" and "c" lands on "c", hence the
// equality test. The result points into the table.
template <typename Row>
const Row* find_key(std::span<const Row> rows, std::string_view key) {
  const auto it = std::lower_bound(rows.begin(), rows.end(), key,
                                   [](const Row& row, std::string_view k) { return row.key < k; });
  return it != rows.end() && it->key == key ? &*it : nullptr;
}

class TableProvider final : public AssetProvider {
 public:
  explicit TableProvider(const EmbeddedAssetTable& table) : table_(table) {}
  void setup() const override {}
  std::optional<std::string> get(std::string_view key) const override { return table_.get(key); }
  void iterate(const std::function<void(std::string_view)>& visit) const override {
    for (const auto& a : table_.assets) visit(a.key);
  }
  std::vector<PolicyHash> csp_hashes(std::string_view key) const override { return table_.csp_hashes(key); }

 private:
  // A copy of the table, but its asset and page rows are spans, so the rows themselves must
  // outlive the provider.
  EmbeddedAssetTable table_;
};

}  // namespace

const EmbeddedAsset* EmbeddedAssetTable::find(std::string_view key) const { return find_key(assets, key); }

std::optional<std::string> EmbeddedAssetTable::get(std::string_view key) const {
  const auto* asset = find(key);
  if (!asset) return std::nullopt;
  std::string out(asset->size, '\0');
  // Passed in as the room in `out`, and set by the decoder to the length it wrote.
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(asset->compressed.size(), asset->compressed.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // The streams were made by the build from exactly these lengths.
  assert(result == BROTLI_DECODER_RESULT_SUCCESS && decoded == asset->size);
  (void)result;
  return out;
}

std::optional<std::span<const PolicyHash>> EmbeddedAssetTable::page(std::string_view key) const {
  const auto* row = find_key(page_hashes, key);
  if (!row) return std::nullopt;
  return row->hashes;
}

// A key without a page row gets the global hashes alone; duplicates are kept.
std::vector<PolicyHash> EmbeddedAssetTable::csp_hashes(std::string_view key) const {
  std::vector<PolicyHash> out(global_hashes.begin(), global_hashes.end());
  if (const auto own = page(key)) out.insert(out.end(), own->begin(), own->end());
  return out;
}

std::shared_ptr<const AssetProvider> make_asset_provider(const EmbeddedAssetTable& table) {
  return std::make_shared<TableProvider>(table);
}

}  // namespace platform::ui

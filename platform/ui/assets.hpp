// The asset provider through which the framework layer reaches the web UI it can serve itself, and the
// policy hash sources that belong to its pages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

// One source expression of a page's content security policy: "'sha256-" + base64 of the digest + "'".
struct PolicyHash {
  enum class Kind : std::uint8_t { script, style };
  Kind kind = Kind::script;
  std::string_view source;
};

// Shared and read-only; every operation may be called from any thread.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;

  // Called once by the layer before it serves anything.
  virtual void setup() const = 0;
  // The original bytes of the asset under `key` ("/" + its path in the folder), matched exactly.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // Every key, in the provider's order.
  virtual void iterate(const std::function<void(std::string_view key)>& visit) const = 0;
  // The hash sources of the page `html_key` for its script-src directive: the hashes of every script of the
  // set, then the page's own.
  virtual std::vector<PolicyHash> csp_hashes(std::string_view html_key) const = 0;
};

}  // namespace platform::ui

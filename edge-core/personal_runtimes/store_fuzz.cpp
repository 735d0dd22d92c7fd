// Reading never crashes, and a store that reads is written so that it reads back to the same store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "edge-core/personal_runtimes/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using edge::personal_runtimes::StoreFile;
  auto file = StoreFile::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!file) return 0;
  auto again = StoreFile::from_json(file->to_json());
  if (!again || !(*again == *file)) std::abort();
  return 0;
}

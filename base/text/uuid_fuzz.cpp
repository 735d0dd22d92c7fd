// Whatever the reader accepts is written back in a form it reads to the same UUID.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text/uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using base::text::Uuid;
  const auto u = Uuid::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!u) {
    if (u.error().empty()) std::abort();
    return 0;
  }
  if (Uuid::parse(u->to_string()) != u || Uuid::parse(u->to_simple()) != u) std::abort();
  return 0;
}

// Whatever the reader accepts is written back as text that reads to the same instant; faults are one of the six
// texts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace base::text;
  const auto t = parse_rfc3339(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t) {
    const std::string_view known[] = {time_errors::kInvalid,    time_errors::kTooShort,   time_errors::kTooLong,
                                      time_errors::kOutOfRange, time_errors::kImpossible, time_errors::kNotEnough};
    for (auto k : known) {
      if (t.error() == k) return 0;
    }
    std::abort();
  }
  if (t->nanos >= 2'000'000'000u) std::abort();
  if (parse_rfc3339(format_rfc3339(*t)) != t || parse_rfc3339(format_rfc3339_offset(*t)) != t) std::abort();
  return 0;
}

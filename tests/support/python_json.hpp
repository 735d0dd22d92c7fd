// Python's json module as an independent writer of JSON: each text parsed and written back compact with sorted
// keys, as json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False) gives it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace test_support {

// One line per input (inputs must not hold line breaks outside strings); none when python3 could not run or
// failed on an input.
std::optional<std::vector<std::string>> python_sorted_json(std::span<const std::string> texts);

}  // namespace test_support

#pragma once

#include <span>
#include <string>

#include "base/json/value.hpp"

namespace edge::personal_runtimes::acp {

// The `text` strings of a list of content blocks, joined without a separator; blocks without a string `text`
// are skipped.
std::string join_block_texts(std::span<const base::json::Value> blocks);

}  // namespace edge::personal_runtimes::acp

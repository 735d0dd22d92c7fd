#include "edge-core/personal_runtimes/acp.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace edge::personal_runtimes::acp {
namespace {

std::string join(std::string_view blocks_json) {
  auto blocks = base::json::parse(blocks_json);
  EXPECT_TRUE(blocks.has_value() && blocks->is_array()) << blocks_json;
  if (!blocks || !blocks->is_array()) return "(not an array)";
  return join_block_texts(blocks->as_array());
}

TEST(JoinBlockTexts, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"([])", ""},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"text","text":3}])", "ab"},
      {R"([{"text":"line 1\n"},{"type":"image","data":"..."},{"text":"line 2"}])", "line 1\nline 2"},
      {R"([{"text":null},{"text":["x"]},"text",7,null,{"text":""}])", ""},
      {R"([{"type":"resource","resource":{"text":"nested"}},{"text":"top"}])", "top"},
  };
  for (const auto& [blocks, want] : cases) EXPECT_EQ(join(blocks), want) << blocks;
}

}  // namespace
}  // namespace edge::personal_runtimes::acp

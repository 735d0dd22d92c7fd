/*
 * Pins the order of status rows and their JSON form. The sorting tests compare names and, for
 * equal names, ids. The JSON test writes one row for each state, compares the exact text, and
 * reads it back to the same row, then tries inputs that are shorter or of another shape.
 */
#include "edge-core/services/status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace edge::services::supervisor {
namespace {

namespace json = base::json;

// Takes a single digit only: eleven zeros and that digit fill the twelve places of the last group.
// With 10 there would be thirteen, and the parse result is dereferenced unchecked.
base::text::Uuid id(int n) {
  return *base::text::Uuid::parse("00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(n));
}

TEST(ServiceStatus, SortsByNameAsUnsignedBytesAndKeepsEqualNamesInOrder) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> sorted;
  };
  // Covers no rows, capitals before small letters, a prefix before the longer name, and the empty
  // name first.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"b", "a"}, {"a", "b"}},
      {{"alpha", "Alpha"}, {"Alpha", "alpha"}},
      {{"abc", "ab"}, {"ab", "abc"}},
      {{"\xc3\xa9t\xc3\xa9", "zed", "Zed"}, {"Zed", "zed", "\xc3\xa9t\xc3\xa9"}},  // 0xC3 sorts after 'z'
      {{"", "a"}, {"", "a"}},
  };
  for (const auto& c : cases) {
    std::vector<ServiceStatusInfo> rows;
    for (const auto& name : c.names) rows.push_back({id(1), name, Running{}, std::nullopt, std::nullopt});
    sort_by_name(rows);
    std::vector<std::string> got;
    for (const auto& row : rows) got.push_back(row.name);
    EXPECT_EQ(got, c.sorted);
  }

  // Equal names keep the order they came in.
  std::vector<ServiceStatusInfo> twins = {{id(2), "same", Running{}, std::nullopt, std::nullopt},
                                          {id(1), "a", Running{}, std::nullopt, std::nullopt},
                                          {id(3), "same", Stopped{}, std::nullopt, std::nullopt}};
  sort_by_name(twins);
  // The two equal names can be told apart only by their ids: 2 came before 3 and must still do so
  // after "a" has moved to the front.
  EXPECT_EQ(twins[1].id, id(2));
  EXPECT_EQ(twins[2].id, id(3));
}

TEST(ServiceStatus, WritesTheStateAmongTheRowsMembers) {
  // Half a second is written with three digits, so .5 comes out as .500 in the expected texts.
  const auto ts = *base::text::parse_rfc3339("2025-03-01T10:20:30.5Z");
  struct Case {
    ServiceStatusInfo row;
    std::string text;
  };
  // Only the errored row has a "message", and the row without an event still writes both
  // last-event members as null.
  const std::vector<Case> cases = {
      {{id(1), "Mail", Running{}, std::nullopt, std::nullopt},
       R"({"id":"00000000-0000-4000-8000-000000000001","name":"Mail","state":"running","last_event":null,)"
       R"("last_event_ts":null})"},
      {{id(2), "Bot", Errored{"telegram error: x"}, "Manual run", ts},
       R"({"id":"00000000-0000-4000-8000-000000000002","name":"Bot","state":"errored",)"
       R"("message":"telegram error: x","last_event":"Manual run","last_event_ts":"2025-03-01T10:20:30.500Z"})"},
      {{id(3), "Old", Stopped{}, "@ann: hi", ts},
       R"({"id":"00000000-0000-4000-8000-000000000003","name":"Old","state":"stopped","last_event":"@ann: hi",)"
       R"("last_event_ts":"2025-03-01T10:20:30.500Z"})"},
  };
  for (const auto& c : cases) {
    auto text = json::write(c.row);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    // Reading starts from the expected text, not from what was just written, so the reader is held
    // to the same fixed form.
    auto back = json::read<ServiceStatusInfo>(c.text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.row);
  }
  // Missing last-event members read as none; an array is not a row.
  auto bare = json::read<ServiceStatusInfo>(R"({"id":"00000000-0000-4000-8000-000000000001","name":"a","state":1})");
  ASSERT_TRUE(bare) << bare.error().to_string();
  // The input gives the state as the number 1, the position of Running in the variant counted from
  // 0.
  EXPECT_EQ(bare->state, ServiceState(Running{}));
  EXPECT_FALSE(bare->last_event);
  EXPECT_FALSE(json::read<ServiceStatusInfo>(R"(["00000000-0000-4000-8000-000000000001","a"])"));
}

}  // namespace
}  // namespace edge::services::supervisor

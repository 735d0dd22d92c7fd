/*
 * Runs raw query strings through the server's query reader and compares one text per case. A query
 * that is read is written back as JSON after "ok", so decoding and defaults show in the same
 * string. A refused one gives its status and body, which fixes the exact wording a caller sees.
 */
#include "desktop/records/frame_request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/record.hpp"
#include "desktop/server/decode.hpp"

namespace desktop::records {
namespace {

namespace json = base::json;

TEST(FrameTargetQuery, Reading) {
  const std::string refused = "400 Failed to deserialize query string: ";
  // Upper case without hyphens on purpose: the accepted cases show the id coming back in lower
  // case with hyphens.
  const std::string id = "agent_id=6F9619FF8B86D011B42D00C04FC964FF";
  // The first target is percent-decoded and its plus becomes a space, so "%3Fa%3D1+2" ends as
  // "?a=1 2". The second case shows that keys may come in another order and that a UUID may stand
  // in braces.
  const std::pair<std::string, std::string> cases[] = {
      {id + "&surface=builder_preview&target=%2Fapi%2Ffrontend-builder%2Fx%3Fa%3D1+2",
       R"(ok {"agent_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","surface":"builder_preview","resource_id":null,"target":"/api/frontend-builder/x?a=1 2"})"},
      {"target=/p&resource_id={00000000-0000-0000-0000-00000000000A}&surface=team_preview&" + id,
       R"(ok {"agent_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","surface":"team_preview","resource_id":"00000000-0000-0000-0000-00000000000a","target":"/p"})"},
      {id + "&surface=system_agent&target=/apps/x/",
       R"(ok {"agent_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","surface":"system_agent","resource_id":null,"target":"/apps/x/"})"},
      {id + "&surface=published_agent", refused + "missing field `target`"},
      {"surface=published_agent&target=/p", refused + "missing field `agent_id`"},
      {id + "&surface=Published_Agent&target=/p",
       refused + "surface: unknown variant `Published_Agent`, expected one of `builder_preview`, `published_agent`, "
                 "`team_preview`, `published_team`, `system_agent`"},
      {"agent_id=1234&surface=published_agent&target=/p",
       refused + "agent_id: UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 4"},
      {id + "&surface=published_agent&target=/p&target=/q", refused + "duplicate field `target`"},
      {id + "&surface=published_agent&target=/p&slug=x",
       refused + "unknown field `slug`, expected one of `agent_id`, `surface`, `resource_id`, `target`"},
  };
  for (const auto& [query, expected] : cases) {
    auto r = server::read_query<FrameTargetQuery>(query);
    // The query is printed on failure, since all cases share this one check.
    EXPECT_EQ(r ? "ok " + json::write(*r).value() : std::to_string(r.error().status) + " " + r.error().body, expected)
        << query;
  }
}

}  // namespace
}  // namespace desktop::records

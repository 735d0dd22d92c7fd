/*
 * Runs both agent calls against a scripted fake platform and checks what is sent and how replies,
 * good and bad, are read. The helpers config and search script one 200 reply, run the call to its
 * end and flatten the outcome into a single string, so one comparison covers a result or an error
 * text. Expected parser messages are mostly taken from the parser itself, which leaves these tests
 * to pin the text around them.
 */
#include "edge-core/velmor/agents.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/rt/task.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::velmor {
namespace {

namespace rt = base::rt;
using test_support::FakePlatform;
using test_support::ScriptedReply;

// The fake serves its API at the root, so the routes carry no "/api".
constexpr const char* kConfig = "GET /edge/agents/a1/runtime-config";
constexpr const char* kRag = "POST /edge/agents/a1/rag-search";

class AgentsTest : public support::VirtualTimeTest {
 protected:
  AgentsTest() { fake.add_session("tok", R"({"id":"u1"})"); }

  std::string config(const std::string& body) {
    fake.script(kConfig, ScriptedReply::json(200, body));
    auto r = runtime.block_on(agent_runtime_config(client, "tok", "a1"));
    // The outer check is for block_on, the inner one for the call's own result.
    if (!r) return "runtime failed";
    if (!*r) return r->error().display();
    return (*r)->name + "|" + (*r)->model + "|" + std::to_string((*r)->skills.size());
  }
  std::string bad_config(const std::string& body, std::string_view shown) {
    auto error = AgentRuntimeConfig::from_json(body);
    return "velmor platform error: runtime config: bad json (200 OK): " +
           (error ? std::string("no error") : error.error().to_string()) + "; body=" + std::string(shown);
  }

  std::string search(const std::string& body) {
    fake.script(kRag, ScriptedReply::json(200, body));
    auto r = runtime.block_on(rag_search(client, "tok", "a1", "q", 5));
    if (!r) return "runtime failed";
    if (!*r) return r->error().display();
    std::string out = std::to_string((*r)->size());
    for (const auto& c : **r) out += "|" + c.text + ":" + c.filename.value_or("-");
    return out;
  }

  // Declared before the client, which reads the fake's address while it is being built.
  FakePlatform fake{FakePlatform::ApiAt::root};
  PlatformClient client{fake.base_url()};
};

TEST_F(AgentsTest, RuntimeConfigReadsTheRecordAndSendsOnlyTheCookie) {
  fake.set_runtime_config("a1", R"({"name":"Clerk","system_prompt":"Be brief.","model":"m-1",
      "tools_enabled":["fs_read"],"collections":["c"],"extra":true})");
  auto r = runtime.block_on(agent_runtime_config(client, "tok", "a1"));
  ASSERT_TRUE(r && *r);
  // The unknown "extra" is ignored, and the two fields the body does not name stay empty.
  EXPECT_EQ(**r, (AgentRuntimeConfig{"Clerk", "Be brief.", "m-1", {"fs_read"}, {"c"}, {}, {}}));
  const auto got = fake.requests_to(kConfig);
  ASSERT_EQ(got.size(), 1u);
  // The list is exact, so an added header fails the test.
  EXPECT_EQ(got[0].header_names(), (std::vector<std::string>{"host", "cookie"}));
  EXPECT_EQ(got[0].body, "");
}

TEST_F(AgentsTest, RuntimeConfigBodiesThatDoNotRead) {
  const std::string missing_model = R"({"name":"n","system_prompt":"p"})";
  const std::string not_json(500, 'x');
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\xC3\xA9\xE2\x82\xAC";  // two characters, five bytes
  const std::string trailing = R"({"name":"n","system_prompt":"p","model":"m"} extra)";

  // White space after the object is accepted, while the word that follows it in trailing is not.
  EXPECT_EQ(config(R"({"name":"n","system_prompt":"p","model":"m"})" "\n \t"), "n|m|0");
  EXPECT_EQ(config(missing_model), bad_config(missing_model, missing_model));
  EXPECT_EQ(config(not_json), bad_config(not_json, std::string(200, 'x')));
  // The quoted body is cut by characters, not bytes: 200 of the 300 characters are 100 pairs of
  // five bytes, hence 500.
  EXPECT_EQ(config(wide), bad_config(wide, std::string_view(wide).substr(0, 500)));
  EXPECT_EQ(config(trailing), bad_config(trailing, trailing));
}

TEST_F(AgentsTest, RagSearchBodyAndReplies) {
  const std::string chunk = R"({"text":"t","score":1,"collection":"c"})";
  // A chunk may be an object or an array in field order: text, score, collection, filename.
  EXPECT_EQ(search(R"({"chunks":[)" + chunk + R"(,["u",0.5,"c","a.md"]]})"), "2|t:-|u:a.md");
  EXPECT_EQ(search("{}"), "0");
  EXPECT_EQ(search(R"({"chunks":[]})"), "0");
  EXPECT_EQ(search("[1,2]"), "0");
  EXPECT_EQ(search("null"), "0");
  EXPECT_EQ(search(R"({"chunks":null})"),
            "velmor platform error: rag search: bad chunks: invalid type: null, expected a sequence");
  EXPECT_EQ(search(R"({"chunks":[)" + chunk + R"(,{"text":"t","score":1}]})"),
            "velmor platform error: rag search: bad chunks: " +
                RagChunk::from_value(*base::json::parse(R"({"text":"t","score":1})")).error().to_string());
  EXPECT_EQ(search("<html>"), "velmor platform error: rag search: bad json: " +
                                  base::json::parse("<html>").error().to_string());

  const auto sent = fake.requests_to(kRag);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].body, R"({"k":5,"query":"q"})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
}

}  // namespace
}  // namespace edge::velmor

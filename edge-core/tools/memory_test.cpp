/*
 * Tests the memory search tool end to end against a fake platform and an in-memory credential
 * store, plus the clamping of "k" on its own. The fixture starts signed in, so a test that needs
 * another state changes the store, the backend or the scripted reply before it calls. Results are
 * compared as the text the model would read, and the requests the fake received show how far a
 * call got.
 */
#include "edge-core/tools/memory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/rt/clock.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "platform/credentials.hpp"
#include "platform/fake_credentials.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/tool_context.hpp"

namespace edge::tools::memory {
namespace {

namespace json = base::json;
namespace cred = platform::credentials;
using namespace std::chrono_literals;
using test_support::FakePlatform;
using test_support::ScriptedReply;

constexpr std::string_view kRagRoute = "POST /api/edge/agents/p-7/rag-search";

class MemorySearchTest : public ::testing::Test {
 public:
  MemorySearchTest() {
    fake.add_session("sess", "{}");
    EXPECT_TRUE(secrets->set(secrets::session_name, "sess"));
  }

  // The call's result as the model reads it: the compact JSON, or "error: " and the text.
  std::string call(std::string arguments) {
    // The parsed value is dereferenced unchecked, so `arguments` must be valid JSON.
    auto result = f.call(tool, *json::parse(arguments));
    return result ? json::to_string(*result) : "error: " + result.error();
  }

  // The order of these members matters: `secrets` is built on `backend`, and `tool` takes the base
  // URL of `fake` and the store, so it must stay last.
  test_support::ToolContextFixture f;
  FakePlatform fake;
  std::shared_ptr<cred::MemoryBackend> backend = std::make_shared<cred::MemoryBackend>();
  std::shared_ptr<secrets::SecretStore> secrets = std::make_shared<secrets::CredentialSecretStore>(backend);
  MemorySearchTool tool{"p-7", velmor::PlatformClient(fake.base_url()), secrets};
};

TEST_F(MemorySearchTest, Definition) {
  const auto d = tool.definition();
  EXPECT_EQ(d.name, "memory_search");
  EXPECT_FALSE(d.native);
  // The members are expected in alphabetical order, not in the order in which definition() lists
  // them.
  EXPECT_EQ(json::to_string(d.parameters),
            R"({"properties":{"k":{"description":"Max chunks to return, default 5","type":"integer"},)"
            R"("query":{"description":"What to look for","type":"string"}},"required":["query"],"type":"object"})");
}

TEST_F(MemorySearchTest, AQueryIsRequiredBeforeAnythingElse) {
  // A failing store shows that the query is checked before the session is read.
  backend->set_fault([](cred::MemoryBackend::Op, std::string_view) -> std::optional<cred::Error> {
    return cred::Error{cred::ErrorKind::Failed, "locked"};
  });
  // Covers blank text, a wrong type, a missing query, the ideographic space U+3000, which counts
  // as blank too, and arguments that are no object.
  for (const char* arguments : {R"({"query":"   "})", R"({"query":42})", R"({"k":3})", R"({"query":"\u3000\n"})", "[]"}) {
    EXPECT_EQ(call(arguments), "error: memory_search: 'query' is required") << arguments;
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST(ChunkCount, Table) {
  // The literal's form decides: "3.0" is whole in value but not an integer literal, so it takes
  // the default 5. The long number is the largest 64-bit unsigned value and must clamp to 20
  // without wrapping.
  struct Case {
    const char* k;
    std::uint32_t n;
  } cases[] = {{"0", 1},   {"1", 1},     {"7", 7},   {"20", 20},    {"50", 20}, {"18446744073709551615", 20},
               {"-3", 5},  {"2.5", 5},   {"3.0", 5}, {R"("7")", 5}, {"null", 5}, {"true", 5}};
  for (const auto& c : cases) {
    const auto value = *json::parse(c.k);
    EXPECT_EQ(chunk_count(&value), c.n) << c.k;
  }
  EXPECT_EQ(chunk_count(nullptr), 5u);
}

TEST_F(MemorySearchTest, SendsTheQueryAsGivenAndRelaysTheChunksInOrder) {
  // The second chunk has no filename and an integer score; the reply shows null and 1.0, because
  // chunks are rebuilt from their parsed form, not copied as raw text.
  fake.set_rag_reply("p-7", R"({"chunks":[{"text":"b","score":0.5,"collection":"kb","filename":"b.md"},)"
                            R"({"text":"a","score":1,"collection":"kb"}]})");
  EXPECT_EQ(call(R"({"query":"  where is it ","k":50})"),
            R"({"chunks":[{"collection":"kb","filename":"b.md","score":0.5,"text":"b"},)"
            R"({"collection":"kb","filename":null,"score":1.0,"text":"a"}]})");
  const auto sent = fake.requests_to(kRagRoute);
  ASSERT_EQ(sent.size(), 1u);
  // The blank check does not trim: the outer spaces of the query are sent on, while 50 has been
  // clamped to 20.
  EXPECT_EQ(sent[0].body, R"({"k":20,"query":"  where is it "})");
  EXPECT_EQ(sent[0].header("cookie"), "session=sess");
}

TEST_F(MemorySearchTest, NothingFoundSaysSo) {
  EXPECT_EQ(call(R"({"query":"x"})"), R"({"chunks":[],"note":"no matching knowledge found"})");
}

TEST_F(MemorySearchTest, FailuresBecomeErrorTexts) {
  struct Case {
    std::string name;
    std::function<void(MemorySearchTest&)> setup;
    // Left empty when only the prefix of a secret store error is to be checked.
    std::string result;
    std::size_t requests;
  } cases[] = {
      {"signed out", [](MemorySearchTest& t) { EXPECT_TRUE(t.secrets->remove(secrets::session_name)); },
       "error: memory_search: sign in to Velmor to use the knowledge base", 0},
      {"store fails",
       [](MemorySearchTest& t) {
         t.backend->set_fault([](cred::MemoryBackend::Op, std::string_view) -> std::optional<cred::Error> {
           return cred::Error{cred::ErrorKind::Failed, "locked"};
         });
       },
       "", 0},
      {"platform refuses",
       [](MemorySearchTest& t) { t.fake.script(std::string(kRagRoute), ScriptedReply::json(500, "{}")); },
       "error: velmor platform error: rag search: unexpected status 500 Internal Server Error", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixture is abstract until TestBody is defined. This local subclass gives each case its own
    // store, backend and fake platform, so a fault set by one case does not reach the next.
    struct Fresh : MemorySearchTest {
      void TestBody() override {}
    } t;
    c.setup(t);
    const auto out = t.call(R"({"query":"x"})");
    if (c.result.empty()) {
      EXPECT_TRUE(out.starts_with("error: secret store error: ")) << out;
    } else {
      EXPECT_EQ(out, c.result);
    }
    // Zero shows that the call failed before searching, one that a refused search is not tried
    // again.
    EXPECT_EQ(t.fake.requests_to(kRagRoute).size(), c.requests);
  }
}

TEST_F(MemorySearchTest, ACancelWhileSearchingEndsTheCall) {
  // The stalled reply leaves the cancellation as the only way for the call to end.
  fake.script(std::string(kRagRoute), ScriptedReply::stall());
  auto result = f.runtime.block_on([this]() -> base::rt::Task<ToolResult> {
    // Cancels only after the request has arrived, so that the token fires during the search and
    // not before it.
    auto watcher = base::rt::spawn([this]() -> base::rt::Task<void> {
      while (fake.requests_to(kRagRoute).empty()) co_await base::rt::sleep(2ms);
      f.context.cancel.cancel();
    });
    co_return co_await tool.call(f.context, *json::parse(R"({"query":"x"})"));
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, ToolResult(std::unexpected(std::string("run cancelled"))));
}

}  // namespace
}  // namespace edge::tools::memory

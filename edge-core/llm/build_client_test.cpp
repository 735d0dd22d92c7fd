/*
 * Checks the clients that build_client makes from the outside. One test sends a call through each
 * provider's client and looks at the path, credential and model that a FakeProvider recorded; the
 * other reads the base URL from the client and sends nothing.
 */
#include "edge-core/llm/build_client.hpp"

#include <gtest/gtest.h>

#include "edge-core/llm/anthropic.hpp"
#include "edge-core/llm/openai.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/llm_calls.hpp"

using namespace edge::llm;
using edge::records::ModelRef;
using edge::records::ProviderKind;
using test_support::FakeProvider;

TEST(BuildClient, EachProviderSendsItsOwnCredential) {
  struct Case {
    ProviderKind provider;
    bool anthropic_path;
    const char* credential_header;
    const char* credential;
    // A header that would carry the key for another provider: velmor sends the cookie
    // session=key-1 and must not send authorization as well.
    const char* absent_header;
  };
  const Case cases[] = {
      {ProviderKind::anthropic, true, "x-api-key", "key-1", "authorization"},
      {ProviderKind::open_ai_compat, false, "authorization", "Bearer key-1", "cookie"},
      {ProviderKind::velmor, false, "cookie", "session=key-1", "authorization"},
  };
  for (const auto& c : cases) {
    FakeProvider provider;
    // The two APIs answer in different shapes under different base URLs, so both the script and
    // the URL follow anthropic_path.
    provider.push(c.anthropic_path ? FakeProvider::anthropic_text("a") : FakeProvider::openai_text("a"));
    ModelRef model{c.provider, "model-x",
                   c.anthropic_path ? provider.anthropic_base_url() : provider.openai_base_url()};
    auto client = build_client(model, "key-1");
    ASSERT_TRUE(client);
    LlmRequest request{"", {{LlmRole::user, {Text{"hi"}}}}, {}, 5};
    auto got = test_support::run_llm(*client, request);
    ASSERT_TRUE(got) << got.error().display();
    const auto seen = provider.requests().at(0);
    EXPECT_EQ(seen.target, c.anthropic_path ? "/v1/messages" : "/v1/chat/completions");
    EXPECT_EQ(seen.header(c.credential_header), c.credential);
    EXPECT_FALSE(seen.header(c.absent_header));
    // A plain text search, so it relies on the writer putting no space after the colon.
    EXPECT_NE(seen.body.find("\"model\":\"model-x\""), std::string::npos);
  }
}

// A given URL is kept to the last slash; without one, velmor shares the OpenAI default.
TEST(BuildClient, BaseUrlsAreDefaultedOrKeptAsGiven) {
  struct Case {
    ProviderKind provider;
    std::optional<std::string> base_url;
    const char* expected;
  };
  const Case cases[] = {
      {ProviderKind::anthropic, std::nullopt, "https://api.anthropic.com"},
      {ProviderKind::anthropic, "http://proxy.local/anthropic/", "http://proxy.local/anthropic/"},
      {ProviderKind::open_ai_compat, std::nullopt, "https://api.openai.com/v1"},
      {ProviderKind::velmor, std::nullopt, "https://api.openai.com/v1"},
      {ProviderKind::velmor, "https://app.example/api/v1", "https://app.example/api/v1"},
  };
  for (const auto& c : cases) {
    auto client = build_client(ModelRef{c.provider, "m", c.base_url}, "k");
    if (c.provider == ProviderKind::anthropic) {
      // The cast proves the concrete type and gives access to base_url(), which is read from the
      // class and not from LlmClient.
      auto* a = dynamic_cast<AnthropicClient*>(client.get());
      ASSERT_TRUE(a);
      EXPECT_EQ(a->base_url(), c.expected);
    } else {
      auto* o = dynamic_cast<OpenAiCompatClient*>(client.get());
      ASSERT_TRUE(o);
      EXPECT_EQ(o->base_url(), c.expected);
      // Both providers share one class, so only this flag tells them apart.
      EXPECT_EQ(o->uses_session(), c.provider == ProviderKind::velmor);
    }
  }
}

/*
 * Runs the identity lookup against a fake platform on virtual time. One table covers how replies
 * map to a user, nobody or an error text; the resolver tests then count the requests that reached
 * the fake, which tells a cached answer from a fresh one with the same content. A scripted reply
 * serves one request, after which the fake answers from its sessions again.
 */
#include "edge-core/velmor/identity.hpp"

#include <gtest/gtest.h>

#include "base/rt/task.hpp"
#include "platform/credentials.hpp"
#include "platform/fake_credentials.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::velmor {
namespace {

namespace rt = base::rt;
using namespace std::chrono_literals;
using test_support::FakePlatform;
using test_support::ScriptedReply;

class IdentityTest : public support::VirtualTimeTest {};

TEST_F(IdentityTest, MeReadsTheUserOrNobody) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string want;  // "nobody", "id|email|name" or the error text
  };
  const Case cases[] = {
      {"user", ScriptedReply::json(200, R"({"id":"u1","email":"a@b.c","name":"Ann","x":1})"), "u1|a@b.c|Ann"},
      {"non-string members", ScriptedReply::json(200, R"({"id":"u1","email":5,"name":null})"), "u1||"},
      {"401", ScriptedReply::json(401, "{}"), "nobody"},
      {"no id", ScriptedReply::json(200, R"({"email":"a@b.c"})"), "nobody"},
      {"numeric id", ScriptedReply::json(200, R"({"id":7})"), "nobody"},
      {"empty id", ScriptedReply::json(200, R"({"id":""})"), "nobody"},
      {"not an object", ScriptedReply::json(200, R"(["u1"])"), "nobody"},
      {"not json", ScriptedReply::text(200, "<html>"),
       "velmor platform error: me: bad json: expected value at line 1 column 1"},
      {"500", ScriptedReply::json(500, "{}"), "velmor platform error: me: unexpected status 500 Internal Server Error"},
  };
  FakePlatform fake(FakePlatform::ApiAt::root);
  PlatformClient client(fake.base_url());
  for (const auto& c : cases) {
    fake.script("GET /auth/me", c.reply);
    auto r = runtime.block_on(me(client, "tok"));
    ASSERT_TRUE(r);
    // Three layers are unwrapped here: r is the result of block_on, *r says whether the lookup
    // succeeded, and **r whether it named a user.
    std::string got = !*r ? r->error().display() : !**r ? "nobody" : (**r)->id + "|" + (**r)->email + "|" + (**r)->name;
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(fake.requests_to("GET /auth/me").back().header("cookie"), "session=tok");
}

// Starts each test with session A stored and a platform that knows both A and B, so switching
// users takes only a store call.
class IdentityResolverTest : public support::VirtualTimeTest {
 protected:
  IdentityResolverTest() {
    fake.add_session("A", R"({"id":"ua","email":"a@x","name":"A"})");
    fake.add_session("B", R"({"id":"ub","email":"b@x","name":"B"})");
    store("A");
  }

  // Merges "no user" and a failed run into nullopt, but the expectation before it still reports a
  // run that did not finish.
  std::optional<std::string> ask() {
    auto r = runtime.block_on(resolver.signed_in_identity());
    EXPECT_TRUE(r);
    if (!r || !*r) return std::nullopt;
    return (*r)->id;
  }
  std::size_t asked() const { return fake.requests_to("GET /auth/me").size(); }

  void store(std::optional<std::string> session) {
    if (session) {
      ASSERT_TRUE(secrets->set(secrets::session_name, *session));
    } else {
      ASSERT_TRUE(secrets->remove(secrets::session_name));
    }
  }

  // The order of these members matters: secrets is built from backend, and resolver from the
  // address of fake and from secrets, so each has to follow what it uses.
  FakePlatform fake{FakePlatform::ApiAt::root};
  std::shared_ptr<platform::credentials::MemoryBackend> backend =
      std::make_shared<platform::credentials::MemoryBackend>();
  std::shared_ptr<secrets::SecretStore> secrets = std::make_shared<secrets::CredentialSecretStore>(backend);
  IdentityResolver resolver{fake.base_url(), secrets};
};

TEST_F(IdentityResolverTest, CachesPerSessionForLessThanFiveMinutes) {
  EXPECT_EQ(ask(), "ua");
  // 299 is below the lifetime of 300, so the second question is answered without a request and the
  // count stays at 1.
  clock->advance(299s);
  EXPECT_EQ(ask(), "ua");
  EXPECT_EQ(asked(), 1u);
  clock->advance(1s);  // exactly 300 seconds old: asked again
  EXPECT_EQ(ask(), "ua");
  EXPECT_EQ(asked(), 2u);

  // The digest of B differs from the cached one, so B is asked for at once although the entry of A
  // is still fresh.
  store("B");
  EXPECT_EQ(ask(), "ub");
  store("A");
  EXPECT_EQ(ask(), "ua");  // the cache holds only the latest session
  EXPECT_EQ(asked(), 4u);
}

TEST_F(IdentityResolverTest, NothingWithoutASessionAndNoRequest) {
  // Fills the cache first. The empty answers that follow then show that a fresh entry does not
  // stand in for a session that cannot be read or is gone.
  EXPECT_EQ(ask(), "ua");
  backend->set_fault([](auto, std::string_view) {
    return std::optional<platform::credentials::Error>(
        platform::credentials::Error{platform::credentials::ErrorKind::Failed, "locked"});
  });
  EXPECT_EQ(ask(), std::nullopt);
  // The fault has to go before the session is removed, because the removal passes through the same
  // backend and store asserts that it succeeds.
  backend->set_fault(nullptr);
  store(std::nullopt);
  EXPECT_EQ(ask(), std::nullopt);
  EXPECT_EQ(asked(), 1u);
}

TEST_F(IdentityResolverTest, FailuresAnswerNothingAndLeaveTheCache) {
  EXPECT_EQ(ask(), "ua");
  // Brings the entry to exactly its lifetime, so the questions below reach the platform and not
  // the cache.
  clock->advance(300s);
  fake.script("GET /auth/me", ScriptedReply::json(401, "{}"));
  EXPECT_EQ(ask(), std::nullopt);
  fake.script("GET /auth/me", ScriptedReply::json(503, "{}"));
  EXPECT_EQ(ask(), std::nullopt);
  // A reply without a user is not cached: the next question asks again.
  fake.script("GET /auth/me", ScriptedReply::json(200, R"({"id":""})"));
  EXPECT_EQ(ask(), std::nullopt);
  EXPECT_EQ(ask(), "ua");
  // One request fills the cache, three meet the scripted replies and the last one succeeds: 1 + 3
  // + 1.
  EXPECT_EQ(asked(), 5u);
}

}  // namespace
}  // namespace edge::velmor

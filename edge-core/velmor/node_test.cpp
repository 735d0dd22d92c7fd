/*
 * Checks the proof, the registration body, the request on the wire and the reading of the session
 * cookie. The proof is compared with what the openssl program computes, so the expected value does
 * not come from the code under test. The registration tests send real requests to a fake platform
 * and look at what it recorded, including what a second server receives after a redirect.
 */
#include "edge-core/velmor/node.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/rt/task.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::velmor {
namespace {

namespace rt = base::rt;
using test_support::FakePlatform;

constexpr std::string_view kSecret = "q3D0eZ6hUNRhRWRin4IzAYMfP6dwddVamZWor39vS22";  // 43 characters
constexpr std::string_view kNodeKey = "6d1f3b2a-9c8e-4f7d-a6b5-0e1d2c3b4a59";

// What openssl makes of the same HMAC.
std::string openssl_hmac(const std::string& key, const std::string& message) {
  auto r = test_support::run_peer({"openssl", "dgst", "-sha256", "-hmac", key}, message);
  // This text can never equal a proof of 64 hexadecimal digits, so a missing or failing openssl
  // fails the test and does not pass unnoticed.
  if (!r || r->exit_code != 0) return "openssl failed";
  auto out = r->out;
  // The digest follows a label that ends in "= "; the cut is made after the last such mark, 2
  // being its length.
  out = out.substr(out.rfind("= ") + 2);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(NodeProof, EqualsOpensslHmacOverTheThreeLines) {
  const std::string hash = sha256_hex(kSecret);
  // HMAC-SHA256 first hashes a key longer than its 64-byte block. The short token and the one of
  // more than 100 bytes cover both ways of treating the key.
  const std::string sessions[] = {"tok", std::string(100, 'k') + "long-session-token-beyond-the-64-byte-block"};
  for (const auto& session : sessions) {
    const auto proof = node_proof(session, kNodeKey, hash);
    EXPECT_EQ(proof.size(), 64u);
    EXPECT_EQ(proof, openssl_hmac(session, std::string(kNodeProofDomain) + "\n" + std::string(kNodeKey) + "\n" + hash));
  }
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Changes one input at a time, so an input dropped from the proof would show as an equal result.
// The first expectation shows that nothing random or time-dependent goes in.
TEST(NodeProof, ChangesWithEachInput) {
  const auto base = node_proof("s", "k", "h");
  EXPECT_EQ(node_proof("s", "k", "h"), base);
  EXPECT_NE(node_proof("t", "k", "h"), base);
  EXPECT_NE(node_proof("s", "l", "h"), base);
  EXPECT_NE(node_proof("s", "k", "i"), base);
}

TEST(NodeRegistration, BodiesWithAndWithoutASecret) {
  EXPECT_EQ(registration_body("k1", "Desk PC", std::nullopt),
            R"({"app_version":"0.1.0","name":"Desk PC","node_key":"k1","platform":"windows"})");
  // Also covers two things the first body cannot show: quotes in the name are escaped, and the
  // hash, though inserted last, is written between node_key and platform.
  EXPECT_EQ(registration_body("k1", "Desk \"PC\"", kSecret),
            R"({"app_version":"0.1.0","name":"Desk \"PC\"","node_key":"k1","node_secret_hash":")" +
                sha256_hex(kSecret) + R"(","platform":"windows"})");
}

class NodeRegistrationTest : public support::VirtualTimeTest {};

TEST_F(NodeRegistrationTest, TheFakePlatformAcceptsTheProof) {
  FakePlatform fake;
  fake.add_session("tok", R"({"id":"u1"})");
  PlatformClient client(fake.base_url());
  // Both registrations run in one coroutine, one after the other, which fixes their order: index 0
  // below is the one with the secret, index 1 the one without.
  auto done = runtime.block_on([&]() -> rt::Task<void> {
    auto with = co_await register_node(client, "tok", std::string(kNodeKey), "PC", std::string(kSecret));
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a success.
    EXPECT_TRUE(with) << with.error().display();
    auto without = co_await register_node(client, "tok", std::string(kNodeKey), "PC", std::nullopt);
    EXPECT_TRUE(without) << without.error().display();
  });
  ASSERT_TRUE(done);
  const auto regs = fake.registrations();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_TRUE(regs[0].proof_valid);
  EXPECT_EQ(regs[0].proof, node_proof("tok", kNodeKey, sha256_hex(kSecret)));
  EXPECT_EQ(regs[1].proof, std::nullopt);

  // The client code asks for "/edge/nodes/me"; the "/api" in front comes from where the fake
  // places its API by default. Tests that use ApiAt::root see the path without it.
  const auto puts = fake.requests_to("PUT /api/edge/nodes/me");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].header("cookie"), "session=tok");
  EXPECT_EQ(puts[0].header("content-type"), "application/json");
  EXPECT_EQ(puts[1].header("X-Velmor-Node-Proof"), std::nullopt);
}

TEST_F(NodeRegistrationTest, ARedirectElsewhereCarriesNoProof) {
  test_support::FakeHttpServer elsewhere;
  elsewhere.set_handler([](const test_support::RecordedRequest&) { return test_support::ScriptedReply::text(204, ""); });
  FakePlatform fake;
  // A 308 keeps the method and body, so the request is repeated as a PUT. The other server listens
  // at its own address, which makes this a redirect to a different origin.
  fake.script("PUT /api/edge/nodes/me",
              test_support::ScriptedReply::text(308, "", {{"Location", elsewhere.url("/edge/nodes/me")}}));
  PlatformClient client(fake.base_url());
  auto r = runtime.block_on(register_node(client, "tok", std::string(kNodeKey), "PC", std::string(kSecret)));
  ASSERT_TRUE(r);
  // Makes sure that the redirect was followed; without a recorded request the two checks below
  // would have nothing to look at.
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  const auto landed = elsewhere.requests()[0];
  // The proof is a custom header, which needs its own check: dropping the cookie on the way to
  // another origin would not by itself show that the proof was dropped too.
  EXPECT_FALSE(landed.header("X-Velmor-Node-Proof"));
  EXPECT_FALSE(landed.header("cookie"));
}

TEST_F(NodeRegistrationTest, SuccessIsAny2xxWhateverTheBody) {
  FakePlatform fake(FakePlatform::ApiAt::root);
  PlatformClient client(fake.base_url());
  // Takes both ends of the range and a 204, which has no body. 299 has no standard meaning, so a
  // fixed list of known codes would fail here.
  for (std::uint16_t status : {200, 201, 204, 299}) {
    fake.script("PUT /edge/nodes/me", test_support::ScriptedReply::text(status, status == 204 ? "" : "not json"));
    auto r = runtime.block_on(register_node(client, "tok", "k", "PC", std::nullopt));
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r) << status;
  }
}

TEST(SessionFromSetCookie, Table) {
  using H = base::net::Headers;
  struct Case {
    const char* name;
    H headers;
    std::optional<std::string> want;
  };
  // Rows with two cookies show when the search goes on: an empty session or another name leads to
  // the next header, while a byte outside the allowed range ends it although the next cookie is
  // good.
  const Case cases[] = {
      {"token with attributes", {{"Set-Cookie", "session=abc123; Path=/; HttpOnly; Secure"}}, "abc123"},
      {"token alone", {{"set-cookie", "session=abc123"}}, "abc123"},
      {"blanks kept", {{"Set-Cookie", "session= a b ;x"}}, " a b "},
      {"cleared session skipped", {{"Set-Cookie", "session=; Max-Age=0"}, {"Set-Cookie", "session=new"}}, "new"},
      {"other cookies first", {{"Set-Cookie", "csrf=1"}, {"Set-Cookie", "session=t"}}, "t"},
      {"capital S", {{"Set-Cookie", "Session=t"}}, std::nullopt},
      {"not at the start", {{"Set-Cookie", "a=1; session=t"}}, std::nullopt},
      {"byte above 0x7E stops the search", {{"Set-Cookie", "x=\xC3\xA9"}, {"Set-Cookie", "session=t"}}, std::nullopt},
      {"control byte stops the search", {{"Set-Cookie", "session=t\x01"}}, std::nullopt},
      {"tab allowed", {{"Set-Cookie", "session=t\tu"}}, "t\tu"},
      {"other headers ignored", {{"Cookie", "session=t"}}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_from_set_cookie(c.headers), c.want) << c.name;
}

}  // namespace
}  // namespace edge::velmor

/*
 * Runs the poll for a personal run's controls against a fake platform on which one session and one
 * node are set up first. A test queues controls or scripts a reply for the poll route, polls
 * through the fixture's helper, and then checks the decoded batch, the error text or the requests
 * that the servers recorded. The cases cover the request's exact form, a redirect to another
 * server, bodies that do not decode, and a wrong node secret.
 */
#include "edge-core/velmor/personal_runs.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "base/rt/task.hpp"
#include "edge-core/velmor/node.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::velmor {
namespace {

namespace rt = base::rt;
using test_support::FakePlatform;
using test_support::ScriptedReply;

constexpr std::string_view kRunText = "0b6f2a1e-8c4d-4e2f-9a1b-2c3d4e5f6a7b";
constexpr std::string_view kSecret = "q3D0eZ6hUNRhRWRin4IzAYMfP6dwddVamZWor39vS22";

class PersonalRunsTest : public support::VirtualTimeTest {
 protected:
  PersonalRunsTest() {
    fake.add_session("tok", R"({"id":"u1"})");
    // Registers the node with the secret that poll() sends by default; the last test shows that
    // the fake answers 403 to a different one.
    auto registered = runtime.block_on(register_node(client, "tok", "node-1", "PC", std::string(kSecret)));
    EXPECT_TRUE(registered && *registered);
  }

  // Folds two layers of failure into one: the outer result tells whether the runtime finished the
  // coroutine, the inner one is the poll's own. A failed outer result becomes the velmor error
  // "runtime failed".
  std::expected<run_records::PersonalModelControlBatch, EdgeError> poll(std::int64_t after, std::string secret = std::string(kSecret)) {
    auto r = runtime.block_on(poll_personal_model_controls(client, "tok", secret, run, after, 25));
    if (!r) return std::unexpected(EdgeError::velmor("runtime failed"));
    return std::move(*r);
  }
  std::string route() const { return "POST /api/edge/personal-runs/" + std::string(kRunText) + "/controls/poll"; }

  FakePlatform fake;
  // Built from the fake's address, so the fake must be declared above it; members are destroyed in
  // reverse, which ends the client first.
  PlatformClient client{fake.base_url()};
  base::text::Uuid run = *base::text::Uuid::parse(kRunText);
};

TEST_F(PersonalRunsTest, PollSendsSecretAndSequenceAndReadsTheControls) {
  fake.queue_controls(std::string(kRunText),
                      R"({"controls":[{"type":"cancel","sequence":4,"x":[1],"protocol_version":3,)"
                      R"("run_id":"0b6f2a1e-8c4d-4e2f-9a1b-2c3d4e5f6a7b","created_at":"2026-12-17T08:00:00Z"}],)"
                      R"("next_sequence":4,"more":1})");
  // The position is signed so that -1 can ask from before sequence 0, while the sequences read
  // back are unsigned.
  auto first = poll(-1);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->controls.size(), 1u);
  const auto* cancel = std::get_if<run_records::PersonalModelCancel>(&first->controls[0]);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->sequence, 4u);
  EXPECT_EQ(cancel->run_id, run);
  EXPECT_EQ(first->next_sequence, 4u);
  // Passing on next_sequence 4 from the first batch acknowledges the control with sequence 4, so
  // it does not come again.
  auto empty = poll(4);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->controls.empty());

  const auto sent = fake.requests_to(route());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"after_sequence":-1,"wait_seconds":25})");
  EXPECT_EQ(sent[1].body, R"({"after_sequence":4,"wait_seconds":25})");
  // The whole list is compared, so an added, missing or reordered header fails here.
  EXPECT_EQ(sent[0].header_names(),
            (std::vector<std::string>{"host", "cookie", "x-velmor-node-secret", "content-type", "content-length"}));
  EXPECT_EQ(sent[0].header("X-Velmor-Node-Secret"), kSecret);
}

// A platform answer that redirects to another origin gets neither the session nor the node secret.
TEST_F(PersonalRunsTest, ARedirectElsewhereCarriesNoSecret) {
  test_support::FakeHttpServer elsewhere;
  elsewhere.set_handler([](const test_support::RecordedRequest&) {
    return ScriptedReply::json(200, R"({"controls":[],"next_sequence":0,"more":0})");
  });
  // A 307 keeps the method and the body, which is why the poll's JSON still arrives at the other
  // server below while the credentials do not.
  fake.script(route(), ScriptedReply::text(307, "", {{"Location", elsewhere.url("/steal")}}));
  auto polled = poll(-1);
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  const auto landed = elsewhere.requests()[0];
  EXPECT_EQ(landed.target, "/steal");
  EXPECT_FALSE(landed.header("X-Velmor-Node-Secret"));
  EXPECT_FALSE(landed.header("cookie"));
  EXPECT_EQ(landed.body, R"({"after_sequence":-1,"wait_seconds":25})");
}

TEST_F(PersonalRunsTest, BodiesThatAreNoBatchAreBadJson) {
  // The texts are prefixes: what the reader appends after them, such as a position, is left open.
  // The 204 passes the status check as a 2xx and fails at its empty body.
  const std::pair<ScriptedReply, std::string> cases[] = {
      {ScriptedReply::text(204, ""), "poll personal model controls: bad json: EOF while parsing a value"},
      {ScriptedReply::json(200, R"({"controls":[],"next_sequence":-1})"),
       "poll personal model controls: bad json: invalid value: integer `-1`, expected u64"},
      {ScriptedReply::json(200, R"({"controls":[]})"), "poll personal model controls: bad json: missing field"},
      // One malformed control loses the whole poll.
      {ScriptedReply::json(200, R"({"controls":[{"type":"Cancel"}],"next_sequence":1})"),
       "poll personal model controls: bad json: unknown variant `Cancel`, expected `tool_result` or `cancel`"},
  };
  for (const auto& [reply, prefix] : cases) {
    fake.script(route(), reply);
    auto r = poll(0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("velmor platform error: " + prefix)) << r.error().display();
  }
  // The scripted replies are used up by now, so this 403 is the fake's own answer to the secret.
  auto wrong_secret = poll(0, "another-secret");
  ASSERT_FALSE(wrong_secret);
  EXPECT_EQ(wrong_secret.error().display(),
            "velmor platform error: poll personal model controls: unexpected status 403 Forbidden");
}

}  // namespace
}  // namespace edge::velmor

/*
 * Lets services fire on scripted events and checks what arrives at a fake bot API and a fake
 * platform, and what is published about it. The event passes through the real event task, so the
 * audit and the kill switch take part as well; only the parsing of chat ids is tested by a direct
 * call. A test may fire several services in turn. Messages, posts and activity lines add up over
 * them, so some checks compare with a count taken before the firing.
 */
#include "edge-core/services/delivery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "edge-core/services/lifecycle.hpp"
#include "edge-core/services/test_fixture.hpp"
#include "tests/support/fake_bot_api.hpp"
#include "tests/support/fake_platform.hpp"

namespace edge::services::supervisor {
namespace {

namespace json = base::json;
namespace rt = base::rt;
using namespace std::chrono_literals;
using services_test::ScriptedTrigger;
using test_support::ScriptedAgentRunner;

constexpr const char* kToken = "555:bot-token-of-the-service";
constexpr const char* kSession = "session-of-the-user";

// Delivery talks to fakes on real sockets, so these tests run in real time.
class DeliveryTest : public services_test::Fixture {
 protected:
  // Makes the token and the session known to the fakes only. The secret store gets no session
  // here, so a test that doesn't store one runs signed out.
  DeliveryTest() {
    bot.add_token(kToken);
    platform.add_session(kSession, R"({"id":"u1"})");
  }

  // Starts the service, waits (in real time) until `done` holds, and stops everything.
  void fire(const records::ServiceSpec& spec, const std::function<bool()>& done) {
    auto finished = real.block_on([&]() -> rt::Task<void> {
      CO_ASSERT_TRUE(co_await start_service_checked(sup(), spec));
      // Polls at most 500 times with 10 ms between, so a delivery that never comes fails the test
      // after about five seconds instead of hanging it.
      for (int i = 0; i < 500 && !done(); ++i) co_await rt::sleep(10ms);
      EXPECT_TRUE(done()) << "not delivered";
      co_await rt::sleep(50ms);  // nothing further arrives
      (void)co_await stop_all(sup());
      // Lets the same supervisor start a service again, which the tests that call fire more than
      // once need after stop_all.
      clear_stopping(*sup());
    });
    ASSERT_TRUE(finished);
  }
  // Empty while nothing has been audited, so it can be polled from the start of a firing.
  std::string last_action() const {
    auto recs = records();
    return recs.empty() ? std::string() : recs.back().event.action;
  }
  // Looks at how the last line begins, not at how it ends: the prefix is the kind of the activity,
  // such as "error: ".
  bool activity_ends_with(std::string_view prefix) const {
    auto lines = activity_lines();
    return !lines.empty() && lines.back().starts_with(prefix);
  }

  ReplyTarget telegram_target(const std::string& token = kToken) {
    return TelegramChat{telegram::client_new(token, bot.base_url())};
  }
  ReplyTarget platform_target() { return PlatformTask{velmor::PlatformClient(platform.base_url())}; }

  // Lengths count Unicode scalars rather than bytes and cover every message sent since the test
  // began.
  std::vector<std::size_t> sent_lengths() const {
    std::vector<std::size_t> lengths;
    for (const auto& m : bot.sent()) lengths.push_back(base::text::count_scalars(m.text));
    return lengths;
  }
  std::vector<std::string> result_bodies() const {
    std::vector<std::string> bodies;
    for (const auto& r : platform.requests_to("POST /api/edge/tasks/t-9/result")) bodies.push_back(r.body);
    return bodies;
  }

  test_support::FakeBotApi bot;
  test_support::FakePlatform platform;
  // Declared after the fakes and therefore destroyed before them.
  rt::Runtime real = rt::Runtime::current_thread();
};

TEST_F(DeliveryTest, ReadsChatIdsAsSignedDecimalIntegersOnly) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> id;
  };
  // The long numbers mark the edges of the range: 9223372036854775807 is accepted and one more is
  // refused, yet with a minus sign that refused number is the smallest valid id. "+-4" guards
  // against dropping the plus and then reading -4.
  const std::vector<Case> cases = {
      {"42", 42},
      {"+42", 42},
      {"-1001234567890", -1001234567890},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"4.2", std::nullopt},
      {"+-4", std::nullopt},
      {"--4", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_chat_id(c.text), c.id) << "'" << c.text << "'";
}

TEST_F(DeliveryTest, RepliesInTheChatInPiecesAndMarksBlankAnswersDone) {
  struct Case {
    std::string name;
    agent::RunOutput output;
    std::vector<std::size_t> pieces;
    std::string first;  // the first message, when it is short enough to pin
  };
  // 5000 letters exceed Telegram's limit of 4096 per message and leave 904 for a second one. The
  // 29 is 1 for the blank, 11 for the heading with its line breaks, 9 for the first path, 1 for
  // the line break and 7 for the second path.
  const std::vector<Case> cases = {
      {"long", {std::string(5000, 'a'), {}, 2}, {4096, 904}, ""},
      {"blank", {" \n\t", {}, 1}, {5}, "Done."},
      {"blank with a file", {" ", {"/w/out.md", "/w/b.md"}, 1}, {29}, " \n\nCreated:\n/w/out.md\n/w/b.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = bot.sent().size();
    const auto lines_before = activity_lines().size();
    auto spec = service(c.name, ScriptedTrigger::emits({"@ann: hi"}, {{"chat_id", "-100123"}}), 0, telegram_target());
    runner->push({std::nullopt, false, c.output});
    // The line is published after the whole send has returned, so both pieces of a long answer
    // have arrived by then.
    fire(spec, [&] { return activity_lines().size() > lines_before; });
    auto lengths = sent_lengths();
    // Drops the messages of the earlier cases.
    lengths.erase(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(lengths, c.pieces);
    if (!c.first.empty()) {
      EXPECT_EQ(bot.sent()[before].text, c.first);
    }
    EXPECT_EQ(bot.sent()[before].chat_id, -100123);
    EXPECT_EQ(activity_lines().back(), "message_sent: Replied in chat -100123");
  }
}

// Each firing misses a different condition for a reply: the run fails, the chat id has a leading
// space, or the service has no Telegram target. With no message to wait for, the tests wait for
// the audit record of the run's end.
TEST_F(DeliveryTest, SendsNothingForFailedRunsUnreadableChatsOrOtherTargets) {
  auto failed = service("failed", ScriptedTrigger::emits({"m"}, {{"chat_id", "7"}}), 0, telegram_target());
  runner->push(ScriptedAgentRunner::failure(EdgeError::llm("down")));
  fire(failed, [&] { return last_action() == "service_run"; });
  auto spaced = service("spaced", ScriptedTrigger::emits({"m"}, {{"chat_id", " 7"}}), 0, telegram_target());
  fire(spaced, [&] { return last_action() == "service_run"; });
  auto no_target = service("none", ScriptedTrigger::emits({"m"}, {{"chat_id", "7"}}));
  fire(no_target, [&] { return last_action() == "service_run"; });
  // Counts requests rather than messages, so a refused attempt to send would show too.
  EXPECT_TRUE(bot.requests().empty());
  for (const auto& line : activity_lines()) EXPECT_FALSE(line.starts_with("message_sent")) << line;
}

TEST_F(DeliveryTest, AFailedReplyIsReportedWithoutTheToken) {
  const std::string wrong = "556:not-known-to-the-api";
  auto spec = service("Bot", ScriptedTrigger::emits({"m"}, {{"chat_id", "7"}}), 0, telegram_target(wrong));
  fire(spec, [&] { return activity_ends_with("error: "); });
  EXPECT_EQ(activity_lines().back(), "error: Reply failed: telegram error: sendMessage: 401 Unauthorized: Unauthorized");
  // The Bot API carries the token in the request path, so an error text that quoted the address
  // would reveal it.
  for (const auto& line : activity_lines()) EXPECT_EQ(line.find(wrong), std::string::npos) << line;
}

TEST_F(DeliveryTest, PostsOutcomesToThePlatformTask) {
  ASSERT_TRUE(secret_store->set("velmor/session", kSession));
  const std::map<std::string, std::string> task = {{"platform_task_id", "t-9"}};
  struct Case {
    std::string name;
    std::optional<ScriptedAgentRunner::Reply> reply;  // none: suppressed by the kill switch
    std::string body;
  };
  std::vector<Case> cases;
  // Unlike in a chat, a blank answer with a file is posted as "Done." and the file is listed
  // separately.
  cases.push_back({"output", ScriptedAgentRunner::output("  ", {"/w/a.txt"}),
                   R"({"ok":true,"result_text":"Done.","error":null,"files_created":["/w/a.txt"]})"});
  cases.push_back({"answer", ScriptedAgentRunner::output("It is done"),
                   R"({"ok":true,"result_text":"It is done","error":null,"files_created":[]})"});
  cases.push_back({"failure", ScriptedAgentRunner::failure(EdgeError::llm("quota")),
                   R"({"ok":false,"result_text":null,"error":"llm error: quota","files_created":[]})"});
  cases.push_back({"suppressed", std::nullopt,
                   R"({"ok":false,"result_text":null,"error":"suppressed by kill switch","files_created":[]})"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = result_bodies().size();
    auto spec = service(c.name, ScriptedTrigger::emits({"Cloud task t-9"}, task), 0, platform_target());
    if (c.reply) {
      release_kill_switch(*sup());
      runner->push(std::move(*c.reply));
    } else {
      // No reply is queued for the runner, because a suppressed firing ends before the run.
      engage_kill_switch(*sup());
    }
    // The count tells this case's post from those before it, and the activity line shows that the
    // platform's answer has been dealt with.
    fire(spec, [&] { return result_bodies().size() > before && activity_ends_with("message_sent: "); });
    ASSERT_EQ(result_bodies().size(), before + 1);
    // Compared as parsed values, so spacing in the posted text doesn't matter.
    auto body = json::parse(result_bodies().back());
    auto expected = json::parse(c.body);
    ASSERT_TRUE(body && expected);
    EXPECT_EQ(*body, *expected) << result_bodies().back();
    EXPECT_EQ(activity_lines().back(), "message_sent: Result delivered to your Velmor account");
  }
  const auto posts = platform.requests_to("POST /api/edge/tasks/t-9/result");
  EXPECT_EQ(posts.back().header("cookie"), std::string("session=") + kSession);
}

TEST_F(DeliveryTest, SignedOutOrRefusedResultsAreReportedAndNotRetried) {
  const std::map<std::string, std::string> task = {{"platform_task_id", "t-9"}};
  auto signed_out = service("out", ScriptedTrigger::emits({"Cloud task t-9"}, task), 0, platform_target());
  fire(signed_out, [&] { return activity_ends_with("error: "); });
  EXPECT_EQ(activity_lines().back(), "error: Result not delivered: signed out of Velmor");
  EXPECT_TRUE(result_bodies().empty());

  // The platform was never told of this session, so the post is made and refused.
  ASSERT_TRUE(secret_store->set("velmor/session", "a-session-the-platform-refuses"));
  auto refused = service("refused", ScriptedTrigger::emits({"Cloud task t-9"}, task), 0, platform_target());
  fire(refused, [&] { return activity_ends_with("error: "); });
  EXPECT_TRUE(activity_lines().back().starts_with("error: Result delivery failed: velmor platform error: post result: "))
      << activity_lines().back();
  // One request over the whole test shows both that the signed-out firing sent none and that the
  // refused one wasn't repeated.
  EXPECT_EQ(result_bodies().size(), 1u);
}

}  // namespace
}  // namespace edge::services::supervisor

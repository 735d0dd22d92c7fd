/*
 * Tests the Telegram client, the update parser and the polling trigger against a fake bot API. The
 * first fixture drives single calls and sends to completion on a runtime and compares results,
 * error texts and the requests the fake recorded. The trigger fixture spawns a run beside the
 * test's own coroutine, reads events from the channel, then cancels and joins it, and checks the
 * polled offsets and the log file. The back-off fixture adds a runtime on a manual clock, so
 * delays of several seconds are tested without real waiting.
 */
#include "edge-core/services/telegram.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <sstream>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "base/text/utf8.hpp"
#include "tests/support/fake_bot_api.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::services::telegram {
namespace {

namespace json = base::json;
namespace rt = base::rt;
using test_support::FakeBotApi;
using test_support::ScriptedReply;

constexpr const char* kToken = "123456:AAbbCCddEEffGG";

// Members are built in order: the client needs the address of the bot declared above it. The
// constructor registers kToken, so calls with another token get the fake's 401.
class TelegramTest : public ::testing::Test {
 protected:
  TelegramTest() { bot.add_token(kToken); }

  // Two results are nested here: the outer one tells whether the runtime finished the task, the
  // inner one is the call's own. An outer failure fails the test and is returned as a config
  // error, so callers look at one level only.
  std::expected<json::Value, EdgeError> call(const TelegramClient& client, std::string method, json::Value body) {
    auto r = runtime.block_on(call_api(client, std::move(method), std::move(body)));
    EXPECT_TRUE(r);
    return r ? std::move(*r) : std::unexpected(EdgeError::config("runtime"));
  }
  std::expected<void, EdgeError> send(std::int64_t chat, std::string text) {
    auto r = runtime.block_on(send_message(client, chat, std::move(text)));
    EXPECT_TRUE(r);
    return r ? std::move(*r) : std::unexpected(EdgeError::config("runtime"));
  }
  // Lengths are counted in characters, as the limit is, so multi-byte texts compare directly with
  // the expected piece sizes.
  std::vector<std::size_t> sent_lengths() const {
    std::vector<std::size_t> lengths;
    for (const auto& m : bot.sent()) lengths.push_back(base::text::count_scalars(m.text));
    return lengths;
  }

  FakeBotApi bot;
  TelegramClient client = client_new(kToken, bot.base_url());
  base::rt::Runtime runtime = base::rt::Runtime::current_thread();
};

TEST_F(TelegramTest, BuildsMethodAddressesFromTheBaseAsGiven) {
  EXPECT_EQ(method_url(client_new("t:1"), "getMe"), "https://api.telegram.org/bott:1/getMe");
  // The base ends in a slash and nothing is trimmed, so the address has two slashes before "bot".
  EXPECT_EQ(method_url(client_new("t:1", "http://127.0.0.1:9/"), "sendMessage"), "http://127.0.0.1:9//bott:1/sendMessage");
}

TEST_F(TelegramTest, ReturnsTheResultOfAnAcceptedCall) {
  auto me = call(client, "getMe", json::Value(json::Object{}));
  ASSERT_TRUE(me) << me.error().display();
  EXPECT_EQ(me->find("username")->as_string(), "velmor_test_bot");
  const auto requests = bot.requests();
  // Exactly one request proves that a successful call is not repeated, and the body "{}" that an
  // empty object is sent as it is.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, "{}");
}

TEST_F(TelegramTest, FailureTextsNameTheMethodAndNeverTheToken) {
  struct Case {
    std::optional<ScriptedReply> reply;  // none: the fake's own answer
    std::string token;
    std::string text;
  };
  // The cases cover a refused token, an "ok" that is false or not a boolean, a description of the
  // wrong type, a status without a known name, and bodies that are not JSON. The 502 and the empty
  // 200 both end as "bad json" because the body is parsed before the status matters.
  const std::vector<Case> cases = {
      {std::nullopt, "999:wrong", "telegram error: getMe: 401 Unauthorized: Unauthorized"},
      {ScriptedReply::json(200, R"({"ok":false})"), kToken, "telegram error: getMe: 200 OK: unknown error"},
      {ScriptedReply::json(200, R"({"ok":"true","result":1})"), kToken, "telegram error: getMe: 200 OK: unknown error"},
      {ScriptedReply::json(429, R"({"ok":false,"description":"Too Many Requests: retry after 3"})"), kToken,
       "telegram error: getMe: 429 Too Many Requests: Too Many Requests: retry after 3"},
      {ScriptedReply::json(599, R"({"ok":false,"description":7})"), kToken,
       "telegram error: getMe: 599 <unknown status code>: unknown error"},
      {ScriptedReply::text(502, "<html>Bad Gateway</html>"), kToken,
       "telegram error: getMe: bad json: expected value at line 1 column 1"},
      {ScriptedReply::json(200, ""), kToken, "telegram error: getMe: bad json: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    if (c.reply) bot.script("getMe", *c.reply);
    // Each case gets its own client, since the token differs between them; the check below then
    // looks for that same token in the error text.
    auto r = call(client_new(c.token, bot.base_url()), "getMe", json::Value(json::Object{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
    EXPECT_EQ(r.error().display().find(c.token), std::string::npos);
  }

  // A peer that is not there: the transport's text, without the address that holds the token.
  auto unreachable = client_new(kToken, "http://127.0.0.1:" + std::to_string(test_support::refused_port()));
  auto r = call(unreachable, "getMe", json::Value(json::Object{}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("telegram error: getMe: ")) << r.error().display();
  EXPECT_EQ(r.error().display().find(kToken), std::string::npos) << r.error().display();
  EXPECT_EQ(r.error().display().find("127.0.0.1"), std::string::npos) << r.error().display();
}

TEST_F(TelegramTest, SendsLongTextsInPiecesOfAtMost4096Characters) {
  const std::string astral = "\xF0\x9F\x98\x80";  // one character, four bytes, two UTF-16 units
  // 4096 of these take 16384 bytes and 8192 UTF-16 units, yet must go out as one message. Counting
  // either of those units instead of characters would split the text.
  std::string astral_4096;
  for (int i = 0; i < 4096; ++i) astral_4096 += astral;
  struct Case {
    std::string text;
    std::vector<std::size_t> pieces;
  };
  // The sizes sit on both sides of the limit: 4096 stays one piece, while 4097 leaves a second
  // piece of a single character.
  const std::vector<Case> cases = {
      {std::string(5000, 'a'), {4096, 904}},
      {std::string(4096, 'b'), {4096}},
      {std::string(4097, 'c'), {4096, 1}},
      {astral_4096, {4096}},
      {"short", {5}},
  };
  for (const auto& c : cases) {
    // The bot keeps the messages of the earlier cases, so the count from before the send marks
    // which lengths to drop from the front of the list.
    const auto before = bot.sent().size();
    auto r = send(-1001234567890, c.text);
    ASSERT_TRUE(r) << r.error().display();
    auto lengths = sent_lengths();
    lengths.erase(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(lengths, c.pieces);
  }
  std::string joined;
  const auto all = bot.sent();
  // The first two messages belong to the first case, the 5000 letters. Joined again they must
  // equal the input, so nothing is lost or doubled at the cut.
  joined = all[0].text + all[1].text;
  EXPECT_EQ(joined, std::string(5000, 'a'));
  EXPECT_EQ(all[0].chat_id, -1001234567890);
  // The chat id goes out as a JSON integer.
  auto body = json::parse(bot.requests()[0].body);
  ASSERT_TRUE(body);
  // This id does not fit 32 bits and is negative, so the check would catch narrowing or a lost
  // sign as well as a number sent as a string.
  EXPECT_EQ(body->find("chat_id")->as_i64(), -1001234567890);
}

TEST_F(TelegramTest, SendsAnEmptyTextAsEmptyMarker) {
  ASSERT_TRUE(send(42, ""));
  ASSERT_EQ(bot.sent().size(), 1u);
  EXPECT_EQ(bot.sent()[0].text, "(empty)");
}

TEST_F(TelegramTest, StopsAtTheFirstFailedPiece) {
  // The two scripted answers are used in turn: the first piece is accepted and the second refused.
  // The text is three full pieces long, so one would be left to send if the failure did not stop
  // the loop.
  bot.script("sendMessage", ScriptedReply::json(200, R"({"ok":true,"result":{}})"));
  bot.script("sendMessage", FakeBotApi::error(429, "Too Many Requests: retry after 5"));
  auto r = send(7, std::string(3 * 4096, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "telegram error: sendMessage: 429 Too Many Requests: Too Many Requests: retry after 5");
  EXPECT_EQ(bot.requests().size(), 2u);  // the third piece is never sent
}

TEST(TelegramUpdatesTest, ReadsEveryElementWithItsDefaults) {
  // Each element tests one default. A numeric username or a missing sender gives "unknown", a
  // caption is not taken as text, and an edited message counts as no message. An id above the
  // signed 64-bit range, an id in quotes and an element that is no object all give 0.
  const std::string result = R"([
    {"update_id": 1, "message": {"chat": {"id": 42}, "from": {"username": "alice", "first_name": "Alice"}, "text": "hi"}},
    {"update_id": 2, "message": {"chat": {"id": -42}, "from": {"first_name": "Bob"}, "text": "yo"}},
    {"update_id": 3, "message": {"chat": {"id": 5}, "from": {"username": 17}, "text": "x"}},
    {"update_id": 4, "message": {"chat": {"id": 5}, "text": "x"}},
    {"update_id": 5, "message": {"chat": {"id": 5}, "from": {"username": "c"}, "photo": [], "caption": "look"}},
    {"update_id": 6, "edited_message": {"chat": {"id": 5}, "text": "late"}},
    {"update_id": 18446744073709551615, "message": {"chat": {"id": "5"}, "text": 12}},
    {"update_id": "8"},
    7
  ])";
  auto parsed = json::parse(result);
  ASSERT_TRUE(parsed);
  const std::vector<TelegramUpdate> want = {
      {1, 42, "alice", "hi"}, {2, -42, "Bob", "yo"}, {3, 5, "unknown", "x"}, {4, 5, "unknown", "x"},
      {5, 5, "c", ""},        {6, 0, "", ""},        {0, 0, "unknown", ""},  {0, 0, "", ""},
      {0, 0, "", ""},
  };
  // All nine elements must come back in order, the unusable ones included, since the parser
  // filters nothing.
  EXPECT_EQ(parse_updates(*parsed), want);
  // A result that is an object instead of an array gives an empty list, not an error.
  EXPECT_TRUE(parse_updates(json::Value(json::Object{})).empty());
}

TEST(TelegramUpdatesTest, EventTextQuotesAtMost80CharactersAndTheVariablesHoldEverything) {
  // Each of these characters takes two bytes, 160 in all, so a cut made by bytes would already
  // shorten the text that must stay whole.
  const std::string e_80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\u00e9";
    return s;
  }();
  struct Case {
    std::string text;
    std::string event_text;
  };
  // Exactly 80 characters pass without a marker; the 81st is replaced by it.
  const std::vector<Case> cases = {
      {e_80, "@bob: " + e_80},
      {e_80 + "z", "@bob: " + e_80 + "\u2026"},
      {"short", "@bob: short"},
  };
  for (const auto& c : cases) {
    auto event = message_event({9, -42, "bob", c.text});
    EXPECT_EQ(event.text, c.event_text);
    EXPECT_EQ(event.variables.at("message"), c.text);
    EXPECT_EQ(event.variables.at("chat_id"), "-42");
    EXPECT_EQ(event.variables.at("from"), "bob");
    EXPECT_EQ(event.variables.size(), 3u);
    EXPECT_FALSE(event.task);
  }
}

// What a trigger emitted, and the log it wrote meanwhile.
class TelegramTriggerTest : public ::testing::Test {
 protected:
  // Logging is set up for the whole process, so it is pointed at a file in this test's own
  // directory, where the messages can be read back.
  TelegramTriggerTest() {
    bot.add_token(kToken);
    EXPECT_TRUE(base::log::init({.filter = *base::log::Filter::parse("info"),
                                 .output = base::log::Output::file,
                                 .file = dir / "node.log",
                                 .color = false}));
  }
  // Logging goes back to standard error here, in the destructor's body, because the members, and
  // with them the directory holding the log file, are destroyed only afterwards.
  ~TelegramTriggerTest() override {
    (void)base::log::init({.filter = base::log::Filter{}, .output = base::log::Output::standard_error, .color = false});
  }
  std::vector<std::string> log_lines() const {
    // Lines may still be buffered, so they are flushed before the file is read.
    base::log::flush();
    std::vector<std::string> lines;
    std::istringstream in(test_support::read_text(dir / "node.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The messages of the log's lines, without their time stamps and targets.
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    for (const auto& line : log_lines()) {
      const auto at = line.find("velmor_edge::services: ");
      // The searched prefix is 23 characters long, so the rest of the line is the bare message.
      // Lines from other log targets do not contain it and are left out.
      if (at != std::string::npos) out.push_back(line.substr(at + 23));
    }
    return out;
  }
  // Waits in real time, yielding to the runtime, until the bot has seen `n` getUpdates calls.
  rt::Task<bool> polls_reach(std::size_t n) {
    // Gives up after 500 waits of 10 ms, about five seconds, so a trigger that stops polling fails
    // the test instead of hanging it. Each sleep lets the spawned run go on, as both share one
    // thread.
    for (int i = 0; i < 500 && bot.offsets().size() < n; ++i) co_await rt::sleep(std::chrono::milliseconds(10));
    co_return bot.offsets().size() >= n;
  }

  test_support::TempDir dir;
  FakeBotApi bot;
  rt::Runtime runtime = rt::Runtime::current_thread();
};

TEST_F(TelegramTriggerTest, EmitsTextMessagesFromAllowedChatsAndPollsOnPastTheLargestId) {
  // The batch holds two messages to deliver, one from a chat not on the list and one photo without
  // text. The gap between ids 7 and 9 shows that the offset follows the largest id, not the number
  // of updates.
  bot.add_message(5, 42, "first");
  bot.add_message(6, 7, "from elsewhere");
  bot.add_update(7, R"({"update_id":7,"message":{"chat":{"id":42},"photo":[{"file_id":"p"}]}})");
  bot.add_message(9, 42, "second", "bob");
  TelegramTrigger trigger(client_new(kToken, bot.base_url()), {42});
  std::vector<std::string> texts;
  auto done = runtime.block_on([&]() -> rt::Task<void> {
    auto [events, receiver] = supervisor::event_channel();
    rt::CancellationToken cancel;
    auto running = rt::spawn(trigger.run(std::move(events), cancel));
    // Only two events are awaited, for ids 5 and 9; the two updates between them must produce
    // none.
    for (int i = 0; i < 2; ++i) {
      auto event = co_await receiver.recv();
      CO_ASSERT_TRUE(event.has_value());
      texts.push_back(event->text + " chat " + event->variables.at("chat_id"));
    }
    CO_ASSERT_TRUE(co_await polls_reach(2));  // the second poll waits for news
    cancel.cancel();                          // and is abandoned at once
    auto ended = co_await running.join();
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value());
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(texts, (std::vector<std::string>{"@alice: first chat 42", "@bob: second chat 42"}));
  // The first poll asks from 0 and the second from 10, one past the largest id, even though two of
  // the updates were skipped.
  EXPECT_EQ(bot.offsets(), (std::vector<std::int64_t>{0, 10}));
  auto body = json::parse(bot.requests()[1].body);
  ASSERT_TRUE(body);
  // The body is parsed and written again, so the expected text has the writer's key order, not the
  // order in which the request was built.
  EXPECT_EQ(json::to_string(*body), R"({"allowed_updates":["message"],"offset":10,"timeout":25})");
  // Only the message from chat 7 is logged; the photo is dropped without a line because the text
  // is checked first.
  EXPECT_EQ(logged(), (std::vector<std::string>{"telegram: ignored message from disallowed chat 7"}));
}

TEST_F(TelegramTriggerTest, TheLargestUpdateIdKeepsTheOffsetAtItsMaximum) {
  // Adding one to this id would overflow, so the trigger has to keep the id itself as its offset.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  bot.add_message(kMax, 42, "last one");
  TelegramTrigger trigger(client_new(kToken, bot.base_url()), {42});
  auto done = runtime.block_on([&]() -> rt::Task<void> {
    auto [events, receiver] = supervisor::event_channel();
    rt::CancellationToken cancel;
    auto running = rt::spawn(trigger.run(std::move(events), cancel));
    auto event = co_await receiver.recv();
    CO_ASSERT_TRUE(event.has_value());
    // A second poll must happen before the stop, or there would be no offset after the update to
    // check.
    CO_ASSERT_TRUE(co_await polls_reach(2));
    // Stopped as the supervisor stops a service: the unconfirmed update keeps coming back, so the trigger may
    // be waiting for room in the channel, which only the receiver's going ends.
    cancel.cancel();
    {
      // Moving the receiver into this short scope destroys it at once, which closes the channel
      // while the run may still be waiting to emit.
      auto gone = std::move(receiver);
    }
    (void)co_await running.join();
  });
  ASSERT_TRUE(done);
  // The update can never be confirmed, but the offset never wraps round to the oldest updates.
  const auto offsets = bot.offsets();
  ASSERT_GE(offsets.size(), 2u);
  EXPECT_EQ(offsets[0], 0);
  // Every poll after the first must repeat the maximum. How many there are depends on timing, so
  // the test asks for at least two and not for an exact number.
  for (std::size_t i = 1; i < offsets.size(); ++i) EXPECT_EQ(offsets[i], kMax);
}

TEST_F(TelegramTriggerTest, AClosedChannelDropsTheRestOfTheBatchAndTheNextRunGetsItAgain) {
  bot.add_message(1, 42, "one");
  bot.add_message(2, 42, "two");
  bot.add_message(3, 42, "three");
  TelegramTrigger trigger(client_new(kToken, bot.base_url()), {42});
  std::vector<std::string> seen;
  auto done = runtime.block_on([&]() -> rt::Task<void> {
    {
      // The service is gone before the batch arrives: its first emit fails, and nothing more is asked.
      auto [events, receiver] = supervisor::event_channel();
      {
        auto gone = std::move(receiver);
      }
      // This token is never cancelled, so the run can return only because its emit failed on the
      // closed channel.
      rt::CancellationToken never;
      auto ended = co_await trigger.run(std::move(events), never);
      EXPECT_TRUE(ended.has_value());
      // A single poll from 0 shows that the run ended inside the batch, without asking again with
      // a higher offset, which would have confirmed the lost messages.
      EXPECT_EQ(bot.offsets(), (std::vector<std::int64_t>{0}));
    }
    auto [events, receiver] = supervisor::event_channel();
    rt::CancellationToken cancel;
    auto running = rt::spawn(trigger.run(std::move(events), cancel));
    // The same trigger object now delivers all three messages, including "one", whose emit failed
    // before, because the offset belongs to the run and not to the trigger.
    for (int i = 0; i < 3; ++i) {
      auto event = co_await receiver.recv();
      CO_ASSERT_TRUE(event.has_value());
      seen.push_back(event->variables.at("message"));
    }
    cancel.cancel();
    (void)co_await running.join();
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(bot.offsets().at(1), 0);  // the new run starts from the beginning
}

// The runtime here is built on the manual clock declared before it, so the trigger's back-off
// waits and the test's sleep share one virtual time.
class TelegramBackoffTest : public TelegramTriggerTest {
 protected:
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime virtual_runtime = rt::Runtime::current_thread(clock);
};

TEST_F(TelegramBackoffTest, FailedPollsBackOffDoublingAndTheTokenStaysOutOfTheLog) {
  const std::string planted = "424242:PLANTED-secret-token";  // the bot does not know it: 401
  TelegramTrigger wrong(client_new(planted, bot.base_url()), {42});
  const std::string refused = "http://127.0.0.1:" + std::to_string(test_support::refused_port());
  TelegramTrigger unreachable(client_new(planted, refused), {42});
  auto done = virtual_runtime.block_on([&]() -> rt::Task<void> {
    // One trigger is refused by the bot with a 401, the other cannot connect at all, so both kinds
    // of failed poll go through the same back-off. The second run starts at 1 second again, since
    // the delay is local to a run.
    for (const TelegramTrigger* trigger : {&wrong, &unreachable}) {
      auto [events, receiver] = supervisor::event_channel();
      rt::CancellationToken cancel;
      auto running = rt::spawn(trigger->run(std::move(events), cancel));
      co_await rt::sleep(std::chrono::milliseconds(6500));  // polls at 0, 1 and 3 s; the next one is due at 7 s
      cancel.cancel();
      auto ended = co_await running.join();
      CO_ASSERT_TRUE(ended.has_value());
      EXPECT_TRUE(ended->has_value());
    }
  });
  ASSERT_TRUE(done);
  const auto lines = logged();
  // Three failed polls for each of the two triggers, with one log line each.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{
                "telegram poll error: telegram error: getUpdates: 401 Unauthorized: Unauthorized; backing off 1s",
                "telegram poll error: telegram error: getUpdates: 401 Unauthorized: Unauthorized; backing off 2s",
                "telegram poll error: telegram error: getUpdates: 401 Unauthorized: Unauthorized; backing off 4s",
            }));
  for (std::size_t i = 3; i < 6; ++i) {
    EXPECT_TRUE(lines[i].starts_with("telegram poll error: telegram error: getUpdates: ")) << lines[i];
    // The index picks the delay's digit: 3 gives '1', 4 gives '2' and 5 gives '4'. The text before
    // the delay is not compared in full, as it depends on the transport.
    EXPECT_TRUE(lines[i].ends_with(std::string("; backing off ") + "124"[i - 3] + "s")) << lines[i];
  }
  // The whole log is searched, not only the services' messages, and both parts of the token are
  // looked for, so a partly printed token is found too.
  for (const auto& line : log_lines()) {
    EXPECT_EQ(line.find("PLANTED"), std::string::npos) << line;
    EXPECT_EQ(line.find("424242"), std::string::npos) << line;
  }
  // Only the first trigger reaches the bot, so its three polls are the only requests seen.
  EXPECT_EQ(bot.requests().size(), 3u);
}

}  // namespace
}  // namespace edge::services::telegram

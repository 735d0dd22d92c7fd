#include "edge-core/services/telegram.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/rt/runtime.hpp"
#include "base/text/utf8.hpp"
#include "tests/support/fake_bot_api.hpp"

namespace edge::services::telegram {
namespace {

namespace json = base::json;
using test_support::FakeBotApi;
using test_support::ScriptedReply;

constexpr const char* kToken = "123456:AAbbCCddEEffGG";

class TelegramTest : public ::testing::Test {
 protected:
  TelegramTest() { bot.add_token(kToken); }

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
  EXPECT_EQ(method_url(client_new("t:1", "http://127.0.0.1:9/"), "sendMessage"), "http://127.0.0.1:9//bott:1/sendMessage");
}

TEST_F(TelegramTest, ReturnsTheResultOfAnAcceptedCall) {
  auto me = call(client, "getMe", json::Value(json::Object{}));
  ASSERT_TRUE(me) << me.error().display();
  EXPECT_EQ(me->find("username")->as_string(), "velmor_test_bot");
  const auto requests = bot.requests();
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
  std::string astral_4096;
  for (int i = 0; i < 4096; ++i) astral_4096 += astral;
  struct Case {
    std::string text;
    std::vector<std::size_t> pieces;
  };
  const std::vector<Case> cases = {
      {std::string(5000, 'a'), {4096, 904}},
      {std::string(4096, 'b'), {4096}},
      {std::string(4097, 'c'), {4096, 1}},
      {astral_4096, {4096}},
      {"short", {5}},
  };
  for (const auto& c : cases) {
    const auto before = bot.sent().size();
    auto r = send(-1001234567890, c.text);
    ASSERT_TRUE(r) << r.error().display();
    auto lengths = sent_lengths();
    lengths.erase(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(lengths, c.pieces);
  }
  std::string joined;
  const auto all = bot.sent();
  joined = all[0].text + all[1].text;
  EXPECT_EQ(joined, std::string(5000, 'a'));
  EXPECT_EQ(all[0].chat_id, -1001234567890);
  // The chat id goes out as a JSON integer.
  auto body = json::parse(bot.requests()[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("chat_id")->as_i64(), -1001234567890);
}

TEST_F(TelegramTest, SendsAnEmptyTextAsEmptyMarker) {
  ASSERT_TRUE(send(42, ""));
  ASSERT_EQ(bot.sent().size(), 1u);
  EXPECT_EQ(bot.sent()[0].text, "(empty)");
}

TEST_F(TelegramTest, StopsAtTheFirstFailedPiece) {
  bot.script("sendMessage", ScriptedReply::json(200, R"({"ok":true,"result":{}})"));
  bot.script("sendMessage", FakeBotApi::error(429, "Too Many Requests: retry after 5"));
  auto r = send(7, std::string(3 * 4096, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "telegram error: sendMessage: 429 Too Many Requests: Too Many Requests: retry after 5");
  EXPECT_EQ(bot.requests().size(), 2u);  // the third piece is never sent
}

}  // namespace
}  // namespace edge::services::telegram

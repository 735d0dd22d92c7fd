// The background service commands where no runtime service answers, and the bot-token check against the Bot
// API fake. Their runs against the node itself are in node_peer_test.cpp.
#include "desktop/commands/service_commands.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "desktop/commands/command_test_fixture.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "platform/sockets.hpp"
#include "tests/support/fake_bot_api.hpp"

namespace desktop::commands {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using base::text::Uuid;
using platform::ui::InvokeResult;

constexpr std::string_view kServiceId = "8d3b1f7a-2c4e-4b6a-9f10-5e7d6c3b2a19";

std::string spec_json(std::string_view name) {
  return fmt::format(R"({{"id":"{}","name":"{}","enabled":true,"trigger":{{"type":"schedule","cron":"0 0 1 1 *"}},)"
                     R"("agent":{{"id":"{}","name":"Bot","system_prompt":"","model":{{"provider":"anthropic","model":"m"}}}},)"
                     R"("grants":{{}},"task_template":"t"}})",
                     kServiceId, name, Uuid::new_v4().to_string());
}

struct ServiceCommandsTest : CommandFixture {
  const std::string token_name = edge::secrets::service_secret_name(Uuid::parse(kServiceId).value(), "telegram_token");

  void SetUp() override {
    CommandFixture::SetUp();
    // The desktop works with the runtime service, which is not running.
    runtime.block_on([&]() -> base::rt::Task<void> {
      auto config = co_await state->config.lock();
      config->current.runtime_ipc_owner_sid = platform::sockets::current_user_sid();
    }).value();
  }
  std::optional<std::string> credential() { return state->credential_secrets->get(token_name).value(); }
  std::optional<std::string> file() { return state->file_secrets->get(token_name).value(); }
  std::size_t configured() {
    return runtime.block_on([&]() -> base::rt::Task<std::size_t> {
      auto config = co_await state->config.lock();
      co_return config->current.services.size();
    }).value();
  }
};

TEST_F(ServiceCommandsTest, WithoutTheRuntimeServiceTheSpecIsSavedAndTheReloadFails) {
  auto listed = call("services_list");
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().find("connect"), std::string::npos) << listed.error();

  const std::string connect_failure = listed.error();
  auto saved = call("service_save", R"({"spec":)" + spec_json("First") + R"(,"telegramToken":"123:abc"})");
  EXPECT_EQ(saved, InvokeResult(std::unexpected(connect_failure)));
  EXPECT_EQ(account.saved_config().services.size(), 1u);
  EXPECT_EQ(credential(), "123:abc");
  EXPECT_EQ(file(), "123:abc");

  // No token, an empty one and null leave the stored one; the spec is replaced in place.
  for (const char* token : {"", R"(,"telegramToken":null)", R"(,"telegramToken":"")"}) {
    EXPECT_FALSE(call("service_save", R"({"spec":)" + spec_json("Again") + token + "}"));
    EXPECT_EQ(credential(), "123:abc");
    EXPECT_EQ(file(), "123:abc");
  }
  ASSERT_EQ(account.saved_config().services.size(), 1u);
  EXPECT_EQ(configured(), 1u);

  for (const char* command : {"service_start", "service_stop", "service_run_now"})
    EXPECT_EQ(call(command, fmt::format(R"({{"id":"{}"}})", kServiceId)),
              InvokeResult(std::unexpected(connect_failure)))
        << command;
  // The spec is removed and saved, the reload fails, and the token stays.
  EXPECT_EQ(call("service_delete", fmt::format(R"({{"id":"{}"}})", kServiceId)),
            InvokeResult(std::unexpected(connect_failure)));
  EXPECT_TRUE(account.saved_config().services.empty());
  EXPECT_EQ(credential(), "123:abc");
}

// The runtime service reads tokens from "secrets.json" only: a failed save must give each store its own
// earlier token back, or the service would start the old spec with the new token.
TEST_F(ServiceCommandsTest, AFailedSaveGivesEachStoreItsEarlierToken) {
  ASSERT_TRUE(state->file_secrets->set(token_name, "old-file"));  // as the node's `secret set` leaves it
  fs::remove(account.folder() / "node.json");
  fs::create_directory(account.folder() / "node.json");

  auto saved = call("service_save", R"({"spec":)" + spec_json("First") + R"(,"telegramToken":"new"})");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().find("restoring"), std::string::npos) << saved.error();
  EXPECT_EQ(credential(), std::nullopt);
  EXPECT_EQ(file(), "old-file");
  EXPECT_EQ(configured(), 0u);

  // The credential store cannot forget the name: its failure follows the save's.
  account.credentials->set_fault([](platform::credentials::MemoryBackend::Op op, std::string_view) {
    return op == platform::credentials::MemoryBackend::Op::Remove
               ? std::optional(platform::credentials::Error{platform::credentials::ErrorKind::Failed, "locked"})
               : std::nullopt;
  });
  saved = call("service_save", R"({"spec":)" + spec_json("First") + R"(,"telegramToken":"newer"})");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("; restoring the previous service secret also failed: secret store error: "),
            std::string::npos)
      << saved.error();
  EXPECT_EQ(file(), "old-file");
  EXPECT_EQ(configured(), 0u);
}

TEST_F(ServiceCommandsTest, TelegramTokenCheck) {
  test_support::FakeBotApi bot;
  bot.add_token("123:abc");
  state->telegram_base_url = bot.base_url();
  EXPECT_EQ(ok(call("telegram_validate_token", R"({"token":"123:abc"})")), json::Value("velmor_test_bot"));
  bot.script("getMe", test_support::ScriptedReply::json(200, R"({"ok":true,"result":{"id":1,"is_bot":true}})"));
  EXPECT_EQ(ok(call("telegram_validate_token", R"({"token":"123:abc"})")), json::Value(""));
  auto refused = call("telegram_validate_token", R"({"token":"999:zzz"})");
  EXPECT_EQ(refused, InvokeResult(std::unexpected(std::string("telegram error: getMe: 401 Unauthorized: Unauthorized"))));
  EXPECT_EQ(state->credential_secrets->get("service/" + std::string(kServiceId) + "/telegram_token").value(),
            std::nullopt);
}

}  // namespace
}  // namespace desktop::commands

// A desktop of its own (temporary folders, credentials in memory, the headless application) whose commands a
// test calls by name with JSON arguments, as the window does, and waits for their replies.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include "base/json/reader.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/commands/command_table.hpp"
#include "desktop/shell/invoke_dispatcher.hpp"
#include "tests/support/desktop_account.hpp"

namespace desktop::commands {

struct CommandFixture : ::testing::Test {
  test_support::DesktopAccount account;
  std::shared_ptr<state::EdgeState> state;
  base::rt::Runtime runtime = base::rt::Runtime::multi_thread(2);
  std::optional<shell::Dispatcher> dispatcher;

  // "node.json" as the test wants it, before the state is built.
  virtual edge::config::NodeConfig config() {
    edge::config::NodeConfig config;
    config.settings.node_key = "command-test-node-key";
    return config;
  }

  void SetUp() override {
    account.write_config(config());
    state = account.start();
    ASSERT_TRUE(state);
    dispatcher.emplace(shell::desktop_commands(), runtime, [this] { return shell::CallContext{account.app, state}; });
  }

  // The command's reply; a name the table does not hold answers as the bridge does.
  platform::ui::InvokeResult call_value(const std::string& command, base::json::Value args) {
    struct Reply final : platform::ui::InvokeResponder {
      std::promise<platform::ui::InvokeResult> promise;
      void reply(platform::ui::InvokeResult result) override { promise.set_value(std::move(result)); }
    };
    auto reply = std::make_shared<Reply>();
    auto answer = reply->promise.get_future();
    if (!(*dispatcher)({command, std::move(args), "http://127.0.0.1:1/", "main", "main"}, reply))
      return std::unexpected("Command " + command + " not found");
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      return std::unexpected("no reply from " + command);
    return answer.get();
  }
  // Arguments written as JSON text.
  platform::ui::InvokeResult call(const std::string& command, std::string_view args = "{}") {
    return call_value(command, base::json::parse(args).value());
  }

  // A value of the reply, or the error text for the assertion message.
  static base::json::Value ok(const platform::ui::InvokeResult& result) {
    EXPECT_TRUE(result) << result.error();
    return result ? *result : base::json::Value();
  }
};

}  // namespace desktop::commands

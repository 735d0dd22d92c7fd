// An agent run that drives a real window: the fake Messages provider scripts a screenshot of the GTK fixture, a
// click on its button and typing into its entry, which the built-in computer tools carry out on a real X server
// and accessibility bus. Runs under tests/desktop-session.sh (the test command's desktop step), which sets
// VELMOR_TEST_X11; skipped elsewhere.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "edge-core/computer/desktop_backend.hpp"
#include "edge-core/llm/anthropic.hpp"
#include "edge-core/agent/runner.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "edge-core/tools/registry.hpp"
#include "edge-core/tools/sandbox_runner.hpp"
#include "platform/credentials.hpp"
#include "platform/computer/atspi_accessibility.hpp"
#include "platform/computer/x11_desktop.hpp"
#include "platform/fake_credentials.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/gtk_fixture.hpp"
#include "tests/support/tool_context.hpp"

namespace edge::tools {
namespace {

namespace json = base::json;
using test_support::eventually;
using test_support::FakeProvider;
using test_support::GtkFixture;
using test_support::ScriptedReply;

ScriptedReply tool_use(std::string id, std::string name, json::Value input) {
  json::Object use{{"type", "tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", std::move(input)}};
  json::Object body{{"content", json::Array{std::move(use)}}, {"id", "msg"},         {"model", "fake"},
                    {"role", "assistant"},                    {"stop_reason", "tool_use"}, {"type", "message"}};
  return ScriptedReply::json(200, json::to_string(body));
}

// The request's "computer" tool entry, compact.
std::string computer_tool_entry(const json::Value& body) {
  for (const auto& tool : body.find("tools")->as_array()) {
    if (tool.find("name")->as_string() == "computer") return json::to_string(tool);
  }
  return "";
}

class X11ComputerTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VELMOR_TEST_X11")) GTEST_SKIP() << "needs tests/desktop-session.sh";
  }
};

TEST_F(X11ComputerTools, AnAgentScreenshotsClicksAndTypes) {
  GtkFixture app(fmt::format("velmor computer tools {}", ::getpid()));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.saw("ready")) << app.events();
  auto backend = std::make_shared<computer::DesktopComputerBackend>(platform::computer::open_x11_desktop(),
                                                                    platform::computer::open_atspi_accessibility());

  // Where the button and the entry are, as the model would learn from the picture and the tree.
  std::optional<computer::WindowIdentity> window;
  ASSERT_TRUE(eventually([&] {
    auto all = backend->list_windows();
    if (all) {
      for (auto& w : *all) {
        if (w.title == app.title()) window = w;
      }
    }
    return window.has_value();
  }));
  std::optional<computer::UiaNode> button;
  std::optional<computer::UiaNode> entry;
  ASSERT_TRUE(eventually([&] {
    auto tree = backend->uia_control_tree(*window);
    if (!tree) return false;
    for (const auto& n : tree->nodes) {
      if (n.name == "Press me") button = n;
      if (n.name == "Name field") entry = n;
    }
    return button && entry;
  }));
  auto probe = backend->capture_window(*window);
  ASSERT_TRUE(probe) << probe.error();
  ASSERT_EQ(static_cast<std::int32_t>(probe->width), probe->window_width);  // a small window is not scaled
  const int click_x = (button->bounds.left + button->bounds.right) / 2 - probe->window_left;
  const int click_y = (button->bounds.top + button->bounds.bottom) / 2 - probe->window_top;

  test_support::ToolContextFixture f;
  records::GrantSet grants;
  grants.applications = {{window->executable,
                          {records::ComputerCapability::observe_windows, records::ComputerCapability::capture_window,
                           records::ComputerCapability::pointer_click, records::ComputerCapability::type_text,
                           records::ComputerCapability::observe_accessibility}}};
  f.context.grants = f.validated(grants);

  FakeProvider provider;
  provider.push(tool_use("u1", "computer_windows", json::Object{}));
  provider.push(tool_use("u2", "computer", json::Object{{"action", "screenshot"}, {"window_id", window->window_id}}));
  provider.push(tool_use("u3", "computer",
                         json::Object{{"action", "left_click"}, {"coordinate", json::Array{click_x, click_y}}}));
  provider.push(tool_use("u4", "computer_type_text",
                         json::Object{{"window_id", window->window_id},
                                      {"node_path", entry->node_path},
                                      {"text", "typed by the agent"}}));
  provider.push(FakeProvider::anthropic_text("done"));

  auto credentials = std::make_shared<platform::credentials::MemoryBackend>();
  auto secrets = std::make_shared<secrets::CredentialSecretStore>(credentials);
  ASSERT_TRUE(secrets->set("llm/anthropic", "sk-test"));
  auto registry = std::make_shared<ToolRegistry>(ToolRegistry::fill(backend, std::make_shared<LinuxSandboxRunner>()));
  agent::LocalAgentRunner runner("http://127.0.0.1:1", secrets, registry);
  records::AgentSpec spec;
  spec.id = base::text::Uuid::new_v4();
  spec.name = "desk";
  spec.model = {records::ProviderKind::anthropic, "claude-test", provider.anthropic_base_url()};
  spec.max_turns = 10;
  spec.tools_enabled = {"computer_use"};
  base::rt::CancellationToken token;
  auto out = f.runtime.block_on(runner.run(spec, "press and type", f.context, token));
  ASSERT_TRUE(out && *out) << (out ? out->error().display() : "no result");
  EXPECT_EQ((*out)->text, "done");

  EXPECT_TRUE(app.saw("clicked")) << app.events();
  EXPECT_TRUE(app.saw("text typed by the agent")) << app.events();

  // Every step is in the log, the chain holds, and neither the picture nor the typed text is in it.
  std::vector<std::string> steps;
  for (const auto& r : f.records()) steps.push_back(r.event.action + " " + r.event.outcome);
  EXPECT_EQ(steps, (std::vector<std::string>{"computer_windows started", "computer_windows ok", "computer started",
                                             "computer ok", "computer started", "computer_action allowed_by_grant",
                                             "computer ok", "computer_type_text started",
                                             "computer_action allowed_by_grant", "computer_type_text ok"}));
  EXPECT_TRUE(f.chain_verifies());
  EXPECT_EQ(test_support::read_text(f.log_path()).find("typed by the agent"), std::string::npos);

  // The native tool follows the capture, and every request that offers it asks for the beta.
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 5u);
  const auto native = [](std::uint32_t w, std::uint32_t h) {
    return fmt::format(R"({{"display_height_px":{},"display_width_px":{},"enable_zoom":true,"name":"computer",)"
                       R"("type":"computer_20251124"}})",
                       h, w);
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto body = json::parse(requests[i].body);
    ASSERT_TRUE(body) << requests[i].body;
    EXPECT_EQ(computer_tool_entry(*body), i < 2 ? native(1280, 720) : native(probe->width, probe->height)) << i;
    EXPECT_EQ(requests[i].header("anthropic-beta"), std::string(llm::anthropic::kComputerUseBeta)) << i;
  }
  // The screenshot reached the model as a picture, not as base64 text in the result.
  const auto third = json::to_string(*json::parse(requests[2].body));
  EXPECT_NE(third.find(R"("type":"image")"), std::string::npos);
  EXPECT_NE(third.find(fmt::format(R"(\"width\":{})", probe->width)), std::string::npos);
  EXPECT_EQ(third.find("_image_base64"), std::string::npos);
}

}  // namespace
}  // namespace edge::tools

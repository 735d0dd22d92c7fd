/*
 * Checks the built-in tool set for its order, its shared state and its behaviour when called. Most
 * of the tests run on a registry over a fake desktop; the last one builds the set with this node's
 * own back ends and counts its tools. State set through the registry's computer control is read
 * back through a tool's definition, which shows that both sides use one object.
 */
#include "edge-core/tools/builtin_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/writer.hpp"
#include "edge-core/computer/desktop_backend.hpp"
#include "edge-core/tools/registry.hpp"
#include "edge-core/tools/sandbox_runner.hpp"
#include "platform/computer/fake_desktop.hpp"
#include "tests/support/tool_context.hpp"

namespace edge::tools {
namespace {

std::vector<std::string> names(const ToolRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& d : registry.definitions()) out.push_back(d.name);
  return out;
}

// Two calls share nothing: each makes a new desktop, backend and runner, so a test can change its
// registry freely.
ToolRegistry fake_registry() {
  return ToolRegistry::fill(
      std::make_shared<computer::DesktopComputerBackend>(std::make_shared<platform::computer::FakeDesktop>()),
      std::make_shared<LinuxSandboxRunner>());
}

TEST(BuiltInTools, TwelveInTheirOrder) {
  const auto registry = fake_registry();
  EXPECT_EQ(names(registry),
            (std::vector<std::string>{"fs_list", "fs_read", "fs_write", "computer_windows", "computer_activate_window",
                                      "computer_capture_window", "computer_accessibility_tree",
                                      "computer_invoke_control", "computer_click_control", "computer_type_text",
                                      "computer", "sandbox_exec"}));
  // Stops the test here on null, since the next checks dereference the pointer.
  ASSERT_NE(registry.computer_control(), nullptr);
  EXPECT_FALSE(registry.computer_control()->is_stopped());
  EXPECT_EQ(registry.computer_control()->current_target(), std::nullopt);
  // Each registry has a control of its own.
  EXPECT_NE(fake_registry().computer_control(), registry.computer_control());

  // Without computer use an agent is offered the file tools and the sandbox, then its own extra tools.
  class Extra final : public Tool {
    // Only the name matters here; it is not a computer tool's name, so the filter has to keep it.
    llm::ToolDefinition definition() const override { return {"memory_search", "d", std::nullopt, base::json::Object{}}; }
    base::rt::Task<ToolResult> call(const ToolContext&, base::json::Value) const override { co_return nullptr; }
  };
  // Twelve built-in tools and one extra make thirteen; dropping the eight computer tools leaves
  // five, with the extra one last.
  const auto run = agent::filter_computer_tools(registry.with_extra_tools({std::make_shared<Extra>()}), false);
  EXPECT_EQ(names(run), (std::vector<std::string>{"fs_list", "fs_read", "fs_write", "sandbox_exec", "memory_search"}));
  EXPECT_EQ(run.find("computer_windows"), nullptr);
}

TEST(BuiltInTools, TheComputerToolIsSizedToTheCurrentTarget) {
  const auto registry = fake_registry();
  const auto computer = registry.find("computer");
  ASSERT_NE(computer, nullptr);
  EXPECT_EQ(computer->definition().native->type, "computer_20251124");
  EXPECT_EQ(computer->definition().native->display_width_px, 1280u);
  EXPECT_EQ(computer->definition().native->display_height_px, 720u);
  EXPECT_TRUE(computer->definition().native->enable_zoom);
  // The same tool object reports the new size afterwards, so the definition is not fixed when the
  // tool is built. It follows the 1024 by 600 of the capture and not the 2048 by 1200 given after
  // it.
  registry.computer_control()->remember_capture({"win32:1a", {}, 1024, 600, 0, 0, 2048, 1200});
  EXPECT_EQ(computer->definition().native->display_width_px, 1024u);
  EXPECT_EQ(computer->definition().native->display_height_px, 600u);
  for (const auto& d : registry.definitions()) {
    if (d.name != "computer") {
      EXPECT_EQ(d.native, std::nullopt) << d.name;
    }
  }
}

TEST(BuiltInTools, TheComputerToolsAreTheRealOnes) {
  const auto registry = fake_registry();
  test_support::ToolContextFixture f;
  std::vector<std::string> computer_names;
  for (const auto& tool : registry.tools()) {
    const auto name = tool->definition().name;
    if (!is_computer_tool(name)) continue;
    computer_names.push_back(name);
    // An empty argument object is enough for the listing, and the fake desktop has no windows, so
    // it answers with an empty array. The other tools stop at a missing argument.
    auto r = f.call(*tool, base::json::Object{});
    if (name == "computer_windows") {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(base::json::to_string(*r), "[]");
    } else {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error(), name == "computer" ? "action is required" : "window_id is required") << name;
    }
  }
  // Compares order as well as names, so the list in the header and the one in fill cannot drift
  // apart unnoticed.
  EXPECT_EQ(computer_names, std::vector<std::string>(std::begin(kComputerToolNames), std::end(kComputerToolNames)));
  // Only the listing completed, and only it left a record.
  const auto records = f.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event.action, "computer_windows");
}

TEST(BuiltInTools, CreateUsesThisNodesBackEnds) {
  // The desktop is reached on first use only, so a node without a display still builds its tools.
  EXPECT_EQ(ToolRegistry::create().tools().size(), 12u);
}

}  // namespace
}  // namespace edge::tools

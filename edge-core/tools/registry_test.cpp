/*
 * Checks the registry, the computer-tool filter and the stop flag and target of the computer
 * control. The registries are built from tools that carry nothing but a name, because lookup and
 * filtering go by name alone. Order is compared through the definitions, and sharing through
 * pointer equality.
 */
#include "edge-core/tools/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace edge::tools {
namespace {

// A tool whose definition varies in its name only; a call answers with that name.
class NamedTool final : public Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  llm::ToolDefinition definition() const override { return {name_, "d", std::nullopt, base::json::Object{}}; }
  base::rt::Task<ToolResult> call(const ToolContext&, base::json::Value) const override { co_return name_; }

 private:
  std::string name_;
};

ToolRegistry registry_of(std::vector<std::string> names) {
  std::vector<std::shared_ptr<const Tool>> tools;
  // `names` was taken by value, so each string can be moved into its tool.
  for (auto& name : names) tools.push_back(std::make_shared<NamedTool>(std::move(name)));
  return ToolRegistry(std::move(tools), std::make_shared<ComputerControl>());
}

// Goes through definitions(), so each order check below covers that method as well.
std::vector<std::string> names(const ToolRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& d : registry.definitions()) out.push_back(d.name);
  return out;
}

TEST(ToolRegistry, ExtraToolsFollowAndLeaveTheOriginalAlone) {
  const auto base = registry_of({"fs_list", "computer_windows", "sandbox_exec"});
  const auto extra = std::make_shared<NamedTool>("memory_search");
  const auto derived = base.with_extra_tools({extra});
  EXPECT_EQ(names(derived), (std::vector<std::string>{"fs_list", "computer_windows", "sandbox_exec", "memory_search"}));
  EXPECT_EQ(names(base), (std::vector<std::string>{"fs_list", "computer_windows", "sandbox_exec"}));
  // Equal pointers show that the derived registry holds the same tool object, not a copy that
  // looks alike.
  EXPECT_EQ(derived.tools()[0], base.tools()[0]);
  EXPECT_EQ(derived.computer_control(), base.computer_control());
  EXPECT_EQ(derived.find("memory_search"), extra);
  EXPECT_EQ(base.find("memory_search"), nullptr);
}

TEST(ToolRegistry, FindTakesTheFirstExactName) {
  // Entries 0 and 2 share a name, so comparing pointers tells which one was found; "Fs_write"
  // shows that case counts.
  const auto registry = registry_of({"fs_read", "Fs_write", "fs_read"});
  EXPECT_EQ(registry.find("fs_read"), registry.tools()[0]);
  EXPECT_EQ(registry.find("fs_write"), nullptr);
  EXPECT_EQ(registry.find(""), nullptr);
}

TEST(FilterComputerTools, ByNameOnly) {
  // The names lie on both sides of the rule: "computer", "computer_" and "computer_windows" go,
  // while "computerized" (no underscore) and "Computer_x" (capital letter) stay.
  const auto registry = registry_of(
      {"fs_list", "computer", "computer_", "computer_windows", "computerized", "Computer_x", "sandbox_exec"});
  const auto all = agent::filter_computer_tools(registry, true);
  EXPECT_EQ(names(all), names(registry));
  const auto without = agent::filter_computer_tools(registry, false);
  EXPECT_EQ(names(without), (std::vector<std::string>{"fs_list", "computerized", "Computer_x", "sandbox_exec"}));
  EXPECT_EQ(without.computer_control(), registry.computer_control());

  struct Case {
    std::vector<std::string> tools_enabled;
    bool enabled;
  };
  const Case cases[] = {
      {{"computer_use"}, true},
      {{"memory", "computer_use"}, true},
      {{"Computer_Use"}, false},
      {{"computer"}, false},
      {{"computer_use "}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::computer_use_enabled(c.tools_enabled), c.enabled);
}

TEST(ComputerControl, StopAndResumeGiveThePreviousFlag) {
  ComputerControl control;
  EXPECT_FALSE(control.is_stopped());
  // Each call returns the flag as it was before: the first stop gives false, the second true, and
  // resume mirrors this.
  EXPECT_FALSE(control.stop());
  EXPECT_TRUE(control.stop());
  EXPECT_TRUE(control.is_stopped());
  EXPECT_TRUE(control.resume());
  EXPECT_FALSE(control.resume());
  EXPECT_EQ(control.current_target(), std::nullopt);
  // The current target is the active window, sized by its capture while that capture is the last one.
  control.set_active_window("win32:1a");
  // No capture exists yet, so the size is 0 by 0.
  EXPECT_EQ(control.current_target(), (ComputerTarget{"win32:1a", 0, 0}));
  control.remember_capture({"win32:1a", {1, 2}, 800, 600, 10, 20, 1600, 1200});
  EXPECT_EQ(control.current_target(), (ComputerTarget{"win32:1a", 800, 600}));
  control.set_active_window("win32:2b");
  // The last capture is of "win32:1a", so it gives no size for "win32:2b"; the capture itself is
  // kept, as the next checks show.
  EXPECT_EQ(control.current_target(), (ComputerTarget{"win32:2b", 0, 0}));
  ASSERT_TRUE(control.last_capture());
  EXPECT_EQ(control.last_capture()->window_id, "win32:1a");
  EXPECT_EQ(control.last_capture()->bytes, (std::vector<std::uint8_t>{1, 2}));
}

}  // namespace
}  // namespace edge::tools

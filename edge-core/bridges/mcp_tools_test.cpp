#include "edge-core/bridges/mcp_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/rt/runtime.hpp"
#include "edge-core/bridges/cloud_tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace edge::personal_runtimes {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace mcp_bridge;

json::Value args(std::string_view text) { return *json::parse(text); }

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

// "ok: <text>", "error: <text>" (a tool result marked as an error) or "<code>: <message>" (a failure).
std::string outcome(const ToolOutcome& o) {
  if (!o) return std::string(name(o.error().code)) + ": " + o.error().message;
  return (o->is_error ? "error: " : "ok: ") + o->text;
}

struct Workspace {
  test_support::TempDir dir;
  base::rt::Runtime runtime = base::rt::Runtime::current_thread();
  std::shared_ptr<WorkspaceFileTools> tools;

  Workspace() {
    fs::create_directories(dir / "ws/sub");
    fs::create_directories(dir / "other");
    write(dir / "ws/notes.txt", "in the workspace");
    write(dir / "ws/b.txt", "");
    write(dir / "ws/A.txt", "");
    write(dir / "other/x.txt", "elsewhere");
    write(dir / "ws/binary.bin", "ok\xFF\xFE");
    tools = std::make_shared<WorkspaceFileTools>(dir / "ws");
  }
  std::string call(std::string_view tool, std::string_view arguments) {
    auto got = runtime.block_on(tools->call(std::string(tool), args(arguments)));
    EXPECT_TRUE(got);
    return got ? outcome(*got) : "(lost)";
  }
  std::string at(std::string_view rel) const { return (dir / rel).string(); }
};

TEST(McpTools, WorkspaceFiles) {
  Workspace w;
  const std::string other = w.at("other/x.txt");
  struct Case {
    const char* name;
    std::string tool;
    std::string arguments;
    std::string result;
  };
  const Case cases[] = {
      {"a relative path is read inside the workspace", "velmor_read_file", R"({"path":"notes.txt"})",
       "ok: in the workspace"},
      {"an absolute path is read as it is", "velmor_read_file", R"({"path":")" + other + R"("})", "ok: elsewhere"},
      {"content that is not UTF-8 is an error result", "velmor_read_file", R"({"path":"binary.bin"})",
       "error: " + w.at("ws/binary.bin") + ": the file is not valid UTF-8 text"},
      {"a missing file is an error result", "velmor_read_file", R"({"path":"gone.txt"})",
       "error: " + w.at("ws/gone.txt") + ": No such file or directory"},
      {"names sorted by bytes, no final line feed", "velmor_list_directory", R"({"path":"."})",
       "ok: A.txt\nb.txt\nbinary.bin\nnotes.txt\nsub"},
      {"an empty folder", "velmor_list_directory", R"({"path":"sub"})", "ok: "},
      {"listing a file is an error result", "velmor_list_directory", R"({"path":"notes.txt"})",
       "error: " + w.at("ws/notes.txt") + ": Not a directory"},
      {"writing counts bytes", "velmor_write_file", R"({"path":"new.txt","content":"héllo"})", "ok: wrote 6 bytes"},
      {"no folders are made", "velmor_write_file", R"({"path":"nowhere/new.txt","content":"x"})",
       "error: " + w.at("ws/nowhere/new.txt") + ": No such file or directory"},
      {"no path", "velmor_read_file", R"({})", "policy_denied: the tool call is missing a path"},
      {"a path that is no string", "velmor_list_directory", R"({"path":3})",
       "policy_denied: the tool call is missing a path"},
      {"the path is checked before the name", "velmor_delete", R"({})", "policy_denied: the tool call is missing a path"},
      {"an unknown name", "velmor_delete", R"({"path":"notes.txt"})",
       "unsupported_capability: velmor_delete is not supported by this provider runtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w.call(c.tool, c.arguments), c.result);
  }
  EXPECT_EQ(read_all(w.dir / "ws/new.txt"), "héllo");
}

TEST(McpTools, WriteWithoutTextContentLeavesTheFile) {
  Workspace w;
  for (const char* arguments : {R"({"path":"notes.txt"})", R"({"path":"notes.txt","content":null})",
                                R"({"path":"notes.txt","content":["x"]})"}) {
    EXPECT_EQ(w.call("velmor_write_file", arguments), "error: content must be a string") << arguments;
  }
  EXPECT_EQ(read_all(w.dir / "ws/notes.txt"), "in the workspace");
  EXPECT_EQ(w.call("velmor_write_file", R"({"path":"notes.txt","content":""})"), "ok: wrote 0 bytes");
  EXPECT_EQ(read_all(w.dir / "ws/notes.txt"), "");
}

TEST(McpTools, WorkspaceSummaryIsTheResolvedPath) {
  WorkspaceFileTools tools("/work/ws");
  EXPECT_EQ(tools.summarize("velmor_read_file", args(R"({"path":"../x"})")), "/work/ws/../x");
  EXPECT_EQ(tools.summarize("anything", args(R"({"path":"/etc/passwd"})")), "/etc/passwd");
  EXPECT_EQ(tools.summarize("velmor_read_file", args(R"({"path":1})")), std::nullopt);
}

TEST(McpTools, DefinitionsAndAllowedSet) {
  const auto defs = workspace_file_tools();
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(json::to_string(defs[1].input_schema),
            R"({"properties":{"content":{"type":"string"},"path":{"type":"string"}},"required":["path","content"],)"
            R"("type":"object"})");
  EXPECT_EQ(json::to_string(knowledge_search_tool().input_schema),
            R"({"properties":{"k":{"maximum":20,"minimum":1,"type":"integer"},"query":{"type":"string"}},)"
            R"("required":["query"],"type":"object"})");
  EXPECT_EQ(knowledge_search_tool().risk, RiskClass::network);
  EXPECT_EQ(cloud_tool_capability("web_search"), "cloud.tool.web_search");

  struct Case {
    std::vector<std::string> allowed;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {{"fs.read"}, {"velmor_read_file"}},
      {{"fs.list", "fs.read"}, {"velmor_read_file", "velmor_list_directory"}},
      {{"FS.READ", "fs.read "}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> kept;
    for (const auto& d : retain_allowed_tools(workspace_file_tools(), c.allowed)) kept.push_back(d.name);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(McpTools, ToolCallResult) {
  EXPECT_EQ(json::to_string(tool_call_result({"", {}, false})),
            R"({"content":[{"text":"","type":"text"}],"isError":false})");
  EXPECT_EQ(json::to_string(tool_call_result({"t", {{"image/png", "AAA"}, {"", "BBB"}, {"image/jpeg", ""}}, true})),
            R"({"content":[{"text":"t","type":"text"},{"data":"AAA","mimeType":"image/png","type":"image"}],)"
            R"("isError":true})");
}

class FakeSearcher final : public KnowledgeSearcher {
 public:
  base::rt::Task<std::expected<std::vector<std::string>, ProviderFailure>> search(std::string agent_id,
                                                                                  std::string query,
                                                                                  std::uint32_t k) override {
    asked.push_back(agent_id + " " + query + " " + std::to_string(k));
    if (fail) co_return std::unexpected(ProviderFailure(ProviderErrorCode::provider_unavailable, "search is down"));
    co_return passages;
  }
  std::vector<std::string> asked;
  std::vector<std::string> passages{"one", "two", "three"};
  bool fail = false;
};

TEST(McpTools, KnowledgeSearch) {
  auto runtime = base::rt::Runtime::current_thread();
  auto searcher = std::make_shared<FakeSearcher>();
  KnowledgeSearchTools tools("agent-7", searcher);
  auto call = [&](std::string_view tool, std::string_view arguments) {
    auto got = runtime.block_on(tools.call(std::string(tool), args(arguments)));
    return got ? outcome(*got) : "(lost)";
  };
  struct Case {
    const char* arguments;
    const char* asked;
  };
  const Case cases[] = {
      {R"({"query":"q","k":0})", "agent-7 q 1"},   {R"({"query":"q","k":50})", "agent-7 q 20"},
      {R"({"query":"q","k":2.5})", "agent-7 q 5"}, {R"({"query":"q","k":-3})", "agent-7 q 5"},
      {R"({"query":"q"})", "agent-7 q 5"},         {R"({"query":"q","k":"3"})", "agent-7 q 5"},
      {R"({"k":3})", "agent-7  3"},
  };
  for (const auto& c : cases) {
    searcher->asked.clear();
    EXPECT_EQ(call("velmor_search_knowledge", c.arguments), "ok: one\n---\ntwo\n---\nthree") << c.arguments;
    EXPECT_EQ(searcher->asked, std::vector<std::string>{c.asked}) << c.arguments;
  }
  searcher->passages.clear();
  EXPECT_EQ(call("velmor_search_knowledge", R"({"query":"q"})"), "ok: ");
  searcher->fail = true;
  EXPECT_EQ(call("velmor_search_knowledge", R"({"query":"q"})"), "provider_unavailable: search is down");
  EXPECT_EQ(call("velmor_read_file", R"({"query":"q"})"),
            "unsupported_capability: velmor_read_file is not supported by this provider runtime");
  EXPECT_EQ(tools.summarize("velmor_search_knowledge", args(R"({"query":"token sk-abcdefghijklmnop"})")),
            "knowledge search: token [redacted]");
  EXPECT_EQ(tools.summarize("velmor_search_knowledge", args(R"({"k":1})")), std::nullopt);
}

TEST(McpTools, GroupSetRoutesToTheFirstGroupThatListsTheName) {
  auto runtime = base::rt::Runtime::current_thread();
  test_support::TempDir a;
  test_support::TempDir b;
  write(a / "f.txt", "from a");
  write(b / "f.txt", "from b");
  ToolGroupSet set({std::make_shared<WorkspaceFileTools>(a.path()), std::make_shared<WorkspaceFileTools>(b.path()),
                    std::make_shared<KnowledgeSearchTools>("agent", std::make_shared<FakeSearcher>())});
  std::vector<std::string> names;
  for (const auto& d : set.tools()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"velmor_read_file", "velmor_write_file", "velmor_list_directory",
                                             "velmor_read_file", "velmor_write_file", "velmor_list_directory",
                                             "velmor_search_knowledge"}));
  auto read = runtime.block_on(set.call("velmor_read_file", args(R"({"path":"f.txt"})")));
  ASSERT_TRUE(read);
  EXPECT_EQ(outcome(*read), "ok: from a");
  EXPECT_EQ(set.summarize("velmor_read_file", args(R"({"path":"f.txt"})")), (a / "f.txt").string());
  EXPECT_EQ(set.summarize("velmor_search_knowledge", args(R"({"query":"q"})")), "knowledge search: q");
  EXPECT_EQ(set.summarize("nothing", args("{}")), std::nullopt);
  auto missing = runtime.block_on(set.call("nothing", args("{}")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(outcome(*missing), "unsupported_capability: nothing is not supported by this provider runtime");
}

class FakeCloud final : public CloudToolExecutor {
 public:
  std::vector<CloudToolDefinition> definitions() const override {
    return {{"web_search", "Searches the web.", *json::parse(R"({"type":"object"})")},
            {"render", "Renders.", *json::parse(R"({"type":"object","properties":{}})")}};
  }
  base::rt::Task<std::expected<CloudToolResult, ProviderFailure>> call(CloudToolCall c) override {
    calls.push_back(c.call_id + " " + c.name + " " + json::to_string(c.arguments));
    co_return result;
  }
  std::vector<std::string> calls;
  CloudToolResult result{"rendered", {{"image/png", "AAA", "a.png"}, {"", "BBB", std::nullopt}}, false};
};

TEST(McpTools, CloudToolGroup) {
  auto runtime = base::rt::Runtime::current_thread();
  auto cloud = std::make_shared<FakeCloud>();
  CloudToolGroup group(cloud);
  const auto defs = group.tools();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[1].name, "render");
  EXPECT_EQ(defs[1].capability, "cloud.tool.render");
  EXPECT_EQ(defs[1].risk, RiskClass::network);
  EXPECT_EQ(json::to_string(defs[1].input_schema), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(group.summarize("render", args("{}")), "cloud tool render");

  auto got = runtime.block_on(group.call("render", args(R"({"w":1})")));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (McpToolOutput{"rendered", {{"image/png", "AAA"}, {"", "BBB"}}, true}));
  ASSERT_EQ(cloud->calls.size(), 1u);
  const std::string id = cloud->calls[0].substr(0, 36);
  auto parsed = base::text::Uuid::parse(id);
  ASSERT_TRUE(parsed) << cloud->calls[0];
  EXPECT_EQ(parsed->version(), 4);
  EXPECT_EQ(parsed->to_string(), id);
  EXPECT_EQ(cloud->calls[0].substr(36), R"( render {"w":1})");
  // The image without a type is dropped only from the MCP content.
  EXPECT_EQ(json::to_string(tool_call_result(**got)),
            R"({"content":[{"text":"rendered","type":"text"},{"data":"AAA","mimeType":"image/png","type":"image"}],)"
            R"("isError":true})");
}

}  // namespace
}  // namespace edge::personal_runtimes

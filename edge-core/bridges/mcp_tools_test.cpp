/*
 * Checks the tool groups from the outside: each call goes in as JSON text, runs to its end on a
 * single-threaded runtime, and comes back as one short string that is compared whole. The
 * workspace tools work on real files in a temporary folder, while knowledge search and cloud tools
 * sit on fakes that record what reached them. Exact messages, key order and the split between
 * error results and failures are therefore part of what is fixed here. Most cases are tables, and
 * some tables share one fixture, so the order of their rows can matter.
 */
#include "edge-core/bridges/mcp_tools.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/rt/runtime.hpp"
#include "edge-core/bridges/bridge_transport.hpp"
#include "edge-core/bridges/cloud_tool_executor.hpp"
#include "tests/support/swap_loop.hpp"
#include "tests/support/temp_dir.hpp"

namespace edge::bridges {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace mcp_bridge;

// The parse result is dereferenced without a check, so the text must be valid JSON; the callers
// pass literals or text built from temporary paths.
json::Value args(std::string_view text) { return *json::parse(text); }

// A file that cannot be opened reads as an empty string, so a comparison with "" alone does not
// prove that the file exists.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any earlier content and closes the file at the end of the statement, so the next line
// already sees it on disk. The parent folder must exist.
void write(const fs::path& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

// "ok: <text>", "error: <text>" (a tool result marked as an error) or "<code>: <message>" (a failure).
std::string outcome(const ToolOutcome& o) {
  if (!o) return std::string(name(o.error().code)) + ": " + o.error().message;
  return (o->is_error ? "error: " : "ok: ") + o->text;
}

// The three profile folders lie beneath `dir`, and the tests put none of their files there, so a
// refusal in a test does not come from these paths.
std::shared_ptr<const tools::policy::Denylist> denylist_in(const fs::path& dir) {
  return std::make_shared<tools::policy::Denylist>(
      tools::policy::Denylist::with_profile(dir / "home", dir / "config", dir / "data"));
}

// A validated set that grants reading and writing of `folders`.
records::GrantSet granting(std::initializer_list<fs::path> folders) {
  records::GrantSet set;
  for (const auto& f : folders) set.folders.push_back({f, true, true});
  // Grants are validated against a denylist rooted at a path that does not exist, so the temporary
  // folders do not collide with its profile folders.
  const auto nowhere = tools::policy::Denylist::with_profile("/nonexistent", "/nonexistent", "/nonexistent");
  auto validated = tools::policy::validate_grants(nowhere, set);
  EXPECT_TRUE(validated) << validated.error().display();
  // The expectation above does not stop the test, so a failed validation yields an empty set
  // instead of dereferencing an error.
  return validated ? *validated : records::GrantSet{};
}

// A temporary folder with a workspace `ws` and a sibling `other`, plus the tools rooted at `ws`.
// `dir` is declared first and so destroyed last, after the tools that work inside it.
struct Workspace {
  test_support::TempDir dir;
  base::rt::Runtime runtime = base::rt::Runtime::current_thread();
  std::shared_ptr<WorkspaceFileTools> tools;

  Workspace() {
    fs::create_directories(dir / "ws/sub");
    fs::create_directories(dir / "other");
    // The names are picked for the listing case: "A.txt" sorts before "b.txt" by bytes, and
    // "b.txt" before "binary.bin" because '.' is less than 'i'. The bytes FF and FE never occur in
    // valid UTF-8.
    write(dir / "ws/notes.txt", "in the workspace");
    write(dir / "ws/b.txt", "");
    write(dir / "ws/A.txt", "");
    write(dir / "other/x.txt", "elsewhere");
    write(dir / "ws/binary.bin", "ok\xFF\xFE");
    // The grant covers the whole temporary folder, not just `ws`, which is what lets an absolute
    // path reach `other/x.txt`.
    tools = std::make_shared<WorkspaceFileTools>(dir / "ws", denylist_in(dir.path()), granting({dir.path()}));
  }
  std::string call(std::string_view tool, std::string_view arguments) {
    // Two layers come back: the outer one tells whether the task gave a value at all, the inner
    // one is the tool's own outcome. "(lost)" stands for a missing outer value, so it cannot be
    // mistaken for a tool failure.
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
  // The rows run in order on one workspace. The listing of "." must stay ahead of the row that
  // writes new.txt, or that name would appear in the listing too.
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
  // "héllo" has five letters but é takes two bytes in UTF-8, hence the 6 in the write result;
  // reading the file back shows that the text itself arrived unchanged.
  EXPECT_EQ(read_all(w.dir / "ws/new.txt"), "héllo");
}

TEST(McpTools, WriteWithoutTextContentLeavesTheFile) {
  Workspace w;
  // Content that is absent, null or an array must be refused without touching the file. Otherwise
  // a malformed call would empty notes.txt.
  for (const char* arguments : {R"({"path":"notes.txt"})", R"({"path":"notes.txt","content":null})",
                                R"({"path":"notes.txt","content":["x"]})"}) {
    EXPECT_EQ(w.call("velmor_write_file", arguments), "error: content must be a string") << arguments;
  }
  EXPECT_EQ(read_all(w.dir / "ws/notes.txt"), "in the workspace");
  // An empty string is valid content, unlike a missing one: it succeeds with 0 bytes and does
  // empty the file.
  EXPECT_EQ(w.call("velmor_write_file", R"({"path":"notes.txt","content":""})"), "ok: wrote 0 bytes");
  EXPECT_EQ(read_all(w.dir / "ws/notes.txt"), "");
}

// A workspace folder exchanged, over and over, with a link to a folder outside the grants: every read and write
// works on the folder that was checked, or fails.
TEST(McpTools, AFolderSwappedForALinkNeverLeadsOutside) {
  Workspace w;
  fs::create_directories(w.dir / "ws/sub");
  write(w.dir / "ws/sub/f.txt", "inside");
  fs::create_directories(w.dir / "outside");
  write(w.dir / "outside/f.txt", "outside");
  // `swap` starts as the link and `sub` as the real folder; the loop exchanges the two names, so
  // at any moment `sub` may lead to `outside`.
  fs::create_directory_symlink(w.dir / "outside", w.dir / "ws/swap");
  // The grants open the workspace only.
  w.tools = std::make_shared<WorkspaceFileTools>(w.dir / "ws", denylist_in(w.dir.path()), granting({w.dir / "ws"}));
  // A call that fails during a swap is acceptable and goes uncounted. `worked` guards against a
  // test that passes only because every call was refused.
  int escapes = 0;
  int worked = 0;
  {
    // The inner scope ends the swapping before the outside folder is inspected.
    test_support::SwapLoop swapping(w.dir / "ws/sub", w.dir / "ws/swap");
    for (int i = 0; i < 1000; ++i) {
      const std::string read = w.call("velmor_read_file", R"({"path":"sub/f.txt"})");
      if (read == "ok: outside") ++escapes;
      if (read == "ok: inside") ++worked;
      // Each round writes a new name, n0.txt to n999.txt, so even a single write that went through
      // the link would leave an extra file in `outside`.
      const std::string wrote =
          w.call("velmor_write_file", R"({"path":"sub/n)" + std::to_string(i) + R"(.txt","content":"n"})");
      if (wrote == "ok: wrote 1 bytes") ++worked;
      // The result is ignored because either outcome is fine here. If this write followed the
      // link, f.txt in `outside` would read "inside" and the last check would catch it.
      w.call("velmor_write_file", R"({"path":"sub/f.txt","content":"inside"})");
    }
    // Without at least one exchange the loop would have proved nothing.
    EXPECT_GT(swapping.swaps(), 0u);
  }
  EXPECT_EQ(escapes, 0);
  EXPECT_GT(worked, 0);
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(w.dir / "outside")) outside.push_back(e.path().filename().string());
  EXPECT_EQ(outside, std::vector<std::string>{"f.txt"});
  EXPECT_EQ(read_all(w.dir / "outside/f.txt"), "outside");
}

// Only regular files are read or written, opened without blocking; a file too large for one reply is refused
// rather than read whole.
TEST(McpTools, FifosAndLargeFilesAreRefusedAtOnce) {
  Workspace w;
  // The pipe has no other end, so an ordinary blocking open would wait for one and hang the test.
  ASSERT_EQ(::mkfifo((w.dir / "ws/pipe").c_str(), 0600), 0);
  {
    std::ofstream big(w.dir / "ws/big.txt");
  }
  ASSERT_EQ(::truncate((w.dir / "ws/big.txt").c_str(), 64 << 20), 0);  // sparse: 64 MiB on no disk
  {
    std::ofstream just(w.dir / "ws/cap.txt");
  }
  // Exactly the limit, to show that the bound is inclusive. The file consists of zero bytes, which
  // are valid UTF-8, so only its size is put to the test.
  ASSERT_EQ(::truncate((w.dir / "ws/cap.txt").c_str(), bridge_transport::kMaxFrameBytes), 0);
  // The time limit covers the three refusals only; the read at the limit, which really moves the
  // data, comes after the check.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(w.call("velmor_read_file", R"({"path":"pipe"})"), "error: " + w.at("ws/pipe") + ": not a regular file");
  EXPECT_EQ(w.call("velmor_write_file", R"({"path":"pipe","content":"x"})"),
            "error: " + w.at("ws/pipe") + ": not a regular file");
  EXPECT_EQ(w.call("velmor_read_file", R"({"path":"big.txt"})"),
            "error: " + w.at("ws/big.txt") + ": the file is larger than 4194304 bytes, the most one reply carries");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const std::string at_cap = w.call("velmor_read_file", R"({"path":"cap.txt"})");
  EXPECT_TRUE(at_cap.starts_with("ok: ")) << at_cap.substr(0, 200);
  // The 4 is the length of the "ok: " prefix, so the whole file came back uncut.
  EXPECT_EQ(at_cap.size(), 4 + bridge_transport::kMaxFrameBytes);
}

// The summary is built from the root and the argument alone: it works with an empty grant set,
// keeps "..", and gives the same kind of answer for an unknown tool name.
TEST(McpTools, WorkspaceSummaryIsTheResolvedPath) {
  WorkspaceFileTools tools("/work/ws", denylist_in("/work"), {});
  EXPECT_EQ(tools.summarize("velmor_read_file", args(R"({"path":"../x"})")), "/work/ws/../x");
  EXPECT_EQ(tools.summarize("anything", args(R"({"path":"/etc/passwd"})")), "/etc/passwd");
  EXPECT_EQ(tools.summarize("velmor_read_file", args(R"({"path":1})")), std::nullopt);
}

TEST(McpTools, DefinitionsAndAllowedSet) {
  const auto defs = workspace_file_tools();
  ASSERT_EQ(defs.size(), 3u);
  // Schemas are compared as text. Object keys come out in alphabetical order, while arrays keep
  // theirs, so `required` still lists path before content.
  EXPECT_EQ(json::to_string(defs[1].input_schema),
            R"({"properties":{"content":{"type":"string"},"path":{"type":"string"}},"required":["path","content"],)"
            R"("type":"object"})");
  EXPECT_EQ(json::to_string(knowledge_search_tool().input_schema),
            R"({"properties":{"k":{"maximum":20,"minimum":1,"type":"integer"},"query":{"type":"string"}},)"
            R"("required":["query"],"type":"object"})");
  EXPECT_EQ(knowledge_search_tool().risk, personal_runtimes::RiskClass::network);
  EXPECT_EQ(cloud_tool_capability("web_search"), "cloud.tool.web_search");

  struct Case {
    std::vector<std::string> allowed;
    std::vector<std::string> kept;
  };
  // The second row allows list before read, yet read comes first, since the order of the
  // definitions wins. The third differs only in case and a trailing space and matches nothing.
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
  // Of the three images only the first has both type and data. The text entry is present even when
  // empty, as the case above shows.
  EXPECT_EQ(json::to_string(tool_call_result({"t", {{"image/png", "AAA"}, {"", "BBB"}, {"image/jpeg", ""}}, true})),
            R"({"content":[{"text":"t","type":"text"},{"data":"AAA","mimeType":"image/png","type":"image"}],)"
            R"("isError":true})");
}

// Records each request as "agent query k" before it decides between failing and answering, so a
// test can see exactly what the tool passed on.
class FakeSearcher final : public KnowledgeSearcher {
 public:
  base::rt::Task<std::expected<std::vector<std::string>, personal_runtimes::ProviderFailure>> search(
      std::string agent_id, std::string query, std::uint32_t k) override {
    asked.push_back(agent_id + " " + query + " " + std::to_string(k));
    if (fail)
      co_return std::unexpected(personal_runtimes::ProviderFailure(
          personal_runtimes::ProviderErrorCode::provider_unavailable, "search is down"));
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
  // Whole numbers from 0 up are clamped to 1..20, so 0 becomes 1 and 50 becomes 20. A fraction, a
  // negative number, a string or no `k` gives the default 5; note that -3 becomes 5, not 1. A
  // missing query is searched as an empty string, hence the two spaces in the last row.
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
  // No passages is a success with empty text, not an error.
  searcher->passages.clear();
  EXPECT_EQ(call("velmor_search_knowledge", R"({"query":"q"})"), "ok: ");
  searcher->fail = true;
  EXPECT_EQ(call("velmor_search_knowledge", R"({"query":"q"})"), "provider_unavailable: search is down");
  // The searcher is still set to fail here, so this answer shows that the tool name is checked
  // before any search starts.
  EXPECT_EQ(call("velmor_read_file", R"({"query":"q"})"),
            "unsupported_capability: velmor_read_file is not supported by this provider runtime");
  // Summaries go to audit and activity, so text shaped like a key must be masked in them.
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
  // Two groups list the same names over different roots, so the content that is read tells which
  // group answered.
  ToolGroupSet set({std::make_shared<WorkspaceFileTools>(a.path(), denylist_in(a.path()), granting({a.path()})),
                    std::make_shared<WorkspaceFileTools>(b.path(), denylist_in(b.path()), granting({b.path()})),
                    std::make_shared<KnowledgeSearchTools>("agent", std::make_shared<FakeSearcher>())});
  std::vector<std::string> names;
  for (const auto& d : set.tools()) names.push_back(d.name);
  // The combined list is a plain concatenation: duplicate names stay in it, and only routing
  // settles on the first group.
  EXPECT_EQ(names, (std::vector<std::string>{"velmor_read_file", "velmor_write_file", "velmor_list_directory",
                                             "velmor_read_file", "velmor_write_file", "velmor_list_directory",
                                             "velmor_search_knowledge"}));
  auto read = runtime.block_on(set.call("velmor_read_file", args(R"({"path":"f.txt"})")));
  ASSERT_TRUE(read);
  EXPECT_EQ(outcome(*read), "ok: from a");
  EXPECT_EQ(set.summarize("velmor_read_file", args(R"({"path":"f.txt"})")), (a / "f.txt").string());
  EXPECT_EQ(set.summarize("velmor_search_knowledge", args(R"({"query":"q"})")), "knowledge search: q");
  // For a name no group lists, a summary is simply absent, whereas a call reports
  // unsupported_capability.
  EXPECT_EQ(set.summarize("nothing", args("{}")), std::nullopt);
  auto missing = runtime.block_on(set.call("nothing", args("{}")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(outcome(*missing), "unsupported_capability: nothing is not supported by this provider runtime");
}

// Stands in for the cloud side: it offers two tools, records each call as "id name arguments" and
// returns the preset result.
class FakeCloud final : public CloudToolExecutor {
 public:
  std::vector<CloudToolDefinition> definitions() const override {
    return {{"web_search", "Searches the web.", *json::parse(R"({"type":"object"})")},
            {"render", "Renders.", *json::parse(R"({"type":"object","properties":{}})")}};
  }
  base::rt::Task<std::expected<CloudToolResult, personal_runtimes::ProviderFailure>> call(CloudToolCall c) override {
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
  EXPECT_EQ(defs[1].risk, personal_runtimes::RiskClass::network);
  EXPECT_EQ(json::to_string(defs[1].input_schema), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(group.summarize("render", args("{}")), "cloud tool render");

  auto got = runtime.block_on(group.call("render", args(R"({"w":1})")));
  ASSERT_TRUE(got && *got);
  // The group passes on both images, even the one without a type, and drops the file name. The
  // result's last field is false and must come out as `is_error` true.
  EXPECT_EQ(**got, (McpToolOutput{"rendered", {{"image/png", "AAA"}, {"", "BBB"}}, true}));
  ASSERT_EQ(cloud->calls.size(), 1u);
  // The textual form of a UUID is 36 characters, 32 hex digits and 4 hyphens. The group makes up
  // the call id itself, so the test checks its form: version 4, and unchanged after parsing and
  // printing.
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
}  // namespace edge::bridges

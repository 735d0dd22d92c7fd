// The bridge against its real peers: the official MCP client SDK (tests/support/mcp-sdk, installed by the test
// command's sdk step) starts the built `velmor-desktop mcp-bridge`, which relays to bridges served here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/rt/runtime.hpp"
#include "edge-core/bridges/mcp_bridge.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/tool_context.hpp"

namespace edge::bridges {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace bt = bridge_transport;

const fs::path kSdk = fs::path(VELMOR_SOURCE_DIR) / "tests/support/mcp-sdk";
const fs::path kExe = fs::path(VELMOR_BINARY_DIR) / "velmor-desktop";

// A file that cannot be opened reads as an empty string, so a comparison with the expected content
// fails instead of throwing.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The token comes from the member initializer, so sizing a vector of these gives each bridge its
// own.
struct Served {
  std::string token = bt::new_bridge_token();
  base::rt::JoinHandle<std::expected<void, personal_runtimes::ProviderFailure>> task;
};

// Runs two bridges over the same workspace, the first writable and the second read-only, and
// checks the client's report, the files on disk and the audit records.
TEST(McpBridgeSdk, ToolsThroughTheOfficialClient) {
  // Without the SDK the test is skipped, but a program that is not built is a failure.
  if (!fs::exists(kSdk / "node_modules/@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "the MCP SDK is not installed: tests/steps/15-sdk-shapes.sh could not reach npm";
  }
  ASSERT_TRUE(fs::exists(kExe)) << kExe << " is not built";

  test_support::ToolContextFixture f;
  fs::create_directories(f.dir / "ws/docs");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a bridge can read it.
  std::ofstream(f.dir / "ws/readme.txt") << "hello from the workspace";
  const std::string ws = (f.dir / "ws").string();

  auto base_context = [&](bool writable) {
    auto context = std::make_shared<mcp_bridge::BridgeSessionContext>();
    auto& g = context->governance;
    g.grants = f.validated({.folders = {{f.dir / "ws", true, true}}});
    g.task_id = "task-sdk";
    g.actor = audit::Actor::agent(*base::text::Uuid::parse("0a000000-0000-4000-8000-000000000002"));
    g.denylist = f.context.denylist;
    g.audit = f.context.audit;
    g.activity = f.context.activity;
    g.control_plane = std::make_shared<personal_runtimes::ControlPlaneState>();
    // The only setting that differs between the two bridges, so a different answer to the same
    // kind of call comes from here.
    g.writable = writable;
    g.workspace = f.dir / "ws";
    context->tool_provider = std::make_shared<mcp_bridge::WorkspaceFileTools>(f.dir / "ws", g.denylist, g.grants);
    // fs.write is listed for the read-only bridge as well, so its write call gets past the
    // capability filter and the refusal has to come from the governance decision.
    context->allowed_capabilities = {"fs.read", "fs.write", "fs.list"};
    return context;
  };

  // The bridges run on the runtime's own threads, because the test's thread is blocked in run_peer
  // while the client talks to them.
  auto runtime = base::rt::Runtime::multi_thread(2);
  base::rt::CancellationToken owner;
  std::vector<Served> bridges(2);
  for (std::size_t i = 0; i < bridges.size(); ++i) {
    // Both pipes exist before the client starts, so it does not have to wait for them to appear.
    auto pipe = bt::create_bridge_pipe(bridges[i].token);
    ASSERT_TRUE(pipe) << pipe.error().message;
    std::shared_ptr<const mcp_bridge::BridgeSessionContext> context = base_context(i == 0);
    // The closure owns the pipe, a copy of the token and a child of owner, so the task holds no
    // reference to loop variables. It is mutable because the pipe is moved out of it.
    bridges[i].task = runtime.spawn([pipe = std::move(*pipe), context, token = bridges[i].token,
                                     cancel = owner.child()]() mutable {
      return bt::serve_bridge_connection(std::move(pipe), context, token, cancel);
    });
  }

  // One entry per bridge, in the order of bridges; the report is read back in the same order,
  // writable first.
  const std::string plan = json::to_string(json::Value(json::Array{
      json::Value(json::Object{
          {"token", json::Value(bridges[0].token)},
          {"calls", *json::parse(R"([
              {"name":"velmor_list_directory","arguments":{"path":"."}},
              {"name":"velmor_read_file","arguments":{"path":"readme.txt"}},
              {"name":"velmor_write_file","arguments":{"path":"docs/new.txt","content":"written by the runtime"}},
              {"name":"velmor_read_file","arguments":{"path":"../home/.ssh/id_rsa"}}])")},
      }),
      json::Value(json::Object{
          {"token", json::Value(bridges[1].token)},
          {"calls", *json::parse(R"([
              {"name":"velmor_read_file","arguments":{"path":"readme.txt"}},
              {"name":"velmor_write_file","arguments":{"path":"readme.txt","content":"x"}}])")},
      }),
  }));
  // The XDG directories are pointed into the fixture's directory, which keeps the run away from
  // the user's own configuration and data.
  auto run = test_support::run_peer({"env", "XDG_CONFIG_HOME=" + (f.dir / "xdg-config").string(),
                                     "XDG_DATA_HOME=" + (f.dir / "xdg-data").string(), "node",
                                     (kSdk / "bridge_client.mjs").string(), kExe.string()},
                                    plan);
  // Cancelling and joining come before the checks on run, since a failed ASSERT leaves the test at
  // once and would skip them.
  owner.cancel();
  for (auto& b : bridges) {
    auto ended = runtime.block_on(b.task.join());
    // The two outer layers tell whether the task could be joined; the value inside them is the
    // session's own result.
    ASSERT_TRUE(ended && *ended);
    const std::expected<void, personal_runtimes::ProviderFailure>& served = **ended;
    EXPECT_TRUE(served) << (served ? std::string() : served.error().display());
  }
  ASSERT_TRUE(run) << "node could not be started";
  ASSERT_EQ(run->exit_code, 0) << run->err;
  auto report = json::parse(run->out);
  ASSERT_TRUE(report && report->is_array() && report->as_array().size() == 2) << run->out;
  const auto& writable = report->as_array()[0];
  const auto& read_only = report->as_array()[1];
  // Adds the client's raw output to the message of every later failure in this test.
  SCOPED_TRACE(run->out);

  const std::string refused = "RuntimeStartFailed: MCP bridge could not reach Velmor: ";
  // Each bridge's entry must report two refused starts. Only the beginning of the error text is
  // compared, so the reason after it may vary.
  for (const auto* entry : {&writable, &read_only}) {
    for (const char* attempt : {"wrong", "second"}) {
      const json::Value* r = entry->find(attempt);
      ASSERT_TRUE(r && r->is_object()) << attempt;
      EXPECT_TRUE(r->find("stderr")->as_string().starts_with(refused)) << attempt;
    }
  }
  EXPECT_EQ(json::to_string(*writable.find("server")), R"({"name":"velmor","title":"Velmor","version":"0.1.0"})");
  // The order is the provider's own, which the filter keeps, and not the order of the calls in the
  // plan.
  EXPECT_EQ(json::to_string(*writable.find("tools")),
            R"(["velmor_read_file","velmor_write_file","velmor_list_directory"])");
  // From ws, "../home/.ssh/id_rsa" leads to home/.ssh/id_rsa in the fixture's directory, so the
  // expected text names the denylist entry first and then the resolved file.
  const std::string ssh = (f.dir / "home/.ssh").string();
  // Results follow the order of the calls. "written by the runtime" is 22 characters, hence "wrote
  // 22 bytes", and the refusal is an ordinary result with isError set and the label from
  // failure_label in front.
  EXPECT_EQ(json::to_string(*writable.find("calls")),
            json::to_string(json::Value(json::Array{
                *json::parse(R"({"text":"docs\nreadme.txt","isError":false})"),
                *json::parse(R"({"text":"hello from the workspace","isError":false})"),
                *json::parse(R"({"text":"wrote 22 bytes","isError":false})"),
                json::Value(json::Object{
                    {"text", json::Value("denied_by_policy: denied by Velmor policy (denylist:" + ssh + "): " + ssh +
                                         "/id_rsa")},
                    {"isError", json::Value(true)}}),
            })));
  // Looks at the disk as well, so a tool that reports success without writing is caught.
  EXPECT_EQ(read_all(f.dir / "ws/docs/new.txt"), "written by the runtime");

  const std::string readme = ws + "/readme.txt";
  EXPECT_EQ(json::to_string(*read_only.find("calls")),
            json::to_string(json::Value(json::Array{
                *json::parse(R"({"text":"hello from the workspace","isError":false})"),
                json::Value(json::Object{
                    {"text", json::Value("denied_by_policy: denied by Velmor policy (read_only_sandbox): " + readme)},
                    {"isError", json::Value(true)}}),
            })));
  // The refused call would have replaced the content with "x"; the old text shows that the refusal
  // came before any write.
  EXPECT_EQ(read_all(f.dir / "ws/readme.txt"), "hello from the workspace");

  const auto records = f.records();
  ASSERT_FALSE(records.empty());
  // The plan ends with the read-only bridge's refused write, so the newest record has to describe
  // that call.
  const auto& last = records.back();
  EXPECT_EQ(last.event.action, "provider_action");
  EXPECT_EQ(last.event.outcome, "denied");
  EXPECT_EQ(last.event.target, readme);
  // The details are compared as JSON text, which is why the expected strings include their quotes.
  EXPECT_EQ(json::to_string(*last.event.detail.find("rule")), R"("read_only_sandbox")");
  EXPECT_EQ(json::to_string(*last.event.detail.find("sandbox")), R"("read_only")");
  EXPECT_TRUE(f.chain_verifies());
}

}  // namespace
}  // namespace edge::bridges

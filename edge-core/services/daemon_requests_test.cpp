/*
 * Sends daemon requests through handle_request to one supervisor and checks the JSON text of the
 * replies, in full or by how it starts and ends. Side effects are checked next to them: activity
 * lines, runner calls, audit records and the saved node config. The supervisor's state carries
 * over from one request to the next, so the steps inside a test depend on their order.
 */
#include "edge-core/services/daemon_requests.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/fields.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "edge-core/services/lifecycle.hpp"
#include "edge-core/services/test_fixture.hpp"
#include "tests/support/files.hpp"

namespace edge::services::supervisor {
namespace {

namespace json = base::json;
namespace rt = base::rt;
namespace req = ipc::request;
using namespace std::chrono_literals;
using services_test::ScriptedTrigger;

class RequestsTest : public services_test::Fixture {
 protected:
  RequestsTest() {
    a = service("a", ScriptedTrigger::idle());
    b = service("b", ScriptedTrigger::idle());
    c = service("c", ScriptedTrigger::idle());
    c.enabled = false;
    // The file order b, a, c differs from the order by name, so a listing that merely kept the
    // file's order would fail the tests.
    save({b, a, c}, false);
  }

  config::EdgePaths paths() const { return {config_dir(), data_dir()}; }
  // A failed ASSERT returns only from this helper, so the calling test or constructor carries on
  // after it.
  void save(std::vector<records::ServiceSpec> services, bool paused) const {
    config::NodeConfig config;
    config.services = std::move(services);
    config.runtime_paused = paused;
    ASSERT_TRUE(config.save(paths()));
  }
  // The reply body's compact text, as the daemon server signs it.
  std::string ask(ipc::DaemonRequest request) {
    std::string body;
    run([&]() -> rt::Task<void> {
      // The reply becomes text before the settle, so it shows the state when the request was
      // answered, not what a queued firing changes afterwards.
      body = json::to_string(co_await handle_request(sup(), paths(), std::move(request)));
      co_await settle(1min);  // let queued firings run
    });
    return body;
  }
  // `last` and `ts` are pasted in as finished JSON: a string has to bring its own quotes, as in
  // R"("Manual run")", while the default is the bare word null.
  static std::string row(const records::ServiceSpec& spec, std::string_view state, std::string_view last = "null",
                         std::string_view ts = "null") {
    return fmt::format(R"({{"id":"{}","last_event":{},"last_event_ts":{},"name":"{}","state":"{}"}})",
                       spec.id.to_string(), last, ts, spec.name, state);
  }
  static std::string ok(std::string_view result) { return fmt::format(R"({{"ok":true,"result":{}}})", result); }
  static std::string error(std::string_view text) { return fmt::format(R"({{"error":"{}","ok":false}})", text); }
  // The time of an event can't be known beforehand, so it is read back from the status rows. The
  // comparisons therefore pin where the timestamp stands and how it is written, not its value.
  // Without a row or an event the result is the JSON word null.
  std::string last_event_ts(const base::text::Uuid& id) {
    for (const auto& r : status(*sup())) {
      if (r.id == id && r.last_event_ts) return json::to_string(*json::to_value(*r.last_event_ts));
    }
    return "null";
  }

  records::ServiceSpec a, b, c;
};

TEST_F(RequestsTest, AnswersEveryRequestWithItsExactBody) {
  const std::string ida = a.id.to_string();
  const std::string idc = c.id.to_string();
  const std::string unknown = id(77).to_string();

  // The file already holds three services, but rows come from what the supervisor has taken up,
  // and before the first reload that is nothing.
  EXPECT_EQ(ask(req::Status{}), ok(R"({"paused":false,"services":[]})"));
  // Enabled services start in file order and are listed by name; the disabled one gets no row.
  EXPECT_EQ(ask(req::Reload{}), ok(R"({"services":[)" + row(a, "running") + "," + row(b, "running") + "]}"));
  EXPECT_EQ(activity_lines(), (std::vector<std::string>{"info: Services resumed"}));

  EXPECT_EQ(ask(req::RunServiceNow{a.id}), ok(R"({"started_run":")" + ida + R"("})"));
  // One call shows that the manual run reached the runner. The count is checked again under the
  // pause, where it must still be 1.
  EXPECT_EQ(runner->calls().size(), 1u);
  EXPECT_EQ(ask(req::Status{}), ok(R"({"paused":false,"services":[)" +
                                   row(a, "running", R"("Manual run")", last_event_ts(a.id)) + "," +
                                   row(b, "running") + "]}"));

  EXPECT_EQ(ask(req::StopService{a.id}), ok(R"({"stopped":")" + ida + R"("})"));
  // Stopping an id that no service has gets the same kind of reply as a real stop, whereas running
  // or starting it is an error.
  EXPECT_EQ(ask(req::StopService{id(77)}), ok(R"({"stopped":")" + unknown + R"("})"));
  EXPECT_EQ(ask(req::RunServiceNow{a.id}), error("config error: service 'a' is not running"));
  EXPECT_EQ(ask(req::RunServiceNow{id(77)}), error("config error: service not found"));
  EXPECT_EQ(ask(req::StartService{id(77)}), error("service not found"));
  // A disabled service starts when asked by id; a running one is refused.
  EXPECT_EQ(ask(req::StartService{c.id}), ok(R"({"started":")" + idc + R"("})"));
  EXPECT_EQ(ask(req::StartService{c.id}), error("config error: service 'c' is already running"));

  // Pausing keeps every service running, suppresses their firings and writes the file.
  EXPECT_EQ(ask(req::Pause{}), ok(R"({"paused":true})"));
  EXPECT_TRUE(config::NodeConfig::load(paths())->runtime_paused);
  // The request itself is accepted while paused; only the firing it causes is suppressed, as the
  // unchanged call count and the audit record show.
  EXPECT_EQ(ask(req::RunServiceNow{b.id}), ok(R"({"started_run":")" + b.id.to_string() + R"("})"));
  EXPECT_EQ(runner->calls().size(), 1u);
  EXPECT_EQ(records().back().event.outcome, "suppressed_killswitch");
  // A stopped service keeps its row and its last event. Service b shows "Manual run" although that
  // firing was suppressed, because the last event is recorded before the switch is looked at.
  EXPECT_EQ(ask(req::Status{}), ok(R"({"paused":true,"services":[)" +
                                   row(a, "stopped", R"("Manual run")", last_event_ts(a.id)) + "," +
                                   row(b, "running", R"("Manual run")", last_event_ts(b.id)) + "," +
                                   row(c, "running") + "]}"));
  EXPECT_EQ(ask(req::Resume{}), ok(R"({"paused":false})"));
  EXPECT_FALSE(config::NodeConfig::load(paths())->runtime_paused);

  // A drain closes the supervisor until the next reload.
  EXPECT_EQ(ask(req::Drain{}), ok(R"({"drained":true})"));
  EXPECT_EQ(ask(req::StartService{a.id}), error("run cancelled"));
  EXPECT_EQ(ask(req::RunServiceNow{b.id}), error("config error: service 'b' is not running"));
  // The file now says paused, so the reload has to engage the switch and still start the enabled
  // services. Their last events are null again, and c, which was started by hand earlier, now has
  // a row and is stopped.
  save({b, a, c}, true);
  EXPECT_EQ(ask(req::Reload{}), ok(R"({"services":[)" + row(a, "running") + "," + row(b, "running") + "," +
                                   row(c, "stopped") + "]}"));
  EXPECT_TRUE(is_kill_switch_engaged(*sup()));
  EXPECT_EQ(activity_lines().back(), "info: Kill switch engaged: all service runs suppressed");
}

TEST_F(RequestsTest, ReloadWithAnUnreadableFileChangesNothing) {
  EXPECT_EQ(ask(req::Reload{}), ok(R"({"services":[)" + row(a, "running") + "," + row(b, "running") + "]}"));
  // The JSON breaks off inside the array, so it can't be parsed.
  test_support::write_text(config_dir() / "node.json", "{\"services\": [");
  const std::string body = ask(req::Reload{});
  EXPECT_TRUE(body.starts_with(R"({"error":")")) << body;
  EXPECT_TRUE(body.ends_with(R"(","ok":false})")) << body;
  for (const auto& r : status(*sup())) EXPECT_EQ(r.state, ServiceState(Running{})) << r.name;
  // The first 10 characters are exactly the opening {"error":" of a refusal; the rest of the
  // message is left open.
  EXPECT_EQ(ask(req::Pause{}).substr(0, 10), R"({"error":")");
  EXPECT_TRUE(is_kill_switch_engaged(*sup()));  // the switch moved although the file could not be written
}

TEST_F(RequestsTest, ReloadStartsTheOthersWhenOneServiceFailsAndShowsErroredRows) {
  auto bad = service("bad grants", ScriptedTrigger::idle());
  bad.grants.folders.push_back({home() / ".ssh", true, false});
  // The folder exists by the time of the reload, so a missing path can't be the reason why these
  // grants are refused.
  std::filesystem::create_directories(home() / ".ssh");
  auto failing = service("failing", ScriptedTrigger::fails("no luck"));
  save({bad, a, failing}, false);
  run([&]() -> rt::Task<void> {
    const std::string body = json::to_string(co_await handle_request(sup(), paths(), req::Reload{}));
    // The reload as a whole succeeds even though two of its three services don't come up.
    EXPECT_TRUE(body.starts_with(R"({"ok":true,)")) << body;
    co_await settle(1min);
  });
  auto lines = activity_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) { return l.starts_with("error: Autostart failed: config error: service grants: "); }),
            1);
  // The service with refused grants has no row at all, while the one whose trigger failed has an
  // errored row. That row carries an extra "message" key, which row() doesn't write, so it is
  // spelled out here.
  EXPECT_EQ(ask(req::Status{}),
            ok(R"({"paused":false,"services":[)" + row(a, "running") + "," +
               fmt::format(R"({{"id":"{}","last_event":null,"last_event_ts":null,"message":"config error: no luck","name":"failing","state":"errored"}})",
                           failing.id.to_string()) +
               "]}"));
  // An errored service counts as not running, despite having a row.
  EXPECT_EQ(ask(req::RunServiceNow{failing.id}), error("config error: service 'failing' is not running"));
}

}  // namespace
}  // namespace edge::services::supervisor

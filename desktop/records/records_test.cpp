// The desktop's own records through their one declaration: the compact text (declared order, omissions,
// nulls) that events, commands and reply bodies carry, and the value form (keys in ascending byte order) that
// the routes place into their replies. Python's json module, writing the parsed value forms back with sorted
// keys, must give the same bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "desktop/records/account.hpp"
#include "desktop/records/inputs.hpp"
#include "desktop/records/lists.hpp"
#include "desktop/records/runs.hpp"
#include "desktop/records/services.hpp"
#include "desktop/records/updates.hpp"
#include "tests/support/json_text.hpp"
#include "tests/support/python_json.hpp"

namespace desktop::records {
namespace {

namespace json = base::json;
using base::text::Uuid;

// Parsed from upper case on purpose of the rows below: the expected texts hold the same id in
// lower case, so they also pin how an id is written.
const Uuid kRun = Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF").value();

template <class T>
std::string compact(const T& record) {
  // A failed write becomes text beginning with "error", so it shows up as a plain mismatch in the
  // comparison instead of ending the test program.
  auto text = json::write(record);
  return text ? *text : "error " + text.error().to_string();
}

// Takes the Result rather than the value, so that a conversion which is expected to fail can sit
// in the same table as the others; its message then becomes the text to compare.
std::string sorted(const json::Result<json::Value>& value) {
  return value ? json::to_string(*value) : "error " + value.error().to_string();
}

template <class T>
std::string sorted_of(const T& record) {
  // Goes through the value form, not the compact text, so the two columns of a row exercise
  // separate conversions of one record.
  return sorted(json::to_value(record));
}

// One record with both of its written forms, already converted when the table is built. Where
// expected_compact is null the record has no compact form under test, and compact is left empty
// and not compared.
struct Row {
  const char* name;
  std::string compact;
  std::string sorted;
  const char* expected_compact;  // nullptr: the record is only converted
  const char* expected_sorted;
};

const ApplicationGrantDto kEdit{"/usr/bin/gedit", {"type_text", "observe_windows"}, "Édition ✓"};
// Without a display name the member is left out of the written grant altogether, unlike the body
// of an update, which is written as null. The second entry of the grants reply pins this.
const ApplicationGrantDto kBare{"/opt/x", {}, std::nullopt};

// Builds the table anew at each call, so the two tests that walk it share no state. The records
// are locals, but the rows own their converted texts and point only to literals, so nothing
// dangles after the return.
std::vector<Row> rows() {
  using edge::computer::app_catalog::AppCatalogEntry;
  using edge::records::ApplicationGrant;
  using edge::records::ComputerCapability;
  // With neither body nor date, both forms still carry the two members as null.
  const UpdateInfo bare_update{"1.2.0", "1.3.0", std::nullopt, std::nullopt};
  // The quotes and the line break in the body check escaping: they must come out as \" and \n in
  // both forms.
  const UpdateInfo update{"1.2.0", "1.3.0", "Fixes \"quotes\"\n", "2026-12-01"};
  const UpdateProgress progress{1024, std::nullopt, false, false};
  const UpdateProgress installing{4096, 4096, true, true};
  const TaskRunResult ran{kRun, true, "done", {}, std::nullopt};
  const TaskRunResult failed{kRun, false, "", {"/tmp/a.txt"}, "cancelled"};
  const ComputerSessionView session{true, kRun, "Helper", {"/usr/bin/gedit", "/usr/bin/xterm"}};
  // A session left at its defaults writes all four members, with the all-zero id and empty agent
  // and applications, and not null in their place.
  const ComputerSessionView idle{};
  // The order of the entries is the order of the vector. Sorting applies to the keys inside an
  // object, not to the elements of an array.
  const std::vector<AgentGrantsEntry> grants = {{"a", {kEdit}}, {"ab", {kBare}}};
  // Capabilities are enumerators here and plain strings in kEdit, yet both come out as the same
  // names, in the order given and not sorted.
  const std::vector<ApplicationGrant> run_grants = {
      {"/usr/bin/gedit", {ComputerCapability::type_text, ComputerCapability::observe_windows}}, {"/opt/x", {}}};
  // The second entry has neither window title nor process id, and its expected text lacks both
  // keys, where the first has "process_id":4242 and the title.
  const std::vector<AppCatalogEntry> catalog = {{"/usr/bin/gedit", "Text Editor", "running", "notes.txt", 4242},
                                                {"/usr/bin/xterm", "XTerm", "installed", std::nullopt, std::nullopt}};
  // The two expected texts of a row differ in key order alone. For the bare update, the compact
  // form starts with current_version as declared, while the value form runs body, current_version,
  // date, version. A member added to a record therefore has to be placed by declaration in one
  // text and by byte order in the other.
  return {
      {"update, bare", compact(bare_update), sorted_of(bare_update),
       R"({"current_version":"1.2.0","version":"1.3.0","body":null,"date":null})",
       R"({"body":null,"current_version":"1.2.0","date":null,"version":"1.3.0"})"},
      {"update", compact(update), sorted_of(update),
       R"({"current_version":"1.2.0","version":"1.3.0","body":"Fixes \"quotes\"\n","date":"2026-12-01"})",
       R"({"body":"Fixes \"quotes\"\n","current_version":"1.2.0","date":"2026-12-01","version":"1.3.0"})"},
      {"progress, size unknown", compact(progress), sorted_of(progress),
       R"({"downloaded":1024,"total":null,"installing":false,"done":false})",
       R"({"done":false,"downloaded":1024,"installing":false,"total":null})"},
      {"progress, installing", compact(installing), sorted_of(installing),
       R"({"downloaded":4096,"total":4096,"installing":true,"done":true})",
       R"({"done":true,"downloaded":4096,"installing":true,"total":4096})"},
      {"run result", compact(ran), sorted_of(ran),
       R"({"run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","ok":true,"final_text":"done","files_created":[],"error":null})",
       R"({"error":null,"files_created":[],"final_text":"done","ok":true,"run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})"},
      {"run result, failed", compact(failed), sorted_of(failed),
       R"({"run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","ok":false,"final_text":"","files_created":["/tmp/a.txt"],"error":"cancelled"})",
       R"({"error":"cancelled","files_created":["/tmp/a.txt"],"final_text":"","ok":false,"run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})"},
      {"session", compact(session), sorted_of(session),
       R"({"active":true,"run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","agent":"Helper","applications":["/usr/bin/gedit","/usr/bin/xterm"]})",
       R"({"active":true,"agent":"Helper","applications":["/usr/bin/gedit","/usr/bin/xterm"],"run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})"},
      {"session, none", compact(idle), sorted_of(idle),
       R"({"active":false,"run_id":"00000000-0000-0000-0000-000000000000","agent":"","applications":[]})",
       R"({"active":false,"agent":"","applications":[],"run_id":"00000000-0000-0000-0000-000000000000"})"},
      {"first run", compact(FirstRunStatus{true}), sorted_of(FirstRunStatus{true}), R"({"done":true})",
       R"({"done":true})"},
      {"grants entry", compact(grants[0]), sorted_of(grants[0]),
       R"({"agent_id":"a","applications":[{"executable":"/usr/bin/gedit","capabilities":["type_text","observe_windows"],"display_name":"Édition ✓"}]})",
       R"({"agent_id":"a","applications":[{"capabilities":["type_text","observe_windows"],"display_name":"Édition ✓","executable":"/usr/bin/gedit"}]})"},
      {"grants reply", "", sorted(to_value_grants_reply(grants)), nullptr,
       R"([{"agent_id":"a","applications":[{"capabilities":["type_text","observe_windows"],"display_name":"Édition ✓",)"
       R"("executable":"/usr/bin/gedit"}]},{"agent_id":"ab","applications":[{"capabilities":[],"executable":"/opt/x"}]}])"},
      {"grants reply, none", "", sorted(to_value_grants_reply({})), nullptr, "[]"},
      {"run grants", "", sorted(to_value_application_grants(run_grants)), nullptr,
       R"([{"capabilities":["type_text","observe_windows"],"executable":"/usr/bin/gedit"},{"capabilities":[],"executable":"/opt/x"}])"},
      {"run grants, path not UTF-8", "",
       sorted(to_value_application_grants(std::vector<ApplicationGrant>{{"/opt/\xff", {}}})), nullptr,
       "error path contains invalid UTF-8 characters"},
      {"catalog", "", sorted(to_value_app_catalog(catalog)), nullptr,
       R"([{"display_name":"Text Editor","executable":"/usr/bin/gedit","process_id":4242,"source":"running",)"
       R"("window_title":"notes.txt"},{"display_name":"XTerm","executable":"/usr/bin/xterm","source":"installed"}])"},
  };
}

TEST(DesktopRecords, CompactAndValueForms) {
  for (const auto& row : rows()) {
    // Names the row in a failure message, since the loop would otherwise report the same line for
    // all of them.
    SCOPED_TRACE(row.name);
    if (row.expected_compact) {
      EXPECT_EQ(row.compact, row.expected_compact);
    }
    EXPECT_EQ(row.sorted, row.expected_sorted);
  }
}

// Guards the expected texts themselves: an outside JSON implementation has to reproduce the value
// forms byte for byte, so a mistake shared by the writer and the table does not pass unnoticed.
TEST(DesktopRecords, ValueFormsAgreeWithPython) {
  std::vector<std::string> texts;
  for (const auto& row : rows()) {
    // The row whose path is not UTF-8 yields an error message, which is no JSON and could not be
    // parsed by Python.
    if (!row.sorted.starts_with("error")) texts.push_back(row.sorted);
  }
  // The texts go over in one call, and the result has to hold as many texts in the same order,
  // because the vectors are compared as wholes.
  const auto python = test_support::python_sorted_json(texts);
  // Has to stop the test here, since the next line dereferences the result.
  ASSERT_TRUE(python) << "python3 failed";
  EXPECT_EQ(*python, texts);
}

TEST(DesktopRecords, AccountReplies) {
  const PlatformUser user{"u1", "a@example.com", "Ada"};
  // Left at its defaults, to pin them: Ctrl+Alt+K configured, nothing active, three choices and no
  // reason.
  EmergencyShortcutStatus shortcut;
  // Only the configured and the active shortcuts are given. The expected text shows the choices
  // still at their default three, in the default order, though another shortcut is configured.
  EmergencyShortcutStatus saved{"Ctrl+Alt+F12", {"Ctrl+Alt+F12"}};
  EmergencyShortcutStatus refused{"Ctrl+Alt+F12", {}};
  // A refused shortcut stays configured while active_shortcuts is empty, and the reason is what
  // tells the page why.
  refused.unavailable_reason = "the X server keeps this key combination for switching consoles";
  // The session rows cover a tagged choice: the alternative is named by "status", and the members
  // of Ok stand beside it in the same object, while the alternatives without members write the tag
  // alone. In the quota rows the amounts are strings, so 12.5 is written in quotes, and an absent
  // limit is null.
  const std::pair<std::string, const char*> rows[] = {
      {compact(user), R"({"id":"u1","email":"a@example.com","name":"Ada"})"},
      {compact(PlatformSessionStatus{session_status::Ok{user, ""}}),
       R"({"status":"ok","user":{"id":"u1","email":"a@example.com","name":"Ada"},"session":""})"},
      {compact(PlatformSessionStatus{session_status::InvalidCredentials{}}), R"({"status":"invalid_credentials"})"},
      {compact(PlatformSessionStatus{session_status::EmailNotVerified{}}), R"({"status":"email_not_verified"})"},
      {compact(PlatformSessionStatus{session_status::Disabled{}}), R"({"status":"disabled"})"},
      {compact(PlatformQuota{"12", "", std::nullopt, true}),
       R"({"monthly_spent":"12","purchased_balance":"","limit_monthly":null,"allowed":true})"},
      {compact(PlatformQuota{"12.5", "3", "100", false}),
       R"({"monthly_spent":"12.5","purchased_balance":"3","limit_monthly":"100","allowed":false})"},
      {compact(shortcut), R"({"configured":"Ctrl+Alt+K","active_shortcuts":[],"choices":["Ctrl+Alt+K","Ctrl+Shift+F12","Ctrl+Alt+F12"],"unavailable_reason":null})"},
      {compact(saved),
       R"({"configured":"Ctrl+Alt+F12","active_shortcuts":["Ctrl+Alt+F12"],"choices":["Ctrl+Alt+K","Ctrl+Shift+F12","Ctrl+Alt+F12"],"unavailable_reason":null})"},
      {compact(refused),
       R"({"configured":"Ctrl+Alt+F12","active_shortcuts":[],"choices":["Ctrl+Alt+K","Ctrl+Shift+F12","Ctrl+Alt+F12"],)"
       R"("unavailable_reason":"the X server keeps this key combination for switching consoles"})"},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(text, expected);
}

// An agent entry that cannot be used is dropped without failing the reply. Of the six elements,
// two remain: those with a numeric, empty or absent id go, and so does the bare string "a2".
TEST(DesktopRecords, PlatformAgentsReadLeniently) {
  const json::Value reply = test_support::json_value(
      R"({"agents":[{"id":"a1","name":"One","description":"d","system_prompt":"p","tools_enabled":["web",3,"fs"]},)"
      R"({"id":7,"name":"numeric id"},{"id":"","name":"empty id"},{"name":"no id"},"a2",)"
      R"({"id":"a3","name":null,"tools_enabled":"web","extra":{}}]})");
  // The find result is dereferenced unchecked, which holds because the literal above has the
  // member.
  const auto agents = PlatformAgent::from_platform_json(reply.find("agents")->as_array());
  // Inside a kept entry, unusable parts fall back one by one: the 3 among the tools of a1 is
  // skipped, the null name of a3 becomes empty, and its tools, given as a string, become an empty
  // list.
  EXPECT_EQ(compact(agents),
            R"([{"id":"a1","name":"One","description":"d","system_prompt":"p","tools_enabled":["web","fs"]},)"
            R"({"id":"a3","name":"","description":"","system_prompt":"","tools_enabled":[]}])");
}

// Reads a spec from text, pairs it with a stopped status and checks how the two are nested in one
// reply element.
TEST(DesktopRecords, ServiceView) {
  auto spec = json::read<edge::records::ServiceSpec>(
      R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"Inbox","enabled":true,)"
      R"("trigger":{"type":"folder_watch","path":"/home/u/in"},)"
      R"("agent":{"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"a","system_prompt":"p",)"
      R"("model":{"provider":"velmor","model":"m"}},"grants":{},"task_template":"t"})");
  ASSERT_TRUE(spec) << spec.error().to_string();
  // The status repeats the id and name of the spec, as a real pair would, and has no last event,
  // which is written as two nulls.
  const ServiceView view{*spec, {spec->id, spec->name, edge::services::supervisor::Stopped{}, std::nullopt, std::nullopt}};
  // The spec part is expected to be whatever the spec writes by itself, so this comparison checks
  // the nesting and the status, not the spec's own members.
  EXPECT_EQ(compact(view), R"({"spec":)" + compact(*spec) +
                               R"(,"status":{"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"Inbox",)"
                               R"("state":"stopped","last_event":null,"last_event_ts":null}})");
  // Pins one detail that the comparison above cannot see: the input gives no debounce_ms, and
  // writing the spec back shows the default of 750.
  EXPECT_NE(compact(*spec).find(R"("trigger":{"type":"folder_watch","path":"/home/u/in","debounce_ms":750})"),
            std::string::npos);
}

TEST(DesktopRecords, ServicesFromTheStatusReply) {
  // A status without the member and one that is an array both read as null, hence the same
  // message. In the other refusals "[0]" is the place within the services array. The member
  // "message" is ignored for a running service and required for an errored one.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"services":[]})", "ok []"},
      {R"({"paused":false})", "invalid type: null, expected a sequence"},
      {R"([])", "invalid type: null, expected a sequence"},
      {R"({"services":{}})", "invalid type: map, expected a sequence"},
      {R"({"services":[[]]})", "[0]: invalid type: sequence, expected struct ServiceStatusInfo"},
      {R"({"services":[{"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"b","state":"running","message":"x"}]})",
       R"(ok [{"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"b","state":"running","last_event":null,"last_event_ts":null}])"},
      {R"({"services":[{"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"b","state":"errored"}]})",
       "[0]: missing field `message`"},
  };
  for (const auto& [status, expected] : cases) {
    auto r = services_from_status(test_support::json_value(status));
    // Uses the error text with its path, since the input is a parsed value and has no line or
    // column to report.
    EXPECT_EQ(r ? "ok " + compact(*r) : r.error().to_string_with_path(), expected) << status;
  }
}

}  // namespace
}  // namespace desktop::records

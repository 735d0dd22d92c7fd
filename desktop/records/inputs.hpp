// What the local HTTP API's routes take from a caller: JSON request bodies, the connect page's form body, the
// application search query and the run routes' path parameter. Decoding only builds the record; the routes
// make their own checks of the values (blank text, URL forms, capability names, consent).
//
// Every JSON body reads from an object (unknown members skipped, a repeated member refused) or from an array
// of its members in declared order; a member with a default may be left out, an optional text or list also
// reads null as none, and an explicit null for a flag or a required text is refused.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/describe.hpp"
#include "desktop/records/grants_file.hpp"

namespace desktop::records {

// The whole body of the route that replaces an agent's application list.
using ApplicationGrantList = std::vector<ApplicationGrantDto>;

// POST /edge/personal-runtimes/flag.
struct FlagRequest {
  bool enabled = false;
  friend bool operator==(const FlagRequest&, const FlagRequest&) = default;
};

// POST /edge/autostart.
struct AutostartBody {
  bool enabled = false;
  friend bool operator==(const AutostartBody&, const AutostartBody&) = default;
};

// POST /edge/update/auto-check.
struct AutoCheckBody {
  bool enabled = false;
  friend bool operator==(const AutoCheckBody&, const AutoCheckBody&) = default;
};

// The optional body of POST /edge/personal-runtimes/{provider}/install.
struct InstallRequest {
  bool confirmed = false;
  friend bool operator==(const InstallRequest&, const InstallRequest&) = default;
};

// POST /edge/open-external and POST /edge/open-generated-file.
struct OpenExternalBody {
  std::string url;
  friend bool operator==(const OpenExternalBody&, const OpenExternalBody&) = default;
};

// POST /edge/update/dismiss.
struct DismissBody {
  std::string version;
  friend bool operator==(const DismissBody&, const DismissBody&) = default;
};

// PUT /edge/update/feed; the feed may be empty.
struct UpdateFeedBody {
  std::string feed;
  friend bool operator==(const UpdateFeedBody&, const UpdateFeedBody&) = default;
};

// POST /edge/agents/{agent_id}/grants/applications. An absent `capabilities` differs from an empty list: the
// route fills in its default set only for an absent one.
struct AddApplicationBody {
  std::string executable;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<std::string> display_name;
  friend bool operator==(const AddApplicationBody&, const AddApplicationBody&) = default;
};

// POST /edge/agents/{agent_id}/run.
struct RunTaskBody {
  std::string task;
  bool computer_consent = false;
  std::optional<std::string> agent_name;
  std::optional<std::string> system_prompt;
  std::optional<std::vector<std::string>> tools_enabled;
  friend bool operator==(const RunTaskBody&, const RunTaskBody&) = default;
};

// POST /edge/agents/{agent_id}/grants/applications/remove.
struct RemoveBody {
  std::string executable;
  friend bool operator==(const RemoveBody&, const RemoveBody&) = default;
};

// POST /edge/killswitch. No default: a body that does not say which way is refused.
struct KillBody {
  bool paused = false;
  friend bool operator==(const KillBody&, const KillBody&) = default;
};

// PUT /edge/emergency-shortcut: the shortcut text as sent; the route checks it against the choices.
struct ShortcutBody {
  std::string shortcut;
  friend bool operator==(const ShortcutBody&, const ShortcutBody&) = default;
};

// POST /edge/first-run, and the reply of GET /edge/first-run.
struct FirstRunStatus {
  bool done = false;
  friend bool operator==(const FirstRunStatus&, const FirstRunStatus&) = default;
};

// POST /edge/personal-runtimes/{provider}/model; none clears the choice.
struct SetModelRequest {
  std::optional<std::string> model;
  friend bool operator==(const SetModelRequest&, const SetModelRequest&) = default;
};

// POST /edge/personal-runtimes/{provider}/connect.
struct ConnectRequest {
  std::string flow;
  std::optional<std::string> key;
  friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};

// The form that the connect page posts to /edge-connect: the typed server URL and the button pressed
// ("continue" or "prod"; empty when the form carries none).
struct EdgeConnectForm {
  std::string server_url;
  std::string action;
  friend bool operator==(const EdgeConnectForm&, const EdgeConnectForm&) = default;
};

// The query of GET /edge/applications: the search text, if any.
struct ApplicationQuery {
  std::optional<std::string> q;
  friend bool operator==(const ApplicationQuery&, const ApplicationQuery&) = default;
};

// The path parameter of /edge/runs/{run_id} and /edge/runs/{run_id}/cancel, as text; the routes check it.
struct RunPath {
  std::string run_id;
  friend bool operator==(const RunPath&, const RunPath&) = default;
};

// The path parameter of the /edge/agents/{agent_id}/... routes, as text; the routes check it.
struct AgentPath {
  std::string agent_id;
  friend bool operator==(const AgentPath&, const AgentPath&) = default;
};

const base::json::Record<FlagRequest>& json_describe(base::json::Tag<FlagRequest>);
const base::json::Record<AutostartBody>& json_describe(base::json::Tag<AutostartBody>);
const base::json::Record<AutoCheckBody>& json_describe(base::json::Tag<AutoCheckBody>);
const base::json::Record<InstallRequest>& json_describe(base::json::Tag<InstallRequest>);
const base::json::Record<OpenExternalBody>& json_describe(base::json::Tag<OpenExternalBody>);
const base::json::Record<DismissBody>& json_describe(base::json::Tag<DismissBody>);
const base::json::Record<UpdateFeedBody>& json_describe(base::json::Tag<UpdateFeedBody>);
const base::json::Record<AddApplicationBody>& json_describe(base::json::Tag<AddApplicationBody>);
const base::json::Record<RunTaskBody>& json_describe(base::json::Tag<RunTaskBody>);
const base::json::Record<RemoveBody>& json_describe(base::json::Tag<RemoveBody>);
const base::json::Record<KillBody>& json_describe(base::json::Tag<KillBody>);
const base::json::Record<ShortcutBody>& json_describe(base::json::Tag<ShortcutBody>);
const base::json::Record<FirstRunStatus>& json_describe(base::json::Tag<FirstRunStatus>);
const base::json::Record<SetModelRequest>& json_describe(base::json::Tag<SetModelRequest>);
const base::json::Record<ConnectRequest>& json_describe(base::json::Tag<ConnectRequest>);
const base::json::Record<EdgeConnectForm>& json_describe(base::json::Tag<EdgeConnectForm>);
const base::json::Record<ApplicationQuery>& json_describe(base::json::Tag<ApplicationQuery>);
const base::json::Record<RunPath>& json_describe(base::json::Tag<RunPath>);
const base::json::Record<AgentPath>& json_describe(base::json::Tag<AgentPath>);

}  // namespace desktop::records

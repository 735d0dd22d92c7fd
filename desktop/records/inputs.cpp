/*
 * Holds the JSON descriptions through which the local API's request bodies, form, query and path
 * parameters are decoded. Each function builds its description once, as a static local, and
 * returns the same object from then on. A member may be left out only if it is optional or marked
 * or_default; an initialiser in the struct does not count. The order of the fields matters too,
 * since a body may be an array of its members.
 */
#include "desktop/records/inputs.hpp"

#include "base/json/record.hpp"

namespace desktop::records {

namespace json = base::json;

const json::Record<FlagRequest>& json_describe(json::Tag<FlagRequest>) {
  // `enabled` is required even though the struct starts it at false: an empty object is refused
  // rather than read as switching the flag off.
  static const json::Record<FlagRequest> r("FlagRequest", {json::field<&FlagRequest::enabled>("enabled")});
  return r;
}

const json::Record<AutostartBody>& json_describe(json::Tag<AutostartBody>) {
  static const json::Record<AutostartBody> r("AutostartBody", {json::field<&AutostartBody::enabled>("enabled")});
  return r;
}

const json::Record<AutoCheckBody>& json_describe(json::Tag<AutoCheckBody>) {
  static const json::Record<AutoCheckBody> r("AutoCheckBody", {json::field<&AutoCheckBody::enabled>("enabled")});
  return r;
}

const json::Record<InstallRequest>& json_describe(json::Tag<InstallRequest>) {
  // Here {} is accepted and reads as not confirmed, so leaving the member out can never stand for
  // a confirmation.
  static const json::Record<InstallRequest> r("InstallRequest", {
      json::field<&InstallRequest::confirmed>("confirmed").or_default(),
  });
  return r;
}

const json::Record<OpenExternalBody>& json_describe(json::Tag<OpenExternalBody>) {
  static const json::Record<OpenExternalBody> r("OpenExternalBody", {json::field<&OpenExternalBody::url>("url")});
  return r;
}

const json::Record<DismissBody>& json_describe(json::Tag<DismissBody>) {
  static const json::Record<DismissBody> r("DismissBody", {json::field<&DismissBody::version>("version")});
  return r;
}

const json::Record<UpdateFeedBody>& json_describe(json::Tag<UpdateFeedBody>) {
  static const json::Record<UpdateFeedBody> r("UpdateFeedBody", {json::field<&UpdateFeedBody::feed>("feed")});
  return r;
}

const json::Record<AddApplicationBody>& json_describe(json::Tag<AddApplicationBody>) {
  // `capabilities` is optional without or_default, which keeps the two cases apart: a missing
  // member reads as none, while [] reads as a list that is present but empty.
  static const json::Record<AddApplicationBody> r("AddApplicationBody", {
      json::field<&AddApplicationBody::executable>("executable"),
      json::field<&AddApplicationBody::capabilities>("capabilities"),
      json::field<&AddApplicationBody::display_name>("display_name"),
  });
  return r;
}

const json::Record<RunTaskBody>& json_describe(json::Tag<RunTaskBody>) {
  // Consent left out reads as false, so a caller has to send true to give it. The last three
  // members are optional and read as none when missing. In array form the order is task, consent,
  // agent name, system prompt, tools.
  static const json::Record<RunTaskBody> r("RunTaskBody", {
      json::field<&RunTaskBody::task>("task"),
      json::field<&RunTaskBody::computer_consent>("computer_consent").or_default(),
      json::field<&RunTaskBody::agent_name>("agent_name"),
      json::field<&RunTaskBody::system_prompt>("system_prompt"),
      json::field<&RunTaskBody::tools_enabled>("tools_enabled"),
  });
  return r;
}

const json::Record<SetModelRequest>& json_describe(json::Tag<SetModelRequest>) {
  // Since the member is optional, both {} and {"model":null} read as none, which clears the
  // choice.
  static const json::Record<SetModelRequest> r("SetModelRequest", {json::field<&SetModelRequest::model>("model")});
  return r;
}

const json::Record<ConnectRequest>& json_describe(json::Tag<ConnectRequest>) {
  // `flow` is required, while a missing `key` reads as none and leaves it to the route to decide
  // whether that flow needs one.
  static const json::Record<ConnectRequest> r("ConnectRequest", {
      json::field<&ConnectRequest::flow>("flow"),
      json::field<&ConnectRequest::key>("key"),
  });
  return r;
}

const json::Record<EdgeConnectForm>& json_describe(json::Tag<EdgeConnectForm>) {
  // A form without `action` gives an empty text instead of an error; `server_url` has to be there,
  // though it may be blank.
  static const json::Record<EdgeConnectForm> r("EdgeConnectForm", {
      json::field<&EdgeConnectForm::server_url>("server_url"),
      json::field<&EdgeConnectForm::action>("action").or_default(),
  });
  return r;
}

const json::Record<ApplicationQuery>& json_describe(json::Tag<ApplicationQuery>) {
  static const json::Record<ApplicationQuery> r("ApplicationQuery", {json::field<&ApplicationQuery::q>("q")});
  return r;
}

const json::Record<RunPath>& json_describe(json::Tag<RunPath>) {
  static const json::Record<RunPath> r("RunPath", {json::field<&RunPath::run_id>("run_id")});
  return r;
}

const json::Record<RemoveBody>& json_describe(json::Tag<RemoveBody>) {
  static const json::Record<RemoveBody> r("RemoveBody", {json::field<&RemoveBody::executable>("executable")});
  return r;
}

const json::Record<KillBody>& json_describe(json::Tag<KillBody>) {
  // The false in the struct is only its starting value; {} fails here and does not read as a
  // request to resume.
  static const json::Record<KillBody> r("KillBody", {json::field<&KillBody::paused>("paused")});
  return r;
}

const json::Record<ShortcutBody>& json_describe(json::Tag<ShortcutBody>) {
  static const json::Record<ShortcutBody> r("ShortcutBody", {json::field<&ShortcutBody::shortcut>("shortcut")});
  return r;
}

const json::Record<FirstRunStatus>& json_describe(json::Tag<FirstRunStatus>) {
  // One description serves the request and the reply, so renaming the key changes both.
  static const json::Record<FirstRunStatus> r("FirstRunStatus", {json::field<&FirstRunStatus::done>("done")});
  return r;
}

const json::Record<AgentPath>& json_describe(json::Tag<AgentPath>) {
  // The id is plain text here, unlike the UUID in FrameTargetQuery, so a malformed one still
  // decodes.
  static const json::Record<AgentPath> r("AgentPath", {json::field<&AgentPath::agent_id>("agent_id")});
  return r;
}

}  // namespace desktop::records

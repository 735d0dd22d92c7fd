// The platform's controls of a running personal model run: the result of a tool call that the platform ran on
// the run's behalf, or a cancellation, as the control poll returns them.
//
// The desktop only reads these records, and checks their form only: whether a control's protocol version, run
// and tool call are the run's own is the model-run logic's decision. A control is an object tagged by `type`
// (the tag may stand anywhere among its keys) or an array whose first element is the tag; unknown keys are
// skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/describe.hpp"
#include "base/json/error.hpp"
#include "base/text/time.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/run_records/messages.hpp"

namespace edge::run_records {

// "tool_result": the answer to one of the run's tool calls.
struct PersonalModelToolResult {
  std::uint32_t protocol_version = 0;
  base::text::Uuid run_id;
  std::uint64_t sequence = 0;  // position in the run's control stream
  base::text::Timestamp created_at;
  std::string call_id;
  std::string content;
  bool success = false;
  std::vector<RuntimeToolImage> images;

  friend bool operator==(const PersonalModelToolResult&, const PersonalModelToolResult&) = default;
};

// "cancel": stop the run.
struct PersonalModelCancel {
  std::uint32_t protocol_version = 0;
  base::text::Uuid run_id;
  std::uint64_t sequence = 0;
  base::text::Timestamp created_at;

  friend bool operator==(const PersonalModelCancel&, const PersonalModelCancel&) = default;
};

using PersonalModelRunControl = std::variant<PersonalModelToolResult, PersonalModelCancel>;

// The control poll response: the controls in the platform's order, and its sequence position after them.
struct PersonalModelControlBatch {
  std::vector<PersonalModelRunControl> controls;
  std::uint64_t next_sequence = 0;

  // The whole response body: one batch, then only white space. One bad control fails the whole batch.
  static base::json::Result<PersonalModelControlBatch> from_json(std::string_view body);

  friend bool operator==(const PersonalModelControlBatch&, const PersonalModelControlBatch&) = default;
};

const base::json::Record<PersonalModelToolResult>& json_describe(base::json::Tag<PersonalModelToolResult>);
const base::json::Record<PersonalModelCancel>& json_describe(base::json::Tag<PersonalModelCancel>);
const base::json::Tagged<PersonalModelRunControl>& json_describe(base::json::Tag<PersonalModelRunControl>);
const base::json::Record<PersonalModelControlBatch>& json_describe(base::json::Tag<PersonalModelControlBatch>);

}  // namespace edge::run_records

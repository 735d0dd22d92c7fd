// The audit log's records: the event a component reports, the line the log stores, the text each line's hash is
// computed over, and the checkpoint.
//
// The byte form of a line and of its hash text must never change: every hash is recomputed from the fields read
// back, so a writer that reorders a member or changes a number's form breaks every chain written before it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/describe.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/text/time.hpp"
#include "base/text/uuid.hpp"

namespace edge::audit {

// The `prev_hash` of the first record, and the hash of a log without records.
inline constexpr std::string_view genesis_hash = "0000000000000000000000000000000000000000000000000000000000000000";

// Who acted. Written as an object tagged by `type`: "user", "agent" (with `run_id`), "service" (with `id` and
// `name`) or "system".
struct Actor {
  struct User {
    friend bool operator==(const User&, const User&) = default;
  };
  struct Agent {
    base::text::Uuid run_id;
    friend bool operator==(const Agent&, const Agent&) = default;
  };
  struct Service {
    base::text::Uuid id;
    std::string name;
    friend bool operator==(const Service&, const Service&) = default;
  };
  struct System {
    friend bool operator==(const System&, const System&) = default;
  };
  using Variant = std::variant<User, Agent, Service, System>;
  Variant value;

  static Actor user() { return {User{}}; }
  static Actor agent(base::text::Uuid run_id) { return {Agent{run_id}}; }
  static Actor service(base::text::Uuid id, std::string name) { return {Service{id, std::move(name)}}; }
  static Actor system() { return {System{}}; }

  friend bool operator==(const Actor&, const Actor&) = default;
};

// The actor's mapping, for records that carry one.
const base::json::Record<Actor::Agent>& json_describe(base::json::Tag<Actor::Agent>);
const base::json::Record<Actor::Service>& json_describe(base::json::Tag<Actor::Service>);
const base::json::Tagged<Actor::Variant>& json_describe(base::json::Tag<Actor::Variant>);

// What a component reports. The words of `action`, `target` and `outcome` and the shape of `detail` are the
// caller's; the log neither checks nor interprets them.
struct AuditEvent {
  Actor actor;
  std::string action;
  std::string target;
  std::string outcome;
  base::json::Value detail;

  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// Makes every text of the event valid UTF-8 (action, target, outcome, the actor's name, and every string and key
// inside the detail), each invalid sequence replaced by U+FFFD. File names and window titles may hold any bytes;
// written raw, they would leave a line that no reader accepts and a log that can never be opened again.
void make_text_valid(AuditEvent& event);

// One line of "audit.jsonl". In the line the event's members stand beside the record's own.
struct AuditRecord {
  std::uint64_t seq = 0;
  base::text::Timestamp ts;
  AuditEvent event;
  std::string prev_hash;
  std::string hash;

  // Reads one line (white space around the object allowed).
  static base::json::Result<AuditRecord> deserialize(std::string_view line);
  // The same into `out`, whose strings keep their storage: for reading many lines one after another. After a
  // failure `out` holds no particular value.
  static base::json::Status deserialize_into(std::string_view line, AuditRecord& out);
  // The compact line, without its line feed.
  std::string to_line() const;
  void append_line(std::string& out) const;

  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

// The content of "audit-head.json": the `seq` and `hash` of the last line.
struct AuditCheckpoint {
  std::uint64_t seq = 0;
  std::string hash;

  static base::json::Result<AuditCheckpoint> from_json(std::string_view text);
  std::string to_json() const;

  friend bool operator==(const AuditCheckpoint&, const AuditCheckpoint&) = default;
};

const base::json::Record<AuditCheckpoint>& json_describe(base::json::Tag<AuditCheckpoint>);

// The bytes a record's hash is computed over: compact `seq`, `ts`, `event` (its five members nested) and
// `prev_hash`, in that order. Appended to `out`.
void append_hash_text(std::string& out, std::uint64_t seq, base::text::Timestamp ts, const AuditEvent& event,
                      std::string_view prev_hash);
std::string hash_text(std::uint64_t seq, base::text::Timestamp ts, const AuditEvent& event,
                      std::string_view prev_hash);

// What checking the chain needs of a line, as views into the line.
struct WrittenLine {
  std::uint64_t seq = 0;
  std::string_view prev_hash;
  std::string_view hash;
  // Whether every byte of the line is ASCII, and so valid UTF-8 without a look of its own.
  bool ascii = true;
};

// Takes a line that is byte for byte what `AuditRecord::append_line` writes for the record it holds, without
// reading it into a record: sets `out` and appends the record's hash text to `hash_text`, both exactly what
// reading the line and writing its hash text again would give. False for a line in any other form (white
// space, another member order, an escape or number form the writer does not use, ...), which must then be read
// with `AuditRecord::deserialize`; `hash_text` then holds no particular value. A line whose strings hold bytes
// beyond ASCII is what the writer writes only when it is valid UTF-8, which the caller checks (`out.ascii`
// false): its bytes are taken as they stand here.
bool read_written_line(std::string_view line, WrittenLine& out, std::string& hash_text);

// The SHA-256 of the hash text as 64 lowercase hexadecimal digits.
std::string record_hash(std::uint64_t seq, base::text::Timestamp ts, const AuditEvent& event,
                        std::string_view prev_hash);

}  // namespace edge::audit

/*
 * Writes audit records and checkpoints as JSON, reads them back, and computes a SHA-256 over a
 * record's seq, ts, event and prev_hash. append_event_members serves both the stored line and the
 * hash text, so the two cannot drift apart. Reading decodes a record's own members at once but
 * keeps the event's members as JSON values, which event_of interprets after the object has ended.
 * Errors travel up through json::Result, and the first one found ends the read.
 */
#include "edge-core/audit_records.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "base/crypto/digest.hpp"
#include "base/json/input.hpp"
#include "base/json/writer.hpp"

namespace edge::audit {
namespace json = base::json;
namespace {

// Names and expected texts of the readers.
constexpr std::array<std::string_view, 4> actor_names = {"user", "agent", "service", "system"};
constexpr std::string_view record_name = "struct AuditRecord";
constexpr std::string_view checkpoint_name = "struct AuditCheckpoint";
constexpr std::string_view actor_enum = "internally tagged enum Actor";
constexpr std::string_view agent_variant = "struct variant Actor::Agent";
constexpr std::string_view service_variant = "struct variant Actor::Service";
// The 4 is the size of actor_names, which actor_variant tests against, so the two must change
// together.
constexpr std::string_view variant_index = "variant index 0 <= i < 4";
constexpr std::string_view u64_name = "u64";
constexpr std::string_view uuid_failed = "UUID parsing failed: ";

void append_u64(std::string& out, std::uint64_t n) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so 24 bytes suffice and ec
  // needs no check. to_chars writes no terminator; end marks where the text stops.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void append_uuid(std::string& out, const base::text::Uuid& id) {
  // Hexadecimal digits and hyphens need no JSON escaping, so the text goes between plain quotes.
  out.push_back('"');
  out += id.to_string();
  out.push_back('"');
}

void append_actor(std::string& out, const Actor& actor) {
  // The branch is picked at compile time by the held type. The tags written must match
  // actor_names, where actor_variant looks them up on reading.
  std::visit(
      [&out](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Actor::User>) {
          out += R"({"type":"user"})";
        } else if constexpr (std::is_same_v<T, Actor::Agent>) {
          out += R"({"type":"agent","run_id":)";
          append_uuid(out, a.run_id);
          out.push_back('}');
        } else if constexpr (std::is_same_v<T, Actor::Service>) {
          out += R"({"type":"service","id":)";
          append_uuid(out, a.id);
          out += R"(,"name":)";
          json::append_string(out, a.name);
          out.push_back('}');
        } else {
          // Takes whatever the three tests above left over, so a new alternative without a branch
          // of its own would be written as a system actor.
          out += R"({"type":"system"})";
        }
      },
      actor.value);
}

// The event's members as they stand in a line and in the hash text.
void append_event_members(std::string& out, const AuditEvent& event) {
  // Writes no enclosing braces, so the caller decides whether the members stand in the record
  // itself or in an object of their own. The order is part of the hash: putting target before
  // action would give the same event another hash.
  out += R"("actor":)";
  append_actor(out, event.actor);
  out += R"(,"action":)";
  json::append_string(out, event.action);
  out += R"(,"target":)";
  json::append_string(out, event.target);
  out += R"(,"outcome":)";
  json::append_string(out, event.outcome);
  out += R"(,"detail":)";
  json::append(out, event.detail);
}

void append_ts(std::string& out, base::text::Timestamp ts) {
  out.push_back('"');
  out += base::text::format_rfc3339(ts);
  out.push_back('"');
}

// --- reading ---

json::Result<std::uint64_t> read_u64(json::Input& in) {
  // The token is looked at first, so a 7 in quotes is refused as a wrong type and not converted.
  auto token = in.peek();
  if (!token) {
    return std::unexpected(std::move(token.error()));
  }
  if (*token != json::Token::number) {
    return std::unexpected(in.invalid_type(u64_name));
  }
  auto n = in.read_number();
  if (!n) {
    return std::unexpected(std::move(n.error()));
  }
  // A number can still be unfit: 7 passes, -7 is an integer with an invalid value, and 1.5 falls
  // to the default as an invalid type.
  switch (n->kind()) {
    case json::Kind::unsigned_integer:
      return n->as_u64();
    case json::Kind::signed_integer:
      return std::unexpected(in.locate(json::invalid_value(json::describe_signed(n->as_i64()), u64_name)));
    default:
      return std::unexpected(in.locate(json::invalid_type(json::describe(*n), u64_name)));
  }
}

json::Result<std::string> read_string(json::Input& in) {
  auto token = in.peek();
  if (!token) {
    return std::unexpected(std::move(token.error()));
  }
  if (*token != json::Token::string) {
    return std::unexpected(in.invalid_type(json::text::a_string));
  }
  auto s = in.read_string();
  if (!s) {
    return std::unexpected(std::move(s.error()));
  }
  return std::string(*s);
}

json::Result<base::text::Timestamp> read_time(json::Input& in) {
  auto token = in.peek();
  if (!token) {
    return std::unexpected(std::move(token.error()));
  }
  if (*token != json::Token::string) {
    return std::unexpected(in.invalid_type(json::text::date_time));
  }
  auto s = in.read_string();
  if (!s) {
    return std::unexpected(std::move(s.error()));
  }
  auto ts = base::text::parse_rfc3339(*s);
  if (!ts) {
    return std::unexpected(in.locate(json::make_error(ts.error())));
  }
  return *ts;
}

// Works on a parsed value without a reader at hand, so its error is returned bare, and deserialize
// puts it through in.locate later. The same holds for the helpers from here to event_of.
json::Result<std::string> string_of(const json::Value& v) {
  if (!v.is_string()) {
    return std::unexpected(json::invalid_type(json::describe(v), json::text::a_string));
  }
  return v.as_string();
}

json::Result<base::text::Uuid> uuid_of(const json::Value& v) {
  if (!v.is_string()) {
    return std::unexpected(json::invalid_type(json::describe(v), json::text::uuid));
  }
  auto id = base::text::Uuid::parse(v.as_string());
  if (!id) {
    return std::unexpected(json::make_error(std::string(uuid_failed) + id.error()));
  }
  return *id;
}

// The variant named by the value of `type`: one of the names, or its position.
json::Result<std::size_t> actor_variant(const json::Value& tag) {
  // Both paths yield an index into actor_names: 0 user, 1 agent, 2 service, 3 system. actor_of and
  // actor_from_fields rely on these numbers, so reordering the names would build the wrong actor.
  switch (tag.kind()) {
    case json::Kind::string:
      for (std::size_t i = 0; i < actor_names.size(); ++i) {
        if (tag.as_string() == actor_names[i]) {
          return i;
        }
      }
      return std::unexpected(json::unknown_variant(tag.as_string(), actor_names));
    case json::Kind::unsigned_integer:
      // The bound is tested on the 64-bit value before the cast, so a huge number cannot be cut
      // down to a valid index. 2 gives service, 4 is refused.
      if (tag.as_u64() < actor_names.size()) {
        return static_cast<std::size_t>(tag.as_u64());
      }
      return std::unexpected(json::invalid_value(json::describe_unsigned(tag.as_u64()), variant_index));
    default:
      return std::unexpected(json::invalid_type(json::describe(tag), json::text::variant_identifier));
  }
}

// A null pointer means that the member was absent and gives missing_field; a JSON null is a
// present value and is refused as a wrong type. run_or_id carries run_id for an agent and id for a
// service.
json::Result<Actor> actor_from_fields(std::size_t variant, const json::Value* run_or_id, const json::Value* name) {
  switch (variant) {
    case 0:
      return Actor::user();
    case 1: {
      if (run_or_id == nullptr) {
        return std::unexpected(json::missing_field("run_id"));
      }
      auto id = uuid_of(*run_or_id);
      if (!id) {
        return std::unexpected(std::move(id.error()));
      }
      return Actor::agent(*id);
    }
    case 2: {
      if (run_or_id == nullptr) {
        return std::unexpected(json::missing_field("id"));
      }
      auto id = uuid_of(*run_or_id);
      if (!id) {
        return std::unexpected(std::move(id.error()));
      }
      // The name is looked at only after the id has parsed, so a bad id is reported before a
      // missing name.
      if (name == nullptr) {
        return std::unexpected(json::missing_field("name"));
      }
      auto n = string_of(*name);
      if (!n) {
        return std::unexpected(std::move(n.error()));
      }
      return Actor::service(*id, std::move(*n));
    }
    default:
      return Actor::system();
  }
}

json::Result<Actor> actor_of(const json::Value& v) {
  if (v.is_object()) {
    const json::Value* tag = v.find("type");
    if (tag == nullptr) {
      return std::unexpected(json::missing_field("type"));
    }
    auto variant = actor_variant(*tag);
    if (!variant) {
      return std::unexpected(std::move(variant.error()));
    }
    // Lookup by name lets the members come in any order. For user and system the result does not
    // matter, because actor_from_fields ignores both pointers there.
    const json::Value* id = v.find(*variant == 1 ? "run_id" : "id");
    return actor_from_fields(*variant, id, v.find("name"));
  }
  if (v.is_array()) {
    // The tag first, then the variant's members in their order.
    const json::Array& a = v.as_array();
    if (a.empty()) {
      return std::unexpected(json::missing_field("type"));
    }
    auto variant = actor_variant(a[0]);
    if (!variant) {
      return std::unexpected(std::move(variant.error()));
    }
    // The counts leave out the tag: a service with only its id has given 1 and wanted 2 and is too
    // short, while an agent with two elements after the tag has given 2 and wanted 1 and is too
    // long.
    std::size_t given = a.size() - 1;
    std::size_t wanted = *variant == 1 ? 1 : *variant == 2 ? 2 : 0;
    // user and system have no members, and elements after their tag are not examined.
    if (wanted == 0) {
      return actor_from_fields(*variant, nullptr, nullptr);
    }
    std::string_view name = *variant == 1 ? agent_variant : service_variant;
    if (given < wanted) {
      return std::unexpected(json::invalid_length(given, json::with_elements(name, wanted)));
    }
    if (given > wanted) {
      return std::unexpected(json::invalid_length(given, json::elements_in_sequence(wanted)));
    }
    return actor_from_fields(*variant, &a[1], wanted == 2 ? &a[2] : nullptr);
  }
  return std::unexpected(json::invalid_type(json::describe(v), actor_enum));
}

// The values index event_field_names and the seen array of event_of. detail_field must stay last,
// because the check for missing members runs from actor_field to outcome_field.
enum EventField : std::uint8_t { actor_field, action_field, target_field, outcome_field, detail_field };
constexpr std::array<std::string_view, 5> event_field_names = {"actor", "action", "target", "outcome", "detail"};

// Reads the event from the members that the line holds beside the record's own, in the order they came.
json::Result<AuditEvent> event_of(std::vector<std::pair<EventField, json::Value>>& members) {
  AuditEvent event;
  std::array<bool, 5> seen{};
  for (auto& [field, value] : members) {
    // A repeat is noticed when its second copy is reached, so an invalid value before it is
    // reported first.
    if (seen[field]) {
      return std::unexpected(json::duplicate_field(event_field_names[field]));
    }
    seen[field] = true;
    json::Result<std::string> text;
    switch (field) {
      case actor_field: {
        auto actor = actor_of(value);
        if (!actor) {
          return std::unexpected(std::move(actor.error()));
        }
        event.actor = std::move(*actor);
        continue;
      }
      case detail_field:
        // Any JSON value is accepted as detail. It is moved out of members, so the caller must not
        // use the vector's values after this call.
        event.detail = std::move(value);
        continue;
      default:
        text = string_of(value);
        if (!text) {
          return std::unexpected(std::move(text.error()));
        }
        (field == action_field ? event.action : field == target_field ? event.target : event.outcome) =
            std::move(*text);
    }
  }
  // Missing members are reported in enum order, not line order: without target and actor, the
  // error names actor. detail is not checked, so a line without it keeps the value that AuditEvent
  // starts with.
  for (std::size_t f = actor_field; f <= outcome_field; ++f) {
    if (!seen[f]) {
      return std::unexpected(json::missing_field(event_field_names[f]));
    }
  }
  return event;
}

}  // namespace

void append_hash_text(std::string& out, std::uint64_t seq, base::text::Timestamp ts, const AuditEvent& event,
                      std::string_view prev_hash) {
  // Each byte here feeds the hash. The event sits in an object of its own, although a line holds
  // its members directly beside seq and ts. The record's own hash is left out, since it is
  // computed from this text.
  out += R"({"seq":)";
  append_u64(out, seq);
  out += R"(,"ts":)";
  append_ts(out, ts);
  out += R"(,"event":{)";
  append_event_members(out, event);
  out += R"(},"prev_hash":)";
  json::append_string(out, prev_hash);
  out.push_back('}');
}

std::string hash_text(std::uint64_t seq, base::text::Timestamp ts, const AuditEvent& event,
                      std::string_view prev_hash) {
  std::string out;
  out.reserve(256);
  append_hash_text(out, seq, ts, event, prev_hash);
  return out;
}

std::string record_hash(std::uint64_t seq, base::text::Timestamp ts, const AuditEvent& event,
                        std::string_view prev_hash) {
  // Since prev_hash is hashed too, a record that carries its predecessor's hash there depends on
  // that record's content as well.
  return base::crypto::sha256_hex(hash_text(seq, ts, event, prev_hash));
}

void AuditRecord::append_line(std::string& out) const {
  // Appends to whatever out holds and adds no line feed, so separating lines is up to the caller.
  // The event's members stand directly between ts and prev_hash, the flat form that deserialize
  // reads.
  out += R"({"seq":)";
  append_u64(out, seq);
  out += R"(,"ts":)";
  append_ts(out, ts);
  out.push_back(',');
  append_event_members(out, event);
  out += R"(,"prev_hash":)";
  json::append_string(out, prev_hash);
  out += R"(,"hash":)";
  json::append_string(out, hash);
  out.push_back('}');
}

std::string AuditRecord::to_line() const {
  std::string out;
  out.reserve(320);
  append_line(out);
  return out;
}

json::Result<AuditRecord> AuditRecord::deserialize(std::string_view line) {
  json::TextInput in(line);
  auto token = in.peek();
  if (!token) {
    return std::unexpected(std::move(token.error()));
  }
  // A record is accepted as an object only, whereas AuditCheckpoint::from_json also takes an
  // array.
  if (*token != json::Token::object) {
    return std::unexpected(in.invalid_type(record_name));
  }
  auto fail = [](json::Error e) { return std::unexpected(std::move(e)); };
  if (auto st = in.begin_object(); !st) {
    return fail(std::move(st.error()));
  }
  // An empty optional means not seen yet, which serves both the duplicate checks in the loop and
  // the missing checks after it. A seq of 0 or an empty hash string therefore still counts as
  // present.
  std::optional<std::uint64_t> seq;
  std::optional<base::text::Timestamp> ts;
  std::optional<std::string> prev_hash;
  std::optional<std::string> hash;
  std::vector<std::pair<EventField, json::Value>> event_members;
  event_members.reserve(5);

  std::string_view key;
  for (;;) {
    auto more = in.next_key(key);
    if (!more) {
      return fail(std::move(more.error()));
    }
    if (!*more) {
      break;
    }
    // Called before the value is read, so a repeated member fails at its key whatever its value
    // is.
    auto duplicate = [&](std::string_view name) { return fail(in.locate_key(json::duplicate_field(name))); };
    if (key == "seq") {
      if (seq) return duplicate("seq");
      auto v = read_u64(in);
      if (!v) return fail(std::move(v.error()));
      seq = *v;
    } else if (key == "ts") {
      if (ts) return duplicate("ts");
      auto v = read_time(in);
      if (!v) return fail(std::move(v.error()));
      ts = *v;
    } else if (key == "prev_hash" || key == "hash") {
      auto& slot = key == "hash" ? hash : prev_hash;
      if (slot) return duplicate(key == "hash" ? "hash" : "prev_hash");
      auto v = read_string(in);
      if (!v) return fail(std::move(v.error()));
      slot = std::move(*v);
    } else {
      std::optional<EventField> field;
      for (std::size_t i = 0; i < event_field_names.size(); ++i) {
        if (key == event_field_names[i]) {
          field = static_cast<EventField>(i);
        }
      }
      // Event members are parsed here but not interpreted, so a repeat or a wrong type among them
      // surfaces in event_of. A member with an unknown name is no error; its value is skipped.
      if (field) {
        auto v = in.read_value();
        if (!v) return fail(std::move(v.error()));
        event_members.emplace_back(*field, std::move(*v));
      } else if (auto st = in.skip(); !st) {
        return fail(std::move(st.error()));
      }
    }
  }
  if (auto st = in.end_object(); !st) {
    return fail(std::move(st.error()));
  }
  // The order decides which error is reported: a line that lacks ts and also has a malformed actor
  // fails for ts.
  if (!seq) return fail(in.locate(json::missing_field("seq")));
  if (!ts) return fail(in.locate(json::missing_field("ts")));
  if (!prev_hash) return fail(in.locate(json::missing_field("prev_hash")));
  if (!hash) return fail(in.locate(json::missing_field("hash")));
  auto event = event_of(event_members);
  if (!event) {
    return fail(in.locate(std::move(event.error())));
  }
  if (auto st = in.finish(); !st) {
    return fail(std::move(st.error()));
  }
  // The hash is kept as it was read and is not compared with record_hash here.
  return AuditRecord{*seq, *ts, std::move(*event), std::move(*prev_hash), std::move(*hash)};
}

std::string AuditCheckpoint::to_json() const {
  std::string out = R"({"seq":)";
  append_u64(out, seq);
  out += R"(,"hash":)";
  json::append_string(out, hash);
  out.push_back('}');
  return out;
}

json::Result<AuditCheckpoint> AuditCheckpoint::from_json(std::string_view text) {
  json::TextInput in(text);
  auto fail = [](json::Error e) { return std::unexpected(std::move(e)); };
  auto token = in.peek();
  if (!token) {
    return fail(std::move(token.error()));
  }
  AuditCheckpoint cp;
  // Two forms are accepted: [7,"ab"] and {"seq":7,"hash":"ab"} both give seq 7 and hash ab.
  if (*token == json::Token::array) {
    // The members' values in their order.
    if (auto st = in.begin_array(); !st) return fail(std::move(st.error()));
    auto more = in.next_element();
    if (!more) return fail(std::move(more.error()));
    // The number is how many elements were found: an empty array reports 0 here, and [7] reports 1
    // below, against the 2 expected.
    if (!*more) return fail(in.locate(json::invalid_length(0, json::with_elements(checkpoint_name, 2))));
    auto seq = read_u64(in);
    if (!seq) return fail(std::move(seq.error()));
    more = in.next_element();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return fail(in.locate(json::invalid_length(1, json::with_elements(checkpoint_name, 2))));
    auto hash = read_string(in);
    if (!hash) return fail(std::move(hash.error()));
    if (auto st = in.end_array(); !st) return fail(std::move(st.error()));
    cp = AuditCheckpoint{*seq, std::move(*hash)};
  } else if (*token == json::Token::object) {
    if (auto st = in.begin_object(); !st) return fail(std::move(st.error()));
    // In this form the members may come in either order and unknown ones are skipped, but a repeat
    // is refused and both must be present.
    std::optional<std::uint64_t> seq;
    std::optional<std::string> hash;
    std::string_view key;
    for (;;) {
      auto more = in.next_key(key);
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      if (key == "seq") {
        if (seq) return fail(in.locate_key(json::duplicate_field("seq")));
        auto v = read_u64(in);
        if (!v) return fail(std::move(v.error()));
        seq = *v;
      } else if (key == "hash") {
        if (hash) return fail(in.locate_key(json::duplicate_field("hash")));
        auto v = read_string(in);
        if (!v) return fail(std::move(v.error()));
        hash = std::move(*v);
      } else if (auto st = in.skip(); !st) {
        return fail(std::move(st.error()));
      }
    }
    if (auto st = in.end_object(); !st) return fail(std::move(st.error()));
    if (!seq) return fail(in.locate(json::missing_field("seq")));
    if (!hash) return fail(in.locate(json::missing_field("hash")));
    cp = AuditCheckpoint{*seq, std::move(*hash)};
  } else {
    return fail(in.invalid_type(checkpoint_name));
  }
  if (auto st = in.finish(); !st) {
    return fail(std::move(st.error()));
  }
  return cp;
}

}  // namespace edge::audit

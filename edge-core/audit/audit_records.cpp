#include "edge-core/audit/audit_records.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/crypto/digest.hpp"
#include "base/json/fields.hpp"
#include "base/json/input.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"

namespace edge::audit {
namespace json = base::json;
namespace {

// Names and expected texts of the readers.
constexpr std::string_view record_name = "struct AuditRecord";
constexpr std::string_view u64_name = "u64";

void append_u64(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void append_uuid(std::string& out, const base::text::Uuid& id) {
  out.push_back('"');
  id.append_to(out);
  out.push_back('"');
}

void append_actor(std::string& out, const Actor& actor) {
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
          out += R"({"type":"system"})";
        }
      },
      actor.value);
}

// The event's members as they stand in a line and in the hash text.
void append_event_members(std::string& out, const AuditEvent& event) {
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
  base::text::append_rfc3339(out, ts);
  out.push_back('"');
}

}  // namespace

// The mappings of the actor and of the checkpoint.
const json::Record<Actor::Agent>& json_describe(json::Tag<Actor::Agent>) {
  static const json::Record<Actor::Agent> r =
      json::Record<Actor::Agent>("Actor::Agent", {json::field<&Actor::Agent::run_id>("run_id")}).variant();
  return r;
}

const json::Record<Actor::Service>& json_describe(json::Tag<Actor::Service>) {
  static const json::Record<Actor::Service> r =
      json::Record<Actor::Service>("Actor::Service", {json::field<&Actor::Service::id>("id"),
                                                      json::field<&Actor::Service::name>("name")})
          .variant();
  return r;
}

const json::Tagged<Actor::Variant>& json_describe(json::Tag<Actor::Variant>) {
  static const json::Tagged<Actor::Variant> t =
      json::Tagged<Actor::Variant>("Actor", "type", {"user", "agent", "service", "system"}).integer_tags();
  return t;
}

const json::Record<AuditCheckpoint>& json_describe(json::Tag<AuditCheckpoint>) {
  static const json::Record<AuditCheckpoint> r(
      "AuditCheckpoint", {json::field<&AuditCheckpoint::seq>("seq"), json::field<&AuditCheckpoint::hash>("hash")});
  return r;
}

namespace {

json::Result<Actor> actor_of(const json::Value& v) {
  json::ValueInput in(v, true);
  Actor actor;
  if (auto st = json::Codec<Actor::Variant>::read(in, actor.value); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return actor;
}

json::Result<std::string> string_of(const json::Value& v) {
  if (!v.is_string()) {
    return std::unexpected(json::invalid_type(json::describe(v), json::text::a_string));
  }
  return v.as_string();
}

enum EventField : std::uint8_t { actor_field, action_field, target_field, outcome_field, detail_field };
constexpr std::array<std::string_view, 5> event_field_names = {"actor", "action", "target", "outcome", "detail"};

// Reads the event from the members that the line holds beside the record's own, in the order they came.
json::Result<AuditEvent> event_of(std::vector<std::pair<EventField, json::Value>>& members) {
  AuditEvent event;
  std::array<bool, 5> seen{};
  for (auto& [field, value] : members) {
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
  for (std::size_t f = actor_field; f <= outcome_field; ++f) {
    if (!seen[f]) {
      return std::unexpected(json::missing_field(event_field_names[f]));
    }
  }
  return event;
}

}  // namespace

namespace {

void make_valid(std::string& text) {
  if (!base::text::is_valid_utf8(text)) text = base::text::decode_lossy(text);
}

void make_valid(json::Value& value) {
  if (value.is_string()) {
    make_valid(value.as_string());
  } else if (value.is_array()) {
    for (json::Value& element : value.as_array()) make_valid(element);
  } else if (value.is_object()) {
    bool keys_valid = true;
    for (json::Member& member : value.as_object()) {
      keys_valid = keys_valid && base::text::is_valid_utf8(member.first);
      make_valid(member.second);
    }
    if (keys_valid) return;
    // Mended keys may sort differently or even meet: rebuild the object (a later duplicate replaces an earlier).
    std::vector<json::Member> members;
    members.reserve(value.as_object().size());
    for (json::Member& member : value.as_object()) {
      make_valid(member.first);
      members.push_back(std::move(member));
    }
    value = json::Value(json::Object::from_members(std::move(members)));
  }
}

}  // namespace

void make_text_valid(AuditEvent& event) {
  if (auto* service = std::get_if<Actor::Service>(&event.actor.value)) make_valid(service->name);
  make_valid(event.action);
  make_valid(event.target);
  make_valid(event.outcome);
  make_valid(event.detail);
}

void append_hash_text(std::string& out, std::uint64_t seq, base::text::Timestamp ts, const AuditEvent& event,
                      std::string_view prev_hash) {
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
  return base::crypto::sha256_hex(hash_text(seq, ts, event, prev_hash));
}

void AuditRecord::append_line(std::string& out) const {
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

namespace {

// Reads the actor as the line writer lays it out: the tag first, then the variant's own members in declared
// order, nothing else. False for any other form; the exact reader then reads the line through the shared
// mapping, which buffers the members until it has found the tag.
bool read_written_actor(json::TextInput& in, Actor& actor) {
  auto token = in.peek();
  if (!token || *token != json::Token::object || !in.begin_object()) return false;
  std::string_view key;
  auto member = [&in, &key](std::string_view name) {
    auto more = in.next_key(key);
    if (!more || !*more || key != name) return false;
    auto t = in.peek();
    return t && *t == json::Token::string;
  };
  auto uuid = [&in, &member](std::string_view name, base::text::Uuid& out) {
    if (!member(name)) return false;
    auto s = in.read_string();
    if (!s) return false;
    auto u = base::text::Uuid::parse(*s);
    if (!u) return false;
    out = *u;
    return true;
  };
  if (!member("type")) return false;
  auto tag = in.read_string();
  if (!tag) return false;
  if (*tag == "user") {
    actor.value = Actor::User{};
  } else if (*tag == "system") {
    actor.value = Actor::System{};
  } else if (*tag == "agent") {
    Actor::Agent agent;
    if (!uuid("run_id", agent.run_id)) return false;
    actor.value = agent;
  } else if (*tag == "service") {
    Actor::Service service;
    if (!uuid("id", service.id) || !member("name")) return false;
    auto name = in.read_string();
    if (!name) return false;
    service.name.assign(*name);
    actor.value = std::move(service);
  } else {
    return false;
  }
  auto more = in.next_key(key);
  return more && !*more && in.end_object();
}

// Reads a line that is a sound record in one pass into `r`, taking the event's members straight from the text;
// the strings of `r` keep their storage. False when anything is amiss (`r` is then partly overwritten); the
// exact reader below then finds and reports the first fault. Whatever this accepts, the exact reader accepts
// too, with the same result.
bool read_sound_line(std::string_view line, AuditRecord& r) {
  json::TextInput in(line);
  auto token = in.peek();
  if (!token || *token != json::Token::object || !in.begin_object()) {
    return false;
  }
  std::uint32_t seen = 0;
  auto once = [&seen](std::uint32_t bit) {
    bool first = (seen & bit) == 0;
    seen |= bit;
    return first;
  };
  auto text = [&in](std::string& out) {
    auto t = in.peek();
    if (!t || *t != json::Token::string) return false;
    auto s = in.read_string();
    if (!s) return false;
    out.assign(*s);
    return true;
  };
  std::string_view key;
  for (;;) {
    auto more = in.next_key(key);
    if (!more) return false;
    if (!*more) break;
    bool ok = true;
    if (key == "seq") {
      auto v = json::read_unsigned(in, UINT64_MAX, u64_name);
      ok = once(1) && v;
      if (ok) r.seq = *v;
    } else if (key == "ts") {
      ok = once(2) && json::Codec<base::text::Timestamp>::read(in, r.ts);
    } else if (key == "prev_hash") {
      ok = once(4) && text(r.prev_hash);
    } else if (key == "hash") {
      ok = once(8) && text(r.hash);
    } else if (key == "actor") {
      ok = once(16) && read_written_actor(in, r.event.actor);
    } else if (key == "action") {
      ok = once(32) && text(r.event.action);
    } else if (key == "target") {
      ok = once(64) && text(r.event.target);
    } else if (key == "outcome") {
      ok = once(128) && text(r.event.outcome);
    } else if (key == "detail") {
      auto v = in.read_value();
      ok = once(256) && v;
      if (ok) r.event.detail = std::move(*v);
    } else {
      ok = static_cast<bool>(in.skip());
    }
    if (!ok) return false;
  }
  constexpr std::uint32_t required = 1 | 2 | 4 | 8 | 16 | 32 | 64 | 128;
  if (!in.end_object() || (seen & required) != required || !in.finish()) {
    return false;
  }
  if ((seen & 256) == 0) {
    r.event.detail = json::Value();
  }
  return true;
}

json::Result<AuditRecord> read_line_exactly(std::string_view line) {
  json::TextInput in(line);
  auto token = in.peek();
  if (!token) {
    return std::unexpected(std::move(token.error()));
  }
  if (*token != json::Token::object) {
    return std::unexpected(in.invalid_type(record_name));
  }
  auto fail = [](json::Error e) { return std::unexpected(std::move(e)); };
  if (auto st = in.begin_object(); !st) {
    return fail(std::move(st.error()));
  }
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
    auto duplicate = [&](std::string_view name) { return fail(in.locate_key(json::duplicate_field(name))); };
    if (key == "seq") {
      if (seq) return duplicate("seq");
      auto v = json::read_unsigned(in, UINT64_MAX, u64_name);
      if (!v) return fail(std::move(v.error()));
      seq = *v;
    } else if (key == "ts") {
      if (ts) return duplicate("ts");
      base::text::Timestamp v;
      if (auto st = json::Codec<base::text::Timestamp>::read(in, v); !st) return fail(std::move(st.error()));
      ts = v;
    } else if (key == "prev_hash" || key == "hash") {
      auto& slot = key == "hash" ? hash : prev_hash;
      if (slot) return duplicate(key == "hash" ? "hash" : "prev_hash");
      std::string v;
      if (auto st = json::Codec<std::string>::read(in, v); !st) return fail(std::move(st.error()));
      slot = std::move(v);
    } else {
      std::optional<EventField> field;
      for (std::size_t i = 0; i < event_field_names.size(); ++i) {
        if (key == event_field_names[i]) {
          field = static_cast<EventField>(i);
        }
      }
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
  return AuditRecord{*seq, *ts, std::move(*event), std::move(*prev_hash), std::move(*hash)};
}

}  // namespace

json::Result<AuditRecord> AuditRecord::deserialize(std::string_view line) {
  AuditRecord r;
  if (read_sound_line(line, r)) {
    return r;
  }
  return read_line_exactly(line);
}

json::Status AuditRecord::deserialize_into(std::string_view line, AuditRecord& out) {
  if (read_sound_line(line, out)) {
    return {};
  }
  auto r = read_line_exactly(line);
  if (!r) {
    return std::unexpected(std::move(r.error()));
  }
  out = std::move(*r);
  return {};
}

namespace {

template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether the n bytes at p are those at s: words compared at once, the last word overlapping the one before
// it where n is not a multiple of its size.
template <std::size_t n>
[[gnu::always_inline]] inline bool same_bytes(const char* p, const char* s) {
  if constexpr (n >= 8) {
    std::uint64_t differ = 0;
    for (std::size_t i = 0; i + 8 <= n; i += 8) differ |= load<std::uint64_t>(p + i) ^ load<std::uint64_t>(s + i);
    if constexpr (n % 8 != 0) differ |= load<std::uint64_t>(p + n - 8) ^ load<std::uint64_t>(s + n - 8);
    return differ == 0;
  } else if constexpr (n >= 4) {
    return ((load<std::uint32_t>(p) ^ load<std::uint32_t>(s)) |
            (load<std::uint32_t>(p + n - 4) ^ load<std::uint32_t>(s + n - 4))) == 0;
  } else if constexpr (n >= 2) {
    return ((load<std::uint16_t>(p) ^ load<std::uint16_t>(s)) |
            (load<std::uint16_t>(p + n - 2) ^ load<std::uint16_t>(s + n - 2))) == 0;
  } else {
    return n == 0 || *p == *s;
  }
}

// A cursor over a line in the writer's form. Each step checks that the text goes on as the writer would have
// written the value it holds, and fails (false) at anything else.
class WrittenForm {
 public:
  explicit WrittenForm(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  const char* at() const { return p_; }
  bool done() const { return p_ == end_; }
  // Whether every byte taken so far was ASCII: only strings may hold others.
  bool ascii() const { return ascii_; }

  // Of a size known where it is written, so that the comparison is a few loads rather than a call.
  template <std::size_t N>
  [[gnu::always_inline]] bool literal(const char (&s)[N]) {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < n || !same_bytes<n>(p_, s)) return false;
    p_ += n;
    return true;
  }

  // A string as the writer escapes it; `plain` is cleared when it holds an escape (its content then differs
  // from its text).
  bool string(std::string_view& text, bool& plain) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    plain = true;
    for (;;) {
      p_ += json::plain_run(p_, end_);
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c != '\\') {
        ascii_ = false;  // a byte of a character beyond ASCII, which the caller checks as UTF-8
        ++p_;
        continue;
      }
      plain = false;
      if (end_ - p_ < 2) return false;
      const char e = p_[1];
      if (e == '"' || e == '\\' || e == 'b' || e == 't' || e == 'n' || e == 'f' || e == 'r') {
        p_ += 2;
        continue;
      }
      // \u00XX, lowercase, only for the control characters without a short escape.
      if (e != 'u' || end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0' || (p_[4] != '0' && p_[4] != '1')) return false;
      const char low = p_[5];
      const int v = (p_[4] - '0') * 16 + (low >= '0' && low <= '9' ? low - '0' : low >= 'a' && low <= 'f' ? low - 'a' + 10 : -100);
      if (v < 0 || v == 0x08 || v == 0x09 || v == 0x0a || v == 0x0c || v == 0x0d) return false;
      p_ += 6;
    }
    text = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  bool string() {
    std::string_view text;
    bool plain;
    return string(text, plain);
  }

  // Digits without a leading zero that read as an unsigned 64-bit number.
  bool u64(std::uint64_t& n) {
    const char* start = p_;
    auto [end, ec] = std::from_chars(p_, end_, n);
    if (ec != std::errc() || start == end || (*start == '0' && end - start > 1)) return false;
    p_ = end;
    return true;
  }

  // Any value as compact text writes it, objects sorted by key; false also for a nesting deeper than the
  // exact reader would need to judge.
  bool value(int depth = 0) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '[':
        if (++depth > max_depth) return false;
        ++p_;
        if (literal("]")) return true;
        do {
          if (!value(depth)) return false;
        } while (literal(","));
        return literal("]");
      case '{': {
        if (++depth > max_depth) return false;
        ++p_;
        if (literal("}")) return true;
        std::string_view previous;
        bool first = true;
        do {
          std::string_view key;
          bool plain;
          // Keys in ascending byte order, each once; one with an escape is left to the reader to order.
          if (!string(key, plain) || !plain || (!first && !(previous < key)) || !literal(":") || !value(depth)) {
            return false;
          }
          previous = key;
          first = false;
        } while (literal(","));
        return literal("}");
      }
      default: return number();
    }
  }

 private:
  static constexpr int max_depth = 32;

  // An integer of the unsigned or signed kind in its plain digits, or a double in the writer's shortest form.
  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    const char* digits = p_ + (negative ? 1 : 0);
    const char* q = digits;
    bool integer = true;
    while (q < end_ && ((*q >= '0' && *q <= '9') || *q == '.' || *q == 'e' || *q == 'E' || *q == '-' || *q == '+')) {
      integer = integer && *q >= '0' && *q <= '9';
      ++q;
    }
    if (q == digits) return false;
    if (integer) {
      // Short enough to fit either kind; "-0" reads as a double and "01" not at all.
      const std::size_t n = static_cast<std::size_t>(q - digits);
      if ((*digits == '0' && (n > 1 || negative)) || n > (negative ? 18u : 19u)) return false;
      p_ = q;
      return true;
    }
    double d = 0;
    auto [end, ec] = std::from_chars(start, q, d);
    if (ec != std::errc() || end != q || !std::isfinite(d)) return false;
    if (json::format_double(d) != std::string_view(start, static_cast<std::size_t>(q - start))) return false;
    p_ = q;
    return true;
  }

  const char* p_;
  const char* end_;
  bool ascii_ = true;
};

// A UUID as the writer writes it: lowercase, hyphenated.
bool written_uuid(WrittenForm& form) {
  std::string_view text;
  bool plain;
  return form.string(text, plain) && base::text::Uuid::is_canonical(text);
}

bool written_actor(WrittenForm& form) {
  if (form.literal(R"({"type":"user"})") || form.literal(R"({"type":"system"})")) return true;
  if (form.literal(R"({"type":"agent","run_id":)")) return written_uuid(form) && form.literal("}");
  return form.literal(R"({"type":"service","id":)") && written_uuid(form) && form.literal(R"(,"name":)") &&
         form.string() && form.literal("}");
}

}  // namespace

bool read_written_line(std::string_view line, WrittenLine& out, std::string& hash_text) {
  WrittenForm form(line);
  std::string_view ts;
  bool plain;
  // The timestamp must be the one that reading it and writing it again gives, which the canonical form is.
  if (!form.literal(R"({"seq":)") || !form.u64(out.seq) || !form.literal(R"(,"ts":)") ||
      !form.string(ts, plain) || !base::text::is_canonical_rfc3339(ts) || !form.literal(",")) {
    return false;
  }
  const char* event_start = form.at();
  if (!form.literal(R"("actor":)") || !written_actor(form) || !form.literal(R"(,"action":)") || !form.string() ||
      !form.literal(R"(,"target":)") || !form.string() || !form.literal(R"(,"outcome":)") || !form.string() ||
      !form.literal(R"(,"detail":)") || !form.value()) {
    return false;
  }
  const char* event_end = form.at();
  // The hashes are compared as they stand, so they must hold no escape.
  if (!form.literal(R"(,"prev_hash":)") || !form.string(out.prev_hash, plain) || !plain ||
      !form.literal(R"(,"hash":)") || !form.string(out.hash, plain) || !plain || !form.literal("}") ||
      !form.done()) {
    return false;
  }
  out.ascii = form.ascii();

  // The hash text: the line up to the end of the timestamp, the event's members nested, then prev_hash.
  static constexpr std::string_view event_open = R"(","event":{)";
  static constexpr std::string_view prev_open = R"(},"prev_hash":")";
  static constexpr std::string_view close = R"("})";
  const std::string_view head(line.data(), static_cast<std::size_t>(ts.data() + ts.size() - line.data()));
  const std::string_view event(event_start, static_cast<std::size_t>(event_end - event_start));
  const std::size_t at = hash_text.size();
  hash_text.resize(at + head.size() + event_open.size() + event.size() + prev_open.size() + out.prev_hash.size() +
                   close.size());
  char* o = hash_text.data() + at;
  for (const std::string_view piece : {head, event_open, event, prev_open, out.prev_hash, close}) {
    std::memcpy(o, piece.data(), piece.size());
    o += piece.size();
  }
  return true;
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
  return json::read<AuditCheckpoint>(text);
}

}  // namespace edge::audit

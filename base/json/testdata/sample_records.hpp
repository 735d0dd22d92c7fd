// Sample records of every kind the mapping offers, shared by the record tests and the fuzz target.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/fields.hpp"
#include "base/json/record.hpp"

namespace sample {


namespace json = base::json;

// The json_describe overload for this type gives the names by position only, so the order here is
// part of the mapping: velmor is the third enumerator and pairs with the third string. Adding or
// moving an enumerator needs the same change in that list.
enum class ProviderKind { anthropic, open_ai_compat, velmor };
enum class Surface { agent, builder };
// With a single enumerator, a value-initialized Only already equals Only::only.
enum class Only { only };

// The empty braces on provider select the enumerator of value zero, so a default ModelRef names
// anthropic with an empty model. An absent base_url and an empty one are different states, which a
// plain string could not hold.
struct ModelRef {
  ProviderKind provider{};
  std::string model;
  std::optional<std::string> base_url;
};

struct AgentSpec {
  std::string id;
  std::string name;
  std::string system_prompt;
  ModelRef model;
  // A default other than zero tells two sources apart: a default-constructed AgentSpec gives 24, a
  // bare std::uint32_t{} would give 0.
  std::uint32_t max_turns = 24;
  std::optional<std::string> platform_id;
  // Unlike platform_id, this has no absent state of its own: an empty list is the only way to hold
  // nothing.
  std::vector<std::string> tools_enabled;
};

// The integer members have different limits: u8 ends at 255, i16 runs from -32768 to 32767, and
// u64 reaches 18446744073709551615, well past the i64 maximum of 9223372036854775807. A double is
// exact for all integers only up to 2^53, so large u64 and i64 values would lose digits if they
// passed through one.
struct Widths {
  std::uint8_t u8 = 0;
  std::int16_t i16 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f = 0;
  bool flag = false;
};

struct InputContext {
  std::string text;
  std::vector<std::string> images;
};

struct Manifest {
  std::string version;
  // The map holds each key once and in sorted order, so the order of insertion leaves no trace.
  std::map<std::string, std::string> files;
  // There are two ways to hold nothing here: an empty optional, and an optional that holds a
  // json::Value of kind null.
  std::optional<json::Value> extra;
};

struct TelegramBot {
  std::vector<std::int64_t> allowed_chat_ids;
};
struct FolderWatch {
  std::string path;
  std::optional<std::string> glob;
  // Like max_turns, this starts at a number that zero-initialization would not produce.
  std::uint64_t debounce_ms = 750;
};
struct Schedule {
  std::string cron;
};
// With no fields, the choice of this alternative in the variant is all the information it carries.
struct CloudTasks {};
using TriggerSpec = std::variant<TelegramBot, FolderWatch, Schedule, CloudTasks>;

// As the first alternative of ServiceState, this is what a default-constructed state holds.
struct Stopped {};
struct Running {};
struct Errored {
  std::string message;
};
using ServiceState = std::variant<Stopped, Running, Errored>;

struct Part {
  std::string content_type;
  std::string content;
};
using MessageContent = std::variant<std::string, std::vector<Part>>;
struct Message {
  std::string role;
  // Three cases are possible: no content, a string, or a list of parts. An empty string or an
  // empty list still counts as content that is present.
  std::optional<MessageContent> content;
};

// The Tag argument carries no data and only selects the overload. Argument-dependent lookup finds
// these functions from other namespaces, because the type inside the Tag belongs to this one. The
// static is built on the first call, and since the function is inline the whole program shares
// that one object, so the returned reference stays good for later calls.
inline const json::UnitEnum<ProviderKind>& json_describe(json::Tag<ProviderKind>) {
  static const json::UnitEnum<ProviderKind> e("ProviderKind", {"anthropic", "open_ai_compat", "velmor"});
  return e;
}
inline const json::UnitEnum<Surface>& json_describe(json::Tag<Surface>) {
  static const json::UnitEnum<Surface> e("Surface", {"agent", "builder"});
  return e;
}
inline const json::UnitEnum<Only>& json_describe(json::Tag<Only>) {
  static const json::UnitEnum<Only> e("Only", {"only"});
  return e;
}

// Each field ties a member pointer, fixed at compile time, to a key given separately as a string.
// Renaming the C++ member therefore leaves the key alone, and changing the key does not touch the
// member.
inline const json::Record<ModelRef>& json_describe(json::Tag<ModelRef>) {
  static const json::Record<ModelRef> r("ModelRef", {
                                                        json::field<&ModelRef::provider>("provider"),
                                                        json::field<&ModelRef::model>("model"),
                                                        json::field<&ModelRef::base_url>("base_url").omit_absent(),
                                                    });
  return r;
}

// The fields cover the modifiers in several mixes: none on id, or_default alone on max_turns,
// omit_absent alone on platform_id, and both on tools_enabled, the one member here that combines
// them.
inline const json::Record<AgentSpec>& json_describe(json::Tag<AgentSpec>) {
  static const json::Record<AgentSpec> r(
      "AgentSpec", {
                       json::field<&AgentSpec::id>("id"),
                       json::field<&AgentSpec::name>("name"),
                       json::field<&AgentSpec::system_prompt>("system_prompt"),
                       json::field<&AgentSpec::model>("model"),
                       json::field<&AgentSpec::max_turns>("max_turns").or_default(),
                       json::field<&AgentSpec::platform_id>("platform_id").omit_absent(),
                       json::field<&AgentSpec::tools_enabled>("tools_enabled").or_default().omit_absent(),
                   });
  return r;
}

// Every field carries or_default, and every member has an initializer of zero or false, so a
// default-constructed Widths has no indeterminate values.
inline const json::Record<Widths>& json_describe(json::Tag<Widths>) {
  static const json::Record<Widths> r("Widths", {
                                                    json::field<&Widths::u8>("u8").or_default(),
                                                    json::field<&Widths::i16>("i16").or_default(),
                                                    json::field<&Widths::u64>("u64").or_default(),
                                                    json::field<&Widths::i64>("i64").or_default(),
                                                    json::field<&Widths::f>("f").or_default(),
                                                    json::field<&Widths::flag>("flag").or_default(),
                                                });
  return r;
}

// The setting is applied to a temporary and its result initializes the static, because r is const
// and could not be changed afterwards this way. The same pattern serves the variant() and
// integer_tags() calls below.
inline const json::Record<InputContext>& json_describe(json::Tag<InputContext>) {
  static const json::Record<InputContext> r =
      json::Record<InputContext>("InputContext", {
                                                     json::field<&InputContext::text>("text").or_default(),
                                                     json::field<&InputContext::images>("images").or_default(),
                                                 })
          .refuse_unknown();
  return r;
}

// The optional extra is a plain field without omit_absent, in contrast to base_url in ModelRef.
inline const json::Record<Manifest>& json_describe(json::Tag<Manifest>) {
  static const json::Record<Manifest> r("Manifest", {
                                                        json::field<&Manifest::version>("version"),
                                                        json::field<&Manifest::files>("files"),
                                                        json::field<&Manifest::extra>("extra"),
                                                    });
  return r;
}

// The record name is qualified with the name of the variant it belongs to, and variant() marks it
// as an alternative; a record used on its own has neither.
inline const json::Record<TelegramBot>& json_describe(json::Tag<TelegramBot>) {
  static const json::Record<TelegramBot> r =
      json::Record<TelegramBot>("TriggerSpec::TelegramBot",
                                {json::field<&TelegramBot::allowed_chat_ids>("allowed_chat_ids")})
          .variant();
  return r;
}
inline const json::Record<FolderWatch>& json_describe(json::Tag<FolderWatch>) {
  static const json::Record<FolderWatch> r =
      json::Record<FolderWatch>("TriggerSpec::FolderWatch",
                                {
                                    json::field<&FolderWatch::path>("path"),
                                    json::field<&FolderWatch::glob>("glob").omit_absent(),
                                    json::field<&FolderWatch::debounce_ms>("debounce_ms").or_default(),
                                })
          .variant();
  return r;
}
inline const json::Record<Schedule>& json_describe(json::Tag<Schedule>) {
  static const json::Record<Schedule> r =
      json::Record<Schedule>("TriggerSpec::Schedule", {json::field<&Schedule::cron>("cron")}).variant();
  return r;
}
// The tags pair with the alternatives of TriggerSpec by index: telegram_bot is 0 and cloud_tasks
// is 3. The tag key "type" must differ from the keys of each alternative, and none of path, glob,
// debounce_ms, cron or allowed_chat_ids repeats it.
inline const json::Tagged<TriggerSpec>& json_describe(json::Tag<TriggerSpec>) {
  static const json::Tagged<TriggerSpec> t("TriggerSpec", "type",
                                           {"telegram_bot", "folder_watch", "schedule", "cloud_tasks"});
  return t;
}

inline const json::Record<Errored>& json_describe(json::Tag<Errored>) {
  static const json::Record<Errored> r =
      json::Record<Errored>("ServiceState::Errored", {json::field<&Errored::message>("message")}).variant();
  return r;
}
// The variant indexes are stopped 0, running 1 and errored 2, so reordering the alternatives
// changes which index each name stands for.
inline const json::Tagged<ServiceState>& json_describe(json::Tag<ServiceState>) {
  static const json::Tagged<ServiceState> t =
      json::Tagged<ServiceState>("ServiceState", "state", {"stopped", "running", "errored"}).integer_tags();
  return t;
}

inline const json::Record<Part>& json_describe(json::Tag<Part>) {
  static const json::Record<Part> r("Part", {
                                                json::field<&Part::content_type>("content_type"),
                                                json::field<&Part::content>("content"),
                                            });
  return r;
}
// No tag key or names are given, so only the shape of the value can tell the alternatives apart.
// That works here because one is a string and the other a list; two alternatives of the same shape
// would be ambiguous.
inline const json::Untagged<MessageContent>& json_describe(json::Tag<MessageContent>) {
  static const json::Untagged<MessageContent> u("MessageContent");
  return u;
}
inline const json::Record<Message>& json_describe(json::Tag<Message>) {
  static const json::Record<Message> r("Message", {
                                                      json::field<&Message::role>("role"),
                                                      json::field<&Message::content>("content"),
                                                  });
  return r;
}



struct StatusInfo {
  std::string id;
  std::string name;
  ServiceState state;
  std::optional<std::string> last_event;
};

// The flattened state is given no key of its own, so its description supplies them: "state", plus
// "message" for Errored. Neither repeats id, name or last_event, and a new field here must keep it
// that way.
inline const json::Record<StatusInfo>& json_describe(json::Tag<StatusInfo>) {
  static const json::Record<StatusInfo> r("StatusInfo", {
                                                            json::field<&StatusInfo::id>("id"),
                                                            json::field<&StatusInfo::name>("name"),
                                                            json::flatten<&StatusInfo::state>(),
                                                            json::field<&StatusInfo::last_event>("last_event"),
                                                        });
  return r;
}

struct Event {
  std::string action;
  std::optional<std::string> detail;
};
struct Line {
  std::uint64_t seq = 0;
  Event event;
  std::string hash;
};

inline const json::Record<Event>& json_describe(json::Tag<Event>) {
  static const json::Record<Event> r("Event", {
                                                  json::field<&Event::action>("action"),
                                                  json::field<&Event::detail>("detail"),
                                              });
  return r;
}
// The flattened member is a plain record here rather than a tagged variant. Its keys action and
// detail stand between seq and hash in the list, and must not match either.
inline const json::Record<Line>& json_describe(json::Tag<Line>) {
  static const json::Record<Line> r("Line", {
                                                json::field<&Line::seq>("seq"),
                                                json::flatten<&Line::event>(),
                                                json::field<&Line::hash>("hash"),
                                            });
  return r;
}

// A log line: a point in time, UUIDs inside an internally tagged actor, a generic value.
struct User {};
struct Agent {
  base::text::Uuid run_id;
};
struct Service {
  base::text::Uuid id;
  std::string name;
};
struct System {};
using Actor = std::variant<User, Agent, Service, System>;
struct Entry {
  std::uint64_t seq = 0;
  base::text::Timestamp ts;
  // A default-constructed Entry has User as its actor, the first alternative.
  Actor actor;
  json::Value detail;
};

inline const json::Record<Agent>& json_describe(json::Tag<Agent>) {
  static const json::Record<Agent> r =
      json::Record<Agent>("Actor::Agent", {json::field<&Agent::run_id>("run_id")}).variant();
  return r;
}
inline const json::Record<Service>& json_describe(json::Tag<Service>) {
  static const json::Record<Service> r =
      json::Record<Service>("Actor::Service", {json::field<&Service::id>("id"), json::field<&Service::name>("name")})
          .variant();
  return r;
}
// The order of the names follows the order of the alternatives in Actor. User and System have no
// fields, so the tag alone identifies them.
inline const json::Tagged<Actor>& json_describe(json::Tag<Actor>) {
  static const json::Tagged<Actor> t("Actor", "type", {"user", "agent", "service", "system"});
  return t;
}
// The actor is an ordinary named field, not a flattened one, so its "type" key and the id and name
// of a Service belong to the nested value and cannot meet the keys of Entry.
inline const json::Record<Entry>& json_describe(json::Tag<Entry>) {
  static const json::Record<Entry> r("Entry", {
                                                  json::field<&Entry::seq>("seq"),
                                                  json::field<&Entry::ts>("ts"),
                                                  json::field<&Entry::actor>("actor"),
                                                  json::field<&Entry::detail>("detail"),
                                              });
  return r;
}

}  // namespace sample

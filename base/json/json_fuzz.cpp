// Fuzzes the text reader, the writers and the record mappings. Properties checked on every input:
// - a text that reads as a Value is written back (compact and pretty) to a text that reads as the same Value;
// - a record that reads from the text reads from the parsed Value too, and both write the same bytes;
// - a record's written text reads back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace fuzz {

namespace json = base::json;

enum class Kind { anthropic, open_ai_compat, velmor };

struct ModelRef {
  Kind provider{};
  std::string model;
  std::optional<std::string> base_url;
};

struct Agent {
  std::string id;
  std::string name;
  ModelRef model;
  std::uint32_t max_turns = 24;
  std::optional<std::string> platform_id;
  std::vector<std::string> tools_enabled;
  std::map<std::string, std::int16_t> limits;
  std::optional<json::Value> extra;
  double weight = 0;
  bool on = false;
};

struct Watch {
  std::string path;
  std::optional<std::string> glob;
  std::uint64_t debounce_ms = 750;
};
struct Chat {
  std::vector<std::int64_t> ids;
};
struct Cloud {};
using Trigger = std::variant<Chat, Watch, Cloud>;

struct Part {
  std::string content_type;
  std::string content;
};
using Content = std::variant<std::string, std::vector<Part>>;

struct Message {
  std::string role;
  std::optional<Content> content;
  std::vector<Trigger> triggers;
};

struct Status {
  std::string id;
  Trigger trigger;
  std::optional<std::string> last;
};

struct Strict {
  std::string text;
  std::vector<std::string> images;
};

const json::UnitEnum<Kind>& json_describe(json::Tag<Kind>) {
  static const json::UnitEnum<Kind> e("Kind", {"anthropic", "open_ai_compat", "velmor"});
  return e;
}
const json::Record<ModelRef>& json_describe(json::Tag<ModelRef>) {
  static const json::Record<ModelRef> r("ModelRef", {
                                                        json::field<&ModelRef::provider>("provider"),
                                                        json::field<&ModelRef::model>("model"),
                                                        json::field<&ModelRef::base_url>("base_url").omit_absent(),
                                                    });
  return r;
}
const json::Record<Agent>& json_describe(json::Tag<Agent>) {
  static const json::Record<Agent> r("Agent", {
                                                  json::field<&Agent::id>("id"),
                                                  json::field<&Agent::name>("name"),
                                                  json::field<&Agent::model>("model"),
                                                  json::field<&Agent::max_turns>("max_turns").or_default(),
                                                  json::field<&Agent::platform_id>("platform_id").omit_absent(),
                                                  json::field<&Agent::tools_enabled>("tools_enabled").or_default(),
                                                  json::field<&Agent::limits>("limits").or_default(),
                                                  json::field<&Agent::extra>("extra"),
                                                  json::field<&Agent::weight>("weight").or_default(),
                                                  json::field<&Agent::on>("on").or_default(),
                                              });
  return r;
}
const json::Record<Watch>& json_describe(json::Tag<Watch>) {
  static const json::Record<Watch> r = json::Record<Watch>("Trigger::Watch",
                                                           {
                                                               json::field<&Watch::path>("path"),
                                                               json::field<&Watch::glob>("glob").omit_absent(),
                                                               json::field<&Watch::debounce_ms>("debounce_ms").or_default(),
                                                           })
                                           .variant();
  return r;
}
const json::Record<Chat>& json_describe(json::Tag<Chat>) {
  static const json::Record<Chat> r =
      json::Record<Chat>("Trigger::Chat", {json::field<&Chat::ids>("ids")}).variant();
  return r;
}
const json::Tagged<Trigger>& json_describe(json::Tag<Trigger>) {
  static const json::Tagged<Trigger> t =
      json::Tagged<Trigger>("Trigger", "type", {"chat", "watch", "cloud"}).integer_tags();
  return t;
}
const json::Record<Part>& json_describe(json::Tag<Part>) {
  static const json::Record<Part> r("Part", {
                                                json::field<&Part::content_type>("content_type"),
                                                json::field<&Part::content>("content"),
                                            });
  return r;
}
const json::Untagged<Content>& json_describe(json::Tag<Content>) {
  static const json::Untagged<Content> u("Content");
  return u;
}
const json::Record<Message>& json_describe(json::Tag<Message>) {
  static const json::Record<Message> r("Message", {
                                                      json::field<&Message::role>("role"),
                                                      json::field<&Message::content>("content"),
                                                      json::field<&Message::triggers>("triggers").or_default(),
                                                  });
  return r;
}
const json::Record<Status>& json_describe(json::Tag<Status>) {
  static const json::Record<Status> r("Status", {
                                                    json::field<&Status::id>("id"),
                                                    json::flatten<&Status::trigger>(),
                                                    json::field<&Status::last>("last"),
                                                });
  return r;
}
const json::Record<Strict>& json_describe(json::Tag<Strict>) {
  static const json::Record<Strict> r = json::Record<Strict>("Strict",
                                                             {
                                                                 json::field<&Strict::text>("text").or_default(),
                                                                 json::field<&Strict::images>("images").or_default(),
                                                             })
                                            .refuse_unknown();
  return r;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

template <class T>
void check_record(std::string_view text, const base::json::Result<json::Value>& parsed) {
  auto from_text = json::read<T>(text);
  if (!from_text) return;
  std::string written = json::write(*from_text).value();
  auto again = json::read<T>(written);
  check(again.has_value(), "written record reads back");
  check(json::write(*again).value() == written, "record round trip is stable");
  if (parsed) {
    auto from_value = json::from_value<T>(*parsed);
    check(from_value.has_value(), "record read from text also reads from its value");
    check(json::write(*from_value).value() == written, "text and value give the same record");
  }
  check(json::to_value(*from_text).has_value(), "record converts to a value");
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = base::json::parse(text);
  if (parsed) {
    std::string compact = base::json::to_string(*parsed);
    auto back = base::json::parse(compact);
    fuzz::check(back.has_value() && *back == *parsed, "compact text reads back to the same value");
    auto pretty = base::json::parse(base::json::to_pretty_string(*parsed));
    fuzz::check(pretty.has_value() && *pretty == *parsed, "pretty text reads back to the same value");
  } else {
    fuzz::check(parsed.error().has_position(), "reader errors have a position");
  }
  fuzz::check_record<fuzz::Agent>(text, parsed);
  fuzz::check_record<fuzz::Message>(text, parsed);
  fuzz::check_record<fuzz::Trigger>(text, parsed);
  fuzz::check_record<fuzz::Strict>(text, parsed);
  fuzz::check_record<fuzz::Status>(text, parsed);
  fuzz::check_record<fuzz::Kind>(text, parsed);
  return 0;
}

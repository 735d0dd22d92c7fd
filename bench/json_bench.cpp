// Reading and writing JSON text: our reader and writers side by side with the common libraries (those of the
// bench group of scripts/setup that are installed), on four inputs:
//
//   mixed 1 MiB     audit-like records, agent specs, nested grants, numbers of every kind, in one array
//   chat 3 MiB      one chat request: messages with escapes, surrogate pairs, raw UTF-8, numbers in three
//                   forms and nested members that a typed reader does not know
//   10,000 x 220 B  as many separate small documents, each read on its own
//   10,000 objects  one document of as many small objects of three members (an id, a name of 8 letters, a
//                   flag), where the cost of making each value and container counts more than that of the text
//
//   cmake --preset bench && cmake --build --preset bench --target json_bench
//   taskset -c 3 build/bench/bench/json_bench
//
// Every figure is MB/s of JSON text (read) or of text written, ours first and each peer with ours/peer.
// RapidJSON runs with its default flags (no UTF-8 validation, fast rather than exact doubles); simdjson reads
// inputs that already carry its padding, and its DOM parser is reused as its documentation advises.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "bench/compare.hpp"

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
// The header alone turns this peer on. RapidJSON and simdjson instead wait for a macro that must
// be set before this point, so having their headers installed is not enough.
#define VELMOR_HAVE_NLOHMANN 1
#endif
#ifdef VELMOR_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif
#ifdef VELMOR_HAVE_SIMDJSON
#include <simdjson.h>
#endif
#if __has_include(<boost/json/src.hpp>)
#include <boost/json/src.hpp>
// The src.hpp header holds the library's function definitions, so no separate Boost.JSON library
// is linked; it may be included in only one source file of a program.
#define VELMOR_HAVE_BOOST_JSON 1
#endif

namespace {

namespace json = base::json;
using json::Array;
using json::Object;
using json::Value;

// `len` counts picks, not bytes: with `escapes` about one pick in 16 comes from `specials`, where
// "é" adds two bytes, "€" three and the emoji four. Without `escapes` the test short-circuits and
// each character costs one draw from `rng`, so changing the flag at one call shifts all the text
// generated after it.
std::string random_text(std::mt19937& rng, int len, bool escapes) {
  static const char plain[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ0123456789-_.,:/";
  static const char* specials[] = {"\"", "\\", "\n", "\t", "\x01", "é", "€", "😀"};
  std::string s;
  for (int i = 0; i < len; ++i) {
    if (escapes && rng() % 16 == 0) {
      s += specials[rng() % 8];
    } else {
      // The subtraction leaves out the terminating NUL, so that no zero byte gets into the text.
      s += plain[rng() % (sizeof plain - 1)];
    }
  }
  return s;
}

// Mixed records of about 1 MiB: audit-like lines, agent specs, nested grants, numbers of every kind.
std::string mixed_document() {
  // A fixed seed gives the same draws on every run, so figures from different runs are about the
  // same text.
  std::mt19937 rng(42);
  Array records;
  std::size_t size = 0;
  // `size` sums each record's own text plus one byte for a comma. The finished array has two
  // brackets and one comma fewer than records, so it is one byte longer than `size`: three records
  // of 400 bytes give size 1,203 and a text of 1,204.
  while (size < (1u << 20)) {
    Object r;
    r.insert_or_assign("seq", static_cast<std::uint64_t>(records.size()));
    r.insert_or_assign("ts", "2026-03-01T08:00:00." + std::to_string(rng() % 1000) + "Z");
    r.insert_or_assign("actor", Value(Object{{"type", "agent"}, {"run_id", "67e55044-10b1-426f-9247-bb680e5fe0c8"}}));
    r.insert_or_assign("action", random_text(rng, 12, false));
    // `delta` is cast to int before it is negated, because negating the unsigned draw would wrap
    // to a huge number; it ranges from -999 to 0. `score` runs from 0 to 99.999 in steps of a
    // thousandth, most of which have no exact double.
    r.insert_or_assign("detail", Value(Object{{"text", random_text(rng, 120, true)},
                                              {"turns", static_cast<int>(rng() % 50)},
                                              {"score", static_cast<double>(rng() % 100000) / 1000.0},
                                              {"delta", -static_cast<int>(rng() % 1000)},
                                              {"ok", rng() % 2 == 0},
                                              {"files", Array{random_text(rng, 20, false), random_text(rng, 30, true)}},
                                              {"none", nullptr}}));
    r.insert_or_assign("prev_hash", random_text(rng, 64, false));
    Value record(std::move(r));
    // The record is serialized here only to measure it; the document itself is written in one go
    // after the loop.
    size += json::to_string(record).size() + 1;
    records.push_back(std::move(record));
  }
  return json::to_string(Value(std::move(records)));
}

// Message text as a peer sends it: plain words, escapes of every kind, \u escapes (surrogate pairs among
// them) and raw UTF-8.
std::string chat_text(std::mt19937& rng, int words) {
  static const char* pieces[] = {"the",   "agent", "reads", "a",      "file",        "and",          "writes",
                                 "back",  "über",  "naïve", "日本語", "😀",          "\\n",          "\\\"quoted\\\"",
                                 "\\t",   "\\\\",  "\\/",   "\\u00e9", "\\ud83d\\ude00", "\\u20ac",    "tool_call",
                                 "{x}",   "[1,2]", "path/to/file.md"};
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
  }
  return s;
}

// One chat request of about 3 MiB.
std::string chat_document() {
  std::mt19937 rng(3);
  static const char* roles[] = {"system", "user", "assistant", "tool"};
  std::string doc = R"({"model":"provider/model-large-2026","temperature":0.7,"max_tokens":4096,"seed":-12345,)"
                    R"("top_p":1.5e-1,"stream":false,"messages":[)";
  // The size is tested before each message, so the document passes 3 MiB (3,145,728 bytes) by at
  // most one message and the closing brackets.
  for (int i = 0; doc.size() < (3u << 20); ++i) {
    if (i) doc += ',';
    doc += R"({"role":")";
    doc += roles[rng() % 4];
    doc += R"(","content":")";
    doc += chat_text(rng, 40 + static_cast<int>(rng() % 80));
    doc += '"';
    // Only about a third of the messages carry a name, which is why ChatMessage holds it as an
    // optional and the RapidJSON reader looks it up with FindMember.
    if (rng() % 3 == 0) doc += R"(,"name":"helper-)" + std::to_string(rng() % 100) + '"';
    doc += R"(,"created":)" + std::to_string(1714979289 + i);
    // The minus sign is part of the literal, so a draw of 0 gives -0. That is valid JSON, and a
    // reader of integer scores has to accept it.
    doc += R"(,"score":-)" + std::to_string(rng() % 5000);
    // Draws of 12 and 5 give 12.5e-3, that is 0.0125: a fraction and an exponent in one number.
    doc += R"(,"weight":)" + std::to_string(rng() % 1000) + "." + std::to_string(rng() % 1000) + "e-3";
    doc += R"(,"metadata":{"client":{"version":"1.2.)" + std::to_string(rng() % 10) +
           R"(","tags":["a","b\u00fc",null,true]},"trace":[1,-2,3.25,{"span":")" + std::to_string(rng()) +
           R"(","nested":{"deep":[[],{}]}}]})";
    doc += '}';
  }
  doc += "]}";
  return doc;
}

// Many separate documents of about 220 bytes.
std::vector<std::string> small_documents() {
  std::mt19937 rng(7);
  std::vector<std::string> docs;
  for (int i = 0; i < 10000; ++i) {
    std::string path;
    // append_string adds the surrounding quotes as well as the escapes, so `path` is spliced in
    // below without quotes of its own. The random part may hold quotes, backslashes and control
    // characters.
    json::append_string(path, "/home/user/" + random_text(rng, 12, true) + ".md");
    // `seq` starts at 1,000,000, so it keeps seven digits and is never 0; ondemand_small treats 0
    // as a failed read. A score draw of 7 gives -7.25e-1, that is -0.725.
    std::string d = R"({"seq":)" + std::to_string(1000000 + i) + R"(,"ts":"2026-03-01T08:00:)" +
                    std::to_string(10 + rng() % 50) + "." + std::to_string(100 + rng() % 900) +
                    R"(Z","actor":{"type":"agent","run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"},"action":")" +
                    random_text(rng, 10, false) + R"(","ok":)" + (rng() % 2 ? "true" : "false") + R"(,"score":-)" +
                    std::to_string(rng() % 1000) + R"(.25e-1,"detail":{"path":)" + path + R"(,"bytes":)" + std::to_string(rng() % 100000) + "}}";
    docs.push_back(std::move(d));
  }
  return docs;
}

// One array of 10,000 small objects, 405,557 bytes: [{"id":0,"name":"...","on":true},...].
std::string small_objects_document() {
  std::mt19937 rng(7);
  Array a;
  for (int i = 0; i < 10000; ++i) {
    // The size can be checked by hand: 31 fixed bytes per object (310,000 with the names), 38,890
    // digits of ids, 46,666 bytes of true and false (3,334 are true), and 10,001 commas and
    // brackets make 405,557.
    a.push_back(Value(Object{{"id", i}, {"name", random_text(rng, 8, false)}, {"on", i % 3 == 0}}));
  }
  return json::to_string(Value(std::move(a)));
}

// Members are initialized in the order they are declared, so `small` has to stay above
// `small_bytes`, whose initializer walks it.
struct Inputs {
  std::string mixed = mixed_document();
  std::string chat = chat_document();
  std::string objects = small_objects_document();
  std::vector<std::string> small = small_documents();
  std::size_t small_bytes = [this] {
    std::size_t n = 0;
    for (const auto& d : small) n += d.size();
    return n;
  }();
};

// Built on the first call and kept until the program exits, so the benchmark cells may hold
// references to it after the function that added them has returned.
const Inputs& inputs() {
  static const Inputs in;
  return in;
}

// Typed records of the chat request and of a small document; members they do not name are skipped.
struct ChatMessage {
  std::string role;
  std::string content;
  // Stays empty for a message without the member.
  std::optional<std::string> name;
  std::uint64_t created = 0;
  std::int64_t score = 0;
  double weight = 0;
};
struct ChatRequest {
  std::string model;
  double temperature = 0;
  std::uint64_t max_tokens = 0;
  // Signed, because the request carries -12345.
  std::int64_t seed = 0;
  double top_p = 0;
  bool stream = false;
  std::vector<ChatMessage> messages;
};
struct Actor {
  std::string type;
  std::string run_id;
};
// The documents also have a `detail` object, which is left out here, so reading this record
// includes the cost of skipping it.
struct SmallEvent {
  std::uint64_t seq = 0;
  std::string ts;
  Actor actor;
  std::string action;
  bool ok = false;
  double score = 0;
};

// rapidjson_objects fills this by position, so the order of the members matters.
struct SmallObject {
  std::uint64_t id = 0;
  std::string name;
  bool on = false;
};

// The Tag parameter selects the overload. Argument-dependent lookup can reach it from base::json
// because the namespace of a template argument counts as associated, so a description belongs in
// the same namespace as its type. The record is returned by reference and therefore has to be
// static.
const json::Record<ChatMessage>& json_describe(json::Tag<ChatMessage>) {
  static const json::Record<ChatMessage> r("ChatMessage", {
      json::field<&ChatMessage::role>("role"),
      json::field<&ChatMessage::content>("content"),
      json::field<&ChatMessage::name>("name"),
      json::field<&ChatMessage::created>("created"),
      json::field<&ChatMessage::score>("score"),
      json::field<&ChatMessage::weight>("weight"),
  });
  return r;
}
// The elements of `messages` are ChatMessage records with a description of their own, so that one
// must exist too.
const json::Record<ChatRequest>& json_describe(json::Tag<ChatRequest>) {
  static const json::Record<ChatRequest> r("ChatRequest", {
      json::field<&ChatRequest::model>("model"),
      json::field<&ChatRequest::temperature>("temperature"),
      json::field<&ChatRequest::max_tokens>("max_tokens"),
      json::field<&ChatRequest::seed>("seed"),
      json::field<&ChatRequest::top_p>("top_p"),
      json::field<&ChatRequest::stream>("stream"),
      json::field<&ChatRequest::messages>("messages"),
  });
  return r;
}
const json::Record<Actor>& json_describe(json::Tag<Actor>) {
  static const json::Record<Actor> r("Actor", {
      json::field<&Actor::type>("type"),
      json::field<&Actor::run_id>("run_id"),
  });
  return r;
}
const json::Record<SmallObject>& json_describe(json::Tag<SmallObject>) {
  static const json::Record<SmallObject> r("SmallObject", {
      json::field<&SmallObject::id>("id"),
      json::field<&SmallObject::name>("name"),
      json::field<&SmallObject::on>("on"),
  });
  return r;
}
// `detail` is not listed, and `actor` is a nested record described by the Actor overload above.
const json::Record<SmallEvent>& json_describe(json::Tag<SmallEvent>) {
  static const json::Record<SmallEvent> r("SmallEvent", {
      json::field<&SmallEvent::seq>("seq"),
      json::field<&SmallEvent::ts>("ts"),
      json::field<&SmallEvent::actor>("actor"),
      json::field<&SmallEvent::action>("action"),
      json::field<&SmallEvent::ok>("ok"),
      json::field<&SmallEvent::score>("score"),
  });
  return r;
}

// Ends the whole run, because a reader that gave up early on bad input would otherwise show up as
// a very fast one.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s failed\n", what);
  std::exit(1);
}

// The amount handled by one pass over an input: its bytes.
template <class F>
double over_one(const std::string& doc, F&& read) {
  read(doc);
  // Table divides this by the seconds taken and by its scale of 1e6: 405,557 bytes in one
  // millisecond come out as 405.6 MB/s.
  return static_cast<double>(doc.size());
}

// The total is passed in rather than summed here, so that adding up the sizes is not part of the
// timed work.
template <class F>
double over_many(const std::vector<std::string>& docs, std::size_t bytes, F&& read) {
  for (const auto& d : docs) read(d);
  return static_cast<double>(bytes);
}

// Table matches cells by the text of the row, so every implementation has to use these same
// constants; another spelling would open a row of its own.
constexpr const char* kMixed = "mixed 1 MiB";
constexpr const char* kChat = "chat 3 MiB";
constexpr const char* kSmall = "10,000 x 220 B";
constexpr const char* kObjects = "10,000 objects in one";

// Adds one implementation's reader for all four inputs; `read` takes the text and its index among the
// inputs (for peers that keep their own padded copy).
template <class F>
void add_reads(bench::Table& t, const char* who, F read) {
  // `in` refers to the static inputs, so capturing it by reference stays valid after this function
  // returns. The numbers 0 to 3 passed to `read` must agree with Padded::at.
  const Inputs& in = inputs();
  t.add(kMixed, who, [&in, read] { return over_one(in.mixed, [&](const std::string& d) { read(d, 0, 0); }); });
  t.add(kChat, who, [&in, read] { return over_one(in.chat, [&](const std::string& d) { read(d, 1, 0); }); });
  t.add(kSmall, who, [&in, read] {
    // The count starts again with each pass, so that document i is always paired with padded copy
    // i.
    std::size_t i = 0;
    return over_many(in.small, in.small_bytes, [&](const std::string& d) { read(d, 2, i++); });
  });
  t.add(kObjects, who, [&in, read] { return over_one(in.objects, [&](const std::string& d) { read(d, 3, 0); }); });
}

#ifdef VELMOR_HAVE_SIMDJSON
// simdjson may read some bytes past the end of the text, so it needs copies with spare room behind
// them. They are first built during the table's warm-up pass, outside the timed rounds.
struct Padded {
  simdjson::padded_string mixed{inputs().mixed};
  simdjson::padded_string chat{inputs().chat};
  simdjson::padded_string objects{inputs().objects};
  std::vector<simdjson::padded_string> small = [] {
    std::vector<simdjson::padded_string> v;
    for (const auto& d : inputs().small) v.emplace_back(d);
    return v;
  }();
  // `i` matters only for the small documents; the other three inputs ignore it.
  const simdjson::padded_string& at(int input, std::size_t i) const {
    return input == 0 ? mixed : input == 1 ? chat : input == 3 ? objects : small[i];
  }
};
const Padded& padded() {
  static const Padded p;
  return p;
}
#endif

void dom_reads() {
  bench::Table t("JSON text -> DOM", "MB/s", 1e6);
  add_reads(t, "ours", [](const std::string& d, int, std::size_t) {
    // The value is destroyed at the end of the lambda, so the figure covers freeing the DOM as
    // well as building it.
    auto v = json::parse(d);
    if (!v) fail("our reader");
  });
#ifdef VELMOR_HAVE_NLOHMANN
  add_reads(t, "nlohmann", [](const std::string& d, int, std::size_t) {
    // parse throws on malformed text, so the check below only catches a document that came out as
    // null.
    auto v = nlohmann::json::parse(d);
    if (v.is_null()) fail("nlohmann");
  });
#endif
#ifdef VELMOR_HAVE_RAPIDJSON
  add_reads(t, "rapidjson", [](const std::string& d, int, std::size_t) {
    rapidjson::Document doc;
    doc.Parse(d.data(), d.size());
    if (doc.HasParseError()) fail("rapidjson");
  });
#endif
#ifdef VELMOR_HAVE_SIMDJSON
  add_reads(t, "simdjson dom", [](const std::string&, int input, std::size_t i) {
    // Being static, the parser keeps its buffers from one document to the next. The element refers
    // to memory of the parser and is good only until the next parse.
    static simdjson::dom::parser parser;
    simdjson::dom::element e;
    if (parser.parse(padded().at(input, i)).get(e)) fail("simdjson dom");
  });
#endif
#ifdef VELMOR_HAVE_BOOST_JSON
  add_reads(t, "boost.json", [](const std::string& d, int, std::size_t) {
    boost::system::error_code ec;
    auto v = boost::json::parse(d, ec);
    if (ec) fail("boost.json");
  });
#endif
  t.run();
}

#ifdef VELMOR_HAVE_SIMDJSON
// On-Demand reading into the same records.
ChatMessage ondemand_message(simdjson::ondemand::object o) {
  // Walks the object once, in document order. A field that matches no key, such as `metadata`, is
  // left unread, and the iterator skips it on the next step. The string views point into memory
  // that is not the record's own, so each one is copied into a std::string.
  ChatMessage m;
  for (auto field : o) {
    const std::string_view k = field.unescaped_key();
    auto v = field.value();
    if (k == "role") m.role = std::string_view(v);
    else if (k == "content") m.content = std::string_view(v);
    else if (k == "name") m.name = std::string(std::string_view(v));
    else if (k == "created") m.created = std::uint64_t(v);
    else if (k == "score") m.score = std::int64_t(v);
    else if (k == "weight") m.weight = double(v);
  }
  return m;
}

// A parser serves one document at a time, so each of these functions has its own, and `doc` is
// finished with before the next call. The conversions throw simdjson_error if a value has the
// wrong type.
void ondemand_chat(const simdjson::padded_string& text) {
  static simdjson::ondemand::parser parser;
  auto doc = parser.iterate(text);
  ChatRequest r;
  for (auto field : doc.get_object()) {
    const std::string_view k = field.unescaped_key();
    auto v = field.value();
    if (k == "model") r.model = std::string_view(v);
    else if (k == "temperature") r.temperature = double(v);
    else if (k == "max_tokens") r.max_tokens = std::uint64_t(v);
    else if (k == "seed") r.seed = std::int64_t(v);
    else if (k == "top_p") r.top_p = double(v);
    else if (k == "stream") r.stream = bool(v);
    else if (k == "messages")
      for (auto m : v.get_array()) r.messages.push_back(ondemand_message(m.get_object()));
  }
  if (r.messages.empty()) fail("simdjson on-demand");
}

void ondemand_small(const simdjson::padded_string& text) {
  static simdjson::ondemand::parser parser;
  auto doc = parser.iterate(text);
  SmallEvent e;
  for (auto field : doc.get_object()) {
    const std::string_view k = field.unescaped_key();
    auto v = field.value();
    if (k == "seq") e.seq = std::uint64_t(v);
    else if (k == "ts") e.ts = std::string_view(v);
    else if (k == "actor") {
      // The inner object is read to its end here, before the outer loop moves on; On-Demand goes
      // forward through the text and shares one position between the levels.
      for (auto a : v.get_object()) {
        const std::string_view ak = a.unescaped_key();
        if (ak == "type") e.actor.type = std::string_view(a.value());
        else if (ak == "run_id") e.actor.run_id = std::string_view(a.value());
      }
    } else if (k == "action") e.action = std::string_view(v);
    else if (k == "ok") e.ok = bool(v);
    else if (k == "score") e.score = double(v);
  }
  // Every generated `seq` is at least 1,000,000, so 0 means that the field was never read.
  if (e.seq == 0) fail("simdjson on-demand");
}

void ondemand_objects(const simdjson::padded_string& text) {
  static simdjson::ondemand::parser parser;
  auto doc = parser.iterate(text);
  std::vector<SmallObject> out;
  for (auto element : doc.get_array()) {
    SmallObject o;
    for (auto field : element.get_object()) {
      const std::string_view k = field.unescaped_key();
      auto v = field.value();
      if (k == "id") o.id = std::uint64_t(v);
      else if (k == "name") o.name = std::string_view(v);
      else if (k == "on") o.on = bool(v);
    }
    // The vector grows as it goes, since the number of elements is not known until the array has
    // been walked.
    out.push_back(std::move(o));
  }
  if (out.empty()) fail("simdjson on-demand");
}
#endif

#ifdef VELMOR_HAVE_RAPIDJSON
// RapidJSON's way to a record: its DOM, then the members looked up.
std::string rj_string(const rapidjson::Value& v) { return std::string(v.GetString(), v.GetStringLength()); }

void rapidjson_chat(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  if (d.HasParseError() || !d.IsObject()) fail("rapidjson");
  ChatRequest r;
  // operator[] asserts when a member is missing, so this style suits only members that every
  // document has. Each lookup searches the members in turn, and that search is part of the
  // measured cost.
  r.model = rj_string(d["model"]);
  r.temperature = d["temperature"].GetDouble();
  r.max_tokens = d["max_tokens"].GetUint64();
  r.seed = d["seed"].GetInt64();
  r.top_p = d["top_p"].GetDouble();
  r.stream = d["stream"].GetBool();
  for (const auto& m : d["messages"].GetArray()) {
    ChatMessage out;
    out.role = rj_string(m["role"]);
    out.content = rj_string(m["content"]);
    if (auto it = m.FindMember("name"); it != m.MemberEnd()) out.name = rj_string(it->value);
    out.created = m["created"].GetUint64();
    out.score = m["score"].GetInt64();
    out.weight = m["weight"].GetDouble();
    r.messages.push_back(std::move(out));
  }
}

void rapidjson_small(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  if (d.HasParseError() || !d.IsObject()) fail("rapidjson");
  SmallEvent e;
  e.seq = d["seq"].GetUint64();
  e.ts = rj_string(d["ts"]);
  e.actor.type = rj_string(d["actor"]["type"]);
  e.actor.run_id = rj_string(d["actor"]["run_id"]);
  e.action = rj_string(d["action"]);
  e.ok = d["ok"].GetBool();
  e.score = d["score"].GetDouble();
}

void rapidjson_objects(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  if (d.HasParseError() || !d.IsArray()) fail("rapidjson");
  std::vector<SmallObject> out;
  // The DOM already knows its element count, so one allocation is enough.
  out.reserve(d.Size());
  for (const auto& o : d.GetArray()) {
    out.push_back(SmallObject{o["id"].GetUint64(), rj_string(o["name"]), o["on"].GetBool()});
  }
}
#endif

// The mixed input has no record type and therefore no row here. In each cell the filled record is
// dropped after the pass, so its strings and vectors are allocated and freed within the timing.
void typed_reads() {
  bench::Table t("JSON text -> typed records (json::read<T>)", "MB/s", 1e6);
  const Inputs& in = inputs();
  t.add(kChat, "ours", [&in] {
    return over_one(in.chat, [](const std::string& d) {
      if (!json::read<ChatRequest>(d)) fail("our typed reader");
    });
  });
  t.add(kSmall, "ours", [&in] {
    return over_many(in.small, in.small_bytes, [](const std::string& d) {
      if (!json::read<SmallEvent>(d)) fail("our typed reader");
    });
  });
  t.add(kObjects, "ours", [&in] {
    return over_one(in.objects, [](const std::string& d) {
      if (!json::read<std::vector<SmallObject>>(d)) fail("our typed reader");
    });
  });
#ifdef VELMOR_HAVE_SIMDJSON
  t.add(kChat, "simdjson on-demand", [&in] {
    ondemand_chat(padded().chat);
    // The amount is the size of the text without the padding, so the figure is comparable with
    // those of the other columns.
    return static_cast<double>(in.chat.size());
  });
  t.add(kSmall, "simdjson on-demand", [&in] {
    for (const auto& d : padded().small) ondemand_small(d);
    return static_cast<double>(in.small_bytes);
  });
  t.add(kObjects, "simdjson on-demand", [&in] {
    ondemand_objects(padded().objects);
    return static_cast<double>(in.objects.size());
  });
#endif
#ifdef VELMOR_HAVE_RAPIDJSON
  t.add(kChat, "rapidjson dom", [&in] { return over_one(in.chat, rapidjson_chat); });
  t.add(kSmall, "rapidjson dom", [&in] { return over_many(in.small, in.small_bytes, rapidjson_small); });
  t.add(kObjects, "rapidjson dom", [&in] { return over_one(in.objects, rapidjson_objects); });
#endif
  t.run();
}

// Each implementation writes its own DOM of the same input as compact text.
template <class Dom, class Write>
void add_writes(bench::Table& t, const char* who, Dom dom, Write write) {
  const Inputs& in = inputs();
  struct Doms {
    decltype(dom(std::string())) mixed, chat, objects;
    std::vector<decltype(dom(std::string()))> small;
  };
  // Parsing happens here, once, so that only the writing is timed. The four cells share the DOMs
  // through the pointer, because std::function needs a copyable callable and the DOMs must outlive
  // this function; they go when the table does.
  auto doms = std::make_shared<Doms>(Doms{dom(in.mixed), dom(in.chat), dom(in.objects), {}});
  for (const auto& d : in.small) doms->small.push_back(dom(d));
  // The amount is the length of the text produced, not of the input, so libraries that spell
  // numbers or escapes differently are credited with different byte counts.
  t.add(kMixed, who, [doms, write] { return static_cast<double>(write(doms->mixed).size()); });
  t.add(kChat, who, [doms, write] { return static_cast<double>(write(doms->chat).size()); });
  t.add(kSmall, who, [doms, write] {
    std::size_t n = 0;
    for (const auto& d : doms->small) n += write(d).size();
    return static_cast<double>(n);
  });
  t.add(kObjects, who, [doms, write] { return static_cast<double>(write(doms->objects).size()); });
}

void writes() {
  bench::Table t("JSON DOM -> compact text", "MB/s written", 1e6);
  add_writes(
      t, "ours", [](const std::string& d) { return json::parse(d).value(); },
      [](const Value& v) { return json::to_string(v); });
#ifdef VELMOR_HAVE_NLOHMANN
  add_writes(
      t, "nlohmann", [](const std::string& d) { return nlohmann::json::parse(d); },
      [](const nlohmann::json& v) { return v.dump(); });
#endif
#ifdef VELMOR_HAVE_RAPIDJSON
  add_writes(
      t, "rapidjson",
      [](const std::string& d) {
        auto doc = std::make_shared<rapidjson::Document>();
        doc->Parse(d.data(), d.size());
        return doc;
      },
      [](const std::shared_ptr<rapidjson::Document>& doc) {
        // The buffer is new for each call, and the text is copied out into a string at the end, so
        // both costs are in the figure.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        doc->Accept(writer);
        return std::string(buffer.GetString(), buffer.GetSize());
      });
#endif
#ifdef VELMOR_HAVE_BOOST_JSON
  add_writes(
      t, "boost.json", [](const std::string& d) { return boost::json::parse(d); },
      [](const boost::json::value& v) { return boost::json::serialize(v); });
#endif
  t.run();
}

}  // namespace

// Kept out of line, so that a profiler sees the writing apart.
[[gnu::noinline]] std::string write_compact_text(const Value& v) { return json::to_string(v); }

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  // Builds all inputs up front, before anything is timed or profiled.
  const Inputs& in = inputs();
  std::printf("inputs: mixed %zu bytes, chat %zu bytes, %zu small documents of %zu bytes in all, objects %zu bytes\n",
              in.mixed.size(), in.chat.size(), in.small.size(), in.small_bytes, in.objects.size());
  // "json_bench profile-chat", "profile-mixed", "profile-small" and "profile-objects" read with ours only (into
  // a DOM; "profile-typed-chat" and "profile-typed-small" into the typed records), "profile-write-chat" and
  // "profile-write-small" write, for a profiler (VELMOR_PROFILE_PASSES times, 30 unless set).
  if (only.starts_with("profile")) {
    const char* n = std::getenv("VELMOR_PROFILE_PASSES");
    // A value that is not a number becomes 0, which means no passes at all.
    const int passes = n ? std::atoi(n) : 30;
    // Anything that does not end in "small" falls through to the chat request, unless the plain
    // read below finds "mixed" or "objects".
    const bool small = only.ends_with("small");
    // The longer prefixes are tested first, because "profile-write" and "profile-typed" also start
    // with "profile".
    if (only.starts_with("profile-write")) {
      std::vector<Value> doms;
      if (small) {
        for (const auto& d : in.small) doms.push_back(json::parse(d).value());
      } else {
        doms.push_back(json::parse(in.chat).value());
      }
      std::size_t bytes = 0;
      for (int i = 0; i < passes; ++i)
        for (const auto& v : doms) bytes += write_compact_text(v).size();
      // The exit status is 0 when some text was written and 1 when none was, as with zero passes.
      // Summing the sizes also keeps the results in use.
      return bytes == 0;
    }
    if (only.starts_with("profile-typed")) {
      for (int i = 0; i < passes; ++i) {
        if (!small) {
          if (!json::read<ChatRequest>(in.chat)) fail("our typed reader");
        } else {
          for (const auto& d : in.small)
            if (!json::read<SmallEvent>(d)) fail("our typed reader");
        }
      }
      return 0;
    }
    const bool mixed = only.ends_with("mixed");
    const bool objects = only.ends_with("objects");
    for (int i = 0; i < passes; ++i) {
      if (mixed || objects) {
        if (!json::parse(mixed ? in.mixed : in.objects)) fail("our reader");
      } else if (!small) {
        if (!json::parse(in.chat)) fail("our reader");
      } else {
        for (const auto& d : in.small)
          if (!json::parse(d)) fail("our reader");
      }
    }
    return 0;
  }
  // Without an argument all three tables run, one after the other. A word that names none of them
  // prints just the line about the inputs and exits normally.
  if (only.empty() || only == "dom") dom_reads();
  if (only.empty() || only == "typed") typed_reads();
  if (only.empty() || only == "write") writes();
}

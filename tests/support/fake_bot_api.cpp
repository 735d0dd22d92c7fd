/*
 * Answers HTTP requests as a small bot service whose state a test fills and reads back. The
 * embedded server calls the handler on its own thread, which splits the target into token and
 * method, lets a scripted reply win, then checks token and verb before dispatching. Test threads
 * and the server thread share the lists of tokens, scripts, updates, offsets and sent messages, so
 * `mutex_` is held around them. A long poll outlives its first call: it hands the server a closure
 * that takes the lock anew at each try.
 */
#include "tests/support/fake_bot_api.hpp"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"

namespace test_support {

namespace json = base::json;

namespace {

constexpr std::size_t kMessageLimit = 4096;

ScriptedReply ok(json::Value result) {
  return ScriptedReply::json(200, json::to_string(json::Value(json::Object{{"ok", true}, {"result", std::move(result)}})));
}

// Accepts -100 and "-100" alike. Nullopt makes the caller refuse the chat with a 400.
std::optional<std::int64_t> chat_id_of(const json::Value& v) {
  if (v.kind() == json::Kind::signed_integer) return v.as_i64();
  // An unsigned value above the signed maximum would turn negative in the cast, so it falls
  // through to nullopt.
  if (v.kind() == json::Kind::unsigned_integer && v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.as_u64());
  }
  if (v.is_string()) {
    const std::string& s = v.as_string();
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
    // The whole string must be consumed: "42x" parses as 42 but stops before the end, and "@name"
    // fails at once.
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return id;
  }
  return std::nullopt;
}

}  // namespace

FakeBotApi::FakeBotApi() {
  server_.set_handler([this](const RecordedRequest& request) { return answer(request); });
}

void FakeBotApi::add_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_.push_back(token);
}

std::vector<FakeBotApi::SentMessage> FakeBotApi::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void FakeBotApi::script(const std::string& method, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  scripts_[method].push_back(std::move(reply));
}

ScriptedReply FakeBotApi::error(std::uint16_t status, std::string_view description) {
  return ScriptedReply::json(status, json::to_string(json::Value(json::Object{
                                         {"ok", false},
                                         {"error_code", static_cast<unsigned>(status)},
                                         {"description", description},
                                     })));
}

ScriptedReply FakeBotApi::answer(const RecordedRequest& request) {
  std::string_view path = request.target;
  if (!path.starts_with("/bot")) return error(404, "Not Found");
  // "/bot123:abc/getMe" becomes "123:abc/getMe", which splits at index 7 into "123:abc" and
  // "getMe". A query string would stay part of the method name and end in the 404 below.
  path.remove_prefix(4);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return error(404, "Not Found");
  const std::string token(path.substr(0, slash));
  const std::string method(path.substr(slash + 1));

  std::lock_guard lock(mutex_);
  // Scripts come before the token and verb checks, so a scripted reply reaches unknown tokens too.
  // It also skips the state: a scripted sendMessage adds nothing to sent(), and a scripted
  // getUpdates adds nothing to offsets().
  if (auto it = scripts_.find(method); it != scripts_.end() && !it->second.empty()) {
    ScriptedReply reply = std::move(it->second.front());
    it->second.erase(it->second.begin());
    return reply;
  }
  if (std::find(tokens_.begin(), tokens_.end(), token) == tokens_.end()) return error(401, "Unauthorized");
  if (request.method != "POST" && request.method != "GET") return error(405, "Method Not Allowed");
  if (method == "getMe") {
    return ok(json::Value(json::Object{
        {"id", 4242},
        {"is_bot", true},
        {"first_name", "Velmor Test Bot"},
        {"username", "velmor_test_bot"},
    }));
  }
  if (method == "sendMessage") return send_message(token, request.body);
  if (method == "getUpdates") return get_updates(request.body);
  return error(404, "Not Found");
}

void FakeBotApi::add_update(std::int64_t update_id, std::string update_json) {
  std::lock_guard lock(mutex_);
  updates_.emplace_back(update_id, std::move(update_json));
}

// Takes no lock here, because add_update() does and the mutex is not recursive. The update id
// doubles as the message id.
void FakeBotApi::add_message(std::int64_t update_id, std::int64_t chat_id, std::string_view text,
                             std::string_view username) {
  json::Value message(json::Object{
      {"message_id", static_cast<long long>(update_id)},
      {"from", json::Value(json::Object{{"id", 1001}, {"is_bot", false}, {"username", username}})},
      {"chat", json::Value(json::Object{{"id", static_cast<long long>(chat_id)}})},
      {"date", 1700000000},
      {"text", text},
  });
  add_update(update_id, json::to_string(json::Value(json::Object{{"update_id", static_cast<long long>(update_id)},
                                                                  {"message", std::move(message)}})));
}

std::vector<std::int64_t> FakeBotApi::offsets() const {
  std::lock_guard lock(mutex_);
  return offsets_;
}

// Under the lock.
std::optional<ScriptedReply> FakeBotApi::updates_from(std::int64_t offset, bool give_empty) {
  constexpr std::size_t kBatchLimit = 100;
  // Dropping is permanent and happens even when nullopt follows. With updates 7 and 8 queued,
  // offset 8 drops 7 and returns 8; asking with 8 again returns it again, and 9 drops it.
  std::erase_if(updates_, [&](const auto& u) { return u.first < offset; });
  // Nullopt means "keep waiting"; with `give_empty` the caller gets an empty array instead.
  if (updates_.empty() && !give_empty) return std::nullopt;
  std::string result = "[";
  for (std::size_t i = 0; i < updates_.size() && i < kBatchLimit; ++i) {
    if (i) result += ',';
    // The stored text is spliced in unparsed, so what a test queued goes out byte for byte.
    result += updates_[i].second;
  }
  result += ']';
  return ScriptedReply::json(200, R"({"ok":true,"result":)" + result + "}");
}

// Under the lock.
ScriptedReply FakeBotApi::get_updates(const std::string& body) {
  // An empty body counts as {}, so a bare GET of getUpdates runs with offset 0 and timeout 0.
  auto parsed = json::parse(body.empty() ? "{}" : body);
  if (!parsed || !parsed->is_object()) return error(400, "Bad Request: invalid JSON body");
  auto integer = [&](const char* name) -> std::int64_t {
    const json::Value* v = parsed->find(name);
    if (v == nullptr) return 0;
    if (v->kind() == json::Kind::signed_integer) return v->as_i64();
    if (v->kind() == json::Kind::unsigned_integer) {
      // Capped before the cast, since a larger unsigned value would come out negative.
      return static_cast<std::int64_t>(std::min<std::uint64_t>(v->as_u64(), std::numeric_limits<std::int64_t>::max()));
    }
    return 0;
  };
  const std::int64_t offset = integer("offset");
  const std::int64_t timeout = std::clamp<std::int64_t>(integer("timeout"), 0, 50);
  // Recorded once per call and before any waiting, so a test can see the offset while the long
  // poll is still open.
  offsets_.push_back(offset);
  // With timeout 0 this yields a reply even when nothing is queued, so the code below runs just
  // for a positive timeout with no update ready.
  if (auto ready = updates_from(offset, timeout == 0)) return std::move(*ready);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  // The server calls this after answer() has returned and released the lock, so it must lock for
  // itself. Once the deadline passes, `give_empty` turns true and the poll ends with an empty
  // array.
  return ScriptedReply::later([this, offset, deadline]() -> std::optional<ScriptedReply> {
    std::lock_guard lock(mutex_);
    return updates_from(offset, std::chrono::steady_clock::now() >= deadline);
  });
}

// Under the lock.
ScriptedReply FakeBotApi::send_message(const std::string& token, const std::string& body) {
  auto parsed = json::parse(body.empty() ? "{}" : body);
  if (!parsed || !parsed->is_object()) return error(400, "Bad Request: invalid JSON body");
  const json::Value* chat = parsed->find("chat_id");
  if (chat == nullptr) return error(400, "Bad Request: chat_id is empty");
  auto chat_id = chat_id_of(*chat);
  if (!chat_id) return error(400, "Bad Request: chat not found");
  const json::Value* text = parsed->find("text");
  if (text == nullptr || !text->is_string() || text->as_string().empty()) {
    return error(400, "Bad Request: message text is empty");
  }
  // Counts scalars, not bytes: 4096 four-byte characters pass although they take 16384 bytes.
  if (base::text::count_scalars(text->as_string()) > kMessageLimit) {
    return error(400, "Bad Request: message is too long");
  }
  // Reached after all the checks, so a refused message is neither recorded nor uses up a message
  // id.
  sent_.push_back({token, *chat_id, text->as_string()});
  const std::int64_t message_id = next_message_id_++;
  return ok(json::Value(json::Object{
      {"message_id", static_cast<long long>(message_id)},
      {"chat", json::Value(json::Object{{"id", static_cast<long long>(*chat_id)}})},
      {"date", 1700000000},
      {"text", text->as_string()},
  }));
}

}  // namespace test_support

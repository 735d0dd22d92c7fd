#include "desktop/server/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/log/log.hpp"
#include "base/net/http_status.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "base/text/ascii.hpp"
#include "desktop/server/read_head.hpp"
#include "desktop/server/state.hpp"
#include "platform/sockets.hpp"

namespace desktop::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using base::rt::Task;
using namespace std::string_view_literals;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPieceSize = 16 * 1024;

std::optional<std::string_view> find_line(const HeaderLines& lines, std::string_view name) {
  for (const auto& [n, v] : lines) {
    if (base::text::equals_ignore_ascii_case(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

// Keeps the head as it came (Beast's own message groups lines of one name together) and hands body bytes over
// as they are parsed.
class HeadParser final : public http::basic_parser<true> {
 public:
  HeadParser() { lines.reserve(16); }  // room for a browser's usual lines, so that they are not moved as it grows

  std::string method;
  std::string target;
  HeaderLines lines;
  std::string pending;  // body bytes parsed and not yet taken

 private:
  void on_request_impl(http::verb, beast::string_view method_str, beast::string_view target_str, int,
                       beast::error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    lines.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    pending.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    pending.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}

  tcp::socket socket;
  beast::flat_buffer buffer;
  std::optional<HeadParser> parser;
  bool broken = false;  // a body read failed: the connection cannot carry another request
  bool idle = true;     // waiting for a request head; read and written on the connection's strand only
  // When the wait for the head in hand is over, on the server's coarse clock (milliseconds); 0 while no head is
  // awaited. Written on the connection's strand, read by the server's sweep.
  std::atomic<std::int64_t> deadline{0};
  bool before_first_byte = false;  // a kept-alive connection that waits for its next request
  bool expects_continue = false;  // the client waits for "100 Continue" before it sends the body

  // Answers "Expect: 100-continue" once the handler asks for the body.
  Task<bool> send_continue(std::string& error) {
    if (!expects_continue) co_return true;
    expects_continue = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
    (void)n;
    if (ec) {
      broken = true;
      error = ec.message();
      co_return false;
    }
    co_return true;
  }

  // Appends the next body bytes to `out` (nothing at the body's end); false with `error` set on a failure.
  Task<bool> read_piece(std::string& out, std::string& error) {
    if (!co_await send_continue(error)) co_return false;
    while (parser->pending.empty() && !parser->is_done()) {
      auto [ec, n] = co_await http::async_read_some(socket, buffer, *parser, kTuple);
      (void)n;
      if (ec) {
        broken = true;
        error = ec.message();
        co_return false;
      }
    }
    out.append(parser->pending);
    parser->pending.clear();
    co_return true;
  }
};

}  // namespace detail

ReadBody BodyRead::view() const {
  switch (state) {
    case ReadBody::State::read:
      return ReadBody::of(bytes);
    case ReadBody::State::too_long:
      return ReadBody::too_long();
    case ReadBody::State::failed:
      return ReadBody::failed(error);
  }
  return ReadBody::failed(error);
}

Request::Request(std::string method, std::string target, HeaderLines headers, std::shared_ptr<detail::Connection> conn)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)), conn_(std::move(conn)) {}

std::string_view Request::path() const {
  std::string_view t = target_;
  const auto q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  return t.empty() ? std::string_view("/") : t;
}

std::optional<std::string_view> Request::query() const {
  const auto q = target_.find('?');
  if (q == std::string::npos) return std::nullopt;
  return std::string_view(target_).substr(q + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const { return find_line(headers_, name); }

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [n, v] : params_) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

bool Request::body_done() const {
  return !conn_ || !conn_->parser || (conn_->parser->is_done() && conn_->parser->pending.empty());
}

Task<BodyRead> Request::read_body(std::size_t limit) {
  BodyRead out;
  if (body_done()) co_return out;
  if (conn_->broken) {
    out.state = ReadBody::State::failed;
    out.error = "connection closed";
    co_return out;
  }
  if (auto declared = conn_->parser->content_length(); declared && *declared > limit) {
    out.state = ReadBody::State::too_long;
    co_return out;
  }
  while (!body_done()) {
    std::string error;
    if (!co_await conn_->read_piece(out.bytes, error)) {
      out.state = ReadBody::State::failed;
      out.bytes.clear();
      out.error = std::move(error);
      co_return out;
    }
    if (out.bytes.size() > limit) {
      out.state = ReadBody::State::too_long;
      out.bytes.clear();
      co_return out;
    }
  }
  co_return out;
}

Task<std::expected<std::optional<std::string>, std::string>> Request::read_chunk() {
  if (body_done()) co_return std::optional<std::string>{};
  if (conn_->broken) co_return std::unexpected(std::string("connection closed"));
  std::string piece;
  std::string error;
  if (!co_await conn_->read_piece(piece, error)) co_return std::unexpected(std::move(error));
  if (piece.empty()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::move(piece));
}

std::optional<std::string_view> Response::find_header(std::string_view name) const {
  return find_line(headers, name);
}

Response Response::text(std::uint16_t status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", std::string(kRefusalContentType));
  r.body = std::move(body);
  return r;
}

Response Response::html(std::uint16_t status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/html; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::empty(std::uint16_t status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::streamed(std::uint16_t status, BodyProducer producer) {
  Response r;
  r.status = status;
  r.stream = std::move(producer);
  return r;
}

Response Response::taken_over(TakeOver taker) {
  Response r;
  r.status = 101;
  r.take_over = std::move(taker);
  return r;
}

Response Response::rejection(const Rejection& rejected) { return text(rejected.status, rejected.body); }

// ---------------------------------------------------------------------------------------------------------------
// Router

namespace {

struct Segment {
  enum class Kind : std::uint8_t { literal, param, rest };
  Kind kind = Kind::literal;
  std::string text;  // the literal, or the parameter's name
};

std::vector<Segment> parse_pattern(std::string_view pattern) {
  assert(!pattern.empty() && pattern.front() == '/' && "a route pattern begins with /");
  std::vector<Segment> out;
  std::size_t pos = 1;
  while (true) {
    const auto end = pattern.find('/', pos);
    const auto seg = pattern.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (seg.size() >= 3 && seg.front() == '{' && seg.back() == '}') {
      if (seg[1] == '*') {
        assert(end == std::string_view::npos && "a catch-all ends the pattern");
        out.push_back({Segment::Kind::rest, std::string(seg.substr(2, seg.size() - 3))});
      } else {
        out.push_back({Segment::Kind::param, std::string(seg.substr(1, seg.size() - 2))});
      }
    } else {
      out.push_back({Segment::Kind::literal, std::string(seg)});
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

// The pattern written out: with its parameters' names as given, or without them for its shape (two patterns of
// one shape match the same paths).
std::string pattern_text(const std::vector<Segment>& segments, bool names) {
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    switch (s.kind) {
      case Segment::Kind::literal:
        out += s.text;
        break;
      case Segment::Kind::param:
        out += "{" + (names ? s.text : std::string()) + "}";
        break;
      case Segment::Kind::rest:
        out += "{*" + (names ? s.text : std::string()) + "}";
        break;
    }
  }
  return out;
}
std::string shape_of(const std::vector<Segment>& segments) { return pattern_text(segments, false); }

struct Path {
  std::vector<Segment> segments;
  std::map<std::string, Handler> methods;  // "" for every method
  std::string allow;                       // the Allow value of a 405
};

// A match's rank, compared segment by segment: a literal ('2') beats a parameter ('1'), which beats a
// catch-all ('0'). A string, whose short form needs no allocation.
using Rank = std::string;

std::optional<Rank> match(const std::vector<Segment>& segments, std::string_view path,
                          std::vector<std::pair<std::string, std::string>>& params) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  Rank rank;
  std::size_t pos = 1;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    if (s.kind == Segment::Kind::rest) {
      if (pos > path.size() || pos == path.size()) return std::nullopt;
      params.emplace_back(s.text, std::string(path.substr(pos)));
      rank.push_back('0');
      return rank;
    }
    if (pos > path.size()) return std::nullopt;
    const auto end = path.find('/', pos);
    const auto seg = path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (s.kind == Segment::Kind::literal) {
      if (seg != s.text) return std::nullopt;
      rank.push_back('2');
    } else {
      if (seg.empty()) return std::nullopt;
      params.emplace_back(s.text, std::string(seg));
      rank.push_back('1');
    }
    const bool last = i + 1 == segments.size();
    if (end == std::string_view::npos) {
      if (!last) {
        // The path ended; only a following catch-all could still match, and it needs a non-empty rest.
        return std::nullopt;
      }
      return rank;
    }
    if (last) return std::nullopt;
    pos = end + 1;
  }
  return std::nullopt;
}

std::string allow_of(const std::map<std::string, Handler>& methods) {
  std::vector<std::string> names;
  for (const auto& [m, h] : methods) {
    names.push_back(m);
    if (m == "GET" && !methods.contains("HEAD")) names.push_back("HEAD");
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

}  // namespace

struct Router::Impl {
  std::map<std::string, Path> paths;  // by shape
  Handler fallback;
  Middleware layer;
  std::shared_ptr<const void> state;
  // The paths that a request's first segment can match: those that begin with it as a literal, by that literal,
  // and those that begin with a parameter or a catch-all. Kept with `paths`, whose nodes stay where they are.
  std::map<std::string, std::vector<const Path*>, std::less<>> by_first_literal;
  std::vector<const Path*> open_first;

  void index() {
    by_first_literal.clear();
    open_first.clear();
    for (const auto& [shape, p] : paths) {
      if (p.segments.front().kind == Segment::Kind::literal) {
        by_first_literal[p.segments.front().text].push_back(&p);
      } else {
        open_first.push_back(&p);
      }
    }
  }

  // The handler's task itself: it refers to the handler and the request, which the router and the connection
  // keep until it has ended.
  Task<Response> dispatch(Request& request) const {
    const Path* best = nullptr;
    Rank best_rank;
    std::vector<std::pair<std::string, std::string>> best_params;
    const std::string_view path = request.path();
    // Two paths never match one request with the same rank (their shapes would be one), so the order in which
    // they are tried does not matter.
    const auto consider = [&](const Path& p) {
      std::vector<std::pair<std::string, std::string>> params;
      auto rank = match(p.segments, path, params);
      if (rank && (!best || *rank > best_rank)) {
        best = &p;
        best_rank = std::move(*rank);
        best_params = std::move(params);
      }
    };
    if (path.starts_with('/')) {
      const auto slash = path.find('/', 1);
      const auto first = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
      if (const auto it = by_first_literal.find(first); it != by_first_literal.end()) {
        for (const Path* p : it->second) consider(*p);
      }
      for (const Path* p : open_first) consider(*p);
    }
    if (best) {
      const Handler* h = nullptr;
      if (auto it = best->methods.find(request.method()); it != best->methods.end()) {
        h = &it->second;
      } else if (request.method() == "HEAD" && best->methods.contains("GET")) {
        h = &best->methods.at("GET");
      } else if (auto any = best->methods.find(""); any != best->methods.end()) {
        h = &any->second;
      }
      if (h) {
        request.params_ = std::move(best_params);
        return (*h)(request);
      }
      Response r = Response::empty(405);
      r.header("allow", best->allow);
      return answer_now(std::move(r));
    }
    if (!fallback) return answer_now(Response::text(404, "not found"));
    return fallback(request);
  }
};

Task<Response> answer_now(Response r) { co_return r; }

Router::Router() : impl_(std::make_shared<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
  auto segments = parse_pattern(pattern);
  auto& p = impl_->paths[shape_of(segments)];
  if (p.segments.empty()) p.segments = std::move(segments);
  const auto [it, added] = p.methods.emplace(std::string(method), std::move(handler));
  assert(added && "a route given twice");
  (void)it;
  (void)added;
  p.allow = allow_of(p.methods);
  impl_->index();
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& [shape, p] : other.impl_->paths) {
    [[maybe_unused]] const auto [it, added] = impl_->paths.emplace(shape, std::move(p));
    assert(added && "one path in two merged routers");
  }
  if (other.impl_->fallback) {
    assert(!impl_->fallback && "two fallbacks");
    impl_->fallback = std::move(other.impl_->fallback);
  }
  impl_->index();
  return *this;
}

Router& Router::fallback(Handler handler) {
  impl_->fallback = std::move(handler);
  return *this;
}

Router& Router::layer(Middleware middleware) {
  assert(!impl_->layer && "one layer");
  impl_->layer = std::move(middleware);
  return *this;
}

Router& Router::with_state(std::shared_ptr<const void> state) {
  impl_->state = std::move(state);
  return *this;
}

void Router::each_route(const std::function<void(std::string_view method, std::string_view pattern)>& visit) const {
  std::vector<std::pair<std::string, const Path*>> patterns;
  for (const auto& [shape, p] : impl_->paths) patterns.emplace_back(pattern_text(p.segments, true), &p);
  std::sort(patterns.begin(), patterns.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [pattern, p] : patterns) {
    for (const auto& [method, handler] : p->methods) visit(method, pattern);
  }
}

Task<Response> Router::handle(Request& request) const {
  request.state_ = impl_->state;
  if (!impl_->layer) return impl_->dispatch(request);
  // Not a coroutine lambda, which would refer to a copy of itself that Next may not keep: it hands on the
  // dispatch's task, which refers to the router only.
  Next next = [impl = impl_](Request& r) { return impl->dispatch(r); };
  return impl_->layer(request, std::move(next));
}

// ---------------------------------------------------------------------------------------------------------------
// Serving

namespace {

namespace texts {
constexpr std::string_view other_user = "local server: refused the connections of another user of this computer, uid ";
constexpr std::string_view peers_unknown =
    "local server: the kernel does not say whose a connection is, so every connection of this computer is taken in: ";
}  // namespace texts

// The connections of one server, so that a stop can close those that wait for a request, and the sweep those whose
// wait is over.
struct Registry {
  struct Entry {
    std::weak_ptr<detail::Connection> conn;
    asio::any_io_executor strand;
  };

  explicit Registry(ServeOptions o) : options(o) {}

  const ServeOptions options;
  // The steady clock in milliseconds as the last sweep read it: deadlines are set from it without a clock read
  // on every request, and are met within a sweep's tick.
  std::atomic<std::int64_t> now_ms{0};
  std::mutex mutex;
  std::map<std::uint64_t, Entry> open;
  std::uint64_t next_id = 0;
  bool stopping = false;
  asio::any_io_executor owner;           // the serving loop's strand
  asio::steady_timer* drained = nullptr;  // cancelled, on `owner`, when the last connection leaves a stop

  std::uint64_t add(Entry e) {
    std::lock_guard lock(mutex);
    open.emplace(next_id, std::move(e));
    return next_id++;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex);
    open.erase(id);
    if (stopping && open.empty() && drained) asio::post(owner, [t = drained] { t->cancel(); });
  }
  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }
  // Closes every connection whose wait for a request head is over.
  void sweep(std::int64_t now) {
    now_ms.store(now, std::memory_order_relaxed);
    std::lock_guard lock(mutex);
    for (auto& [id, e] : open) {
      const auto c = e.conn.lock();
      if (!c) continue;
      const auto due = c->deadline.load(std::memory_order_relaxed);
      if (due == 0 || due > now) continue;
      asio::post(e.strand, [conn = e.conn, now] {
        // On the strand the head may have come meanwhile; the deadline says.
        auto c = conn.lock();
        if (!c) return;
        const auto due = c->deadline.load(std::memory_order_relaxed);
        if (due == 0 || due > now) return;
        boost::system::error_code ignored;
        c->socket.close(ignored);
      });
    }
  }
  std::int64_t deadline_after(std::chrono::milliseconds wait) const {
    return now_ms.load(std::memory_order_relaxed) + wait.count();
  }

  // Marks the stop and closes every idle connection; true when none is open.
  bool stop(asio::steady_timer* timer) {
    std::lock_guard lock(mutex);
    stopping = true;
    drained = timer;
    for (auto& [id, e] : open) {
      asio::post(e.strand, [conn = e.conn] {
        if (auto c = conn.lock(); c && c->idle) {
          boost::system::error_code ignored;
          c->socket.close(ignored);
        }
      });
    }
    return open.empty();
  }
};

http::status_class class_of(std::uint16_t status) { return http::to_status_class(status); }

bool bodiless(std::uint16_t status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// How the head frames the body that follows it.
struct Framing {
  enum class Kind : std::uint8_t { none, length, chunked };
  Kind kind = Kind::none;
  std::size_t length = 0;
};

// Connection, Content-Length and Transfer-Encoding are the layer's.
bool layer_header(std::string_view name) {
  switch (name.size()) {
    case 10: return base::text::equals_ignore_ascii_case(name, "connection");
    case 14: return base::text::equals_ignore_ascii_case(name, "content-length");
    case 17: return base::text::equals_ignore_ascii_case(name, "transfer-encoding");
    default: return false;
  }
}

// The answer's head, written into one buffer: the status line, the handler's lines (those of one name together,
// in the order of the name's first line, each value without blanks at its ends), "Connection: close" when the
// connection ends after it, then the body's framing.
std::string answer_head(const Response& r, bool keep_alive, Framing framing) {
  std::string_view reason = base::net::reason_phrase(r.status);
  if (reason.empty()) reason = http::obsolete_reason(static_cast<http::status>(r.status));
  std::size_t size = 64 + reason.size();
  for (const auto& [n, v] : r.headers) size += n.size() + v.size() + 4;
  std::string out;
  out.reserve(size);
  out += "HTTP/1.1 "sv;
  std::array<char, 8> digits{};
  const auto code = std::to_chars(digits.data(), digits.data() + digits.size(), r.status);
  out.append(digits.data(), code.ptr);
  out += ' ';
  out += reason;
  out += "\r\n"sv;
  const auto line = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": "sv;
    out += base::text::trim_blanks(value);
    out += "\r\n"sv;
  };
  const auto& lines = r.headers;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view name = lines[i].first;
    if (layer_header(name)) continue;
    bool later = false;
    for (std::size_t j = 0; j < i && !later; ++j) {
      later = base::text::equals_ignore_ascii_case(lines[j].first, name);
    }
    if (later) continue;  // written with the first line of its name
    line(name, lines[i].second);
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (base::text::equals_ignore_ascii_case(lines[j].first, name)) line(lines[j].first, lines[j].second);
    }
  }
  if (!keep_alive) out += "Connection: close\r\n"sv;
  if (framing.kind == Framing::Kind::length) {
    const auto length = std::to_chars(digits.data(), digits.data() + digits.size(), framing.length);
    out += "Content-Length: "sv;
    out.append(digits.data(), length.ptr);
    out += "\r\n"sv;
  } else if (framing.kind == Framing::Kind::chunked) {
    out += "Transfer-Encoding: chunked\r\n"sv;
  }
  out += "\r\n"sv;
  return out;
}

// The head and, unless it goes alone, the body after it in one write; true when all of it went out. The socket's
// own writes, without asio::async_write's composed operation around them (one layer of handler and executor on
// every answer): a small answer goes in the first.
Task<bool> write_whole(tcp::socket& socket, const std::string& head, std::string_view body) {
  std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body.data(), body.size())};
  std::size_t left = head.size() + body.size();
  while (left > 0) {
    auto [ec, n] = co_await socket.async_write_some(pieces, kTuple);
    if (ec) co_return false;
    left -= n;
    for (auto& piece : pieces) {
      const std::size_t went = std::min(n, piece.size());
      piece += went;
      n -= went;
    }
  }
  co_return true;
}

Task<void> write_simple(tcp::socket& socket, std::uint16_t status, std::string body) {
  const Response r = Response::text(status, std::move(body));
  const std::string head = answer_head(r, false, {Framing::Kind::length, r.body.size()});
  co_await write_whole(socket, head, r.body);
}

// Writes the answer; false when the connection must not carry another request.
Task<bool> write_response(detail::Connection& conn, Response response, bool head_only, bool keep_alive) {
  auto& socket = conn.socket;
  if (response.stream) {
    const bool with_body = !head_only && !bodiless(response.status);
    const std::string head =
        answer_head(response, keep_alive, {with_body ? Framing::Kind::chunked : Framing::Kind::none, 0});
    const std::string_view no_body;
    if (!co_await write_whole(socket, head, no_body)) co_return false;
    if (!with_body) co_return keep_alive;
    while (true) {
      auto piece = co_await response.stream();
      if (!piece) {
        // No final chunk: the browser must not take a cut answer for a whole one.
        co_return false;
      }
      if (!*piece) break;
      if ((*piece)->empty()) continue;
      auto [wec, wn] = co_await asio::async_write(socket, http::make_chunk(asio::buffer(**piece)), kTuple);
      if (wec) co_return false;  // the browser went away; the producer is dropped unasked
    }
    auto [lec, ln] = co_await asio::async_write(socket, http::make_chunk_last(), kTuple);
    co_return !lec && keep_alive;
  }
  std::string_view body;
  Framing framing;
  if (response.static_body && !bodiless(response.status)) {
    body = *response.static_body;
    framing = {Framing::Kind::length, body.size()};
  } else if (!bodiless(response.status)) {
    body = response.body;
    framing = {Framing::Kind::length, body.size()};
  }
  const std::string head = answer_head(response, keep_alive, framing);
  const std::string_view sent_body = head_only ? std::string_view() : body;
  const bool sent = co_await write_whole(socket, head, sent_body);
  co_return sent && keep_alive;
}

// Ends the connection. A body the handler left unread is read away for a moment first, so that the client gets
// the answer rather than a reset.
Task<void> linger_close(detail::Connection& conn) {
  boost::system::error_code ignored;
  conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (conn.socket.is_open() && !conn.broken && conn.parser && !conn.parser->is_done() && !conn.expects_continue) {
    auto drain = [](tcp::socket& socket) -> Task<void> {
      std::array<char, kPieceSize> sink;
      std::size_t total = 0;
      while (total < (std::size_t{4} << 20)) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
        if (ec) break;
        total += n;
      }
    };
    (void)co_await base::rt::timeout(std::chrono::seconds(1), drain(conn.socket));
  }
  conn.socket.close(ignored);
}

Task<void> serve_connection(std::shared_ptr<detail::Connection> conn, std::shared_ptr<const Router> router,
                            std::shared_ptr<Registry> registry) {
  bool first = true;
  while (!registry->is_stopping()) {
    conn->parser.emplace();
    conn->parser->header_limit(kHeadLimit);
    conn->parser->body_limit(boost::none);
    conn->idle = true;
    // A kept-alive connection may wait for its next request for the idle time; from that request's first byte
    // (from the start, for the first request and for one already read) its head has the head time.
    const bool before_first_byte = !first && conn->buffer.size() == 0;
    conn->before_first_byte = before_first_byte;
    conn->deadline.store(registry->deadline_after(before_first_byte ? registry->options.idle_timeout
                                                                    : registry->options.head_timeout),
                         std::memory_order_relaxed);
    detail::Connection* c = conn.get();
    const Registry* r = registry.get();
    auto [ec, n] = co_await read_head(conn->socket, conn->buffer, *conn->parser, [c, r] {
      if (!c->before_first_byte) return;
      c->before_first_byte = false;
      c->deadline.store(r->deadline_after(r->options.head_timeout), std::memory_order_relaxed);
    });
    conn->deadline.store(0, std::memory_order_relaxed);
    first = false;
    conn->idle = false;
    if (ec == http::error::header_limit) {
      co_await write_simple(conn->socket, 431, "request header fields too large");
      break;
    }
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::bad_descriptor) {
      break;
    }
    if (ec) {
      if (n > 0 || conn->buffer.size() > 0) co_await write_simple(conn->socket, 400, "bad request");
      break;
    }
    auto& head = *conn->parser;
    if (auto expect = find_line(head.lines, "expect")) {
      conn->expects_continue = base::text::equals_ignore_ascii_case(*expect, "100-continue") && !head.is_done();
    }
    const bool wants_keep_alive = head.keep_alive();
    Request request(std::move(head.method), std::move(head.target), std::move(head.lines), conn);
    const bool head_only = request.method() == "HEAD";

    Response response = co_await router->handle(request);
    if (response.take_over) {
      auto taker = std::move(response.take_over);
      auto ex = conn->socket.get_executor();
      auto handed = taker(std::move(conn->socket), std::move(conn->buffer));
      asio::co_spawn(ex, std::move(handed), asio::detached);
      co_return;
    }
    const bool keep = wants_keep_alive && request.body_done() && !conn->broken && !registry->is_stopping() &&
                      class_of(response.status) != http::status_class::informational;
    if (!co_await write_response(*conn, std::move(response), head_only, keep)) break;
  }
  co_await linger_close(*conn);
}

Task<void> session(std::shared_ptr<detail::Connection> conn, std::shared_ptr<const Router> router,
                   std::shared_ptr<Registry> registry) {
  auto strand = co_await asio::this_coro::executor;
  Registry::Entry entry{conn, strand};
  const auto id = registry->add(std::move(entry));
  try {
    co_await serve_connection(conn, router, registry);
  } catch (...) {
    registry->remove(id);
    throw;
  }
  registry->remove(id);
}

// A connection's strand. Over the io_context's own executor where the runtime gives one, so that a handler of
// the connection goes through one type-erased executor, not two.
asio::any_io_executor connection_strand(const asio::any_io_executor& io) {
  if (const auto* plain = io.target<asio::io_context::executor_type>()) return asio::make_strand(*plain);
  return asio::make_strand(io);
}

// Whether a connection comes from a process of this user, or of root, on this computer. One that the kernel
// cannot place is taken in where it cannot place any (the log says so once), and closed where its socket is gone.
class PeerCheck {
 public:
  bool admits(tcp::socket& socket) {
    const auto peer = platform::sockets::tcp_peer(socket.native_handle());
    if (!peer) {
      if (!peer.error().unavailable) return false;
      if (!told_unavailable_) {
        told_unavailable_ = true;
        base::log::warn(kLogTarget, std::string(texts::peers_unknown) + peer.error().text);
      }
      return true;
    }
    if (!peer->held) return false;  // its process has closed it already
    if (platform::sockets::AllowedPeers{::geteuid(), true}.admit(peer->uid)) return true;
    if (told_refused_.insert(peer->uid).second) {
      base::log::warn(kLogTarget, std::string(texts::other_user) + std::to_string(peer->uid));
    }
    return false;
  }

 private:
  bool told_unavailable_ = false;
  std::set<uid_t> told_refused_;  // each user is named once
};

// Every tick, the connections whose wait for a head is over are closed.
Task<void> sweep_loop(std::shared_ptr<Registry> registry) {
  const auto clock = base::rt::clock_of(co_await asio::this_coro::executor);
  const auto shortest = std::min(registry->options.head_timeout, registry->options.idle_timeout);
  const auto tick = std::clamp(shortest / 5, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  while (true) {
    co_await base::rt::sleep(tick);
    registry->sweep(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count());
  }
}

Task<std::expected<void, std::string>> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                                   std::shared_ptr<Registry> registry) {
  const auto io = base::rt::io_executor(acceptor.get_executor());
  PeerCheck peers;
  while (true) {
    const asio::any_io_executor strand = connection_strand(io);
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (ec == asio::error::operation_aborted) co_return std::expected<void, std::string>{};
    if (ec) {
      // A full descriptor table or a peer gone before the accept is not the end of the server.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space) {
        continue;
      }
      co_return std::unexpected(ec.message());
    }
    // Another user's process is turned away before a byte is read: it could otherwise hold connections open.
    if (registry->options.own_user_only && !peers.admits(socket)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // A streamed answer goes out in several small writes (head, chunks, the last chunk): with Nagle's
    // algorithm each one after the first waits for the browser's delayed acknowledgement, about 40 ms.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    auto conn = std::make_shared<detail::Connection>(std::move(socket));
    asio::co_spawn(strand, session(std::move(conn), router, registry), asio::detached);
  }
}

}  // namespace

Task<std::expected<void, std::string>> serve(tcp::acceptor acceptor, Router router,
                                             base::rt::CancellationToken shutdown, ServeOptions options) {
  auto shared_router = std::make_shared<const Router>(std::move(router));
  auto registry = std::make_shared<Registry>(options);
  registry->owner = co_await asio::this_coro::executor;
  const auto clock = base::rt::clock_of(registry->owner);
  registry->now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count();
  auto result = co_await base::rt::race(accept_loop(acceptor, shared_router, registry), sweep_loop(registry),
                                        shutdown.cancelled());
  boost::system::error_code ignored;
  acceptor.close(ignored);
  asio::steady_timer drained(registry->owner, asio::steady_timer::time_point::max());
  if (!registry->stop(&drained)) co_await drained.async_wait(kTuple);
  {
    std::lock_guard lock(registry->mutex);
    registry->drained = nullptr;
  }
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return std::expected<void, std::string>{};
}

}  // namespace desktop::server

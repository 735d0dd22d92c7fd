// The local web server's HTTP layer: requests as their handlers see them, the three kinds of answer, the router
// and the serving loop with its graceful stop.
//
//   Router r;
//   r.route("GET", "/edge/agents/{agent_id}", handler);     // "" as the method: every method
//   r.fallback(serve_ui).layer(guard).with_state(state);
//   co_await serve(std::move(acceptor), std::move(r), shutdown);
//
// A handler gets the head as it came (any method token, the raw target, every header line in order) and reads
// the body itself, whole up to the limit it names or chunk by chunk; the layer sets no body limit of its own. A
// body left unread closes the connection once the answer is written, since the next request's head cannot be
// found behind it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/rt/cancel.hpp"
#include "base/rt/task.hpp"
#include "desktop/server/decode.hpp"

namespace desktop::server {

// A request head larger than this is answered 431 (a long Cookie line must fit).
inline constexpr std::size_t kHeadLimit = 64 * 1024;

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// What a body read gave: the bytes, too long for the limit (nothing more is read), or the transport's failure.
struct BodyRead {
  ReadBody::State state = ReadBody::State::read;
  std::string bytes;
  std::string error;

  // The form that the decoding functions take; it refers to `bytes`.
  ReadBody view() const;
};

namespace detail {
struct Connection;
}

class Request {
 public:
  Request(std::string method, std::string target, HeaderLines headers, std::shared_ptr<detail::Connection> conn);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }  // as sent, percent-encoding and query included
  std::string_view path() const;                            // the target up to "?"; "/" when empty
  std::optional<std::string_view> query() const;            // after the first "?", if there is one
  const HeaderLines& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const;  // first line, name case-insensitive
  // The path parameters of the matched route, in pattern order, as they stand in the path (not decoded).
  const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }
  std::optional<std::string_view> param(std::string_view name) const;

  // The state the router was given (Router::with_state), or null.
  template <class S>
  const S& state() const {
    return *static_cast<const S*>(state_.get());
  }
  const std::shared_ptr<const void>& state_ptr() const { return state_; }

  // The whole body, up to `limit` bytes. A declared length over the limit is refused before anything is read.
  base::rt::Task<BodyRead> read_body(std::size_t limit);
  // The next piece of the body; none at its end. An error is the transport's text.
  base::rt::Task<std::expected<std::optional<std::string>, std::string>> read_chunk();
  // Whether the body has been read to its end (a request without a body has).
  bool body_done() const;

 private:
  friend class Router;
  std::string method_;
  std::string target_;
  HeaderLines headers_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::shared_ptr<const void> state_;
  std::shared_ptr<detail::Connection> conn_;
};

// The producer of a streamed answer: each call gives the next piece, none at the end, or an error, on which the
// connection is closed without the final chunk so that the browser sees a broken answer. When the browser goes
// away the producer is dropped without being asked again.
using BodyProducer = std::function<base::rt::Task<std::expected<std::optional<std::string>, std::string>>()>;

// After the handler's answer the connection is handed over whole (the socket and what was read past the head);
// the taker writes the 101 itself, and the layer neither reads, writes nor closes the socket afterwards.
using TakeOver = std::function<base::rt::Task<void>(boost::asio::ip::tcp::socket, boost::beast::flat_buffer)>;

struct Response {
  std::uint16_t status = 200;
  HeaderLines headers;  // sent in this order; Connection, Content-Length and Transfer-Encoding are the layer's
  std::string body;
  // Set: sent in place of `body` without a copy; the bytes must outlive the answer (the embedded files do).
  std::optional<std::string_view> static_body;
  BodyProducer stream;  // set: the body is streamed chunk by chunk and `body` is not used
  TakeOver take_over;   // set: the connection goes to it and nothing else is sent
  // Held until the answer is written and let go after: what must not end before it (an upstream connection
  // whose close would otherwise come between the answer and its write).
  std::shared_ptr<const void> keep;

  Response& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  std::optional<std::string_view> find_header(std::string_view name) const;

  static Response text(std::uint16_t status, std::string body);  // text/plain; charset=utf-8
  static Response html(std::uint16_t status, std::string body);  // text/html; charset=utf-8
  static Response empty(std::uint16_t status);
  static Response streamed(std::uint16_t status, BodyProducer producer);
  static Response taken_over(TakeOver taker);
  static Response rejection(const Rejection& r);  // the refusal's status and plain text
};

using Handler = std::function<base::rt::Task<Response>(Request&)>;
// The router's next step, given to its layer. Its task refers to the router and the request only, so a layer may
// hand that task on as its own and let the Next go.
using Next = std::function<base::rt::Task<Response>(Request&)>;
using Middleware = std::function<base::rt::Task<Response>(Request&, Next)>;

// An answer at hand, as a task: for a handler or a layer that otherwise hands on another's task.
base::rt::Task<Response> answer_now(Response r);

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // `method` is a method token, or "" for every method. Pattern segments are literal, "{name}" (one non-empty
  // segment) or, last, "{*name}" (the non-empty rest, slashes included). A path or method given twice is a bug.
  Router& route(std::string_view method, std::string_view pattern, Handler handler);
  // Takes the other router's routes; a path that both have is a bug, as is a second fallback.
  Router& merge(Router other);
  // Answers what no route matches (by default 404 "not found").
  Router& fallback(Handler handler);
  // Wraps every request, the fallback and the 405 included. One layer only.
  Router& layer(Middleware middleware);
  Router& with_state(std::shared_ptr<const void> state);

  // Every route the router holds, its own and those merged into it: the method ("" for every method) and the
  // pattern as it was given, ordered by pattern. For a walk over the whole table, as a test of what every route
  // refuses.
  void each_route(const std::function<void(std::string_view method, std::string_view pattern)>& visit) const;

  // Routes the request: the layer around the match, 405 with Allow for a path that matched under other methods
  // (HEAD runs GET's handler, whose body the layer leaves out), else the fallback. The task refers to the router,
  // which must outlive it.
  base::rt::Task<Response> handle(Request& request) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// What a server gives its clients, so that none of them holds it: a connection that sends nothing, or a request
// head a byte at a time, is closed once its time is up, and only this user's processes (and root's) are taken in.
struct ServeOptions {
  // A request head must be whole within this time, counted from the connection's start for its first request
  // and from the first byte of each later one.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for the first byte of its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(15);
  // A connection from a process of another user of this computer is closed as it is taken in. Where the kernel
  // cannot tell whose a connection is, it is taken in, and the log says so once.
  bool own_user_only = true;
};

// Serves `router` on the listener until `shutdown` is cancelled: then the listener is closed, connections that
// wait for a request are closed, and requests in flight finish (their connections close after the answer).
// Ends when every connection is gone; an error is the accept's failure text.
base::rt::Task<std::expected<void, std::string>> serve(boost::asio::ip::tcp::acceptor acceptor, Router router,
                                                       base::rt::CancellationToken shutdown,
                                                       ServeOptions options = {});

}  // namespace desktop::server

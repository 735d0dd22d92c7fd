/*
 * Gives handlers their view of a request and builds the answers they return. The target is kept as
 * sent and cut into path and query on demand. Both ways of reading the body draw on the
 * connection's read_piece, so bytes taken by one are gone for the other. The Response builders set
 * fields only; writing them out is the serving loop's work.
 */
#include "desktop/server/http.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/rt/task.hpp"
#include "desktop/server/connection.hpp"

namespace desktop::server {

using base::rt::Task;

using detail::find_line;
using detail::kPieceSize;
using detail::kTuple;

ReadBody BodyRead::view() const {
  switch (state) {
    case ReadBody::State::read:
      return ReadBody::of(bytes);
    case ReadBody::State::too_long:
      return ReadBody::too_long();
    case ReadBody::State::failed:
      return ReadBody::failed(error);
  }
  // Reached only by a value outside the enum, which is then treated as a failed read.
  return ReadBody::failed(error);
}

Request::Request(std::string method, std::string target, HeaderLines headers, std::shared_ptr<detail::Connection> conn)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)), conn_(std::move(conn)) {}

// "/a?x=1" gives "/a", and a target of just "?x=1" gives "/".
std::string_view Request::path() const {
  std::string_view t = target_;
  const auto q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  return t.empty() ? std::string_view("/") : t;
}

// The view points into target_. "/x?" gives an empty query, "/x" none at all.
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

// The parser may have seen the end of the message while decoded bytes still wait in `pending`; the
// body is done once both are used up.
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
  // A chunked body declares no length, so it gets past this check and is measured in the loop
  // below.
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
    // With a limit of 4, the chunks "abc" and "de" add up to 5 bytes and are refused; what was
    // gathered is dropped, so a caller never sees part of a body.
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
  // A read that succeeds without bytes has met the body's end, so it is reported like one.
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
  // The status is for whoever inspects the answer; the 101 on the wire is written by the taker.
  r.status = 101;
  r.take_over = std::move(taker);
  return r;
}

Response Response::rejection(const Rejection& rejected) { return text(rejected.status, rejected.body); }

}  // namespace desktop::server

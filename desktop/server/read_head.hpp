// Reads a message head with Beast's parser, in one coroutine of ours.
//
//   auto [ec, taken] = co_await read_head(socket, buffer, parser);
//
// What http::async_read_header does, with the same errors (end_of_stream for a stream that ends before its first
// byte, partial_message for one that ends within the head, header_limit from the parser, buffer_overflow when the
// buffer is full): reads into the buffer, at most 64 KiB and at least 512 bytes of room at a time as Beast's
// read_size gives it, each parsed at once, until the head is whole; what came after the head stays in the buffer.
// Beast's composed operations around the read are left out: their two layers cost a handler, executor copies and
// a count of outstanding work each, on every head. `taken`: the bytes the parser took.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/rt/task.hpp"

namespace desktop::server {

// What the reading does after each read that brought bytes: nothing, unless the caller says.
struct NoticeNothing {
  void operator()() const {}
};

// `on_bytes`: called after each read that brought bytes.
template <class Stream, bool isRequest, class OnBytes = NoticeNothing>
base::rt::Task<std::pair<boost::system::error_code, std::size_t>> read_head(
    Stream& stream, boost::beast::flat_buffer& buffer, boost::beast::http::basic_parser<isRequest>& parser,
    OnBytes on_bytes = {}) {
  namespace http = boost::beast::http;
  boost::system::error_code ec;
  std::size_t taken = 0;
  while (!parser.is_header_done()) {
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      taken += used;
      buffer.consume(used);
      if (ec != http::error::need_more) break;  // the head is whole, or at fault
      ec = {};
    }
    const std::size_t room = boost::beast::read_size(buffer, 65536);
    if (room == 0) {
      ec = http::error::buffer_overflow;
      break;
    }
    auto [read_ec, n] =
        co_await stream.async_read_some(buffer.prepare(room), boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    if (n > 0) on_bytes();
    if (read_ec == boost::asio::error::eof) {
      if (!parser.got_some()) {
        ec = http::error::end_of_stream;
        break;
      }
      parser.put_eof(ec);  // within the head: partial_message
      break;
    }
    if (read_ec) {
      ec = read_ec;
      break;
    }
  }
  co_return std::pair{ec, taken};
}

}  // namespace desktop::server

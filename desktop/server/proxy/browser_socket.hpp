// The settings of a websocket the loopback server accepted from the browser, shared by the platform relay and
// the local chat: whole messages up to 64 MiB in frames of up to 16 MiB, 128 KiB buffers. The websocket layer's
// own defaults (16 MiB messages, any frame size) would refuse what the platform takes.
#pragma once

#include <algorithm>
#include <cstddef>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/rt/task.hpp"

namespace desktop::server::proxy {

inline constexpr std::size_t kBrowserMessageLimit = 67'108'864;
inline constexpr std::size_t kBrowserFrameLimit = 16'777'216;
inline constexpr std::size_t kBrowserBufferBytes = 131'072;

// Sets the message bound and the write buffer of a browser's socket before its first read or write.
template <class Stream>
void configure_browser_socket(Stream& stream) {
  stream.read_message_max(kBrowserMessageLimit);
  stream.write_buffer_bytes(kBrowserBufferBytes);
}

// One whole message, refused when one of its frames is longer than `frame_limit` or all of it longer than
// 64 MiB. The websocket layer bounds only whole messages, checking the bound against each data frame's header as
// it reads it; so the bound moves along with the message: what has arrived of it, plus one frame, at most the
// message limit. A refusal closes the socket with 1009, as the layer does for a message over its bound.
template <class Stream>
base::rt::Task<boost::beast::error_code> read_message(Stream& src, boost::beast::flat_buffer& buffer,
                                                      std::size_t frame_limit = kBrowserFrameLimit) {
  std::size_t arrived = 0;
  do {
    src.read_message_max(std::min(kBrowserMessageLimit, arrived + frame_limit));
    auto [ec, n] = co_await src.async_read_some(buffer, kBrowserBufferBytes,
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return ec;
    arrived += n;
  } while (!src.is_message_done());
  co_return boost::beast::error_code{};
}

}  // namespace desktop::server::proxy

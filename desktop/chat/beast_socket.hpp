// A chat socket over a websocket that the local server upgraded and handed over for good. One reader keeps a
// read under way at all times and passes the frames on through a bounded channel, so that a relay waiting for
// something else never abandons a websocket read (which would break the stream). Pings are answered by the
// websocket itself; binary frames are dropped. Every operation on the stream starts on the stream's strand. The
// socket takes the browser socket settings of the platform relay.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "desktop/chat/socket.hpp"
#include "desktop/server/proxy/browser_socket.hpp"
#include "desktop/server/state.hpp"

namespace desktop::chat {


// The stream type the relay takes: a websocket over the browser's connection that the server handed over.
using ChatStream = boost::beast::websocket::stream<server::proxy::BrowserConnection>;

// Frames this many ahead of the relay wait in the channel; the reader waits when it is full.
inline constexpr std::size_t kFramesAhead = 16;

// Takes the stream (its handshake done) and starts its reader.
std::shared_ptr<ChatSocket> beast_chat_socket(ChatStream stream);

// The server's hand-over of a chat socket: the websocket answers the upgrade request (`request`: its head and
// what followed it), then the relay serves the socket; an upgrade that fails drops the connection.
base::rt::Task<void> local_chat_hand_over(boost::asio::ip::tcp::socket socket, std::string request,
                                          std::shared_ptr<const server::LocalServerState> state,
                                          base::text::Uuid agent_id, std::string session);

}  // namespace desktop::chat

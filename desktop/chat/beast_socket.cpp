/*
 * Lets a relay read, write and close one browser websocket from its own coroutine while the stream
 * itself is used on a single strand. A reader loop takes messages off the stream and queues the
 * text ones in a bounded channel, from which next hands them out; send and close post their work
 * to the strand and wait for the outcome on a oneshot. The reader and the posted work hold a
 * shared_ptr to the socket, so stream and buffer outlive whatever is under way. start has to run
 * before next, because it creates the channel.
 */
#include "desktop/chat/beast_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include "base/rt/channel.hpp"
#include "desktop/chat/relay.hpp"
#include "desktop/server/proxy/browser_socket.hpp"

namespace desktop::chat {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace rt = base::rt;

namespace {

class BeastChatSocket : public ChatSocket, public std::enable_shared_from_this<BeastChatSocket> {
 public:
  // The strand is built from the stream's executor, so stream_ must stay declared before strand_.
  // The settings go in before the first read, so that they bound the first message too.
  explicit BeastChatSocket(ChatStream stream)
      : stream_(std::move(stream)), strand_(asio::make_strand(stream_.get_executor())) {
    server::proxy::configure_browser_socket(stream_);
  }

  // Kept out of the constructor because shared_from_this throws until a shared_ptr owns the
  // object.
  void start() {
    auto [frames, incoming] = rt::channel<SocketFrame>(kFramesAhead);
    incoming_.emplace(std::move(incoming));
    (void)rt::spawn(read_all(shared_from_this(), std::move(frames)));
  }

  rt::Task<SocketFrame> next() override {
    // The final frame is kept, so a call after the end returns it again instead of waiting on a
    // channel that gets no more.
    if (ended_) co_return *ended_;
    auto frame = co_await incoming_->recv();
    // A channel that ends without a final frame counts as a close.
    if (!frame) frame = SocketFrame{SocketFrame::Kind::closed, {}};
    if (frame->kind != SocketFrame::Kind::text && frame->kind != SocketFrame::Kind::binary) ended_ = *frame;
    co_return std::move(*frame);
  }

  // Await one send before starting the next: the strand orders only the start of a write, and a
  // websocket stream allows one write at a time.
  rt::Task<std::expected<void, std::string>> send(std::string text) override {
    auto [done, result] = rt::oneshot<beast::error_code>();
    // The write refers to these bytes until it completes. Behind a shared_ptr they keep their
    // address while the handlers holding them are moved.
    auto payload = std::make_shared<std::string>(std::move(text));
    asio::post(strand_, [self = shared_from_this(), payload, done = std::move(done)]() mutable {
      self->stream_.text(true);
      self->stream_.async_write(asio::buffer(*payload),
                                asio::bind_executor(self->strand_, [payload, done = std::move(done)](
                                                                       beast::error_code ec, std::size_t) mutable {
                                  (void)done.send(ec);
                                }));
    });
    auto ec = co_await result.recv();
    // Two failures are told apart: the oneshot was dropped without an answer, or the write itself
    // reported an error.
    if (!ec) co_return std::unexpected(ec.error().message());
    if (*ec) co_return std::unexpected(ec->message());
    co_return std::expected<void, std::string>{};
  }

  rt::Task<void> close() override {
    auto [done, result] = rt::oneshot<beast::error_code>();
    asio::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
      // Nothing to close, for example after the page closed first, but the waiting caller still
      // needs its answer.
      if (!self->stream_.is_open()) {
        (void)done.send(beast::error_code());
        return;
      }
      // May start while a read is pending, since the stream allows one read, one write and one
      // close side by side.
      self->stream_.async_close(websocket::close_code::normal,
                                asio::bind_executor(self->strand_, [done = std::move(done)](beast::error_code ec) mutable {
                                  (void)done.send(ec);
                                }));
    });
    (void)co_await result.recv();
  }

 private:
  // One read at a time, each started on the stream's strand and never abandoned. A message over the browser
  // socket's bounds fails the read, and the websocket closes with 1009.
  rt::Task<SocketFrame> read_one() {
    auto [done, result] = rt::oneshot<SocketFrame>();
    auto read = read_frame(shared_from_this());
    asio::co_spawn(strand_, std::move(read),
                   [done = std::move(done)](std::exception_ptr e, SocketFrame frame) mutable {
                     // An exception becomes a failed frame, so the reader still passes on a last
                     // frame and ends.
                     if (e) frame = SocketFrame{SocketFrame::Kind::failed, "websocket read failed"};
                     (void)done.send(std::move(frame));
                   });
    auto frame = co_await result.recv();
    if (!frame) co_return SocketFrame{SocketFrame::Kind::failed, frame.error().message()};
    co_return std::move(*frame);
  }

  // Static with the pointer as a parameter: the coroutine frame then owns a reference for as long
  // as the read lasts.
  static rt::Task<SocketFrame> read_frame(std::shared_ptr<BeastChatSocket> self) {
    // Reads append, so without this a message would begin with the one before it.
    self->buffer_.clear();
    const auto ec = co_await server::proxy::read_message(self->stream_, self->buffer_);
    // A connection that ends without a close frame is treated like a proper close; other errors
    // are failures.
    if (ec == websocket::error::closed || ec == asio::error::eof) co_return SocketFrame{SocketFrame::Kind::closed, {}};
    if (ec) co_return SocketFrame{SocketFrame::Kind::failed, ec.message()};
    const auto kind = self->stream_.got_text() ? SocketFrame::Kind::text : SocketFrame::Kind::binary;
    co_return SocketFrame{kind, beast::buffers_to_string(self->buffer_.data())};
  }

  static rt::Task<void> read_all(std::shared_ptr<BeastChatSocket> self, rt::Sender<SocketFrame> frames) {
    for (;;) {
      auto frame = co_await self->read_one();
      if (frame.kind == SocketFrame::Kind::binary) continue;
      // Taken before the frame is moved away. The send below waits while 16 frames are queued,
      // which also holds back the next read.
      const bool last = frame.kind != SocketFrame::Kind::text;
      if (!co_await frames.send(std::move(frame))) co_return;  // the relay has gone
      if (last) co_return;
    }
  }

  ChatStream stream_;
  // Every operation on the stream starts here, and its steps continue here.
  asio::any_io_executor strand_;
  beast::flat_buffer buffer_;
  std::optional<rt::Receiver<SocketFrame>> incoming_;
  // Touched by next alone, without a lock, so calls of next must not overlap.
  std::optional<SocketFrame> ended_;
};

}  // namespace

base::rt::Task<void> local_chat_hand_over(asio::ip::tcp::socket socket, std::string request,
                                          std::shared_ptr<const server::LocalServerState> state,
                                          base::text::Uuid agent_id, std::string session) {
  ChatStream stream(std::move(socket));
  // The server has already read the request from the socket, so the handshake is given those
  // bytes. They are a by-value parameter and live in the coroutine frame across the wait; as_tuple
  // returns the error instead of throwing it.
  auto [ec] = co_await stream.async_accept(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await local_chat_socket(beast_chat_socket(std::move(stream)), std::move(state), agent_id, std::move(session));
}

std::shared_ptr<ChatSocket> beast_chat_socket(ChatStream stream) {
  auto socket = std::make_shared<BeastChatSocket>(std::move(stream));
  socket->start();
  return socket;
}

}  // namespace desktop::chat

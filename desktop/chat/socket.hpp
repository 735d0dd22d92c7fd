// The relay's side of a chat socket: frames in arrival order from one reader, and sends in order from the
// relay's own task.
#pragma once

#include <expected>
#include <string>

#include "base/rt/task.hpp"

namespace desktop::chat {

struct SocketFrame {
  enum class Kind {
    text,
    binary,
    closed,  // a close frame or the end of the stream
    failed,  // a read error; `data` says which
  };
  Kind kind = Kind::closed;
  std::string data;
};

class ChatSocket {
 public:
  virtual ~ChatSocket() = default;
  // The next frame. Abandoning the wait (a lost race) takes no frame away. After `closed` or `failed`, every
  // call answers the same.
  virtual base::rt::Task<SocketFrame> next() = 0;
  // One text message; the error is the socket's.
  virtual base::rt::Task<std::expected<void, std::string>> send(std::string text) = 0;
  // Close 1000, then the connection is released. Never fails.
  virtual base::rt::Task<void> close() = 0;
};

}  // namespace desktop::chat

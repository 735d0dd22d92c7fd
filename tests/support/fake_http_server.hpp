// A scriptable HTTP/1.1 server on 127.0.0.1 for tests, running on a thread of its own (so it keeps answering
// in real time whatever clock the code under test uses).
//
// Every request is recorded (method, target, header lines in order, body). Replies come from a script, in
// order; when the script is empty the handler answers, and without a handler the reply is a 404.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderList headers;  // as received, in order, names as the client wrote them
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // first value, name case-insensitive
  std::vector<std::string> header_names() const;                     // lower-cased, in order
};

struct ScriptedReply {
  enum class Action {
    Answer,  // send the reply
    Stall,   // read the request and never answer
    Close,   // read the request and close the connection without a word
    // Accept a websocket upgrade and echo every message as it came (text as text, binary as binary), until the
    // client closes. A text message "ping:X" is preceded by a ping with the payload X from this side; the
    // payloads of the pings received are kept (socket_pings()).
    EchoSocket,
  };
  struct Part {
    std::chrono::milliseconds delay{0};  // waited before this part is written
    std::string data;
  };

  Action action = Action::Answer;
  std::uint16_t status = 200;
  std::string reason = "Whatever";  // the server's own phrase; clients must not show it
  HeaderList headers;
  std::string body;                       // sent at once after the head, unless `parts` is set
  std::vector<Part> parts;                // the body in pieces, each after its delay
  std::chrono::milliseconds head_delay{0};
  std::optional<std::size_t> content_length;  // declared length; default: the body's real length
  bool chunked = false;                       // the body and each part as chunks, with no declared length
  bool close_after = false;                   // close the connection once the reply is written
  // A long poll: asked every 10 ms, on the server's thread, until it gives the reply to send; the server
  // answers other connections meanwhile. The fields above are not used.
  std::function<std::optional<ScriptedReply>()> pending;

  static ScriptedReply json(std::uint16_t status, std::string body, HeaderList extra = {});
  static ScriptedReply text(std::uint16_t status, std::string body, HeaderList extra = {});
  static ScriptedReply stall();
  static ScriptedReply close();
  static ScriptedReply later(std::function<std::optional<ScriptedReply>()> ready);
  static ScriptedReply echo_socket();
};

class FakeHttpServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  FakeHttpServer();
  // With its listener made as `listener_owner`'s (a test that runs as root plays another user of this computer
  // so); the connections it takes are still this process's.
  explicit FakeHttpServer(std::optional<uid_t> listener_owner);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "") const;  // "http://127.0.0.1:<port>" followed by path

  void push(ScriptedReply reply);
  void set_handler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits in real time until at least n requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::size_t connection_count() const;
  // The payloads of the pings that echoed sockets received, in arrival order.
  std::vector<std::string> socket_pings() const;

 private:
  friend struct FakeHttpServerAccess;
  struct Impl;
  ScriptedReply next_reply(const RecordedRequest& request);

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;
  std::vector<ScriptedReply> script_;
  std::size_t script_pos_ = 0;
  Handler handler_;
  std::size_t connections_ = 0;
  std::vector<std::string> socket_pings_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
std::uint16_t refused_port();

}  // namespace test_support

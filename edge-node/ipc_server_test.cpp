/*
 * Runs the daemon socket server on a real Unix socket and checks what a client and the log can see
 * of it. The fixture starts serve() on a two-thread runtime with its socket and log in a temporary
 * folder, while the test thread acts as one or more blocking clients. Since a refused request gets
 * no reply, the tests pair the missing reply with the reason found in the log file, and handled_
 * tells whether the handler was reached. A test that uses the fixture's server calls start()
 * first; TearDown stops it and then resets the logger.
 */
#include "edge-node/ipc_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/rt/runtime.hpp"
#include "platform/sockets.hpp"
#include "tests/support/temp_dir.hpp"

namespace node::ipc_server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Requests are signed, the server is started and the socket name is derived with this one key, so
// client and server agree on all three.
constexpr std::string_view key = "node-key-for-tests";

// A blocking client end.
class Client {
 public:
  explicit Client(const std::filesystem::path& path) {
    auto fd = platform::sockets::connect_to(path.native());
    connected_ = fd.has_value();
    // The descriptor passes to this object, which closes it in the destructor. A failed connection
    // is kept as -1, and connected() lets a test tell the two apart.
    fd_ = fd ? fd->release() : -1;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  // MSG_NOSIGNAL matters because the server may close first: a plain send to a closed peer would
  // raise SIGPIPE and end the test process. The result is dropped, as a test judges by the reply
  // or the close.
  void send_raw(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void send_frame(std::string_view body) {
    auto n = static_cast<std::uint32_t>(body.size());
    // Lowest byte first: a body of 300 bytes (0x012C) is announced as 2C 01 00 00.
    char length[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    send_raw(std::string_view(length, 4));
    send_raw(body);
  }
  // Ends only the sending side. The server reads an end of file, while this client can still wait
  // for the reply or the close.
  void close_write() { ::shutdown(fd_, SHUT_WR); }

  // The reply frame, or none when the server closed without one (or nothing came within `limit`).
  std::optional<std::string> reply(std::chrono::milliseconds limit = 5000ms) {
    // Bytes are gathered until the server closes, since one recv may return just a part of the
    // frame.
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Worked out anew in each round, so `limit` bounds the whole reply and not each piece of it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result a reset. Both end the reading, and the
      // bytes gathered so far decide whether there was a reply.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (got.size() < 4) return std::nullopt;
    // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended where char is
    // signed: 0xC8 would otherwise turn into 0xFFFFFFC8 and spoil the higher bytes. The top byte
    // is widened to 32 unsigned bits before its shift.
    std::uint32_t n = std::uint8_t(got[0]) | std::uint8_t(got[1]) << 8 | std::uint8_t(got[2]) << 16 |
                      std::uint32_t(std::uint8_t(got[3])) << 24;
    // Checks that the server sent exactly one frame and then closed, with nothing missing and
    // nothing after it.
    EXPECT_EQ(got.size(), 4 + n);
    return got.substr(4);
  }
  // Whether the server has closed this connection by now (with what was sent left unread, the close resets it).
  bool closed_within(std::chrono::milliseconds limit) {
    // A close makes the descriptor readable too, so poll wakes for data and for the end alike; the
    // recv below tells them apart. A byte of data counts as not closed.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Gives the JSON body alone; send_frame puts the length in front.
std::string signed_status() {
  auto request = edge::ipc::sign_request(edge::ipc::request::Status{}, key);
  EXPECT_TRUE(request.has_value());
  return request->to_json();
}

// Holds one server and what it needs for the length of a test. The handler refers to this object,
// so the server has to be joined before the members go, which TearDown sees to.
class DaemonServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log goes to a file because the reason for a refusal can be read there and nowhere on the
    // connection.
    log_file_ = tmp_ / "node.log";
    base::log::Options log;
    log.output = base::log::Output::file;
    log.file = log_file_;
    log.filter = *base::log::Filter::parse("info");
    ASSERT_TRUE(base::log::init(log).has_value());
  }
  void TearDown() override {
    // The server is joined before the logger is reset, so its last lines still go to this test's
    // file. After a test that stopped it already, this call does nothing.
    stop();
    (void)base::log::init(base::log::Options{});
  }

  void start(ServerOptions options = {}, std::string owner = platform::sockets::current_user_sid()) {
    // Set over whatever the caller passed, so a test server stays inside its own temporary folder.
    options.socket_dir = tmp_ / "run";
    RequestHandler handler = [this](edge::ipc::DaemonRequest request) -> base::rt::Task<base::json::Value> {
      // Counts the requests that reached the handler, that is, those that passed the server's
      // checks. It is atomic because the handler runs on the runtime's threads while the test
      // thread reads the count.
      ++handled_;
      if (std::holds_alternative<edge::ipc::request::StartService>(request)) {
        co_return edge::ipc::reply_error("service not found");
      }
      co_return edge::ipc::reply_ok(base::json::Value("fine"));
    };
    server_ = runtime_.spawn(serve(std::string(key), std::move(owner), std::move(handler), shutdown_, options));
    auto name = edge::ipc::pipe_name(key);
    path_ = *platform::sockets::socket_path_in(tmp_ / "run", name);
    // Ready once the socket file is there and is not one left from before.
    auto inode = [&]() -> ino_t {
      struct stat st {};
      return ::lstat(path_.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    ino_t before = inode();
    // At most 400 rounds of 5 ms, about two seconds. A server task that has ended also ends the
    // wait, since no socket will come from it.
    for (int i = 0; i < 400 && (inode() == 0 || inode() == before) && !server_done(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }
  bool server_done() { return server_ && server_->is_finished(); }
  // Cancels the server, waits for its end and gives back what serve() returned. Three results are
  // nested here: that of block_on, that of the join and, innermost, that of serve; a failure of
  // the outer two is turned into its message. With no server it returns success, so it may be
  // called twice.
  std::expected<void, std::string> stop() {
    if (!server_) return {};
    shutdown_.cancel();
    auto r = runtime_.block_on(server_->join());
    server_.reset();
    if (!r) return std::unexpected(r.error().message());
    if (!*r) return std::unexpected(r->error().message());
    return **r;
  }
  std::string log_text() {
    base::log::flush();
    std::ifstream in(log_file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits until the log holds `text`.
  bool logged(std::string_view text) {
    // Polls for about two seconds (200 rounds of 10 ms), because another thread writes the line
    // and the client may see the close before the line is in the file.
    for (int i = 0; i < 200; ++i) {
      if (log_text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared first and so destroyed last: the folder with the log and the socket outlives the
  // runtime and the server handle.
  test_support::TempDir tmp_;
  std::filesystem::path log_file_;
  std::filesystem::path path_;
  base::rt::Runtime runtime_ = base::rt::Runtime::multi_thread(2);
  base::rt::CancellationToken shutdown_;
  std::optional<base::rt::JoinHandle<std::expected<void, std::string>>> server_;
  std::atomic<int> handled_{0};
};

TEST_F(DaemonServer, AnswersASignedRequestWithASignedReplyAndRefusesItsReplay) {
  start();
  std::string request = signed_status();
  // Kept from the request because the reply is verified against it, which ties the reply to this
  // very request.
  auto nonce = edge::ipc::AuthenticatedRequest::from_json(request)->nonce;
  {
    Client client(path_);
    ASSERT_TRUE(client.connected());
    client.send_frame(request);
    auto reply = client.reply();
    ASSERT_TRUE(reply.has_value());
    auto response = edge::ipc::AuthenticatedResponse::from_json(*reply);
    ASSERT_TRUE(response.has_value()) << *reply;
    EXPECT_TRUE(edge::ipc::verify_response(*response, nonce, key).has_value());
    EXPECT_EQ(base::json::to_string(response->body), R"({"ok":true,"result":"fine"})");
  }
  {
    // The same bytes once more. Their signature is as good as before, so what refuses them is that
    // the server has seen the nonce.
    Client again(path_);
    again.send_frame(request);
    EXPECT_FALSE(again.reply().has_value());
  }
  EXPECT_TRUE(logged("rejected daemon IPC request: replayed IPC request"));
  // Still one: the replay was turned away before the handler.
  EXPECT_EQ(handled_.load(), 1);

  // A refusal of the handler is a signed reply too.
  auto start_unknown = edge::ipc::sign_request(edge::ipc::request::StartService{base::text::Uuid::new_v4()}, key);
  Client refused(path_);
  refused.send_frame(start_unknown->to_json());
  auto reply = refused.reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_THAT(*reply, HasSubstr(R"("body":{"error":"service not found","ok":false})"));

  // The socket is owner-only in an owner-only folder.
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so any bit beyond read and write
  // for the owner fails the check.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(DaemonServer, BadFramesAreClosedWithoutAReply) {
  start();
  // `close_write` is set for the frames cut short. Without the half-close the server would go on
  // waiting for the missing bytes and end with a timeout instead of the end of file expected here.
  struct Case {
    std::string bytes;
    bool close_write;
    std::string reason;
  };
  std::string body = signed_status();
  // In order: length 0; length 0x00100001, which is 1048577 and one more than 1 MiB; two bytes of
  // a four-byte length; 100 bytes announced but 50 sent; and valid JSON that is no request. The
  // explicit sizes are needed because a literal with NUL bytes would otherwise end at the first
  // one.
  const Case cases[] = {
      {std::string("\0\0\0\0", 4), false, "invalid IPC message length"},
      {std::string("\x01\x00\x10\x00", 4), false, "invalid IPC message length"},
      {"ab", true, "read IPC length failed: unexpected end of file"},
      {std::string("\x64\0\0\0", 4) + std::string(50, ' '), true, "read IPC body failed: early eof"},
      {std::string("\x02\0\0\0", 4) + "{}", false, "invalid IPC JSON: "},
  };
  for (const auto& c : cases) {
    Client client(path_);
    client.send_raw(c.bytes);
    if (c.close_write) client.close_write();
    EXPECT_FALSE(client.reply().has_value()) << c.reason;
    EXPECT_TRUE(logged("rejected daemon IPC request: " + c.reason)) << c.reason << "\n" << log_text();
  }
  // A body of exactly the largest size is read whole (and then refused as JSON, not as a length).
  Client largest(path_);
  // Spaces alone hold no JSON value, so the body must pass the length check and then fail in the
  // parser.
  std::string big(max_request_bytes, ' ');
  largest.send_frame(big);
  EXPECT_FALSE(largest.reply().has_value());
  EXPECT_TRUE(logged("invalid IPC JSON: "));
  EXPECT_EQ(handled_.load(), 0);
}

// A burst of bad requests is one line a second for each reason; the next line counts those left out.
TEST_F(DaemonServer, RefusalsAreLoggedAtMostOnceASecondForEachKind) {
  start();
  auto count = [&](std::string_view text) {
    const std::string log = log_text();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // Even rounds send a cut length and odd rounds a zero length, so each of the two reasons comes
  // up ten times.
  for (int i = 0; i < 20; ++i) {
    Client client(path_);
    client.send_raw(i % 2 == 0 ? std::string("ab") : std::string("\0\0\0\0", 4));
    client.close_write();
    EXPECT_FALSE(client.reply().has_value());
  }
  ASSERT_TRUE(logged("invalid IPC message length"));
  ASSERT_TRUE(logged("read IPC length failed: unexpected end of file"));
  // Leaves time for a surplus line to reach the file before the lines are counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("rejected daemon IPC request: read IPC length failed: unexpected end of file"), 1u) << log_text();
  EXPECT_EQ(count("rejected daemon IPC request: invalid IPC message length"), 1u) << log_text();

  // Lets the second that began with the first line run out, so the next refusal is logged again.
  std::this_thread::sleep_for(1000ms);
  {
    Client client(path_);
    client.send_raw("ab");
    client.close_write();
    EXPECT_FALSE(client.reply().has_value());
  }
  // Nine, because of the ten earlier refusals for this reason one was logged and the other nine
  // were held back.
  EXPECT_TRUE(logged("rejected daemon IPC request: read IPC length failed: unexpected end of file suppressed=9"))
      << log_text();

  // Reasons that differ only in their numbers are one reason.
  for (std::uint32_t length : {1048577u, 2000000u}) {
    Client client(path_);
    char bytes[4] = {char(length), char(length >> 8), char(length >> 16), char(length >> 24)};
    client.send_raw(std::string_view(bytes, 4));
    EXPECT_FALSE(client.reply().has_value());
  }
  // The stray x stands one place further on in the second body, so the two parser messages differ
  // just in the position.
  for (std::string_view body : {"{x", "{ x"}) {
    Client client(path_);
    client.send_frame(body);
    EXPECT_FALSE(client.reply().has_value());
  }
  ASSERT_TRUE(logged("rejected daemon IPC request: invalid IPC JSON: "));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("rejected daemon IPC request: invalid IPC JSON: "), 1u) << log_text();
}

TEST_F(DaemonServer, StuckClientsNeitherBlockTheServerNorStayForever) {
  ServerOptions options;
  // The two silent clients fill both places, and the checks on the third have to be through before
  // their 600 ms run out.
  options.max_connections = 2;
  options.read_deadline = 600ms;
  start(options);
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(std::make_unique<Client>(path_));
  // A third while both are open is closed at once, without a reply ...
  Client third(path_);
  // Connecting succeeds even past the limit: the server accepts the client and then closes it.
  ASSERT_TRUE(third.connected());
  // A valid request, so that nothing but the limit can be the reason for the refusal.
  third.send_frame(signed_status());
  // 200 ms is well under the read deadline of 600 ms, so a close in that time cannot come from the
  // deadline.
  EXPECT_TRUE(third.closed_within(200ms));
  EXPECT_TRUE(logged("rejected daemon IPC request: too many open connections (2)"));
  // ... and one after a connection closed is served.
  silent.front().reset();
  // Waiting for this line lets the server notice the closed connection before the fourth client
  // asks for the place.
  EXPECT_TRUE(logged("rejected daemon IPC request: read IPC length failed: unexpected end of file"));
  Client fourth(path_);
  fourth.send_frame(signed_status());
  EXPECT_TRUE(fourth.reply().has_value());
  // The silent client left is dropped when its deadline passes.
  EXPECT_TRUE(silent.back()->closed_within(3000ms));
  EXPECT_TRUE(logged("rejected daemon IPC request: read IPC length failed: timed out"));

  // A client that announced a body and stalled is dropped the same way.
  Client stalled(path_);
  // Announces 16 bytes and sends one, so the deadline strikes while the body is read and not the
  // length.
  stalled.send_raw(std::string("\x10\0\0\0{", 5));
  EXPECT_TRUE(stalled.closed_within(3000ms));
  EXPECT_TRUE(logged("rejected daemon IPC request: read IPC body failed: timed out"));
}

TEST_F(DaemonServer, StopsOnShutdownAndRemovesItsSocket) {
  start();
  ASSERT_TRUE(std::filesystem::exists(path_));
  auto stopped = stop();
  // gtest evaluates the streamed error() only when the expectation fails, so it is not called on a
  // success.
  EXPECT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(DaemonServer, TakesOverItsOwnDeadSocketButNothingElse) {
  auto name = edge::ipc::pipe_name(key);
  auto dir = platform::sockets::ensure_private_dir(tmp_ / "run");
  ASSERT_TRUE(dir.has_value());
  auto path = *platform::sockets::socket_path_in(*dir, name);

  // A socket file that nobody listens on any more is replaced.
  {
    auto address = platform::sockets::address_of(path.native());
    ASSERT_TRUE(address);
    // The descriptor is closed at the end of this block, but closing a bound Unix socket leaves
    // its file behind. That is the dead socket start() meets.
    platform::process::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::bind(fd.get(), address->get(), address->length), 0);
  }
  start();
  {
    Client client(path_);
    client.send_frame(signed_status());
    EXPECT_TRUE(client.reply().has_value());
  }

  // A second server finds the first alive and leaves its socket alone.
  auto second = runtime_.block_on(serve(std::string(key), platform::sockets::current_user_sid(),
                                        RequestHandler{}, base::rt::CancellationToken(),
                                        ServerOptions{.socket_dir = tmp_ / "run"}));
  // The outer result is block_on's and the inner one is serve's. The token passed in is not
  // cancelled by anyone, so serve came back because it failed on the socket.
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  EXPECT_THAT(second->error(), HasSubstr("create daemon named pipe failed: another daemon is listening on"));
  EXPECT_TRUE(std::filesystem::exists(path));
  // The server removes its socket as it stops, which frees the name for the link made below.
  ASSERT_TRUE(stop().has_value());

  // A link or a plain file in its place is never removed.
  std::filesystem::create_symlink(tmp_ / "elsewhere", path);
  auto linked = runtime_.block_on(serve(std::string(key), platform::sockets::current_user_sid(), RequestHandler{},
                                        base::rt::CancellationToken(), ServerOptions{.socket_dir = tmp_ / "run"}));
  ASSERT_TRUE(linked.has_value());
  ASSERT_FALSE(linked->has_value());
  EXPECT_THAT(linked->error(), HasSubstr("exists and is not a socket of this user"));
  // is_symlink looks at the link itself. exists() would follow it to a target that was not created
  // and say false.
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

TEST_F(DaemonServer, AnOwnerThatIsNoUnixUserStopsTheServerAtStart) {
  // One SID of another form, one with the prefix of Unix users but no uid after it, and one text
  // that is no SID at all.
  for (std::string owner : {"S-1-5-21-1004336348-1177238915-682003330-512", "S-1-22-1-", "nobody"}) {
    auto r = runtime_.block_on(serve(std::string(key), owner, RequestHandler{}, base::rt::CancellationToken(),
                                     ServerOptions{.socket_dir = tmp_ / "run"}));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_THAT(r->error(), HasSubstr("create named-pipe security descriptor failed: "));
  }
  // The owner is checked before anything is made on disk, so not even the folder is there.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "run"));
}

}  // namespace
}  // namespace node::ipc_server

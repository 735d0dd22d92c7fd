#include "base/net/http_client.hpp"

#include "base/net/http_status.hpp"
#include "base/net/url.hpp"
#include "base/rt/runtime.hpp"
#include "base/sys/library.hpp"
#include "base/text/utf8.hpp"

#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <curl/curl.h>
#include <fmt/core.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace asio = boost::asio;

namespace base::net {

namespace {

// libcurl is opened when the first client is made, not at start-up (see base/sys/library.hpp).
#define VELMOR_CURL_SYMBOLS(F) \
  F(library, curl_easy_cleanup) \
  F(library, curl_easy_getinfo) \
  F(library, curl_easy_init) \
  F(library, curl_easy_pause) \
  F(library, curl_easy_reset) \
  F(library, curl_easy_setopt) \
  F(library, curl_easy_strerror) \
  F(library, curl_global_init) \
  F(library, curl_multi_add_handle) \
  F(library, curl_multi_cleanup) \
  F(library, curl_multi_info_read) \
  F(library, curl_multi_init) \
  F(library, curl_multi_remove_handle) \
  F(library, curl_multi_setopt) \
  F(library, curl_multi_socket_action) \
  F(library, curl_share_cleanup) \
  F(library, curl_share_init) \
  F(library, curl_share_setopt) \
  F(library, curl_slist_append) \
  F(library, curl_slist_free_all)
struct Curl {
  VELMOR_CURL_SYMBOLS(VELMOR_LIBRARY_MEMBER)
};

std::expected<Curl, std::string> open_curl() {
  static base::sys::Library library("libcurl.so.4");
  Curl table;
  VELMOR_CURL_SYMBOLS(VELMOR_LIBRARY_BIND)
  table.curl_global_init(CURL_GLOBAL_DEFAULT);
  return table;
}

// The bound table, or why libcurl cannot be used; opened once.
const std::expected<Curl, std::string>& curl_library() {
  static const std::expected<Curl, std::string> opened = open_curl();
  return opened;
}

// Only once `curl_library()` has succeeded: every share, multi and easy handle is made after that check.
const Curl& curl() { return *curl_library(); }

// Room made for a head's header lines at its start, so that a usual head grows its list once.
constexpr std::size_t kHeadersAtOnce = 16;

// Body bytes held for a reader that has not asked for them yet; past this the transfer is paused.
constexpr std::size_t kPauseThreshold = 1 << 20;

// The most a response's header section may hold, interim blocks included, as common servers and clients allow.
constexpr std::size_t kHeaderSectionLimit = 64 << 10;
// How much of an invalid status line an error shows.
constexpr std::size_t kStatusLineShown = 80;

// The texts of this module's errors.
namespace texts {
constexpr const char* kBuilder = "invalid request: {}";
constexpr const char* kConnect = "connection failed: {}";
constexpr const char* kTimeout = "request timed out";
constexpr const char* kSend = "sending the request failed: {}";
constexpr const char* kReceive = "receiving the response failed: {}";
constexpr const char* kBody = "reading the response body failed: {}";
constexpr const char* kRedirect = "redirect failed: {}";
constexpr const char* kTooLarge = "response body too large (over {})";
constexpr const char* kCancelled = "request cancelled";
constexpr const char* kOther = "request failed: {}";
constexpr std::string_view not_admitted = "the client does not send to this listener";

constexpr const char* kBadMethod = "the method is not a valid token";
constexpr const char* kBadHeaderName = "a header name is not a valid token";
constexpr const char* kBadHeaderValue = "a header value holds a line break or NUL";
constexpr const char* kBadScheme = "the URL scheme is not http or https";
constexpr const char* kBadUrl = "the URL is not valid ({})";
constexpr const char* kBadOverride = "a host override is not valid";

constexpr const char* kTooManyRedirects = "more than {} redirects";
constexpr const char* kBadLocation = "the new location is not a valid URL";
constexpr const char* kLocationScheme = "the new location's scheme is not http or https";
constexpr const char* kDowngrade = "a request that carries credentials is not sent on from https to http";
constexpr const char* kTruncated = " \xE2\x80\xA6[truncated]";
constexpr const char* kHeaderTooLarge = "response header too large";
constexpr const char* kBadStatusLine = "invalid HTTP status line: {}";
}  // namespace texts

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

HttpError make_error(HttpErrorKind kind, std::string detail = {}) { return HttpError{kind, std::move(detail)}; }

// What a whole-body read past `cap` bytes fails with.
HttpError too_large(std::size_t cap) { return make_error(HttpErrorKind::TooLarge, byte_size(cap)); }


}  // namespace

bool HttpError::retryable() const {
  switch (kind) {
    case HttpErrorKind::Timeout:
    case HttpErrorKind::Connect:
    case HttpErrorKind::Send:
    case HttpErrorKind::Receive: return true;
    default: return false;
  }
}

std::string HttpError::text() const {
  switch (kind) {
    case HttpErrorKind::Builder: return fmt::format(texts::kBuilder, detail);
    case HttpErrorKind::Connect: return fmt::format(texts::kConnect, detail);
    case HttpErrorKind::Timeout: return texts::kTimeout;
    case HttpErrorKind::Send: return fmt::format(texts::kSend, detail);
    case HttpErrorKind::Receive: return fmt::format(texts::kReceive, detail);
    case HttpErrorKind::Body: return fmt::format(texts::kBody, detail);
    case HttpErrorKind::Redirect: return fmt::format(texts::kRedirect, detail);
    case HttpErrorKind::TooLarge: return fmt::format(texts::kTooLarge, detail);
    case HttpErrorKind::Cancelled: return texts::kCancelled;
    case HttpErrorKind::Other: return fmt::format(texts::kOther, detail);
  }
  return fmt::format(texts::kOther, detail);
}

namespace detail {

using HeadResult = std::expected<HttpResponse, HttpError>;
using ChunkResult = std::expected<std::optional<std::string>, HttpError>;
using RestResult = std::expected<std::string, HttpError>;

// A suspended caller: its completion handler and the executor it must be resumed on.
template <typename Result>
struct Waiter {
  template <typename Handler>
  explicit Waiter(Handler&& h)
      : executor(asio::get_associated_executor(h, asio::system_executor())), handler(std::forward<Handler>(h)) {}
  asio::any_io_executor executor;
  asio::any_completion_handler<void(Result)> handler;
};
using HeadHandler = Waiter<HeadResult>;
using ChunkHandler = Waiter<ChunkResult>;
using RestHandler = Waiter<RestResult>;

struct EngineCore;

// What the copies of one client share: its options, and its connection and name caches (a curl share handle,
// so that clients never reuse each other's connections though one multi handle drives them all).
struct ClientState {
  explicit ClientState(HttpClientOptions o) : options(std::move(o)) {
    if (!curl_library()) return;  // every request then fails with the reason
    share = curl().curl_share_init();
    curl().curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ClientState::lock);
    curl().curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ClientState::unlock);
    curl().curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl().curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl().curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~ClientState() {
    for (CURL* e : idle) curl().curl_easy_cleanup(e);  // they use the share
    if (share != nullptr) curl().curl_share_cleanup(share);
  }

  // An easy handle for a new transfer of this client: one an earlier transfer gave back (with every option
  // at curl's default again), or a new one. Making one costs more than the rest of a small request's setup.
  CURL* take_easy() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURL* e = idle.back();
        idle.pop_back();
        return e;
      }
    }
    return curl().curl_easy_init();
  }

  // A transfer's handle once it has left the multi handle, kept for this client's next transfer. A reset
  // keeps the system error a failure left in the handle, which would show in a later transfer's error text:
  // such a handle goes.
  void give_back(CURL* e) {
    long os_error = 0;
    if (curl().curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error == 0) {
      curl().curl_easy_reset(e);
      std::lock_guard lock(idle_mutex);
      if (idle.size() < kIdleHandles) {
        idle.push_back(e);
        return;
      }
    }
    curl().curl_easy_cleanup(e);
  }
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  // The engines of different execution contexts may use one client at the same time.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ClientState*>(user)->mutexes[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ClientState*>(user)->mutexes[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  static constexpr std::size_t kIdleHandles = 32;
  HttpClientOptions options;
  CURLSH* share = nullptr;
  std::mutex mutexes[kLocks];
  std::mutex idle_mutex;
  std::vector<CURL*> idle;  // easy handles given back, at their defaults
};

// One request in flight. Everything mutable is touched only on the engine's strand; the final head is written
// before the response is handed out and never changes afterwards.
struct Transfer : std::enable_shared_from_this<Transfer> {
  std::weak_ptr<EngineCore> engine;
  std::shared_ptr<ClientState> client;  // outlives the easy handle, which uses its share
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;  // the request's own headers, then one of the shared tails (see configure)
  curl_slist* own_headers_end = nullptr;  // the last of the request's own, whose link to the tail is cut at the end
  curl_slist* connect_to = nullptr;
  std::string body;

  // Header block being received (a block may be an interim one).
  std::uint16_t block_status = 0;
  Headers block_headers;
  std::size_t head_bytes = 0;  // of the whole header section so far
  bool head_over = false;      // past kHeaderSectionLimit; the header callback failed the transfer
  // The first bytes the peer sent, up to the end of the status line, seen before curl reads them: what an
  // error shows of a status line that curl refuses. Only on plain connections (through TLS they are not ours
  // to see).
  bool watch_status_line = false;
  curl_socket_t socket = CURL_SOCKET_BAD;  // the connection this transfer opened (none on a reused one)
  // The connection is up and the request about to go: reading it before would take a failed connect's error.
  bool connected = false;
  bool not_admitted = false;  // the client's check turned the connection down before the request went
  std::string status_line;
  std::chrono::steady_clock::time_point deadline;
  std::unique_ptr<asio::steady_timer> deadline_timer;

  // The final head.
  bool head_done = false;
  std::uint16_t status = 0;
  Headers headers;

  std::string buffer;  // body bytes not yet handed to the reader
  bool paused = false;
  bool finished = false;
  std::optional<HttpError> body_error;
  // Set on the strand once curl is done with the transfer and its end is written (buffer, body_error). From
  // then on nothing but the response's owner touches it, so the owner reads the rest and drops the response
  // in place, without a turn on the strand.
  std::atomic<bool> settled{false};

  std::optional<HeadHandler> head_handler;
  std::optional<ChunkHandler> chunk_handler;
  // A reader of the whole rest of the body: it gathers in `buffer`, at most rest_cap bytes of it.
  std::optional<RestHandler> rest_handler;
  std::size_t rest_cap = 0;
  bool rest_over = false;  // more arrived than rest_cap; the write callback failed the transfer
  std::atomic<std::uint64_t> wait_id{0};  // which wait a cancellation belongs to (set by the caller's thread)

  ~Transfer() {
    if (easy) client->give_back(easy);
    if (own_headers_end) {
      own_headers_end->next = nullptr;  // the tail is shared
      curl().curl_slist_free_all(header_list);
    }
    curl().curl_slist_free_all(connect_to);
  }

  HttpResponse make_response() { return HttpResponse(shared_from_this()); }
};

namespace {

template <typename Result>
void complete(Waiter<Result> waiter, Result value) {
  auto ex = waiter.executor;
  asio::post(ex, [h = std::move(waiter.handler), v = std::move(value)]() mutable {
    h.get_cancellation_slot().clear();
    std::move(h)(std::move(v));
  });
}

std::string os_error(CURL* easy, CURLcode code) {
  long err = 0;
  if (easy && curl().curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &err) == CURLE_OK && err != 0)
    return std::strerror(static_cast<int>(err));
  return curl().curl_easy_strerror(code);
}

HttpError classify(CURL* easy, CURLcode code, bool head_done) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN: return make_error(HttpErrorKind::Builder, curl().curl_easy_strerror(code));
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return make_error(HttpErrorKind::Connect, os_error(easy, code));
    case CURLE_OPERATION_TIMEDOUT: return make_error(HttpErrorKind::Timeout);
    case CURLE_TOO_MANY_REDIRECTS: return make_error(HttpErrorKind::Redirect, curl().curl_easy_strerror(code));
    case CURLE_SEND_ERROR:
      return make_error(head_done ? HttpErrorKind::Body : HttpErrorKind::Send, os_error(easy, code));
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return make_error(head_done ? HttpErrorKind::Body : HttpErrorKind::Receive, os_error(easy, code));
    default: return make_error(head_done ? HttpErrorKind::Body : HttpErrorKind::Other, curl().curl_easy_strerror(code));
  }
}

// What an invalid status line shows: its first 80 characters, control characters as U+FFFD.
std::string shown_status_line(std::string_view seen) {
  seen = seen.substr(0, std::min(seen.find_first_of("\r\n"), seen.size()));
  std::string line = base::text::decode_lossy(seen);
  line.resize(base::text::take_scalars(line, kStatusLineShown).size());
  std::string out;
  for (char c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) out += "\xEF\xBF\xBD";
    else out += c;
  }
  return out;
}

// A failure before the final head: the peer's own faults (a header section past its limit, a status line that
// curl refuses) in texts of ours, the rest as classify says.
HttpError head_error(const Transfer& t, CURLcode code) {
  // curl refuses a single header line past its own limit as out of memory.
  if (t.head_over || code == CURLE_OUT_OF_MEMORY) return make_error(HttpErrorKind::Receive, texts::kHeaderTooLarge);
  if (code == CURLE_UNSUPPORTED_PROTOCOL || (code == CURLE_WEIRD_SERVER_REPLY && !t.status_line.empty())) {
    // The URL was checked before the transfer started, so this is the peer's reply.
    const std::string line = t.watch_status_line ? shown_status_line(t.status_line) : std::string(curl().curl_easy_strerror(code));
    return make_error(HttpErrorKind::Receive, fmt::format(texts::kBadStatusLine, line));
  }
  if (t.not_admitted) return make_error(HttpErrorKind::Connect, std::string(texts::not_admitted));
  return classify(t.easy, code, false);
}

}  // namespace

// The curl multi handle of one execution context, driven by that context's loop through a strand.
struct EngineCore : std::enable_shared_from_this<EngineCore> {
  struct SocketWatch {
    explicit SocketWatch(const asio::strand<asio::any_io_executor>& ex) : descriptor(ex) {}
    asio::posix::stream_descriptor descriptor;
    int want = 0;
    bool pending[2] = {false, false};  // a wait for reading / writing is queued
    bool queued = false;               // in to_arm
    unsigned round = 0;                // waits of earlier rounds were cancelled
  };

  explicit EngineCore(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {
    multi = curl().curl_multi_init();
    curl().curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &EngineCore::on_socket);
    curl().curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl().curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &EngineCore::on_timer);
    curl().curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~EngineCore() { shutdown(); }

  void shutdown() {
    if (!multi) return;
    timer.cancel();
    heads_ready.clear();
    for (auto& [easy, t] : transfers) {
      curl().curl_multi_remove_handle(multi, easy);
      if (t->deadline_timer) t->deadline_timer->cancel();
      t->head_handler.reset();
      t->chunk_handler.reset();
      t->rest_handler.reset();
      t->finished = true;
    }
    transfers.clear();
    for (auto& [fd, watch] : sockets) watch->descriptor.release();
    sockets.clear();
    release_parked();
    curl().curl_multi_cleanup(multi);
    multi = nullptr;
  }

  // A cancellation of the caller's wait `id` aborts the transfer on the strand.
  void on_cancel(asio::cancellation_slot slot, const std::shared_ptr<Transfer>& t, std::uint64_t id) {
    if (!slot.is_connected()) return;
    slot.assign([weak = std::weak_ptr<Transfer>(t), self = shared_from_this(), id](asio::cancellation_type) {
      asio::post(self->strand, [weak, self, id] {
        if (auto t = weak.lock(); t && t->wait_id == id) self->abort(t, make_error(HttpErrorKind::Cancelled));
      });
    });
  }

  void start(std::shared_ptr<Transfer> t, HeadHandler handler) {
    const auto id = ++t->wait_id;
    // A cancellation before the start below runs is queued ahead of it and leaves the transfer finished. The
    // handler travels with the start rather than in the transfer: a start still queued when the loop shuts
    // down is destroyed with its handler, while a handler parked in the transfer would keep the waiting
    // coroutine, and through it the transfer, alive for ever.
    on_cancel(handler.handler.get_cancellation_slot(), t, id);
    enter([self = shared_from_this(), t, h = std::move(handler)]() mutable {
      if (t->finished || !self->multi) {
        const auto e = t->body_error.value_or(make_error(HttpErrorKind::Cancelled));
        complete(std::move(h), HeadResult(std::unexpected(e)));
        return;
      }
      t->head_handler.emplace(std::move(h));
      self->transfers.emplace(t->easy, t);
      self->keep_connections_for(self->transfers.size());
      self->watch_deadline(t);
      CURLMcode added = CURLM_OK;
      self->drive([&] { added = curl().curl_multi_add_handle(self->multi, t->easy); });
      if (added != CURLM_OK) {
        self->transfers.erase(t->easy);
        self->fail(t, make_error(HttpErrorKind::Other, "the transfer could not be started"));
      }
    });
  }

  // curl keeps at most four idle connections per transfer in its multi handle *at the moment* one is given
  // back. Transfers leave the handle as soon as they end and the next request of the same caller joins only
  // once that caller has run, so at times the count drops far below the requests in flight and curl closes
  // connections that are about to be wanted again. The cap follows the most transfers ever in flight instead.
  void keep_connections_for(std::size_t in_flight) {
    if (in_flight <= peak_in_flight) return;
    peak_in_flight = in_flight;
    curl().curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(4 * peak_in_flight));
  }

  void read(std::shared_ptr<Transfer> t, ChunkHandler handler) {
    const auto id = ++t->wait_id;
    // A cancellation before the read below runs is queued ahead of it and leaves the transfer finished.
    on_cancel(handler.handler.get_cancellation_slot(), t, id);
    enter([self = shared_from_this(), t, h = std::move(handler)]() mutable {
      if (!t->buffer.empty()) {
        complete(std::move(h), ChunkResult(std::exchange(t->buffer, {})));
      } else if (t->finished || !self->multi) {
        if (t->body_error) complete(std::move(h), ChunkResult(std::unexpected(*t->body_error)));
        else complete(std::move(h), ChunkResult(std::nullopt));
        return;
      } else {
        t->chunk_handler.emplace(std::move(h));
      }
      self->resume(t);
    });
  }

  // The whole rest of the body in one wait, as read_chunk until its end would give it, or TooLarge (and the
  // transfer abandoned) once more than `cap` bytes of it are in.
  void read_rest(std::shared_ptr<Transfer> t, std::size_t cap, RestHandler handler) {
    const auto id = ++t->wait_id;
    on_cancel(handler.handler.get_cancellation_slot(), t, id);
    enter([self = shared_from_this(), t, cap, h = std::move(handler)]() mutable {
      if (t->buffer.size() > cap) {
        const auto e = too_large(cap);
        self->abandon(t, e);
        complete(std::move(h), RestResult(std::unexpected(e)));
      } else if (t->finished || !self->multi) {
        if (t->body_error) complete(std::move(h), RestResult(std::unexpected(*t->body_error)));
        else complete(std::move(h), RestResult(std::exchange(t->buffer, {})));
      } else {
        t->rest_cap = cap;
        t->rest_handler.emplace(std::move(h));
        self->resume(t);
      }
    });
  }

  // Called on the strand once a reader waits: a transfer paused for want of one goes on.
  void resume(const std::shared_ptr<Transfer>& t) {
    if (!t->paused || t->finished) return;
    t->paused = false;
    drive([&] {
      curl().curl_easy_pause(t->easy, CURLPAUSE_CONT);  // may deliver at once through the write callback
      drain_done();
    });
  }

  // Called on the strand: stop the transfer now and hand `error` to whoever waits (none: just drop it).
  void abort(const std::shared_ptr<Transfer>& t, std::optional<HttpError> error) {
    if (t->finished) return;
    remove(t);
    t->finished = true;
    t->buffer.clear();  // nobody reads on after this
    const auto e = error.value_or(make_error(HttpErrorKind::Cancelled));
    t->body_error = e;
    if (t->head_handler) complete(*std::exchange(t->head_handler, std::nullopt), HeadResult(std::unexpected(e)));
    if (t->chunk_handler) complete(*std::exchange(t->chunk_handler, std::nullopt), ChunkResult(std::unexpected(e)));
    if (t->rest_handler) complete(*std::exchange(t->rest_handler, std::nullopt), RestResult(std::unexpected(e)));
  }

  void fail(const std::shared_ptr<Transfer>& t, HttpError e) { abort(t, std::move(e)); }

  // Called on the strand: the reader gives up on the body. What has arrived of it and is unread goes too, also
  // when the whole body is in already.
  void abandon(const std::shared_ptr<Transfer>& t, HttpError e) {
    abort(t, e);
    t->buffer.clear();
    t->body_error = std::move(e);
  }

  void remove(const std::shared_ptr<Transfer>& t) {
    if (t->deadline_timer) t->deadline_timer->cancel();
    if (!multi || transfers.erase(t->easy) == 0) return;
    drive([&] { curl().curl_multi_remove_handle(multi, t->easy); });
    // Without transfers curl has no deadline left, but it does not always say so: after a call for a
    // deadline it names none only if it has named one since, and the call that ends the last transfer may
    // be such a call. A timer left set would hold the loop up to the transfer's total timeout.
    if (transfers.empty()) {
      due_now = false;
      deadline.reset();
      cancel_timer();
    }
  }

  void finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
    remove(t);
    t->finished = true;
    if (!t->head_done) {
      if (code == CURLE_OK) {
        // Finished without a final head seen (no blank line after the last block): use what arrived.
        long status = 0;
        curl().curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        t->status = static_cast<std::uint16_t>(status);
        t->headers = std::move(t->block_headers);
        t->head_done = true;
        if (t->head_handler) complete(*std::exchange(t->head_handler, std::nullopt), HeadResult(t->make_response()));
      } else {
        auto e = head_error(*t, code);
        t->body_error = e;
        if (t->head_handler) complete(*std::exchange(t->head_handler, std::nullopt), HeadResult(std::unexpected(e)));
      }
      t->settled.store(true, std::memory_order_release);
      return;
    }
    if (t->rest_over) {
      // Past the reader's cap: nothing of the body is kept, as when a reader gives it up.
      t->body_error = too_large(t->rest_cap);
      t->buffer.clear();
    } else if (code != CURLE_OK) {
      t->body_error = classify(t->easy, code, true);
    }
    if (t->rest_handler) {
      auto h = *std::exchange(t->rest_handler, std::nullopt);
      if (t->body_error) complete(std::move(h), RestResult(std::unexpected(*t->body_error)));
      else complete(std::move(h), RestResult(std::exchange(t->buffer, {})));
    }
    if (t->chunk_handler) {
      auto h = *std::exchange(t->chunk_handler, std::nullopt);
      if (!t->buffer.empty()) complete(std::move(h), ChunkResult(std::exchange(t->buffer, {})));
      else if (t->body_error) complete(std::move(h), ChunkResult(std::unexpected(*t->body_error)));
      else complete(std::move(h), ChunkResult(std::nullopt));
    }
    t->settled.store(true, std::memory_order_release);
  }

  void drain_done() {
    if (!multi) return;
    int left = 0;
    while (CURLMsg* msg = curl().curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = transfers.find(msg->easy_handle);
      if (it == transfers.end()) continue;
      auto t = it->second;
      finish(t, msg->data.result);
    }
  }

  void action(curl_socket_t fd, int bits) {
    if (multi) drive([&] { socket_action(fd, bits); });
  }

  // curl's own deadline is looked at only between the reads it makes, and a peer can keep it busy: the
  // transfer's deadline is also kept here, for every stage of the exchange.
  void watch_deadline(const std::shared_ptr<Transfer>& t) {
    t->deadline_timer = std::make_unique<asio::steady_timer>(strand, t->deadline);
    t->deadline_timer->async_wait(
        [engine = weak_from_this(), transfer = std::weak_ptr<Transfer>(t)](const boost::system::error_code& ec) {
          if (ec) return;
          auto self = engine.lock();
          auto t = transfer.lock();
          if (self && t) self->abort(t, make_error(HttpErrorKind::Timeout));
        });
  }

  // Before curl may read the start of a response on a plain connection (in any call: it reads on once it has
  // sent the request), its first line is noted (see Transfer::status_line).
  void note_status_lines() {
    for (auto& [easy, t] : transfers) {
      if (!t->watch_status_line || t->head_done || t->status_line.find('\n') != std::string::npos ||
          t->status_line.size() > kStatusLineShown) {
        continue;
      }
      if (t->socket == CURL_SOCKET_BAD || !t->connected) continue;
      // Only bytes that are there: a read that finds none may take the connection's error from curl.
      int ready = 0;
      if (::ioctl(t->socket, FIONREAD, &ready) != 0 || ready <= 0) continue;
      char peeked[kStatusLineShown + 2];
      const ssize_t n = ::recv(t->socket, peeked, sizeof peeked, MSG_PEEK | MSG_DONTWAIT);
      if (n <= 0) continue;
      const std::string_view seen(peeked, static_cast<std::size_t>(n));
      // Bytes curl has not read yet come again; after a read of curl's, the stream goes on.
      if (seen.starts_with(t->status_line)) t->status_line.assign(seen);
      else t->status_line.append(seen);
    }
  }

  // Called inside drive.
  void socket_action(curl_socket_t fd, int bits) {
    note_status_lines();
    int running = 0;
    curl().curl_multi_socket_action(multi, fd, bits, &running);
    drain_done();
  }

  // Runs `f` on the strand: at once where the caller may enter it (on a thread of the loop, with the strand
  // free or already its own outside any curl call), else from a posted handler. Most requests and reads
  // thus cost no turn of the loop of their own.
  template <typename F>
  void enter(F&& f) {
    if (strand.running_in_this_thread() && depth > 0) asio::post(strand, std::forward<F>(f));
    else asio::dispatch(strand, std::forward<F>(f));
  }

  // Called on the strand: runs the curl call `call`, then what curl asked for during it, in the same
  // handler: a deadline of now that a lone transfer named is met (see on_timer), the heads that arrived go
  // to their callers, and the sockets whose wants changed are armed.
  template <typename Call>
  void drive(Call&& call) {
    ++depth;
    call();
    if (--depth > 0) return;  // the outermost call settles
    if (due_now) {
      due_now = false;
      ++depth;
      socket_action(CURL_SOCKET_TIMEOUT, 0);
      --depth;
      if (due_now) {  // once in place is enough: the loop's other work gets its turn
        due_now = false;
        post_timeout();
      }
    }
    deliver_heads();
    while (!to_arm.empty()) {
      auto [fd, w] = std::move(to_arm.back());
      to_arm.pop_back();
      w->queued = false;
      if (current(fd, w)) arm(fd, w);
    }
  }

  // The final heads that arrived during the curl calls just made. They go to their callers only now, so that
  // a body that came with its head (a small answer in the same read) is already whole when the caller looks.
  void deliver_heads() {
    if (heads_ready.empty()) return;
    std::vector<std::shared_ptr<Transfer>> ready;
    ready.swap(heads_ready);
    for (auto& t : ready) {
      if (t->head_handler) complete(*std::exchange(t->head_handler, std::nullopt), HeadResult(t->make_response()));
    }
  }

  // A deadline of now is met by one handler for however many transfers asked for it before that handler
  // runs: every caller whose turn comes first adds its request, and one call sends them all.
  void post_timeout() {
    if (timeout_posted) return;
    timeout_posted = true;
    asio::post(strand, [weak = weak_from_this()] {
      auto core = weak.lock();
      if (!core) return;
      core->timeout_posted = false;
      core->action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // fd is armed once the curl call under way has returned (curl does not want socket_action re-entered
  // from its callbacks); outside one, from a fresh handler.
  void queue_arm(curl_socket_t fd, const std::shared_ptr<SocketWatch>& w) {
    if (depth == 0) {
      asio::post(strand, [self = shared_from_this(), fd, w] {
        if (self->current(fd, w)) self->arm(fd, w);
      });
      return;
    }
    if (w->queued) return;
    w->queued = true;
    to_arm.emplace_back(fd, w);
  }

  bool current(curl_socket_t fd, const std::shared_ptr<SocketWatch>& w) const {
    auto it = sockets.find(fd);
    return it != sockets.end() && it->second == w;
  }

  // curl expects level semantics (it may leave bytes unread). What is ready already is acted on from a fresh
  // handler, without a wait: on a fast peer most responses are in before their socket is armed, and a wait
  // queued for them would only be cancelled again. The directions not ready get a wait (queuing one makes the
  // reactor look at the socket's state afresh, so nothing that becomes ready in between is missed).
  void arm(curl_socket_t fd, const std::shared_ptr<SocketWatch>& w) {
    static constexpr asio::posix::descriptor_base::wait_type kWaits[2] = {
        asio::posix::descriptor_base::wait_read, asio::posix::descriptor_base::wait_write};
    static constexpr int kBits[2] = {CURL_CSELECT_IN, CURL_CSELECT_OUT};
    static constexpr int kPoll[2] = {CURL_POLL_IN, CURL_POLL_OUT};
    pollfd p{fd, 0, 0};
    if (w->want & CURL_POLL_IN) p.events |= POLLIN;
    if (w->want & CURL_POLL_OUT) p.events |= POLLOUT;
    if (p.events == 0) return;
    if (::poll(&p, 1, 0) > 0) {
      int bits = 0;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) bits |= CURL_CSELECT_IN;
      if (p.revents & POLLOUT) bits |= CURL_CSELECT_OUT;
      if (p.revents & POLLERR) bits |= CURL_CSELECT_ERR;
      asio::post(strand, [self = shared_from_this(), w, fd, bits] {
        if (self->current(fd, w)) self->act_and_rearm(fd, w, bits);
      });
      return;  // the action arms the socket again
    }
    for (int dir = 0; dir < 2; ++dir) {
      if (!(w->want & kPoll[dir]) || w->pending[dir]) continue;
      w->pending[dir] = true;
      w->descriptor.async_wait(kWaits[dir], [self = shared_from_this(), w, fd, dir, round = w->round](
                                                boost::system::error_code ec) {
        if (round != w->round) return;
        w->pending[dir] = false;
        if (ec || !self->current(fd, w) || !(w->want & kPoll[dir])) return;
        self->act_and_rearm(fd, w, kBits[dir]);
      });
    }
  }

  // fd is ready: curl acts on it, and it is armed again (its wait is spent) along with the sockets the action
  // changed.
  void act_and_rearm(curl_socket_t fd, const std::shared_ptr<SocketWatch>& w, int bits) {
    if (!multi) return;
    drive([&] {
      queue_arm(fd, w);
      socket_action(fd, bits);
    });
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<EngineCore*>(userp);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
        auto w = std::move(it->second);
        self->sockets.erase(it);
        w->want = 0;
        // A wait may be left queued (curl stopped watching before the socket was ready): it would hold the
        // loop for as long as the connection idles. Its handler, when it runs, belongs to an earlier round.
        if (w->pending[0] || w->pending[1]) {
          ++w->round;
          w->pending[0] = w->pending[1] = false;
          boost::system::error_code ignored;
          w->descriptor.cancel(ignored);
        }
        self->park(fd, std::move(w));
      }
      return 0;
    }
    auto& w = self->sockets[fd];
    if (!w) w = self->unpark(fd);
    if (!w) {
      w = std::make_shared<SocketWatch>(self->strand);
      boost::system::error_code ec;
      w->descriptor.assign(fd, ec);
      if (ec) {
        self->sockets.erase(fd);
        return -1;
      }
    }
    w->want = what;
    self->queue_arm(fd, w);
    return 0;
  }

  // A connection's socket stays registered with the loop between its transfers, parked while curl keeps the
  // connection for the next request, so that reusing it costs no registration (three system calls and
  // more). Only the sockets curl opens for connections are parked, and curl closes them through
  // on_close_socket, which takes a parked registration off its loop before the socket goes; it may run on
  // any thread (a client's last copy ends its connections), hence the lock. The registry outlives every
  // engine and client: it is never destroyed.
  struct SocketRegistry {
    std::mutex mutex;
    std::unordered_set<curl_socket_t> connections;  // opened through on_open_socket, not yet closed
    std::unordered_map<curl_socket_t, std::pair<const EngineCore*, std::shared_ptr<SocketWatch>>> parked;
  };
  static SocketRegistry& registry() {
    static auto* r = new SocketRegistry;
    return *r;
  }

  static curl_socket_t on_open_socket(void* transfer, curlsocktype purpose, curl_sockaddr* address) {
    const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd != CURL_SOCKET_BAD && purpose == CURLSOCKTYPE_IPCXN) {
      static_cast<Transfer*>(transfer)->socket = fd;
      std::lock_guard lock(registry().mutex);
      registry().connections.insert(fd);
    }
    return fd;
  }

  static int on_close_socket(void*, curl_socket_t fd) {
    std::shared_ptr<SocketWatch> parked;
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      r.connections.erase(fd);
      if (auto it = r.parked.find(fd); it != r.parked.end()) {
        parked = std::move(it->second.second);
        r.parked.erase(it);
      }
    }
    if (parked) parked->descriptor.release();  // never let Asio close it
    return ::close(fd);
  }

  // Called on the strand when curl stops watching fd.
  void park(curl_socket_t fd, std::shared_ptr<SocketWatch> w) {
    std::shared_ptr<SocketWatch> dropped;
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      if (!r.connections.contains(fd)) {
        dropped = std::move(w);  // not a connection's socket (curl closes those itself)
      } else {
        auto& slot = r.parked[fd];
        dropped = std::move(slot.second);  // another engine's registration of the same connection
        slot = {this, std::move(w)};
      }
    }
    if (dropped) dropped->descriptor.release();  // the socket is curl's: never let Asio close it
  }

  std::shared_ptr<SocketWatch> unpark(curl_socket_t fd) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.parked.find(fd);
    if (it == r.parked.end() || it->second.first != this) return nullptr;
    auto w = std::move(it->second.second);
    r.parked.erase(it);
    return w;
  }

  void release_parked() {
    std::vector<std::shared_ptr<SocketWatch>> mine;
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      for (auto it = r.parked.begin(); it != r.parked.end();) {
        if (it->second.first == this) {
          mine.push_back(std::move(it->second.second));
          it = r.parked.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : mine) w->descriptor.release();
  }

  // curl names one deadline at a time, and a timer that becomes the loop's nearest costs a system call. A
  // deadline of now is met by a posted handler instead; one later than the timer is set for leaves the timer
  // as it is, and when the timer goes off before the deadline curl last named, it is set again for that
  // deadline. So the timer is set when a deadline comes nearer, not each time curl moves its own. When curl
  // wants none, the timer is cancelled (which costs nothing), so that it keeps no loop running.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<EngineCore*>(userp);
    if (timeout_ms < 0) {
      self->due_now = false;
      self->deadline.reset();
      self->cancel_timer();
      return 0;
    }
    if (timeout_ms == 0) {
      self->deadline.reset();
      self->cancel_timer();
      // With other transfers in flight, their callers are about to add requests of their own: one posted
      // handler then sends them all. A lone transfer goes on at once.
      if (self->depth > 0 && self->transfers.size() <= 1) self->due_now = true;
      else self->post_timeout();
      return 0;
    }
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    self->due_now = false;  // each setting replaces the one before
    self->deadline = at;
    if (!self->timer_set || at < self->timer.expiry()) self->set_timer(at);
    return 0;
  }

  void cancel_timer() {
    if (!timer_set) return;
    timer_set = false;
    timer.cancel();
  }

  void set_timer(std::chrono::steady_clock::time_point at) {
    timer_set = true;
    timer.expires_at(at);  // a wait for an earlier setting ends as aborted
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      self->timer_set = false;
      if (!self->deadline) return;  // curl wants none any more
      if (*self->deadline > std::chrono::steady_clock::now()) {
        self->set_timer(*self->deadline);
        return;
      }
      self->deadline.reset();
      self->action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool timer_set = false;                                       // a wait on the timer is pending
  std::optional<std::chrono::steady_clock::time_point> deadline;  // curl's, when it wants one
  CURLM* multi = nullptr;
  int depth = 0;          // curl calls under way on the strand (drive)
  bool timeout_posted = false;  // a handler to meet a deadline of now is queued
  bool due_now = false;         // a lone transfer's deadline of now, met once the call under way returns
  std::vector<std::pair<curl_socket_t, std::shared_ptr<SocketWatch>>> to_arm;  // wants changed during them
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
  std::vector<std::shared_ptr<Transfer>> heads_ready;  // see deliver_heads
  std::size_t peak_in_flight = 0;
};

// One engine per execution context, shut down with it.
class CurlService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit CurlService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::shared_ptr<EngineCore> core(const asio::any_io_executor& caller) {
    std::lock_guard lock(mutex_);
    if (!core_) {
      // A task's executor is a strand of that task: look through it to the context's own executor.
      const asio::any_io_executor ex = base::rt::io_executor(caller);
      // Prefer the bare context executor, so the engine's strand does not sit inside a caller's strand.
      if (auto* io = ex.target<asio::io_context::executor_type>()) {
        core_ = std::make_shared<EngineCore>(*io);
      } else if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
        core_ = std::make_shared<EngineCore>(strand->get_inner_executor());
      } else if (auto* any = ex.target<asio::strand<asio::any_io_executor>>()) {
        core_ = std::make_shared<EngineCore>(any->get_inner_executor());
      } else {
        core_ = std::make_shared<EngineCore>(ex);
      }
    }
    return core_;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    if (core_) core_->shutdown();
    core_.reset();
  }

  std::mutex mutex_;
  std::shared_ptr<EngineCore> core_;
};

asio::execution_context::id CurlService::id;

namespace {

size_t on_header(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (!t->head_done) {
    t->head_bytes += n;
    if (t->head_bytes > kHeaderSectionLimit) {
      t->head_over = true;
      return 0;  // curl ends the transfer; finish reports the header as too large
    }
  }
  if (line.starts_with("HTTP/")) {
    t->block_headers.clear();
    t->block_headers.reserve(kHeadersAtOnce);
    t->block_status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned v = 0;
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        v = v * 10 + static_cast<unsigned>(line[i] - '0');
      t->block_status = static_cast<std::uint16_t>(v);
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    const auto code = t->block_status;
    const bool interim = code >= 100 && code < 200;
    if (interim || t->head_done) return n;
    t->status = code;
    t->headers = std::move(t->block_headers);
    t->head_done = true;
    if (t->head_handler) {
      if (auto core = t->engine.lock()) core->heads_ready.push_back(t->shared_from_this());
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->block_headers.empty()) {
    auto& v = t->block_headers.back().value;
    v += ' ';
    v += trim(line);
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->block_headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return n;
}

int on_connected(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  t->connected = true;
  // A client that checks its connections opens one for each request (see there), so the transfer has its own.
  if (const auto& admit = t->client->options.admit_connection; admit && (t->socket == CURL_SOCKET_BAD || !admit(t->socket))) {
    t->not_admitted = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

size_t on_body(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t n = size * count;
  if (t->rest_handler) {
    if (n > t->rest_cap - t->buffer.size()) {
      t->rest_over = true;
      return 0;  // curl ends the transfer; finish reports it as too large
    }
    t->buffer.append(data, n);
    return n;
  }
  if (t->chunk_handler) {
    t->buffer.append(data, n);
    complete(*std::exchange(t->chunk_handler, std::nullopt), ChunkResult(std::exchange(t->buffer, {})));
    return n;
  }
  if (t->buffer.size() >= kPauseThreshold) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffer.append(data, n);
  return n;
}

// The header entries that keep curl from adding Accept, Expect and Content-Type, for each set of them the
// request does not name itself. Built once and shared by every transfer (curl only reads them).
curl_slist* suppressed_headers(bool accept, bool expect, bool type) {
  struct Tails {
    curl_slist nodes[8][3];
    curl_slist* heads[8];
    Tails() {
      static constexpr const char* kEntries[3] = {"Accept:", "Expect:", "Content-Type:"};
      for (unsigned set = 0; set < 8; ++set) {
        curl_slist* next = nullptr;
        for (int i = 2; i >= 0; --i) {
          if (!(set & (1u << i))) continue;
          nodes[set][i] = curl_slist{const_cast<char*>(kEntries[i]), next};
          next = &nodes[set][i];
        }
        heads[set] = next;
      }
    }
  };
  static Tails tails;
  return tails.heads[(accept ? 1 : 0) | (expect ? 2 : 0) | (type ? 4 : 0)];
}

// The URL as curl gets it, parsed as browsers do (blanks and other characters a path may not hold are
// percent-encoded) and without its fragment. A program sends to the same few addresses again and again, so
// each thread keeps the last URL it turned and what it became: the result stays valid until the thread's next
// call (curl copies it).
std::expected<const std::string*, HttpError> request_url(const std::string& input) {
  thread_local std::string last_input, last_url;
  if (!last_url.empty() && input == last_input) return &last_url;
  auto url = Url::parse(input);
  if (!url)
    return std::unexpected(make_error(HttpErrorKind::Builder, fmt::format(texts::kBadUrl, message(url.error()))));
  if (url->scheme() != "http" && url->scheme() != "https")
    return std::unexpected(make_error(HttpErrorKind::Builder, texts::kBadScheme));
  std::string out = url->href();
  if (const auto hash = out.find('#'); hash != std::string::npos) out.resize(hash);
  last_input = input;
  last_url = std::move(out);
  return &last_url;
}

std::expected<void, HttpError> configure(Transfer& t, const HttpRequest& req, const HttpClientOptions& opts,
                                         std::chrono::milliseconds timeout) {
  if (auto method = check_method(req.method); !method) return std::unexpected(std::move(method.error()));

  auto url = request_url(req.url);
  if (!url) return std::unexpected(std::move(url.error()));

  // Every header is checked before the list is built, so that a refused one leaves nothing to free.
  if (auto lines = check_header_lines(req.headers); !lines) return std::unexpected(std::move(lines.error()));
  bool has_accept = false, has_expect = false, has_type = false;
  curl_slist* own = nullptr;
  for (const auto& h : req.headers) {
    has_accept |= iequals(h.name, "accept");
    has_expect |= iequals(h.name, "expect");
    has_type |= iequals(h.name, "content-type");
    // "Name:" would remove a header in curl's syntax; "Name;" sends it empty.
    auto line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    own = curl().curl_slist_append(own, line.c_str());
  }
  // Nothing of curl's own beyond Host and the body's length: the entries that remove the rest follow the
  // request's own headers.
  curl_slist* tail = suppressed_headers(!has_accept, !has_expect, !has_type);
  if (own) {
    t.own_headers_end = own;
    while (t.own_headers_end->next) t.own_headers_end = t.own_headers_end->next;
    t.own_headers_end->next = tail;
    t.header_list = own;
  } else {
    t.header_list = tail;
  }

  for (const auto& o : opts.resolve) {
    if (o.host.find_first_of(":[]") != std::string::npos || o.host.empty() || o.address.empty() ||
        o.address.find_first_of("[]") != std::string::npos)
      return std::unexpected(make_error(HttpErrorKind::Builder, texts::kBadOverride));
    const bool v6 = o.address.find(':') != std::string::npos;
    const auto entry = fmt::format("{}::{}{}{}:", o.host, v6 ? "[" : "", o.address, v6 ? "]" : "");
    t.connect_to = curl().curl_slist_append(t.connect_to, entry.c_str());
  }

  t.body = req.body;
  t.watch_status_line = (*url)->starts_with("http:");
  t.deadline = std::chrono::steady_clock::now() + timeout;
  CURL* e = t.easy;
  curl().curl_easy_setopt(e, CURLOPT_URL, (*url)->c_str());
  curl().curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl().curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // HttpClient::send follows them, see there
  curl().curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  curl().curl_easy_setopt(e, CURLOPT_SHARE, t.client->share);
  curl().curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &EngineCore::on_open_socket);
  curl().curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl().curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_connected);
  curl().curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl().curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &EngineCore::on_close_socket);
  if (t.connect_to) curl().curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connect_to);
  if (!opts.ca_file.empty()) curl().curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file.c_str());
  if (!opts.environment_proxies) curl().curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (!opts.reuse_connections || opts.admit_connection) {
    curl().curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl().curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  curl().curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(timeout.count())));

  if (req.method == "HEAD") {
    curl().curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl().curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl().curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl().curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
  } else if (req.method != "GET" || !t.body.empty()) {
    curl().curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!t.body.empty() || req.method == "PUT" || req.method == "PATCH") {
      curl().curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      curl().curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
    }
  }

  curl().curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl().curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl().curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl().curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl().curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  return {};
}

}  // namespace
}  // namespace detail

HttpResponse::HttpResponse(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    HttpResponse old(std::move(*this));
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

HttpResponse::~HttpResponse() {
  if (!transfer_) return;
  if (transfer_->settled.load(std::memory_order_acquire)) return;  // nothing is left to stop
  if (auto core = transfer_->engine.lock()) {
    core->enter([core, t = std::move(transfer_)] { core->abort(t, std::nullopt); });
  }
}

std::uint16_t HttpResponse::status() const { return transfer_->status; }
std::string HttpResponse::status_text() const { return net::status_text(transfer_->status); }
const Headers& HttpResponse::headers() const { return transfer_->headers; }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : transfer_->headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::vector<std::string_view> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : transfer_->headers)
    if (iequals(h.name, name)) out.emplace_back(h.value);
  return out;
}

bool HttpResponse::body_arrived() const {
  // Once settled, the transfer is the owner's alone (see Transfer::settled).
  return transfer_->settled.load(std::memory_order_acquire) && !transfer_->body_error;
}

asio::awaitable<std::expected<std::optional<std::string>, HttpError>> HttpResponse::read_chunk() {
  auto core = transfer_->engine.lock();
  if (!core) co_return std::unexpected(make_error(HttpErrorKind::Cancelled));
  auto initiation = [core, t = transfer_](auto handler) { core->read(t, detail::ChunkHandler(std::move(handler))); };
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::ChunkResult)>(
      initiation, asio::use_awaitable);
  co_return std::move(result);
}

void HttpResponse::abandon(HttpError error) {
  if (transfer_->settled.load(std::memory_order_acquire)) {
    transfer_->buffer.clear();
    transfer_->body_error = std::move(error);
    return;
  }
  if (auto core = transfer_->engine.lock()) {
    core->enter([core, t = transfer_, e = std::move(error)] { core->abandon(t, e); });
  }
}

asio::awaitable<std::expected<std::string, HttpError>> HttpResponse::read_all(std::size_t max_bytes) {
  if (auto length = header("content-length")) {
    // A length announced above the cap fails before anything is read.
    std::uint64_t n = 0;
    const bool digits = !length->empty() && std::all_of(length->begin(), length->end(), [&n](char c) {
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return false;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      return true;
    });
    if (digits && n > max_bytes) {
      const auto e = too_large(max_bytes);
      abandon(e);
      co_return std::unexpected(e);
    }
  }
  auto core = transfer_->engine.lock();
  if (!core) co_return std::unexpected(make_error(HttpErrorKind::Cancelled));
  if (auto& t = *transfer_; t.settled.load(std::memory_order_acquire)) {
    // As the strand would answer for a finished transfer.
    if (t.buffer.size() > max_bytes) {
      const auto e = too_large(max_bytes);
      abandon(e);
      co_return std::unexpected(e);
    }
    if (t.body_error) co_return std::unexpected(*t.body_error);
    co_return std::exchange(t.buffer, {});
  }
  auto initiation = [core, t = transfer_, max_bytes](auto handler) {
    core->read_rest(t, max_bytes, detail::RestHandler(std::move(handler)));
  };
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::RestResult)>(
      initiation, asio::use_awaitable);
  co_return std::move(result);
}

std::string body_excerpt(std::string_view body) {
  if (body.size() <= kErrorTextBodyLimit) return std::string(body);
  std::size_t cut = kErrorTextBodyLimit;
  // Step back over continuation bytes to the start of the character that straddles the limit.
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80; ++k) --cut;
  std::string out(body.substr(0, cut));
  out += texts::kTruncated;
  return out;
}

namespace {

bool is_followed_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

bool is_credential(const HttpRequest& request, std::string_view name) {
  if (iequals(name, "authorization") || iequals(name, "cookie")) return true;
  return std::any_of(request.credential_headers.begin(), request.credential_headers.end(),
                     [name](const std::string& c) { return iequals(c, name); });
}

}  // namespace

std::expected<HttpRequest, HttpError> redirected_request(HttpRequest request, std::uint16_t status,
                                                         std::string_view location) {
  auto fail = [](std::string_view detail) {
    return std::unexpected(make_error(HttpErrorKind::Redirect, std::string(detail)));
  };
  const auto from = Url::parse(request.url);
  if (!from) return fail(texts::kBadLocation);
  const auto to = Url::parse(location, *from);
  if (!to) return fail(texts::kBadLocation);
  if (to->scheme() != "http" && to->scheme() != "https") return fail(texts::kLocationScheme);
  const bool credentialed = std::any_of(request.headers.begin(), request.headers.end(),
                                        [&](const Header& h) { return is_credential(request, h.name); });
  if (credentialed && from->scheme() == "https" && to->scheme() == "http") return fail(texts::kDowngrade);
  if (!same_origin(*from, *to))
    std::erase_if(request.headers, [&](const Header& h) { return is_credential(request, h.name); });
  // As browsers do: 303 turns every method but HEAD into GET, 301 and 302 turn POST into GET; 307 and 308
  // send the same request again.
  if ((status == 303 && request.method != "HEAD" && request.method != "GET") ||
      ((status == 301 || status == 302) && request.method == "POST")) {
    request.method = "GET";
    request.body.clear();
    std::erase_if(request.headers, [](const Header& h) {
      return iequals(h.name, "content-type") || iequals(h.name, "content-length");
    });
  }
  request.url = to->href();
  return request;
}

HttpClient::HttpClient(HttpClientOptions options)
    : state_(std::make_shared<detail::ClientState>(std::move(options))) {}

const HttpClientOptions& HttpClient::options() const { return state_->options; }

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  const HttpClientOptions& options = state_->options;
  const auto deadline = std::chrono::steady_clock::now() + request.timeout.value_or(options.timeout);
  for (unsigned redirects = 0;; ++redirects) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return std::unexpected(make_error(HttpErrorKind::Timeout));
    // One hop, without following a redirect, limited to what is left of the time.
    if (const auto& library = curl_library(); !library)
      co_return std::unexpected(make_error(HttpErrorKind::Other, library.error()));
    auto ex = co_await asio::this_coro::executor;
    auto core = asio::use_service<detail::CurlService>(asio::query(ex, asio::execution::context)).core(ex);
    auto t = std::make_shared<detail::Transfer>();
    t->engine = core;
    t->client = state_;
    t->easy = state_->take_easy();
    if (!t->easy) co_return std::unexpected(make_error(HttpErrorKind::Other, "the transfer could not be created"));
    if (auto ok = detail::configure(*t, request, options, left); !ok) co_return std::unexpected(std::move(ok.error()));
    // A named initiation: GCC 12 destroys temporaries of a co_await expression twice.
    auto initiation = [core, t = std::move(t)](auto handler) {
      core->start(t, detail::HeadHandler(std::move(handler)));
    };
    auto response = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::HeadResult)>(
        initiation, asio::use_awaitable);
    if (!response || !options.follow_redirects || !is_followed_redirect(response->status()))
      co_return std::move(response);
    const auto location = response->header("location");
    if (!location) co_return std::move(response);
    if (redirects >= options.max_redirects)
      co_return std::unexpected(
          make_error(HttpErrorKind::Redirect, fmt::format(texts::kTooManyRedirects, options.max_redirects)));
    auto next = redirected_request(std::move(request), response->status(), *location);
    if (!next) co_return std::unexpected(std::move(next.error()));
    request = std::move(*next);
    { auto abandoned = std::move(*response); }  // its body is not wanted
  }
}

}  // namespace base::net

namespace base::net {

std::string default_ca_file() {
  const char* file = std::getenv("SSL_CERT_FILE");
  return file ? std::string(file) : std::string();
}

std::expected<void, HttpError> check_method(std::string_view method) {
  if (!is_token(method)) return std::unexpected(make_error(HttpErrorKind::Builder, texts::kBadMethod));
  return {};
}

std::expected<void, HttpError> check_header_lines(const Headers& headers) {
  for (const auto& h : headers) {
    if (!is_token(h.name)) return std::unexpected(make_error(HttpErrorKind::Builder, texts::kBadHeaderName));
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected(make_error(HttpErrorKind::Builder, texts::kBadHeaderValue));
  }
  return {};
}

std::string byte_size(std::size_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n >= (1u << 10) && n % (1u << 10) == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

}  // namespace base::net

/*
 * Works out where a platform's HTTP API begins and builds request URLs from it. api_url first
 * looks in the state shared by a client's copies, then queues on an async guard, looks again, and
 * only then calls fetch_api_base, which consults a process-wide cache before sending the probe.
 * Only a successful discovery is stored, so a failed one is tried again by the next call. The
 * plain mutexes are held just for short reads and writes; the async guard is the one lock kept
 * across a wait.
 */
#include "edge-core/velmor/client.hpp"

#include <boost/asio.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "base/rt/select.hpp"
#include "edge-core/velmor/loopback.hpp"

namespace asio = boost::asio;

namespace edge::velmor {

namespace {

// API bases found for non-loopback base URLs, for the rest of the process. Commands and loops build short-lived
// clients; this spares each of them the probe once a base is known.
struct ApiBaseCache {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> bases;
};

ApiBaseCache& api_base_cache() {
  static ApiBaseCache cache;
  return cache;
}

// Admits one holder at a time; waiters queue in arrival order. A waiter that is abandoned leaves the queue.
class AsyncGuard {
 public:
  asio::awaitable<void> lock() {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!held_) {
        held_ = true;
        co_return;
      }
      waiter = std::make_shared<Waiter>(executor);
      waiters_.push_back(waiter);
    }
    boost::system::error_code ec;
    // The timer is set never to expire, so this wait ends only by cancellation, either from
    // unlock() or because the waiting task was aborted; ec takes the error so that the code below
    // can tell which.
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(mutex_);
      // A waiter that was granted the guard owns it even if it was aborted at the same moment, and
      // returns normally so that its caller can release it.
      if (waiter->granted) co_return;
      std::erase(waiters_, waiter);
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  void unlock() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
      // held_ stays true during the hand-over, so a newcomer cannot slip in before the queued
      // waiter.
      next->granted = true;
    }
    // The cancel runs on the waiter's own executor because a timer is not thread-safe; the
    // captured pointer keeps the waiter alive until then.
    asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;  // under the guard's mutex
  };
  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Releases a guard that is already locked; it does not lock, so create it straight after awaiting
// lock().
class GuardHold {
 public:
  explicit GuardHold(AsyncGuard& guard) : guard_(guard) {}
  GuardHold(const GuardHold&) = delete;
  GuardHold& operator=(const GuardHold&) = delete;
  ~GuardHold() { guard_.unlock(); }

 private:
  AsyncGuard& guard_;
};

base::net::HttpClient make_http(const PlatformClientOptions& options, std::chrono::milliseconds timeout) {
  base::net::HttpClientOptions http;
  http.timeout = timeout;
  http.resolve = options.resolve;
  return base::net::HttpClient(std::move(http));
}

}  // namespace

struct PlatformClient::State {
  std::string base_url;
  PlatformClientOptions options;
  base::net::HttpClient http;

  std::mutex mutex;  // guards api_base, never held across a wait
  std::optional<std::string> api_base;
  AsyncGuard discovery;  // one discovery at a time

  std::optional<std::string> known() {
    std::lock_guard lock(mutex);
    return api_base;
  }
};

PlatformClient::PlatformClient(std::string base_url, PlatformClientOptions options)
    : state_(std::make_shared<State>(trim_base_url(base_url), options, make_http(options, options.timeout))) {}

const std::string& PlatformClient::base_url() const { return state_->base_url; }
const base::net::HttpClient& PlatformClient::http() const { return state_->http; }
const PlatformClientOptions& PlatformClient::options() const { return state_->options; }
std::optional<std::string> PlatformClient::known_api_base() const { return state_->known(); }

asio::awaitable<std::string> PlatformClient::api_url(std::string_view route) const {
  // From here the coroutine shares ownership of what it needs, so the client may go away during a
  // wait; state is also declared before hold and thus outlives the guard that hold releases.
  auto state = state_;
  const std::string path(route);
  if (auto known = state->known()) co_return *known + path;

  co_await state->discovery.lock();
  GuardHold hold(state->discovery);
  // Whoever held the guard before may have stored the base in the meantime.
  if (auto known = state->known()) co_return *known + path;
  auto found = co_await fetch_api_base(state->base_url, state->options);
  if (!found) co_return state->base_url + path;
  {
    std::lock_guard lock(state->mutex);
    state->api_base = *found;
  }
  co_return *found + path;
}

std::string trim_base_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

asio::awaitable<std::optional<std::string>> fetch_api_base(std::string_view base_url,
                                                            PlatformClientOptions options) {
  // Trimming first lets a base with and without trailing slashes share one cache entry.
  const std::string base = trim_base_url(base_url);
  const bool cached = !is_loopback_url(base);
  auto& cache = api_base_cache();
  if (cached) {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.bases.find(base); it != cache.bases.end()) co_return it->second;
  }

  const auto probe = make_http(options, options.probe_timeout);
  base::net::HttpRequest request;
  request.method = "GET";
  request.url = base + std::string(kProbeRoute);
  auto answered = co_await base::rt::timeout(options.probe_timeout, probe.send(std::move(request)));
  // Empty outside means the time ran out, empty inside that the request failed; neither is cached.
  if (!answered || !*answered) co_return std::nullopt;
  auto& reply = *answered;

  std::optional<std::string> found;
  const auto status = reply->status();
  if (status >= 200 && status <= 299) {
    found = base + "/api";
  } else if (status == 404 || status == 405 || status == 410) {
    // Only "no such route" means the API sits at the root; a 401, 403 or 429 says nothing about where it is.
    found = base;
  }
  if (found && cached) {
    // Two clients may probe the same base at once; the later answer replaces the earlier.
    std::lock_guard lock(cache.mutex);
    cache.bases.insert_or_assign(base, *found);
  }
  co_return found;
}

asio::awaitable<std::string> resolve_api_base(std::string_view base_url, PlatformClientOptions options) {
  auto found = co_await fetch_api_base(base_url, options);
  co_return found ? std::move(*found) : trim_base_url(base_url);
}

}  // namespace edge::velmor

// The HTTP client against a plain libcurl multi handle (one share handle for connections and names, as ours
// has) on a loopback server: 2,000 small GETs one after another and 32 at a time, each body read whole.
//
//   cmake --preset bench && cmake --build --preset bench --target http_bench
//   taskset -c 3,4 build/bench/bench/http_bench
//
// With two cores allowed the server runs on the second and the clients on the first. Figures are requests
// a second; below the table, the connections the server saw for one run of each.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/net/http_client.hpp"
#include "bench/compare.hpp"

namespace asio = boost::asio;

namespace {

constexpr int kRequests = 2000;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

// Keep-alive HTTP/1.1 server answering every request head with a two-byte body.
class LoopbackServer {
 public:
  explicit LoopbackServer(int cpu) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1024) != 0)
      fail("the loopback server cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    watch(listener_);
    thread_ = std::thread([this, cpu] {
      if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
      }
      serve();
    });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, _] : pending_) ::close(fd);
    ::close(epoll_);
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/item"; }
  std::size_t connections() const { return connections_; }

 private:
  void watch(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
  }

  void serve() {
    static constexpr char kReply[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
    epoll_event events[64];
    char buf[16384];
    while (!stop_) {
      const int n = ::epoll_wait(epoll_, events, 64, 50);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener_) {
          for (int c; (c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            ++connections_;
            pending_[c];
            watch(c);
          }
          continue;
        }
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) {
          ::close(fd);
          pending_.erase(fd);
          continue;
        }
        std::string& in = pending_[fd];
        in.append(buf, static_cast<std::size_t>(got));
        std::string out;
        for (std::size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
          in.erase(0, end + 4);
          out += kReply;
        }
        if (!out.empty() && ::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
          fail("the loopback server could not write a reply at once");
      }
    }
  }

  int listener_ = -1, epoll_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::unordered_map<int, std::string> pending_;
  std::thread thread_;
};

// Our client on a loop of its own, kept across runs as a program keeps its client.
class Ours {
 public:
  explicit Ours(std::string url) : url_(std::move(url)) {}

  double run(int in_flight) {
    int left = kRequests, failed = 0;
    for (int w = 0; w < in_flight; ++w) asio::co_spawn(io_, worker(client_, url_, left, failed), asio::detached);
    io_.run();
    io_.restart();
    if (failed) fail("a request of our client failed");
    return kRequests;
  }

 private:
  static asio::awaitable<void> worker(base::net::HttpClient client, std::string url, int& left, int& failed) {
    while (left > 0) {
      --left;
      base::net::HttpRequest request{"GET", url};
      auto response = co_await client.send(request);
      if (!response) {
        ++failed;
        continue;
      }
      auto body = co_await response->read_all(1 << 20);
      if (!body || *body != "ok") ++failed;
    }
  }

  std::string url_;
  asio::io_context io_;
  base::net::HttpClient client_;
};

// The plain way: a multi handle polled in a loop, a new easy handle per request, as many in flight as asked.
class Plain {
 public:
  explicit Plain(std::string url) : url_(std::move(url)) {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    multi_ = curl_multi_init();
  }
  ~Plain() {
    curl_multi_cleanup(multi_);
    curl_share_cleanup(share_);
  }

  double run(int in_flight) {
    int started = 0, done = 0, failed = 0;
    auto add = [&] {
      auto* body = new std::string;
      CURL* e = curl_easy_init();
      curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
      curl_easy_setopt(e, CURLOPT_SHARE, share_);
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Plain::on_body);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, body);
      curl_easy_setopt(e, CURLOPT_PRIVATE, body);
      curl_multi_add_handle(multi_, e);
      ++started;
    };
    while (started < in_flight && started < kRequests) add();
    while (done < kRequests) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* e = m->easy_handle;
        std::string* body = nullptr;
        curl_easy_getinfo(e, CURLINFO_PRIVATE, &body);
        failed += m->data.result != CURLE_OK || *body != "ok";
        curl_multi_remove_handle(multi_, e);
        curl_easy_cleanup(e);
        delete body;
        ++done;
        if (started < kRequests) add();
      }
      if (done < kRequests) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    if (failed) fail("a request of the plain multi handle failed");
    return kRequests;
  }

 private:
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }

  std::string url_;
  CURLSH* share_ = nullptr;
  CURLM* multi_ = nullptr;
};

}  // namespace

// "http_bench ours|plain N [RUNS]" makes RUNS (default one) runs of N in flight and nothing else, for strace -c
// or perf.
int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  int first = -1, last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &allowed)) continue;
    if (first < 0) first = c;
    last = c;
  }
  const bool apart = first != last;
  LoopbackServer server(apart ? last : -1);
  if (apart) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    CPU_SET(first, &mine);
    sched_setaffinity(0, sizeof mine, &mine);
  }
  std::printf("loopback server on %s, clients on CPU %d\n",
              apart ? ("CPU " + std::to_string(last)).c_str() : "the same CPU", first);

  Ours ours(server.url());
  Plain plain(server.url());
  if (argc == 3 || argc == 4) {
    const int in_flight = std::atoi(argv[2]);
    const int runs = argc == 4 ? std::max(1, std::atoi(argv[3])) : 1;
    for (int r = 0; r < runs; ++r) std::string_view(argv[1]) == "ours" ? ours.run(in_flight) : plain.run(in_flight);
    return 0;
  }
  bench::Table t("2,000 small GETs on loopback", "requests/s", 1);
  t.add("sequential", "ours", [&] { return ours.run(1); });
  t.add("sequential", "libcurl multi", [&] { return plain.run(1); });
  t.add("32 in flight", "ours", [&] { return ours.run(32); });
  t.add("32 in flight", "libcurl multi", [&] { return plain.run(32); });
  t.run();

  // Connections opened by one run of each with fresh clients.
  std::printf("\nnew connections per %d requests (fresh client each):\n", kRequests);
  for (const int in_flight : {1, 8, 32, 64}) {
    std::size_t before = server.connections();
    Ours(server.url()).run(in_flight);
    const std::size_t mine = server.connections() - before;
    before = server.connections();
    Plain(server.url()).run(in_flight);
    std::printf("  %2d in flight: ours %zu, libcurl multi %zu\n", in_flight, mine, server.connections() - before);
  }
}

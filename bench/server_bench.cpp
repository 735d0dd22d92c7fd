// The local web server against nginx on the same files: requests a second for a small asset and a 4 MiB one,
// each over keep-alive connections, asked by the same client in this process; then the platform proxy against
// nginx proxying to the same loopback upstream: requests a second of a small GET over one connection and over
// several, its latency (median, 90th and 99th percentile) and the proxy's CPU time for it, and the peak memory
// of each while 1 GiB streams through.
//
//   cmake --preset bench && cmake --build --preset bench --target server_bench
//   taskset -c 3-6 build/bench/bench/server_bench [connections]
//
// Ours serves through the whole router (the guard, the boot cookie, the embedded table) on a runtime of one
// thread; nginx (/usr/sbin/nginx, scripts/setup bench) runs one worker on a temporary folder holding the same
// two files. The client keeps `connections` (default 4) connections, one thread each. The proxies' upstream is
// that nginx's static server, and nginx proxies from a process of its own (one worker too): in the worker that
// also served the upstream, its upstream's answer would be ready without a wake-up of another process, which
// ours can never have. Ours attaches a session from a file secret store and opens an upstream connection per
// request, so nginx proxies without upstream keep-alive and without buffering as well.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/rt/cancel.hpp"
#include "base/rt/runtime.hpp"
#include "bench/compare.hpp"
#include "desktop/app_config/web_ui.hpp"
#include "desktop/server/http.hpp"
#include "desktop/server/routes.hpp"
#include "desktop/server/state.hpp"
#include "edge-core/secrets/secrets.hpp"

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// One keep-alive connection that sends a GET and reads the answer by its Content-Length.
class Connection {
 public:
  Connection(std::uint16_t port, std::string host, std::string cookie) : host_(std::move(host)), cookie_(std::move(cookie)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect failed");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    buf_.resize(1 << 20);
  }
  ~Connection() { ::close(fd_); }

  // The body's length; fails the run on anything but a 200.
  std::size_t get(const std::string& path) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nCookie: " + cookie_ + "\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) fail("send failed");
    // The head, then the rest of the body by its declared length.
    std::string head;
    std::size_t have = 0;
    while (true) {
      const auto n = ::recv(fd_, buf_.data() + have, buf_.size() - have, 0);
      if (n <= 0) fail("connection ended");
      have += static_cast<std::size_t>(n);
      const std::string_view seen(buf_.data(), have);
      const auto end = seen.find("\r\n\r\n");
      if (end == std::string_view::npos) continue;
      head.assign(seen.substr(0, end));
      if (!head.starts_with("HTTP/1.1 200")) fail("not a 200: " + head);
      if (head.find("chunked") != std::string::npos) return chunked(end + 4, have);
      auto at = head.find("Content-Length: ");
      if (at == std::string::npos) at = head.find("content-length: ");
      if (at == std::string::npos) fail("no Content-Length: " + head);
      const std::size_t length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
      std::size_t body = have - (end + 4);
      while (body < length) {
        const auto r = ::recv(fd_, buf_.data(), buf_.size(), 0);
        if (r <= 0) fail("connection ended in a body");
        body += static_cast<std::size_t>(r);
      }
      if (body != length) fail("pipelined bytes after a body");
      return length;
    }
  }

 private:
  // A chunked body whose first bytes are buf_[at, have): its data's length, read to the last chunk.
  std::size_t chunked(std::size_t at, std::size_t have) {
    std::size_t total = 0;
    auto more = [&] {
      if (at > 0) {
        std::memmove(buf_.data(), buf_.data() + at, have - at);
        have -= at;
        at = 0;
      }
      const auto n = ::recv(fd_, buf_.data() + have, buf_.size() - have, 0);
      if (n <= 0) fail("connection ended in a chunked body");
      have += static_cast<std::size_t>(n);
    };
    while (true) {
      std::string_view seen(buf_.data() + at, have - at);
      const auto eol = seen.find("\r\n");
      if (eol == std::string_view::npos) {
        more();
        continue;
      }
      const std::size_t size = std::strtoull(std::string(seen.substr(0, eol)).c_str(), nullptr, 16);
      at += eol + 2;
      // The data and its CRLF; the last chunk's CRLF ends the body (no trailers here).
      std::size_t left = size + 2;
      while (left > 0) {
        if (at == have) {
          at = have = 0;
          more();
        }
        const auto take = std::min(left, have - at);
        at += take;
        left -= take;
      }
      total += size;
      if (size == 0) {
        if (at != have) fail("pipelined bytes after a body");
        return total;
      }
    }
  }


  int fd_ = -1;
  std::string host_, cookie_;
  std::vector<char> buf_;
};

// `per_connection` GETs on each of the connections at once; the requests made.
double burst(std::vector<std::unique_ptr<Connection>>& conns, const std::string& path, int per_connection) {
  std::vector<std::thread> threads;
  for (auto& c : conns) {
    threads.emplace_back([&c, &path, per_connection] {
      for (int i = 0; i < per_connection; ++i) c->get(path);
    });
  }
  for (auto& t : threads) t.join();
  return static_cast<double>(conns.size()) * per_connection;
}

class Ours {
 public:
  Ours(const std::string& small, const std::string& big, const std::string& api_base,
       const std::filesystem::path& secrets)
      : small_(small), big_(big), runtime_(base::rt::Runtime::multi_thread(1)) {
    files_.push_back(file("assets/big.bin", big_));
    files_.push_back(file("assets/small.js", small_));
    files_.push_back(file("index.html", index_));
    ui_.files = files_;
    boost::asio::ip::tcp::acceptor acceptor(runtime_.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    auto s = std::make_shared<desktop::server::LocalServerState>();
    s->boot_token = std::string(kToken);
    s->shell_origin = "http://127.0.0.1:" + std::to_string(port_);
    s->generated_frame_origin = "http://localhost:" + std::to_string(port_);
    s->web_ui = &ui_;
    s->api_base = api_base;
    // The file store where the system has no credential service; the proxy reads the session from it.
    auto store = std::make_shared<edge::secrets::FileSecretStore>(secrets);
    if (!store->set(edge::secrets::session_name, "s1")) fail("cannot store the session");
    s->credential_store = store;
    s->file_secret_store = store;
    serving_.emplace(runtime_.spawn(
        desktop::server::serve(std::move(acceptor), desktop::server::local_router(std::move(s), {}), shutdown_)));
  }
  ~Ours() {
    shutdown_.cancel();
    (void)runtime_.block_on(serving_->join());
  }
  std::uint16_t port() const { return port_; }

 private:
  static desktop::app_config::WebUiFile file(std::string_view key, const std::string& bytes) {
    desktop::app_config::WebUiFile f;
    f.key = key;
    f.bytes = {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    return f;
  }
  std::string small_, big_;
  std::string index_ = R"(<div id="root"></div>)";
  std::vector<desktop::app_config::WebUiFile> files_;
  desktop::app_config::WebUi ui_;
  base::rt::Runtime runtime_;
  base::rt::CancellationToken shutdown_;
  std::uint16_t port_ = 0;
  std::optional<base::rt::JoinHandle<std::expected<void, std::string>>> serving_;
};

// nginx with one worker on a folder of its own, stopped and removed at the end.
class Nginx {
 public:
  Nginx(const std::string& small, const std::string& big) {
    char tmpl[] = "/tmp/velmor-server-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) fail("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "root/assets");
    std::ofstream(dir_ / "root/assets/small.js", std::ios::binary) << small;
    std::ofstream(dir_ / "root/assets/big.bin", std::ios::binary) << big;
    std::filesystem::create_directories(dir_ / "root/api");
    std::ofstream(dir_ / "root/api/small.js", std::ios::binary) << small;
    // 1 GiB of zeros without the disk: a sparse file.
    std::ofstream(dir_ / "root/api/huge.bin", std::ios::binary).close();
    std::filesystem::resize_file(dir_ / "root/api/huge.bin", std::uintmax_t{1} << 30);
    // A free port: bind, read it, let it go.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port_ = probe.local_endpoint().port();
    boost::asio::ip::tcp::acceptor probe2(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    proxy_port_ = probe2.local_endpoint().port();
    probe.close();
    probe2.close();
    std::filesystem::create_directories(dir_ / "tmp");
    pid_ = start("static",
                 "  server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + (dir_ / "root").string() + "; }\n",
                 port_);
    proxy_pid_ = start("proxy", "  server { listen 127.0.0.1:" + std::to_string(proxy_port_) +
                                    "; location / { proxy_pass http://127.0.0.1:" + std::to_string(port_) +
                                    "; proxy_buffering off; } }\n", proxy_port_);
  }
  ~Nginx() {
    for (pid_t pid : {proxy_pid_, pid_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  std::uint16_t port() const { return port_; }
  std::uint16_t proxy_port() const { return proxy_port_; }
  pid_t proxy_pid() const { return proxy_pid_; }
  std::filesystem::path dir() const { return dir_; }

 private:
  // One nginx process (one worker, no master) with `server` as its one server block, once it answers on `port`.
  pid_t start(const std::string& name, const std::string& server, std::uint16_t port) {
    const auto conf = dir_ / (name + ".conf");
    const std::string tmp = (dir_ / "tmp").string();
    std::ofstream(conf) << "daemon off; master_process off; worker_processes 1; error_log "
                        << (dir_ / (name + ".log")).string() << "; pid " << (dir_ / (name + ".pid")).string() << ";\n"
                        << "events { worker_connections 256; }\n"
                        << "http { access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000; "
                           "keepalive_timeout 60s;\n"
                        << "  types { application/javascript js; application/octet-stream bin; }\n"
                        << "  client_body_temp_path " << tmp << "; proxy_temp_path " << tmp
                        << "; fastcgi_temp_path " << tmp << "; uwsgi_temp_path " << tmp << "; scgi_temp_path " << tmp
                        << ";\n"
                        << server << "}\n";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", dir_.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return pid;
      ::usleep(10000);
    }
    fail("nginx did not start");
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::uint16_t proxy_port_ = 0;
  pid_t pid_ = -1;
  pid_t proxy_pid_ = -1;
};

// A process's peak resident memory (VmHWM) in KiB.
long peak_kib(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Latency {
  double median, p90, p99;
};

// CPU time of a clock (a process's or a thread's), in microseconds.
double cpu_us(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Each GET's time on one connection, in microseconds.
Latency latency(Connection& c, const std::string& path, int count) {
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    c.get(path);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 90 / 100], us[us.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) fail("/usr/sbin/nginx is missing (scripts/setup bench)");
  const int connections = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  std::string small(2048, 'a');
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 24);

  Nginx nginx(small, big);
  Ours ours(small, big, "http://127.0.0.1:" + std::to_string(nginx.port()) + "/", nginx.dir() / "secrets.json");
  const std::string cookie = "edge=" + std::string(kToken);
  auto open = [&](std::uint16_t port) {
    std::vector<std::unique_ptr<Connection>> conns;
    for (int i = 0; i < connections; ++i) {
      conns.push_back(std::make_unique<Connection>(port, "127.0.0.1:" + std::to_string(port), cookie));
    }
    return conns;
  };
  auto ours_conns = open(ours.port());
  auto nginx_conns = open(nginx.port());

  bench::Table t("GET over " + std::to_string(connections) + " keep-alive connections", "requests/s", 1);
  t.add("2 KiB asset", "ours", [&] { return burst(ours_conns, "/assets/small.js", 100); });
  t.add("2 KiB asset", "nginx", [&] { return burst(nginx_conns, "/assets/small.js", 100); });
  t.add("4 MiB asset", "ours", [&] { return burst(ours_conns, "/assets/big.bin", 2); });
  t.add("4 MiB asset", "nginx", [&] { return burst(nginx_conns, "/assets/big.bin", 2); });
  t.run();

  // The platform proxy: a new upstream connection per request on both sides.
  auto ours_proxy = open(ours.port());
  std::vector<std::unique_ptr<Connection>> nginx_proxy;
  for (int i = 0; i < connections; ++i) {
    nginx_proxy.push_back(std::make_unique<Connection>(nginx.proxy_port(), "127.0.0.1", cookie));
  }
  std::vector<std::unique_ptr<Connection>> ours_one, nginx_one;
  ours_one.push_back(std::make_unique<Connection>(ours.port(), "127.0.0.1:" + std::to_string(ours.port()), cookie));
  nginx_one.push_back(std::make_unique<Connection>(nginx.proxy_port(), "127.0.0.1", cookie));
  bench::Table p("proxied 2 KiB GET over keep-alive connections", "requests/s", 1);
  const std::string many = std::to_string(connections) + " connections";
  p.add("1 connection", "ours", [&] { return burst(ours_one, "/api/small.js", 20); });
  p.add("1 connection", "nginx", [&] { return burst(nginx_one, "/api/small.js", 20); });
  p.add(many, "ours", [&] { return burst(ours_proxy, "/api/small.js", 20); });
  p.add(many, "nginx", [&] { return burst(nginx_proxy, "/api/small.js", 20); });
  p.run();

  // Interleaved in blocks, so that a change of load on a shared machine touches both alike.
  std::vector<double> ours_us, nginx_us;
  for (int block = 0; block < 10; ++block) {
    const auto o = latency(*ours_one[0], "/api/small.js", 100);
    const auto n = latency(*nginx_one[0], "/api/small.js", 100);
    ours_us.push_back(o.median);
    nginx_us.push_back(n.median);
  }
  // The CPU a request costs the proxy: for ours this process's but the asking thread's (the rest is idle).
  clockid_t nginx_clock{};
  if (::clock_getcpuclockid(nginx.proxy_pid(), &nginx_clock) != 0) fail("no CPU clock of nginx");
  const double process0 = cpu_us(CLOCK_PROCESS_CPUTIME_ID), thread0 = cpu_us(CLOCK_THREAD_CPUTIME_ID);
  const auto ours_l = latency(*ours_one[0], "/api/small.js", 1000);
  const double ours_cpu =
      (cpu_us(CLOCK_PROCESS_CPUTIME_ID) - process0 - (cpu_us(CLOCK_THREAD_CPUTIME_ID) - thread0)) / 1000;
  const double nginx0 = cpu_us(nginx_clock);
  const auto nginx_l = latency(*nginx_one[0], "/api/small.js", 1000);
  const double nginx_cpu = (cpu_us(nginx_clock) - nginx0) / 1000;
  std::sort(ours_us.begin(), ours_us.end());
  std::sort(nginx_us.begin(), nginx_us.end());
  std::printf("\nproxied 2 KiB GET, one connection (microseconds; 1000 requests, then the median of 10 interleaved "
              "blocks' medians)\n");
  std::printf("  %-6s median %8.1f  p90 %8.1f  p99 %8.1f  blocks %8.1f  proxy CPU a request %6.1f\n", "ours",
              ours_l.median, ours_l.p90, ours_l.p99, ours_us[5], ours_cpu);
  std::printf("  %-6s median %8.1f  p90 %8.1f  p99 %8.1f  blocks %8.1f  proxy CPU a request %6.1f\n", "nginx",
              nginx_l.median, nginx_l.p90, nginx_l.p99, nginx_us[5], nginx_cpu);
  std::printf("  ours/nginx median %.2f, blocks %.2f\n", ours_l.median / nginx_l.median, ours_us[5] / nginx_us[5]);

  // Peak memory across 1 GiB streamed through each (ours shares this process with the client and the table
  // above, so its growth is what the stream adds).
  const std::string self = std::to_string(::getpid()), theirs = std::to_string(nginx.proxy_pid());
  std::fflush(stdout);
  const long ours_before = peak_kib(self);
  const auto ours_bytes = ours_proxy[0]->get("/api/huge.bin");
  const long ours_after = peak_kib(self);
  const long nginx_before = peak_kib(theirs);
  const auto nginx_bytes = nginx_proxy[0]->get("/api/huge.bin");
  const long nginx_after = peak_kib(theirs);
  if (ours_bytes != (std::size_t{1} << 30) || nginx_bytes != (std::size_t{1} << 30)) fail("1 GiB did not arrive whole");
  std::printf("\npeak resident memory around 1 GiB proxied (KiB)\n");
  std::printf("  %-6s before %8ld  after %8ld  grew %6ld\n", "ours", ours_before, ours_after, ours_after - ours_before);
  std::printf("  %-6s before %8ld  after %8ld  grew %6ld\n", "nginx", nginx_before, nginx_after,
              nginx_after - nginx_before);
  return 0;
}

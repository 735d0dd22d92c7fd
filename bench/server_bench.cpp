// The local web server against nginx on the same files: requests a second for a small asset and a 4 MiB one,
// each over keep-alive connections, asked by the same client in this process.
//
//   cmake --preset bench && cmake --build --preset bench --target server_bench
//   taskset -c 3-6 build/bench/bench/server_bench [connections]
//
// Ours serves through the whole router (the guard, the boot cookie, the embedded table) on a runtime of one
// thread; nginx (/usr/sbin/nginx, scripts/setup bench) runs one worker on a temporary folder holding the same
// two files. The client keeps `connections` (default 4) connections, one thread each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
  Ours(const std::string& small, const std::string& big) : small_(small), big_(big), runtime_(base::rt::Runtime::multi_thread(1)) {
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
    // A free port: bind, read it, let it go.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port_ = probe.local_endpoint().port();
    probe.close();
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off; master_process off; worker_processes 1; error_log " << (dir_ / "error.log").string()
        << "; pid " << (dir_ / "nginx.pid").string() << ";\n"
        << "events { worker_connections 256; }\n"
        << "http { access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000; keepalive_timeout 60s;\n"
        << "  types { application/javascript js; application/octet-stream bin; }\n"
        << "  client_body_temp_path " << (dir_ / "tmp").string() << "; proxy_temp_path " << (dir_ / "tmp").string()
        << "; fastcgi_temp_path " << (dir_ / "tmp").string() << "; uwsgi_temp_path " << (dir_ / "tmp").string()
        << "; scgi_temp_path " << (dir_ / "tmp").string() << ";\n"
        << "  server { listen 127.0.0.1:" << port_ << "; root " << (dir_ / "root").string() << "; }\n}\n";
    std::filesystem::create_directories(dir_ / "tmp");
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string conf = (dir_ / "nginx.conf").string();
      ::execl("/usr/sbin/nginx", "nginx", "-p", dir_.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return;
      ::usleep(10000);
    }
    fail("nginx did not start");
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) fail("/usr/sbin/nginx is missing (scripts/setup bench)");
  const int connections = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  std::string small(2048, 'a');
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 24);

  Ours ours(small, big);
  Nginx nginx(small, big);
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
  return 0;
}

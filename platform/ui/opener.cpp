#include "platform/ui/opener.hpp"

#include "platform/process.hpp"
#include "platform/ui/detached.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

namespace platform::ui {
namespace {

// A file URI of an absolute path: every byte outside the unreserved set and "/" percent-encoded, so that the
// list separator of dbus-send (",") never occurs inside one.
std::string file_uri(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Asks the file manager over D-Bus to show the items; true when it answered.
bool show_items(const std::vector<std::string>& paths) {
  std::string list = "array:string:";
  for (std::size_t i = 0; i < paths.size(); ++i) list.append(i ? "," : "").append(file_uri(paths[i]));
  process::Command cmd;
  cmd.program = "dbus-send";
  cmd.args = {"--session", "--print-reply", "--reply-timeout=5000", "--dest=org.freedesktop.FileManager1",
              "--type=method_call", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems", list,
              "string:"};
  cmd.stdin_stream = process::Stdio::null();
  cmd.stdout_stream = process::Stdio::null();
  cmd.stderr_stream = process::Stdio::null();
  auto child = process::Child::spawn(cmd);
  if (!child) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto status = child->try_wait()) return status->success();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::expected<void, std::string> refuse_option(std::string_view url) {
  // "--" is not understood by xdg-open; the callers only pass URLs and whole paths, which never start with "-".
  if (url.empty() || url.front() == '-') return std::unexpected("refusing to open " + std::string(url));
  return {};
}

class XdgOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    if (auto refused = refuse_option(url); !refused) return refused;
    return spawn_detached("xdg-open", {std::string(url)});
  }

  // xdg-open ends once the program for the URL has taken it, with status 4 when none could (3 when no tool for
  // this desktop is found); a browser it starts in the foreground keeps it running.
  base::rt::Task<std::expected<void, std::string>> open_url_checked(std::string url,
                                                                    std::chrono::milliseconds wait) override {
    if (auto refused = refuse_option(url); !refused) co_return refused;
    // (Named first: this compiler cannot turn a literal into an argument of an awaited call.)
    std::string program = "xdg-open";
    std::vector<std::string> args{std::move(url)};
    co_return co_await spawn_detached_checked(std::move(program), std::move(args), wait);
  }

  std::expected<void, std::string> reveal_items(const std::vector<std::string>& paths) override {
    if (paths.empty()) return {};
    for (const auto& p : paths) {
      if (!p.starts_with('/')) return std::unexpected("not an absolute path: " + p);
    }
    // The D-Bus call may take a moment: it runs beside the caller, with the folder's opener as its fallback.
    std::thread([paths] {
      if (show_items(paths)) return;
      (void)spawn_detached("xdg-open", {std::filesystem::path(paths.front()).parent_path().string()});
    }).detach();
    return {};
  }
};

}  // namespace

base::rt::Task<std::expected<void, std::string>> Opener::open_url_checked(std::string url, std::chrono::milliseconds) {
  co_return open_url(url);
}

std::shared_ptr<Opener> make_xdg_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace platform::ui

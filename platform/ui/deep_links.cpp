#include "platform/ui/deep_links.hpp"

#include "base/fs/files.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "platform/ui/detached.hpp"

#include <cstdlib>

namespace platform::ui {
namespace {

std::filesystem::path data_home() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".local" / "share";
}

// The desktop entry that names this executable as the scheme's handler.
constexpr std::string_view kHandlerEntry = "velmor-desktop-handler.desktop";

}  // namespace

std::vector<std::string> links_in(const std::vector<std::string>& args, std::string_view scheme) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Schemes are case-insensitive; the link keeps the text it was given.
    if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') continue;
    bool same = true;
    for (std::size_t k = 0; k < scheme.size() && same; ++k) same = (arg[k] | 0x20) == (scheme[k] | 0x20);
    if (same) links.emplace_back(arg);
  }
  return links;
}

DeepLinkHub::DeepLinkHub(const std::vector<std::string>& args, std::filesystem::path executable)
    : start_links_(links_in(args, kDeepLinkScheme)), executable_(std::move(executable)) {}

std::optional<std::vector<std::string>> DeepLinkHub::current() const {
  if (start_links_.empty()) return std::nullopt;
  return start_links_;
}

std::uint64_t DeepLinkHub::on_open_url(OpenUrlListener listener) {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void DeepLinkHub::deliver(const std::vector<std::string>& links) {
  if (links.empty()) return;
  base::json::Array list;
  for (const auto& l : links) list.emplace_back(l);
  const std::string payload = base::json::to_string(base::json::Value(std::move(list)));
  std::vector<OpenUrlListener> listeners;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, l] : listeners_) listeners.push_back(l);
  }
  for (const auto& l : listeners) l(payload);
}

std::expected<void, std::string> DeepLinkHub::register_scheme() {
  const auto folder = data_home() / "applications";
  if (auto made = base::fs::create_private_dirs(folder); !made)
    return std::unexpected("could not create " + made.error().message());
  const std::string scheme(kDeepLinkScheme);
  const std::string text = "[Desktop Entry]\nType=Application\nName=Velmor Desktop\nExec=" +
                           desktop_exec_quote(executable_.string()) + " %u\nMimeType=x-scheme-handler/" + scheme +
                           ";\nNoDisplay=true\nTerminal=false\n";
  if (auto written = base::fs::replace_file(folder / kHandlerEntry, text); !written)
    return std::unexpected("could not write " + written.error().message());
  return spawn_detached("xdg-mime", {"default", std::string(kHandlerEntry), "x-scheme-handler/" + scheme});
}

}  // namespace platform::ui

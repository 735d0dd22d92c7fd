#include "platform/ui/deep_links.hpp"

#include "base/fs/files.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "platform/ui/detached.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>

namespace platform::ui {
namespace {

// The desktop entry that names this executable as the scheme's handler, under the application's own name.
constexpr std::string_view kHandlerEntry = "velmor-desktop.desktop";
// The name earlier versions gave it: removed, and the default that named it with it.
constexpr std::string_view kOldHandlerEntry = "velmor-desktop-handler.desktop";

// `text` (a mimeapps.list) without the old entry in the scheme's lines, or nothing when no line names it. Every
// other line, and the rest of a line that lists more than one application, stays as it was.
std::optional<std::string> without_old_handler(std::string_view text) {
  const std::string key = "x-scheme-handler/" + std::string(kDeepLinkScheme) + "=";
  std::string out;
  bool changed = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const std::string_view rest = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const bool last = end == std::string_view::npos;
    text = rest;
    if (!line.starts_with(key)) {
      out.append(line);
      if (!last) out += '\n';
      continue;
    }
    std::string kept;
    bool dropped = false;
    std::string_view apps = line.substr(key.size());
    while (!apps.empty()) {
      const auto semi = apps.find(';');
      const std::string_view app = apps.substr(0, semi);
      apps = semi == std::string_view::npos ? std::string_view{} : apps.substr(semi + 1);
      if (app == kOldHandlerEntry) {
        dropped = true;
      } else if (!app.empty()) {
        kept.append(app).append(";");
      }
    }
    if (!dropped) {
      out.append(line);
      if (!last) out += '\n';
      continue;
    }
    changed = true;
    if (kept.empty()) continue;
    // A single default is written without the list's closing ";", as the tools write it.
    if (line.back() != ';') kept.pop_back();
    out.append(key).append(kept);
    if (!last) out += '\n';
  }
  if (!changed) return std::nullopt;
  return out;
}

// Removes what an earlier version registered under the old name. A failure leaves it be: the new default
// that xdg-mime writes next takes the scheme's line over all the same.
void forget_old_handler(const std::filesystem::path& applications) {
  std::error_code ignored;
  std::filesystem::remove(applications / kOldHandlerEntry, ignored);
  const auto list = xdg_config_home() / "mimeapps.list";
  auto text = base::fs::read_file(list);
  if (!text) return;
  auto cleaned = without_old_handler(*text);
  if (!cleaned) return;
  base::fs::ReplaceOptions options;
  struct stat st {};
  // The user's file keeps the bits it had.
  if (::stat(list.c_str(), &st) == 0) options.mode = st.st_mode & 07777;
  (void)base::fs::replace_file(list, *cleaned, options);
}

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
  const auto folder = xdg_data_home() / "applications";
  if (auto made = base::fs::create_private_dirs(folder); !made)
    return std::unexpected("could not create " + made.error().message());
  const std::string scheme(kDeepLinkScheme);
  const std::string text = "[Desktop Entry]\nType=Application\nName=Velmor Desktop\nExec=" +
                           desktop_exec_quote(executable_.string()) + " %u\nMimeType=x-scheme-handler/" + scheme +
                           ";\nNoDisplay=true\nTerminal=false\n";
  if (auto written = base::fs::replace_file(folder / kHandlerEntry, text); !written)
    return std::unexpected("could not write " + written.error().message());
  forget_old_handler(folder);
  return spawn_detached("xdg-mime", {"default", std::string(kHandlerEntry), "x-scheme-handler/" + scheme});
}

}  // namespace platform::ui

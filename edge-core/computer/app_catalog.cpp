#include "edge-core/computer/app_catalog.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whitespace.hpp"
#include "edge-core/computer/windows.hpp"
#include "edge-core/to_value.hpp"
#include "platform/computer/x11_desktop.hpp"

namespace edge::computer::app_catalog {

namespace fs = std::filesystem;
using base::text::to_ascii_lower;
using base::text::trim;

namespace {

// Sorted for the lookup; lower case. The first 22 are the Windows shell's own processes and this
// application's executables; then the shells, terminal servers, X servers and window managers of this system,
// and this application's executable here.
constexpr std::array<std::string_view, 69> kDenylist = [] {
  std::array<std::string_view, 69> names{
      "dwm.exe", "cmd.exe", "pwsh.exe", "sihost.exe", "lockapp.exe", "conhost.exe", "widgets.exe",
      "explorer.exe", "taskhostw.exe", "searchhost.exe", "powershell.exe", "textinputhost.exe",
      "runtimebroker.exe", "systemsettings.exe", "velmor desktop.exe", "velmor-desktop.exe",
      "crossdeviceresume.exe", "shellexperiencehost.exe", "phoneexperiencehost.exe", "applicationframehost.exe",
      "securityhealthsystray.exe", "startmenuexperiencehost.exe",
      // Shells.
      "sh", "bash", "dash", "zsh", "fish", "ksh", "mksh", "csh", "tcsh", "ash", "busybox", "pwsh", "nu",
      "elvish", "xonsh",
      // The server process behind terminal windows.
      "gnome-terminal-server",
      // X servers.
      "x", "xorg", "xvfb", "xwayland", "xephyr", "xnest",
      // Window managers and compositors.
      "openbox", "mutter", "gnome-shell", "kwin_x11", "kwin_wayland", "xfwm4", "metacity", "marco", "muffin",
      "compiz", "fluxbox", "icewm", "i3", "awesome", "bspwm", "dwm", "herbstluftwm", "enlightenment", "fvwm",
      "twm", "jwm", "sway", "weston", "labwc",
      // This application.
      "velmor-desktop",
  };
  std::sort(names.begin(), names.end());
  return names;
}();

bool lower_contains(std::string_view haystack, std::string_view lower_needle) {
  return to_ascii_lower(haystack).find(lower_needle) != std::string::npos;
}

std::string stem_or_fallback(std::string_view path) {
  const auto stem = file_stem(path);
  if (!stem || !base::text::is_valid_utf8(*stem)) return std::string(kFallbackName);
  return std::string(*stem);
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool has_exe_extension(std::string_view path) {
  const auto ext = extension(path);
  return ext && base::text::equals_ignore_ascii_case(*ext, "exe");
}

std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

std::string without_blanks(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

AppCatalogEntry installed_entry(std::string executable, std::string display_name) {
  return AppCatalogEntry{std::move(executable), std::move(display_name), std::string(kInstalled), std::nullopt,
                         std::nullopt};
}

// The executable that an Uninstall subkey's install folder holds, by the rules of the catalog.
std::optional<fs::path> executable_in_folder(const fs::path& folder, std::string_view display_name) {
  auto named = folder / fmt::format("{}.exe", without_blanks(display_name));
  if (regular_file(named)) return named;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> found;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (has_exe_extension(it->path().native())) found.push_back(it->path());
  }
  if (found.size() == 1) return found.front();
  return pick_executable_by_name(found, to_ascii_lower(display_name));
}

}  // namespace

base::json::Value AppCatalogEntry::serialize() const {
  base::json::Object o;
  edge::to_value::field_string(o, "executable", executable);
  edge::to_value::field_string(o, "display_name", display_name);
  edge::to_value::field_string(o, "source", source);
  if (window_title) edge::to_value::field_string(o, "window_title", *window_title);
  if (process_id) edge::to_value::field_u32(o, "process_id", *process_id);
  return o;
}

std::optional<std::string_view> file_name(std::string_view path) {
  // The last component that is not empty and not "."; a ".." there means there is none.
  while (!path.empty()) {
    const auto cut = path.find_last_of('/');
    const auto last = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (!last.empty() && last != ".") {
      if (last == "..") return std::nullopt;
      return last;
    }
    if (cut == std::string_view::npos) return std::nullopt;
    path = path.substr(0, cut);
  }
  return std::nullopt;
}

std::optional<std::string_view> file_stem(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::optional<std::string_view> extension(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

bool is_denylisted(std::string_view executable) {
  const auto name = file_name(executable);
  if (!name) return false;
  return std::binary_search(kDenylist.begin(), kDenylist.end(), to_ascii_lower(*name));
}

void insert_entry(CatalogMap& map, AppCatalogEntry entry) {
  const auto trimmed = trim(entry.executable);
  if (trimmed.empty()) return;
  if (!file_name(entry.executable) || is_denylisted(entry.executable)) return;
  auto [it, inserted] = map.try_emplace(std::string(trimmed), entry);
  if (inserted) return;
  auto& stored = it->second;
  const bool new_running = entry.source == kRunning;
  const bool stored_running = stored.source == kRunning;
  if ((!stored_running && new_running) ||
      (stored_running && new_running && entry.display_name.size() > stored.display_name.size())) {
    stored = std::move(entry);
  }
}

AppCatalogEntry running_entry(const WindowIdentity& window) {
  const std::string executable = window.executable.native();
  const auto stem = stem_or_fallback(executable);
  std::string display_name;
  if (base::text::is_blank(window.title)) {
    display_name = stem;
  } else if (lower_contains(window.title, to_ascii_lower(stem))) {
    display_name = window.title;
  } else {
    display_name = fmt::format("{} \u2014 {}", stem, window.title);
  }
  return AppCatalogEntry{executable, std::move(display_name), std::string(kRunning), window.title,
                         window.process_id};
}

std::vector<AppCatalogEntry> finish(CatalogMap map, std::optional<std::string_view> query) {
  std::vector<AppCatalogEntry> entries;
  entries.reserve(map.size());
  for (auto& [key, entry] : map) entries.push_back(std::move(entry));
  if (entries.size() > 1) {
    std::stable_sort(entries.begin(), entries.end(), [](const AppCatalogEntry& a, const AppCatalogEntry& b) {
      const bool ra = a.source == kRunning;
      const bool rb = b.source == kRunning;
      if (ra != rb) return ra;
      return to_ascii_lower(a.display_name) < to_ascii_lower(b.display_name);
    });
  }
  if (query && !base::text::is_blank(*query)) {
    const auto needle = to_ascii_lower(trim(*query));
    std::erase_if(entries, [&](const AppCatalogEntry& e) {
      return !lower_contains(e.display_name, needle) && !lower_contains(e.executable, needle) &&
             !(e.window_title && lower_contains(*e.window_title, needle));
    });
  }
  if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
  return entries;
}

std::optional<fs::path> pick_executable_by_name(std::span<const fs::path> candidates,
                                                std::string_view lower_display_name) {
  const auto compact = without_blanks(lower_display_name);
  for (const auto& candidate : candidates) {
    const auto stem = file_stem(candidate.native());
    if (!stem || !base::text::is_valid_utf8(*stem)) continue;
    const auto lower = to_ascii_lower(*stem);
    if (lower_display_name.find(lower) != std::string_view::npos || lower.find(compact) != std::string::npos) {
      return candidate;
    }
  }
  return std::nullopt;
}

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string expand_environment(std::string_view text, const Environment& env) {
  constexpr std::size_t kBufferUnits = 32768;
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      const auto next = text.find('%', i);
      const auto end = next == std::string_view::npos ? text.size() : next;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    const auto close = text.find('%', i + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    const auto name = text.substr(i + 1, close - i - 1);
    std::optional<std::string> value;
    if (!name.empty()) value = env(name);
    if (value) {
      out.append(*value);
    } else {
      out.append(text.substr(i, close - i + 1));
    }
    i = close + 1;
  }
  if (base::text::count_utf16_units(out) + 1 > kBufferUnits) return std::string(text);
  return out;
}

std::optional<std::string> read_registry_string(const registry::Tree& tree, registry::Hive hive,
                                                std::string_view subkey, std::string_view value_name) {
  const auto* key = tree.open(hive, subkey);
  if (!key) return std::nullopt;
  const auto* value = key->value(value_name);
  if (!value || value->bytes.empty()) return std::nullopt;
  if (value->type != registry::kRegSz && value->type != registry::kRegExpandSz) return std::nullopt;
  auto text = registry::decode_utf16le(value->bytes);
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<AppCatalogEntry> scan_app_paths(const registry::Tree& tree, registry::Hive hive,
                                            const Environment& env) {
  std::vector<AppCatalogEntry> out;
  const auto* key = tree.open(hive, kAppPathsKey);
  if (!key) return out;
  for (std::size_t index = 0;; ++index) {
    const auto name = key->enum_subkey(index);
    if (!name) break;
    const auto lower = to_ascii_lower(*name);
    if (lower.size() <= 3 || !lower.ends_with(".exe")) continue;
    const auto value = read_registry_string(tree, hive, fmt::format("{}\\{}", kAppPathsKey, *name), "");
    if (!value) continue;
    auto path = expand_environment(*value, env);
    if (!regular_file(path)) continue;
    auto display_name = stem_or_fallback(path);
    out.push_back(installed_entry(std::move(path), std::move(display_name)));
  }
  return out;
}

std::vector<AppCatalogEntry> scan_uninstall_keys(const registry::Tree& tree, registry::Hive hive,
                                                 std::string_view key_path, const Environment& env) {
  std::vector<AppCatalogEntry> out;
  const auto* key = tree.open(hive, key_path);
  if (!key) return out;
  for (std::size_t index = 0;; ++index) {
    const auto name = key->enum_subkey(index);
    if (!name) break;
    const auto subkey = fmt::format("{}\\{}", key_path, *name);
    auto display_name = read_registry_string(tree, hive, subkey, "DisplayName");
    if (!display_name || base::text::is_blank(*display_name)) continue;
    const auto icon = read_registry_string(tree, hive, subkey, "DisplayIcon");
    const auto location = read_registry_string(tree, hive, subkey, "InstallLocation");

    std::optional<fs::path> executable;
    if (icon) {
      auto text = trim_quotes(trim(*icon));
      // The quotes go first, so a quoted path followed by an icon index keeps its closing quote.
      if (const auto comma = text.find(','); comma != std::string_view::npos) text = text.substr(0, comma);
      auto path = expand_environment(trim(text), env);
      if (has_exe_extension(path) && regular_file(path)) executable = fs::path(std::move(path));
    }
    if (!executable) {
      if (!location) continue;
      const fs::path folder = expand_environment(trim_quotes(trim(*location)), env);
      std::error_code ec;
      if (!fs::is_directory(folder, ec)) continue;
      executable = executable_in_folder(folder, *display_name);
      if (!executable) continue;
    }
    if (!regular_file(*executable)) continue;
    out.push_back(installed_entry(executable->native(), std::move(*display_name)));
  }
  return out;
}

std::vector<AppCatalogEntry> registry_entries(const registry::Tree& tree, const Environment& env) {
  std::vector<AppCatalogEntry> out;
  const auto append = [&](std::vector<AppCatalogEntry> more) {
    for (auto& e : more) out.push_back(std::move(e));
  };
  for (const auto hive : {registry::Hive::local_machine, registry::Hive::current_user}) {
    append(scan_app_paths(tree, hive, env));
    append(scan_uninstall_keys(tree, hive, kUninstallKey, env));
    append(scan_uninstall_keys(tree, hive, kUninstallKey32, env));
  }
  return out;
}

// ---- XDG desktop entries ----

namespace {

struct DesktopEntry {
  std::map<std::string, std::string, std::less<>> keys;  // of the [Desktop Entry] group, unescaped

  std::string_view get(std::string_view key) const {
    const auto it = keys.find(key);
    return it == keys.end() ? std::string_view{} : std::string_view(it->second);
  }
  bool flag(std::string_view key) const { return get(key) == "true"; }
};

// The string escapes of desktop entry values: \s, \n, \t, \r and \\.
std::string unescape_value(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out.push_back(raw[i]);
      continue;
    }
    switch (raw[++i]) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default:
        out.push_back('\\');
        out.push_back(raw[i]);
    }
  }
  return out;
}

std::optional<DesktopEntry> read_desktop_entry(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // Desktop entries are a few kilobytes; anything far larger is not one.
  if (ec || size > (1u << 20)) return std::nullopt;
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return std::nullopt;
  std::string text(size, '\0');
  const auto got = std::fread(text.data(), 1, text.size(), f);
  std::fclose(f);
  text.resize(got);

  DesktopEntry entry;
  bool in_group = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    auto value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // The first of a key given twice counts.
    entry.keys.try_emplace(std::string(key), unescape_value(value));
  }
  return entry;
}

// The program of an Exec line: its first word, with the quoting of the Exec key undone.
std::string first_exec_word(std::string_view exec) {
  std::size_t i = 0;
  while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
  std::string word;
  if (i < exec.size() && exec[i] == '"') {
    for (++i; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      word.push_back(exec[i]);
    }
    return word;
  }
  for (; i < exec.size() && exec[i] != ' ' && exec[i] != '\t'; ++i) word.push_back(exec[i]);
  return word;
}

bool is_executable_file(const fs::path& path) { return regular_file(path) && ::access(path.c_str(), X_OK) == 0; }

std::optional<fs::path> find_program(std::string_view program, std::string_view search_path) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    if (!program.starts_with('/')) return std::nullopt;
    fs::path p(program);
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  while (true) {
    const auto colon = search_path.find(':');
    const auto dir = search_path.substr(0, colon);
    if (!dir.empty()) {
      auto p = fs::path(dir) / program;
      if (is_executable_file(p)) return p;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

// The desktop entries below one applications folder by their ids: the path below the folder with "/" as "-".
void collect_entries(const fs::path& dir, std::map<std::string, fs::path>& by_id) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  std::map<std::string, fs::path> here;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (path.extension() != ".desktop" || !regular_file(path)) continue;
    auto id = path.lexically_relative(dir).native();
    std::replace(id.begin(), id.end(), '/', '-');
    here.try_emplace(std::move(id), path);
  }
  for (auto& [id, path] : here) by_id.try_emplace(id, std::move(path));
}

}  // namespace

std::vector<fs::path> application_dirs(const Environment& env) {
  std::vector<fs::path> dirs;
  const auto home = env("HOME");
  if (auto data_home = env("XDG_DATA_HOME"); data_home && data_home->starts_with('/')) {
    dirs.push_back(fs::path(*data_home) / "applications");
  } else if (home && !home->empty()) {
    dirs.push_back(fs::path(*home) / ".local/share/applications");
  }
  std::string data_dirs = env("XDG_DATA_DIRS").value_or("");
  if (data_dirs.empty()) data_dirs = "/usr/local/share:/usr/share";
  std::string_view rest = data_dirs;
  while (true) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (dir.starts_with('/')) dirs.push_back(fs::path(dir) / "applications");
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

std::vector<AppCatalogEntry> desktop_entries(std::span<const fs::path> dirs, std::string_view search_path) {
  // Ids in the order of their folders, each id from the first folder that has it; within a folder, by id.
  std::vector<std::pair<std::string, fs::path>> ordered;
  std::map<std::string, fs::path> seen;
  for (const auto& dir : dirs) {
    std::map<std::string, fs::path> in_dir;
    collect_entries(dir, in_dir);
    for (auto& [id, path] : in_dir) {
      if (seen.try_emplace(id, path).second) ordered.emplace_back(id, std::move(path));
    }
  }
  std::vector<AppCatalogEntry> out;
  for (const auto& [id, path] : ordered) {
    const auto entry = read_desktop_entry(path);
    if (!entry) continue;
    if (entry->get("Type") != "Application" || entry->flag("NoDisplay") || entry->flag("Hidden")) continue;
    const std::string name(entry->get("Name"));
    if (base::text::is_blank(name)) continue;
    const auto try_exec = entry->get("TryExec");
    const auto program = find_program(try_exec.empty() ? first_exec_word(entry->get("Exec")) : std::string(try_exec),
                                      search_path);
    if (!program) continue;
    std::error_code ec;
    auto canonical = fs::canonical(*program, ec);
    if (ec) continue;
    out.push_back(installed_entry(canonical.native(), name));
  }
  return out;
}

Sources system_sources() {
  Sources s;
  s.desktop = platform::computer::open_x11_desktop();
  s.environment = process_environment();
  s.application_dirs = application_dirs(s.environment);
  s.search_path = s.environment("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  return s;
}

std::vector<AppCatalogEntry> installed_applications(std::optional<std::string_view> query, const Sources& sources) {
  CatalogMap map;
  if (sources.desktop) {
    if (auto windows = windows::list_windows(*sources.desktop)) {
      for (const auto& w : *windows) insert_entry(map, running_entry(w));
    }
  }
  for (auto& e : desktop_entries(sources.application_dirs, sources.search_path)) insert_entry(map, std::move(e));
  if (sources.registry) {
    const auto env = sources.environment ? sources.environment : process_environment();
    for (auto& e : registry_entries(*sources.registry, env)) insert_entry(map, std::move(e));
  }
  return finish(std::move(map), query);
}

std::vector<AppCatalogEntry> installed_applications(std::optional<std::string_view> query) {
  return installed_applications(query, system_sources());
}

}  // namespace edge::computer::app_catalog

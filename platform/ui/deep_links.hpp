// Links on the application's own URL scheme: those the process was started with, and those of every later
// start that the single-instance hand-over brings in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

inline constexpr std::string_view kDeepLinkScheme = "velmor";

// The payload of one open-URL event: a JSON list of the URL texts, as compact JSON text.
using OpenUrlListener = std::function<void(const std::string& payload)>;

class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // The links of this process's own start; none when it was started without any.
  virtual std::optional<std::vector<std::string>> current() const = 0;
  // Called on the main thread, once for each later start that carried links.
  virtual std::uint64_t on_open_url(OpenUrlListener listener) = 0;
  // Makes this executable the desktop's handler of the scheme (a desktop entry in
  // "$XDG_DATA_HOME/applications" and "xdg-mime default", both without a shell).
  virtual std::expected<void, std::string> register_scheme() = 0;
};

// What both backends offer: the start's links from its arguments, and one open-URL event per later start.
class DeepLinkHub final : public DeepLinks {
 public:
  DeepLinkHub(const std::vector<std::string>& args, std::filesystem::path executable);

  std::optional<std::vector<std::string>> current() const override;
  std::uint64_t on_open_url(OpenUrlListener listener) override;
  std::expected<void, std::string> register_scheme() override;

  // On the main thread: tells every listener of `links`; nothing when there are none.
  void deliver(const std::vector<std::string>& links);

 private:
  std::vector<std::string> start_links_;
  std::filesystem::path executable_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, OpenUrlListener> listeners_;
};

// The arguments (from index 1) that are links on `scheme`, in their order.
std::vector<std::string> links_in(const std::vector<std::string>& args, std::string_view scheme);

}  // namespace platform::ui

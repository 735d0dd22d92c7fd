// The control socket of the headless backend (VELMOR_SHELL_CONTROL): tests of the executable read the
// recorded state and play the user and the pages through it, one JSON object per line each way. Only this
// user may connect; unset, nothing listens. The protocol is documented in the README's section for
// contributors.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace platform::ui::headless {

class HeadlessApp;

class ControlServer {
 public:
  virtual ~ControlServer() = default;
  // Listens at `path` (mode 0600, in a folder only this user can change) on a thread of its own; every
  // request runs on the application's main loop.
  static std::expected<std::unique_ptr<ControlServer>, std::string> start(std::shared_ptr<HeadlessApp> app,
                                                                          const std::filesystem::path& path);
};

}  // namespace platform::ui::headless

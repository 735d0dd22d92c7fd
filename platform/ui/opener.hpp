// Opening links with the user's programs and showing files in their folder. Running one is the job, so each
// call starts the program with an argument vector and never through a shell; which URLs may be opened is the
// bridge's business (the opener group's URL scope), not the opener's.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/task.hpp"

namespace platform::ui {

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands the URL to the desktop's handler for its scheme, without waiting for it.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  // The same, waiting up to `wait` for the handler's end: one that ends with a status other than 0 fails with
  // "exit status N"; one still running at `wait` counts as done. Without a handler of its own to wait for, an
  // opener answers as open_url does.
  virtual base::rt::Task<std::expected<void, std::string>> open_url_checked(std::string url,
                                                                            std::chrono::milliseconds wait);
  // Shows each path selected in its folder.
  virtual std::expected<void, std::string> reveal_items(const std::vector<std::string>& paths) = 0;
};

// "xdg-open URL" found on PATH; folders revealed with the file manager's D-Bus call, else "xdg-open FOLDER".
std::shared_ptr<Opener> make_xdg_opener();

}  // namespace platform::ui

/*
 * Checks which display names map to a local X socket file, without needing a display.
 */
#include "platform/ui/gtk/display_loss.hpp"

#include <gtest/gtest.h>

namespace platform::ui::gtk {
namespace {

TEST(DisplayLoss, TheSocketFileOfALocalDisplay) {
  struct Case {
    std::string display;
    std::optional<std::string> socket;
  };
  // The screen number is dropped (":20.1" gives X20), while host names, an empty number and
  // anything but digits give no path.
  for (const auto& c : std::vector<Case>{
           {":0", "/tmp/.X11-unix/X0"},
           {":20.1", "/tmp/.X11-unix/X20"},
           {"unix:7", "/tmp/.X11-unix/X7"},
           {"remote:3", std::nullopt},
           {"localhost:10.0", std::nullopt},
           {":", std::nullopt},
           {":1/../../etc", std::nullopt},
           {"/tmp/launch-x/org.xquartz:0", std::nullopt},
       }) {
    const auto socket = local_display_socket(c.display);
    EXPECT_EQ(socket ? std::optional<std::string>(socket->string()) : std::nullopt, c.socket) << c.display;
  }
}

}  // namespace
}  // namespace platform::ui::gtk

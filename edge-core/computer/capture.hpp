// Window capture, zoom into a capture, and the mapping from a capture's image points back to the screen.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "edge-core/computer/backend.hpp"
#include "platform/computer/desktop.hpp"

namespace edge::computer {

// The longest side of a capture image, and the most pixels a capture may have.
inline constexpr double kMaxCaptureSide = 1568.0;
inline constexpr std::uint64_t kMaxCapturePixels = 4'194'304;
// The decoder's memory limit for zoom.
inline constexpr std::size_t kZoomDecodeLimit = 64u << 20;

// The last capture as the tool state keeps it.
struct RememberedCapture {
  std::string window_id;
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t window_left = 0;
  std::int32_t window_top = 0;
  std::int32_t window_width = 0;
  std::int32_t window_height = 0;
};

// Cuts the region between two corners (any order, image space, clipped to the image) out of a capture, at the
// capture's resolution; the result describes the smaller screen area it shows.
Result<WindowCapture> zoom(const WindowCapture& capture, std::int32_t x1, std::int32_t y1, std::int32_t x2,
                           std::int32_t y2);

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// The screen point that an image point of a capture shows.
Result<ScreenPoint> image_to_screen(const WindowCapture& capture, std::int32_t x, std::int32_t y);
WindowCapture rebuild_capture(const RememberedCapture& remembered);
Result<ScreenPoint> remembered_point_to_screen(const RememberedCapture& remembered, std::int32_t x, std::int32_t y);

// The image size of a capture of a w x h window: scaled down so that its longer side is at most 1568 pixels,
// never up; each side at least 1.
struct ImageSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};
ImageSize capture_size(std::int64_t window_width, std::int64_t window_height);

// Box-filters screen pixels of the window rectangle `window` into an RGBA image of `size`, every alpha 255.
// The parts of the rectangle that `pixels` does not cover (off the screen) are black.
std::vector<std::uint8_t> downscale_to_rgba(const platform::computer::ScreenPixels& pixels,
                                            const platform::computer::Rect& window, ImageSize size);

}  // namespace edge::computer

namespace edge::computer::windows {

struct GrabbedPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The window's rectangle on the screen as an RGBA image of capture_size.
Result<GrabbedPixels> grab_pixels(platform::computer::Desktop& desktop, platform::computer::WindowHandle window,
                                  const platform::computer::Rect& rect);

// A PNG picture of the window, unless its content is protected from capture or it changed meanwhile.
Result<WindowCapture> capture_window(platform::computer::Desktop& desktop, const WindowIdentity& window);

}  // namespace edge::computer::windows

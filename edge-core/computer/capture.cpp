#include "edge-core/computer/capture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "edge-core/computer/png.hpp"
#include "edge-core/computer/texts.hpp"
#include "edge-core/computer/windows.hpp"

namespace edge::computer {

using platform::computer::Rect;
using platform::computer::ScreenPixels;

namespace {

std::int32_t round_side(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // halves away from zero
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// For each output index, the first source index it covers; entry n is the source length.
std::vector<std::int64_t> span_starts(std::int64_t source, std::int32_t out) {
  std::vector<std::int64_t> starts(static_cast<std::size_t>(out) + 1);
  for (std::int32_t i = 0; i <= out; ++i) starts[static_cast<std::size_t>(i)] = i * source / out;
  return starts;
}

}  // namespace

ImageSize capture_size(std::int64_t window_width, std::int64_t window_height) {
  const double longer = static_cast<double>(std::max(window_width, window_height));
  const double scale = std::min(kMaxCaptureSide / longer, 1.0);
  return ImageSize{std::max(round_side(static_cast<double>(window_width) * scale), 1),
                   std::max(round_side(static_cast<double>(window_height) * scale), 1)};
}

std::vector<std::uint8_t> downscale_to_rgba(const ScreenPixels& pixels, const Rect& window, ImageSize size) {
  const auto out_w = static_cast<std::size_t>(size.width);
  const auto out_h = static_cast<std::size_t>(size.height);
  std::vector<std::uint8_t> out(out_w * out_h * 4, 0);
  for (std::size_t i = 0; i < out_w * out_h; ++i) out[i * 4 + 3] = 255;

  const std::int64_t w = window.width();
  const std::int64_t h = window.height();
  // The grabbed part, in window coordinates.
  const std::int64_t gx0 = std::clamp<std::int64_t>(std::int64_t{pixels.area.left} - window.left, 0, w);
  const std::int64_t gy0 = std::clamp<std::int64_t>(std::int64_t{pixels.area.top} - window.top, 0, h);
  const std::int64_t gx1 = std::clamp<std::int64_t>(gx0 + pixels.area.width(), gx0, w);
  const std::int64_t gy1 = std::clamp<std::int64_t>(gy0 + pixels.area.height(), gy0, h);
  const std::int64_t area_w = pixels.area.width();
  if (gx1 <= gx0 || gy1 <= gy0 ||
      pixels.bgrx.size() < static_cast<std::size_t>(area_w * pixels.area.height() * 4)) {
    return out;
  }
  const std::uint8_t* src = pixels.bgrx.data();
  const auto src_stride = static_cast<std::size_t>(area_w) * 4;

  if (w == size.width && h == size.height) {
    for (std::int64_t y = gy0; y < gy1; ++y) {
      const std::uint8_t* row = src + static_cast<std::size_t>(y - gy0) * src_stride;
      std::uint8_t* dst = out.data() + static_cast<std::size_t>(y) * out_w * 4;
      for (std::int64_t x = gx0; x < gx1; ++x) {
        const std::uint8_t* p = row + static_cast<std::size_t>(x - gx0) * 4;
        std::uint8_t* q = dst + static_cast<std::size_t>(x) * 4;
        q[0] = p[2];
        q[1] = p[1];
        q[2] = p[0];
      }
    }
    return out;
  }

  const auto xs = span_starts(w, size.width);
  const auto ys = span_starts(h, size.height);
  // The output column of each grabbed source column.
  std::vector<std::uint32_t> column_of(static_cast<std::size_t>(gx1 - gx0));
  for (std::int32_t X = 0; X < size.width; ++X) {
    const auto from = std::max(xs[static_cast<std::size_t>(X)], gx0);
    const auto to = std::min(xs[static_cast<std::size_t>(X) + 1], gx1);
    for (auto x = from; x < to; ++x) column_of[static_cast<std::size_t>(x - gx0)] = static_cast<std::uint32_t>(X);
  }
  std::vector<std::uint64_t> sums(out_w * 3);
  for (std::int32_t Y = 0; Y < size.height; ++Y) {
    const auto y0 = ys[static_cast<std::size_t>(Y)];
    const auto y1 = ys[static_cast<std::size_t>(Y) + 1];
    const auto from = std::max(y0, gy0);
    const auto to = std::min(y1, gy1);
    if (from >= to) continue;
    std::fill(sums.begin(), sums.end(), 0);
    for (auto y = from; y < to; ++y) {
      const std::uint8_t* row = src + static_cast<std::size_t>(y - gy0) * src_stride;
      for (std::size_t i = 0; i < column_of.size(); ++i) {
        const std::uint8_t* p = row + i * 4;
        std::uint64_t* s = sums.data() + std::size_t{column_of[i]} * 3;
        s[0] += p[2];
        s[1] += p[1];
        s[2] += p[0];
      }
    }
    std::uint8_t* dst = out.data() + static_cast<std::size_t>(Y) * out_w * 4;
    const auto rows = static_cast<std::uint64_t>(y1 - y0);
    for (std::size_t X = 0; X < out_w; ++X) {
      const auto count = static_cast<std::uint64_t>(xs[X + 1] - xs[X]) * rows;
      for (int c = 0; c < 3; ++c) dst[X * 4 + static_cast<std::size_t>(c)] =
          static_cast<std::uint8_t>((sums[X * 3 + static_cast<std::size_t>(c)] + count / 2) / count);
    }
  }
  return out;
}

Result<ScreenPoint> image_to_screen(const WindowCapture& capture, std::int32_t x, std::int32_t y) {
  if (capture.window_height <= 0 || capture.window_width <= 0 || capture.width == 0 || capture.height == 0) {
    return std::unexpected(std::string(texts::kCaptureGeometry));
  }
  if (x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= capture.width ||
      static_cast<std::uint32_t>(y) >= capture.height) {
    return std::unexpected(fmt::format(fmt::runtime(texts::kOutsideCapture), x, y, capture.width, capture.height));
  }
  const auto dx = static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(capture.window_width) / capture.width;
  const auto dy = static_cast<std::uint64_t>(y) * static_cast<std::uint64_t>(capture.window_height) / capture.height;
  return ScreenPoint{static_cast<std::int32_t>(capture.window_left + static_cast<std::int64_t>(dx)),
                     static_cast<std::int32_t>(capture.window_top + static_cast<std::int64_t>(dy))};
}

Result<WindowCapture> zoom(const WindowCapture& capture, std::int32_t x1, std::int32_t y1, std::int32_t x2,
                           std::int32_t y2) {
  const auto image_w = static_cast<std::int32_t>(std::min<std::uint32_t>(capture.width, INT32_MAX));
  const auto image_h = static_cast<std::int32_t>(std::min<std::uint32_t>(capture.height, INT32_MAX));
  const std::int32_t left = std::max(std::min(x1, x2), 0);
  const std::int32_t right = std::min(std::max(x1, x2), image_w);
  const std::int32_t top = std::max(std::min(y1, y2), 0);
  const std::int32_t bottom = std::min(std::max(y1, y2), image_h);
  if (std::int64_t{right} - left <= 1 || std::int64_t{bottom} - top <= 1) {
    return std::unexpected(std::string(texts::kZoomTooSmall));
  }

  auto decoded = png::decode(capture.bytes, kZoomDecodeLimit);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const std::size_t counted = std::min(decoded->row_bytes * decoded->height, decoded->pixels.size());
  std::vector<std::uint8_t> rgba;
  switch (decoded->color_type) {
    case png::ColorType::rgb:
      rgba.reserve(counted / 3 * 4);
      for (std::size_t i = 0; i + 3 <= counted; i += 3) {
        rgba.insert(rgba.end(), decoded->pixels.begin() + static_cast<std::ptrdiff_t>(i),
                    decoded->pixels.begin() + static_cast<std::ptrdiff_t>(i + 3));
        rgba.push_back(255);
      }
      break;
    case png::ColorType::rgba:
      decoded->pixels.resize(counted);
      rgba = std::move(decoded->pixels);
      break;
    default:
      return std::unexpected(std::string(texts::kZoomColorType) + std::string(png::color_type_name(decoded->color_type)));
  }
  if (rgba.size() != std::size_t{capture.width} * capture.height * 4) {
    return std::unexpected(std::string(texts::kZoomBufferMismatch));
  }

  const auto cut_w = static_cast<std::uint32_t>(right - left);
  const auto cut_h = static_cast<std::uint32_t>(bottom - top);
  std::vector<std::uint8_t> cut(std::size_t{cut_w} * cut_h * 4);
  for (std::int32_t y = top; y < bottom; ++y) {
    const auto* from = rgba.data() + (static_cast<std::size_t>(y) * capture.width + static_cast<std::size_t>(left)) * 4;
    std::copy(from, from + std::size_t{cut_w} * 4, cut.data() + static_cast<std::size_t>(y - top) * cut_w * 4);
  }

  auto origin = image_to_screen(capture, left, top);
  if (!origin) return std::unexpected(std::move(origin.error()));
  const std::int64_t right_edge = capture.window_left + std::int64_t{right} * capture.window_width / capture.width;
  const std::int64_t bottom_edge = capture.window_top + std::int64_t{bottom} * capture.window_height / capture.height;

  auto file = png::encode(cut_w, cut_h, png::ColorType::rgba, cut);
  if (!file) return std::unexpected(std::move(file.error()));
  WindowCapture out;
  out.bytes = std::move(*file);
  out.width = cut_w;
  out.height = cut_h;
  out.window_left = origin->x;
  out.window_top = origin->y;
  out.window_width = static_cast<std::int32_t>(std::max<std::int64_t>(right_edge - origin->x, 1));
  out.window_height = static_cast<std::int32_t>(std::max<std::int64_t>(bottom_edge - origin->y, 1));
  return out;
}

WindowCapture rebuild_capture(const RememberedCapture& remembered) {
  WindowCapture capture;
  capture.bytes = remembered.bytes;
  capture.width = remembered.width;
  capture.height = remembered.height;
  capture.window_left = remembered.window_left;
  capture.window_top = remembered.window_top;
  capture.window_width = remembered.window_width;
  capture.window_height = remembered.window_height;
  return capture;
}

Result<ScreenPoint> remembered_point_to_screen(const RememberedCapture& remembered, std::int32_t x, std::int32_t y) {
  return image_to_screen(rebuild_capture(remembered), x, y);
}

}  // namespace edge::computer

namespace edge::computer::windows {

Result<GrabbedPixels> grab_pixels(Desktop& desktop, WindowHandle window, const Rect& rect) {
  if (rect.width() <= 0 || rect.height() <= 0) return std::unexpected(std::string(texts::kInvalidCaptureBounds));
  const auto size = capture_size(rect.width(), rect.height());
  if (static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) > kMaxCapturePixels) {
    return std::unexpected(std::string(texts::kPixelLimit));
  }
  auto pixels = desktop.grab(window, rect);
  if (!pixels) return std::unexpected(win32_error(pixels.error()));
  return GrabbedPixels{static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height),
                       downscale_to_rgba(*pixels, rect, size)};
}

Result<WindowCapture> capture_window(Desktop& desktop, const WindowIdentity& window) {
  if (auto ok = require_input_desktop(desktop); !ok) return std::unexpected(std::move(ok.error()));
  auto handle = verify_identity(desktop, window, "capture");
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (auto affinity = desktop.display_affinity(*handle); affinity && (*affinity & ~0x10u) == 1) {
    return std::unexpected(std::string(texts::kProtected));
  }
  auto rect = desktop.window_rect(*handle);
  if (!rect) return std::unexpected(win32_error(rect.error()));
  auto grabbed = grab_pixels(desktop, *handle, *rect);
  if (!grabbed) return std::unexpected(std::move(grabbed.error()));
  auto again = window_identity(desktop, *handle);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!again->eq(window)) return std::unexpected(std::string(texts::kChangedDuringCapture));
  auto file = png::encode(grabbed->width, grabbed->height, png::ColorType::rgba, grabbed->rgba);
  if (!file) return std::unexpected(std::move(file.error()));
  WindowCapture capture;
  capture.bytes = std::move(*file);
  capture.width = grabbed->width;
  capture.height = grabbed->height;
  capture.window_left = rect->left;
  capture.window_top = rect->top;
  capture.window_width = static_cast<std::int32_t>(rect->width());
  capture.window_height = static_cast<std::int32_t>(rect->height());
  return capture;
}

}  // namespace edge::computer::windows

/*
 * Checks capture, downscaling, zoom and the mapping of image points to the screen, then the PNG
 * encoder by itself. The capture tests put one fake window on a fake desktop, may alter it or make
 * a call fail, and capture it through an identity built from the test's own window. The zoom and
 * mapping tests need no desktop: they start from a gradient picture whose pixels give away their
 * own coordinates. Errors are compared by text, in full or by prefix, so rewording a message
 * breaks a test here.
 */
#include "edge-core/computer/capture.hpp"

#include <gtest/gtest.h>

#include "edge-core/computer/png.hpp"
#include "edge-core/computer/windows.hpp"
#include "platform/computer/fake_desktop.hpp"

namespace edge::computer {
namespace {

using platform::computer::Error;
using platform::computer::FakeDesktop;
using platform::computer::FakeWindow;
using platform::computer::Rect;
using platform::computer::ScreenPixels;

// The colour is 0xRRGGBB: the default must come back as red 0x33, green 0x66 and blue 0xcc. Every
// window gets the same handle, so each desktop below holds just one.
FakeWindow window_at(Rect rect, std::uint32_t colour = 0x3366cc) {
  FakeWindow w;
  w.handle = 0x400001;
  w.title = "Report - Viewer";
  w.process_id = 31;
  w.executable = "/opt/viewer/bin/viewer";
  w.rect = rect;
  w.colour = colour;
  return w;
}

// The id text comes from the handle through format_window_id, so the code under test can turn it
// back into the same handle.
WindowIdentity identity_of(const FakeWindow& w) {
  return WindowIdentity{windows::format_window_id(w.handle), w.title, w.process_id, w.executable};
}

// Also checks that the PNG's own header agrees with the size recorded beside the bytes. A picture
// that does not decode gives an empty buffer, so callers that index into the result assert its
// size first.
std::vector<std::uint8_t> rgba_of(const WindowCapture& capture) {
  auto decoded = png::decode(capture.bytes, kZoomDecodeLimit);
  // The message is evaluated only when the check fails, so error() is not called on a success.
  EXPECT_TRUE(decoded) << decoded.error();
  if (!decoded) return {};
  EXPECT_EQ(decoded->color_type, png::ColorType::rgba);
  EXPECT_EQ(decoded->width, capture.width);
  EXPECT_EQ(decoded->height, capture.height);
  return decoded->pixels;
}

// A w x h capture whose pixel (x, y) is (x, y, x + y, 255), modulo 256, showing the given screen area.
WindowCapture gradient_capture(std::uint32_t w, std::uint32_t h, Rect area) {
  // Rows are appended from the top, four bytes a pixel. Pixel (119, 79) becomes (119, 79, 198,
  // 255); in a picture wider than 256 pixels the red values repeat.
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                               static_cast<std::uint8_t>(x + y), 255});
    }
  }
  WindowCapture c;
  // The sides must be at least 1, since encode gives an error for a zero width.
  c.bytes = *png::encode(w, h, png::ColorType::rgba, rgba);
  c.width = w;
  c.height = h;
  c.window_left = area.left;
  c.window_top = area.top;
  c.window_width = static_cast<std::int32_t>(area.width());
  c.window_height = static_cast<std::int32_t>(area.height());
  return c;
}

TEST(CaptureSize, ScalesDownToTheLongestSide) {
  struct Case {
    std::int64_t w, h;
    ImageSize size;
  };
  // The shorter side follows the scale of the longer one: 1920 x 1080 gives 1080 * 1568 / 1920 =
  // 882. For 3137 x 1 the short side comes to 0.4998, which would vanish without the minimum of 1.
  // Windows that already fit, such as 800 x 600, keep their size.
  const Case cases[] = {
      {3136, 1000, {1568, 500}}, {800, 600, {800, 600}},  {1, 5000, {1, 1568}},  {1568, 1568, {1568, 1568}},
      {1920, 1080, {1568, 882}}, {1569, 1, {1568, 1}},    {5000, 3, {1568, 1}},  {3137, 1, {1568, 1}},
      {32767, 32767, {1568, 1568}}, {1, 1, {1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_size(c.w, c.h), c.size) << c.w << "x" << c.h;
}

TEST(WindowCaptureTest, SizesGeometryAndColour) {
  struct Case {
    Rect rect;
    std::uint32_t width, height;
  };
  // Rectangles are left, top, right, bottom. The first is 3136 x 1000 and is halved. The last is 1
  // x 5000 and begins at x = -30, so the reported position has to stay negative.
  const Case cases[] = {
      {{100, 50, 3236, 1050}, 1568, 500},
      {{0, 0, 800, 600}, 800, 600},
      {{-30, 20, -29, 5020}, 1, 1568},
  };
  for (const auto& c : cases) {
    FakeDesktop desktop;
    auto w = window_at(c.rect);
    desktop.add_window(w);
    auto capture = windows::capture_window(desktop, identity_of(w));
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_EQ(capture->media_type, "image/png");
    EXPECT_EQ(capture->width, c.width);
    EXPECT_EQ(capture->height, c.height);
    EXPECT_EQ(capture->window_left, c.rect.left);
    EXPECT_EQ(capture->window_top, c.rect.top);
    // The recorded window size is the one on the screen, not the picture's; image_to_screen needs
    // both to find the scale, here 3136 / 1568 = 2 for the first case.
    EXPECT_EQ(capture->window_width, c.rect.width());
    EXPECT_EQ(capture->window_height, c.rect.height());
    const auto rgba = rgba_of(*capture);
    // Fatal, because the iterators below step four bytes into the buffer, which is empty after a
    // failed decode.
    ASSERT_EQ(rgba.size(), std::size_t{c.width} * c.height * 4);
    // Blue-green-red on the screen, red-green-blue-alpha in the picture.
    EXPECT_EQ((std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + 4)),
              (std::vector<std::uint8_t>{0x33, 0x66, 0xcc, 255}));
  }
}

// Each case spoils a valid 300 x 200 window, or its desktop, in one way and expects one message.
// Changes made directly in setup are there before the capture starts; those registered with
// on_grab happen while the pixels are fetched and must be noticed afterwards.
TEST(WindowCaptureTest, Failures) {
  struct Case {
    std::string name;
    std::function<void(FakeDesktop&, FakeWindow&)> setup;
    std::string error;
  };
  // The setups use w only for its handle; the change goes through update_window to the window the
  // desktop holds. Equal left and right edges give width 0, and a bottom edge above the top gives
  // height -1. Both display affinities, 1 and 0x11, lead to the same message.
  const Case cases[] = {
      {"zero width", [](FakeDesktop& d, FakeWindow& w) { d.update_window(w.handle, [](FakeWindow& x) { x.rect.right = x.rect.left; }); },
       "window has invalid capture bounds"},
      {"negative height", [](FakeDesktop& d, FakeWindow& w) { d.update_window(w.handle, [](FakeWindow& x) { x.rect.bottom = x.rect.top - 1; }); },
       "window has invalid capture bounds"},
      {"shown on a monitor only", [](FakeDesktop& d, FakeWindow& w) { d.update_window(w.handle, [](FakeWindow& x) { x.display_affinity = 1; }); },
       "window content is protected from capture"},
      {"excluded from capture", [](FakeDesktop& d, FakeWindow& w) { d.update_window(w.handle, [](FakeWindow& x) { x.display_affinity = 0x11; }); },
       "window content is protected from capture"},
      {"title changes during capture",
       [](FakeDesktop& d, FakeWindow&) {
         // The rename happens inside the grab, so the identity still matched when the capture
         // began. That is why this message says "during" and the one for a plain rename says
         // "before".
         d.on_grab([](FakeDesktop& dd, std::uint64_t h) { dd.update_window(h, [](FakeWindow& x) { x.title = "Other"; }); });
       },
       "window identity changed during capture"},
      {"closes during capture",
       [](FakeDesktop& d, FakeWindow&) { d.on_grab([](FakeDesktop& dd, std::uint64_t h) { dd.remove_window(h); }); },
       "window no longer exists"},
      {"renamed before capture", [](FakeDesktop& d, FakeWindow& w) { d.update_window(w.handle, [](FakeWindow& x) { x.title = "Renamed"; }); },
       "window identity changed before capture"},
      {"locked", [](FakeDesktop& d, FakeWindow&) { d.set_locked(true); },
       "Computer use is unavailable while the screen is locked. Unlock it, then try again."},
      {"rectangle unreadable",
       [](FakeDesktop& d, FakeWindow&) { d.fail("window_rect", Error{"XTranslateCoordinates", "BadWindow (invalid Window parameter)", 3}); },
       "XTranslateCoordinates: BadWindow (invalid Window parameter) (os error 3)"},
      {"pixels unreadable",
       [](FakeDesktop& d, FakeWindow&) { d.fail("grab", Error{"XGetImage", "BadMatch (invalid parameter attributes)", 8}); },
       "XGetImage: BadMatch (invalid parameter attributes) (os error 8)"},
  };
  for (const auto& c : cases) {
    FakeDesktop desktop;
    auto w = window_at(Rect{0, 0, 300, 200});
    desktop.add_window(w);
    // Taken before setup runs, so it keeps the old title when the case renames the window.
    const auto identity = identity_of(w);
    c.setup(desktop, w);
    auto capture = windows::capture_window(desktop, identity);
    // Fatal, because error() may be read only from a failed result.
    ASSERT_FALSE(capture) << c.name;
    EXPECT_EQ(capture.error(), c.error) << c.name;
  }

  // A failed affinity query does not stop the capture.
  FakeDesktop desktop;
  auto w = window_at(Rect{0, 0, 30, 20});
  desktop.add_window(w);
  // The other injected failures end the capture with their own text; this one is tolerated, and
  // the window is captured as if unprotected.
  desktop.fail("display_affinity", Error{"XGetWindowProperty", "BadAtom (invalid Atom parameter)", 5});
  EXPECT_TRUE(windows::capture_window(desktop, identity_of(w)));
}

TEST(Downscale, AveragesBoxesAndBlackensWhatIsOffScreen) {
  // A 4 x 2 window whose left half is white and right half black, shrunk to 2 x 1.
  const Rect window{10, 10, 14, 12};
  ScreenPixels pixels;
  pixels.area = window;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      const std::uint8_t v = x < 2 ? 255 : 0;
      // Screen pixels are blue, green, red and a fourth byte. That byte is 0 here while the
      // expected alpha is 255, so it must not be copied through.
      pixels.bgrx.insert(pixels.bgrx.end(), {v, v, v, 0});
    }
  }
  // Each output pixel averages a 2 x 2 box: the left box holds four white pixels, the right one
  // four black.
  EXPECT_EQ(downscale_to_rgba(pixels, window, {2, 1}),
            (std::vector<std::uint8_t>{255, 255, 255, 255, 0, 0, 0, 255}));
  // One box now holds all eight pixels, four of them white: 4 * 255 / 8 = 127.5 has to come out as
  // 128, so truncating would fail here.
  EXPECT_EQ(downscale_to_rgba(pixels, window, {1, 1}), (std::vector<std::uint8_t>{128, 128, 128, 255}));

  // Only the right half was on the screen: the left half is black.
  ScreenPixels right;
  // The window spans x 10 to 13 and these pixels cover 12 and 13, so they belong in columns 2 and
  // 3 of the picture, not at its left edge.
  right.area = Rect{12, 10, 14, 12};
  for (int i = 0; i < 4; ++i) right.bgrx.insert(right.bgrx.end(), {10, 20, 30, 0});
  EXPECT_EQ(downscale_to_rgba(right, window, {4, 2}),
            (std::vector<std::uint8_t>{0, 0, 0, 255, 0, 0, 0, 255, 30, 20, 10, 255, 30, 20, 10, 255,
                                       0, 0, 0, 255, 0, 0, 0, 255, 30, 20, 10, 255, 30, 20, 10, 255}));
  EXPECT_EQ(downscale_to_rgba(right, window, {2, 1}), (std::vector<std::uint8_t>{0, 0, 0, 255, 30, 20, 10, 255}));
  ScreenPixels none;
  // An empty area comes with no bytes at all; the filter must still give opaque black.
  none.area = Rect{10, 10, 10, 10};
  EXPECT_EQ(downscale_to_rgba(none, window, {1, 1}), (std::vector<std::uint8_t>{0, 0, 0, 255}));
}

TEST(ImageToScreen, MapsThroughTheScale) {
  // The area is 3136 x 1000, so one image pixel stands for 2 x 2 screen pixels.
  const auto capture = gradient_capture(1568, 500, Rect{100, 50, 3236, 1050});
  struct Case {
    std::int32_t x, y;
    std::optional<ScreenPoint> point;
    std::string error;
  };
  // Point (10, 20) gives 100 + 10 * 2 = 120 and 50 + 20 * 2 = 90. The last image point gives
  // (3234, 1048), the top left pixel of its block and still inside the window. A coordinate equal
  // to the width or height is already outside.
  const Case cases[] = {
      {10, 20, ScreenPoint{120, 90}, ""},
      {0, 0, ScreenPoint{100, 50}, ""},
      {1567, 499, ScreenPoint{3234, 1048}, ""},
      {1568, 0, std::nullopt, "coordinate (1568, 0) is outside capture bounds 1568x500"},
      {0, 500, std::nullopt, "coordinate (0, 500) is outside capture bounds 1568x500"},
      {-1, 3, std::nullopt, "coordinate (-1, 3) is outside capture bounds 1568x500"},
  };
  for (const auto& c : cases) {
    auto p = image_to_screen(capture, c.x, c.y);
    if (c.point) {
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ(*p, *c.point);
    } else {
      EXPECT_EQ(p.error(), c.error);
    }
  }
  // The geometry has to be tested ahead of the bounds: with a width of 0, point (0, 0) would
  // otherwise be reported as outside the capture.
  const std::function<void(WindowCapture&)> breakers[] = {
      [](WindowCapture& c) { c.width = 0; },
      [](WindowCapture& c) { c.height = 0; },
      [](WindowCapture& c) { c.window_width = 0; },
      [](WindowCapture& c) { c.window_height = -1; },
  };
  for (const auto& breaker : breakers) {
    auto broken = capture;
    breaker(broken);
    EXPECT_EQ(image_to_screen(broken, 0, 0).error(), "capture geometry is invalid");
  }

  // The values follow the field order of RememberedCapture. It keeps no media type, so
  // rebuild_capture has to supply one.
  RememberedCapture remembered{"win32:1", capture.bytes, capture.width, capture.height, capture.window_left,
                               capture.window_top, capture.window_width, capture.window_height};
  EXPECT_EQ(rebuild_capture(remembered).media_type, "image/png");
  EXPECT_EQ(remembered_point_to_screen(remembered, 10, 20), (Result<ScreenPoint>(ScreenPoint{120, 90})));
}

TEST(Zoom, CutsRegionsAndMapsThem) {
  const auto capture = gradient_capture(200, 100, Rect{1000, 500, 1400, 700});  // scale 2
  auto a = zoom(capture, 120, 80, 20, 10);
  auto b = zoom(capture, 20, 10, 120, 80);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // The corners may come in either order. The far edge is left out: x runs from 20 to 119 and y
  // from 10 to 79, which makes 100 x 70.
  EXPECT_EQ(a->bytes, b->bytes);
  EXPECT_EQ(a->width, 100u);
  EXPECT_EQ(a->height, 70u);
  // The cut begins at 1000 + 20 * 2 = 1040 and 500 + 10 * 2 = 520, and its size on the screen is
  // doubled in the same way.
  EXPECT_EQ(a->window_left, 1040);
  EXPECT_EQ(a->window_top, 520);
  EXPECT_EQ(a->window_width, 200);
  EXPECT_EQ(a->window_height, 140);
  const auto rgba = rgba_of(*a);
  ASSERT_EQ(rgba.size(), 100u * 70 * 4);
  EXPECT_EQ((std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + 4)), (std::vector<std::uint8_t>{20, 10, 30, 255}));
  const auto last = rgba.size() - 4;
  EXPECT_EQ((std::vector<std::uint8_t>(rgba.begin() + last, rgba.end())), (std::vector<std::uint8_t>{119, 79, 198, 255}));
  // A point of the zoomed image maps to the screen point the capture shows there.
  EXPECT_EQ(image_to_screen(*a, 0, 0), (Result<ScreenPoint>(ScreenPoint{1040, 520})));
  // Point (10, 5) of the cut is (30, 15) of the capture; both show screen point (1060, 530).
  EXPECT_EQ(image_to_screen(*a, 10, 5), image_to_screen(capture, 30, 15));

  // A zoom of a zoom maps to the area of the second cut.
  auto twice = zoom(*a, 10, 10, 30, 20);
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->width, 20u);
  EXPECT_EQ(twice->height, 10u);
  // The second cut starts at (10, 10) of the first, which is (30, 20) of the original capture:
  // 1000 + 30 * 2 = 1060 and 500 + 20 * 2 = 540.
  EXPECT_EQ(twice->window_left, 1060);
  EXPECT_EQ(twice->window_top, 540);
  EXPECT_EQ(twice->window_width, 40);
  EXPECT_EQ(twice->window_height, 20);
  EXPECT_EQ(image_to_screen(*twice, 1, 1), image_to_screen(capture, 31, 21));

  // Reaching past the image is clipped.
  auto clipped = zoom(capture, 150, 50, 500, 400);
  ASSERT_TRUE(clipped);
  // The far corner is pulled in from (500, 400) to (200, 100), which leaves 50 x 50 pixels, or 100
  // x 100 on the screen.
  EXPECT_EQ(clipped->width, 50u);
  EXPECT_EQ(clipped->height, 50u);
  EXPECT_EQ(clipped->window_width, 100);
  EXPECT_EQ(clipped->window_height, 100);

  // One pixel in either direction is too small. The region that starts at x = 300 lies wholly
  // beyond the 200 pixel wide picture, so clipping leaves it no width and it gets the same
  // message.
  EXPECT_EQ(zoom(capture, 10, 10, 11, 50).error(), "zoom region is too small");
  EXPECT_EQ(zoom(capture, 10, 10, 50, 11).error(), "zoom region is too small");
  EXPECT_EQ(zoom(capture, 300, 10, 400, 50).error(), "zoom region is too small");
  // Clipping moves the first corner to (0, 0), and the 2 x 2 pixels that remain are enough.
  EXPECT_TRUE(zoom(capture, -5, -5, 2, 2));
}

TEST(Zoom, RefusesPicturesItCannotCut) {
  const auto capture = gradient_capture(4, 4, Rect{0, 0, 4, 4});
  // The buffers fit 4 x 4 pixels with one, two and three channels: 16, 32 and 48 bytes.
  const std::vector<std::uint8_t> grey(16, 7);
  const std::vector<std::uint8_t> grey_alpha(32, 7);
  const std::vector<std::uint8_t> rgb(48, 7);
  struct Case {
    png::ColorType type;
    const std::vector<std::uint8_t>* pixels;
    std::string error;
  };
  const Case cases[] = {
      {png::ColorType::grayscale, &grey, "unsupported PNG color type for zoom: Grayscale"},
      {png::ColorType::indexed, &grey, "unsupported PNG color type for zoom: Indexed"},
      {png::ColorType::grayscale_alpha, &grey_alpha, "unsupported PNG color type for zoom: GrayscaleAlpha"},
  };
  for (const auto& c : cases) {
    auto other = capture;
    other.bytes = *png::encode(4, 4, c.type, *c.pixels);
    EXPECT_EQ(zoom(other, 0, 0, 3, 3).error(), c.error);
  }
  // RGB is widened to RGBA.
  auto widened = capture;
  widened.bytes = *png::encode(4, 4, png::ColorType::rgb, rgb);
  auto cut = zoom(widened, 0, 0, 2, 2);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(rgba_of(*cut), (std::vector<std::uint8_t>{7, 7, 7, 255, 7, 7, 7, 255, 7, 7, 7, 255, 7, 7, 7, 255}));

  auto mismatched = capture;
  // The region would still fit; only the claimed width of 5 disagrees with the 4 in the PNG, and
  // indexing rows by it would shift them.
  mismatched.width = 5;
  EXPECT_EQ(zoom(mismatched, 0, 0, 3, 3).error(), "PNG pixel buffer does not match capture dimensions");

  auto garbage = capture;
  garbage.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_TRUE(zoom(garbage, 0, 0, 3, 3).error().starts_with("PNG decode: ")) << zoom(garbage, 0, 0, 3, 3).error();
  auto cut_short = capture;
  // Twenty bytes take away the 12-byte IEND chunk and the end of the image data before it. The
  // header survives, so the error carries the frame prefix instead of the decode one.
  cut_short.bytes.resize(cut_short.bytes.size() - 20);
  EXPECT_TRUE(zoom(cut_short, 0, 0, 3, 3).error().starts_with("PNG frame: ")) << zoom(cut_short, 0, 0, 3, 3).error();
}

TEST(Png, EncodesWithoutOptionalChunks) {
  const std::vector<std::uint8_t> rgba(2 * 2 * 4, 9);
  auto file = png::encode(2, 2, png::ColorType::rgba, rgba);
  ASSERT_TRUE(file);
  // Signature, then IHDR (8-bit RGBA, no interlacing), then only IDAT chunks and IEND.
  std::vector<std::string> chunks;
  // Starts behind the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the data and a
  // 4-byte checksum, and i stays on the length.
  for (std::size_t i = 8; i + 8 <= file->size();) {
    // The length is big-endian. Widening the first byte keeps a value of 0x80 or more from being
    // shifted into the sign bit of an int.
    const std::size_t length = (std::size_t{(*file)[i]} << 24) | ((*file)[i + 1] << 16) | ((*file)[i + 2] << 8) | (*file)[i + 3];
    chunks.emplace_back(reinterpret_cast<const char*>(file->data() + i + 4), 4);
    if (chunks.back() == "IHDR") {
      // The data begins 8 bytes into the chunk, and the width and height fill its first 8 bytes.
      EXPECT_EQ((*file)[i + 8 + 8], 8);   // bit depth
      EXPECT_EQ((*file)[i + 8 + 9], 6);   // colour type
      EXPECT_EQ((*file)[i + 8 + 12], 0);  // interlace
    }
    // The length counts the data alone; the other three fields add 12, so an IHDR with 13 bytes of
    // data moves i by 25.
    i += 12 + length;
  }
  // Fatal, so that front() and back() are not called on an empty list.
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front(), "IHDR");
  EXPECT_EQ(chunks.back(), "IEND");
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], "IDAT");

  EXPECT_EQ(png::encode(0, 2, png::ColorType::rgba, rgba).error().substr(0, 12), "PNG header: ");
}

}  // namespace
}  // namespace edge::computer

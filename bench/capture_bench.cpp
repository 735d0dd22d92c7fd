// A window capture per model step: read a 1920 x 1080 window, scale it to 1568 x 882, turn it into RGBA and
// encode the PNG. Measured over the in-process desktop (no reading of the screen), the steps apart, and, when
// a display is set (run under tests/desktop-session.sh with VELMOR_TEST_SCREEN=1920x1080x24), on a real X
// server with a window of the same content.
//
// The content imitates a screen: flat panels, lines of "text" (short runs of dark pixels), a photo-like area of
// noise. Flat or random content would flatter or punish the encoder.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "edge-core/computer/capture.hpp"
#include "edge-core/computer/desktop_backend.hpp"
#include "edge-core/computer/png.hpp"
#include "edge-core/computer/windows.hpp"
#include "platform/computer/fake_desktop.hpp"
#include "platform/computer/x11_desktop.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace edge::computer;
using platform::computer::FakeDesktop;
using platform::computer::FakeWindow;
using platform::computer::Rect;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::vector<std::uint8_t> screen_like_bgrx() {
  std::vector<std::uint8_t> px(std::size_t{kWidth} * kHeight * 4);
  std::uint32_t seed = 12345;
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t b = 0xf4, g = 0xf2, r = 0xf0;                          // window background
      if (y < 40) b = 0x50, g = 0x40, r = 0x30;                           // title bar
      else if (x < 260) b = 0xe0, g = 0xdc, r = 0xd8;                     // side panel
      if (x >= 1300 && y >= 500 && y < 1000) {                            // a photo
        const auto n = next();
        r = static_cast<std::uint8_t>(120 + (x - 1300) / 5 + (n & 15));
        g = static_cast<std::uint8_t>(80 + (y - 500) / 4 + ((n >> 4) & 15));
        b = static_cast<std::uint8_t>(60 + ((n >> 8) & 31));
      } else if (y >= 60 && (y - 60) % 22 < 12 && x > 280 && x < 1250) {  // lines of text
        if ((next() & 3) == 0) b = g = r = 0x20;
      }
      auto* p = px.data() + (std::size_t(y) * kWidth + std::size_t(x)) * 4;
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 0;
    }
  }
  return px;
}

FakeWindow fake_window() {
  FakeWindow w;
  w.handle = 0x1200001;
  w.title = "Report - Viewer";
  w.process_id = 4321;
  w.executable = "/usr/bin/viewer";
  w.rect = Rect{0, 0, kWidth, kHeight};
  w.bgrx = screen_like_bgrx();
  return w;
}

WindowIdentity identity_of(const FakeWindow& w) {
  return WindowIdentity{windows::format_window_id(w.handle), w.title, w.process_id, w.executable};
}

void report(benchmark::State& state, std::size_t png_bytes) {
  state.counters["png_bytes"] = static_cast<double>(png_bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_CaptureFakeDesktop(benchmark::State& state) {
  FakeDesktop desktop;
  const auto w = fake_window();
  desktop.add_window(w);
  const auto identity = identity_of(w);
  std::size_t size = 0;
  for (auto _ : state) {
    auto capture = windows::capture_window(desktop, identity);
    if (!capture) state.SkipWithError(capture.error().c_str());
    size = capture->bytes.size();
    benchmark::DoNotOptimize(capture);
  }
  report(state, size);
}

void BM_Downscale(benchmark::State& state) {
  platform::computer::ScreenPixels pixels{Rect{0, 0, kWidth, kHeight}, screen_like_bgrx()};
  const auto size = capture_size(kWidth, kHeight);
  for (auto _ : state) {
    auto rgba = downscale_to_rgba(pixels, pixels.area, size);
    benchmark::DoNotOptimize(rgba);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_EncodePng(benchmark::State& state) {
  platform::computer::ScreenPixels pixels{Rect{0, 0, kWidth, kHeight}, screen_like_bgrx()};
  const auto size = capture_size(kWidth, kHeight);
  const auto rgba = downscale_to_rgba(pixels, pixels.area, size);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto file = png::encode(static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height),
                            png::ColorType::rgba, rgba);
    bytes = file->size();
    benchmark::DoNotOptimize(file);
  }
  report(state, bytes);
}

// A real window with the same content on the display of $DISPLAY.
void BM_CaptureX11(benchmark::State& state) {
  Display* display = std::getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr;
  if (!display) {
    state.SkipWithError("no display (run under tests/desktop-session.sh)");
    return;
  }
  const int screen = DefaultScreen(display);
  if (DisplayWidth(display, screen) < kWidth || DisplayHeight(display, screen) < kHeight) {
    XCloseDisplay(display);
    state.SkipWithError("the screen is smaller than 1920x1080 (set VELMOR_TEST_SCREEN=1920x1080x24)");
    return;
  }
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // no frame, placed exactly over the screen
  const Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
  XStoreName(display, window, "velmor capture bench");
  XMapRaised(display, window);
  auto bgrx = screen_like_bgrx();
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(bgrx.data()), kWidth, kHeight, 32, 0);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  XPutImage(display, window, DefaultGC(display, screen), image, 0, 0, 0, 0, kWidth, kHeight);
  XSync(display, False);
  image->data = nullptr;  // owned by the vector
  XDestroyImage(image);

  auto backend = system_backend();
  auto identity = backend->resolve_window(windows::format_window_id(window));
  if (!identity) {
    state.SkipWithError(identity.error().c_str());
  } else {
    std::size_t size = 0;
    for (auto _ : state) {
      auto capture = backend->capture_window(*identity);
      if (!capture) {
        state.SkipWithError(capture.error().c_str());
        break;
      }
      size = capture->bytes.size();
      benchmark::DoNotOptimize(capture);
    }
    report(state, size);
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

BENCHMARK(BM_CaptureFakeDesktop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Downscale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureX11)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

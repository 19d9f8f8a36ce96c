// Read-back on a real display: a frame drawn straight into an X window with
// the renderer SDL picks there, read back before it is shown, has exactly the
// pixels the window then shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "gfx/gfx.h"
#include "gfx/gfx_testing.h"
#include "support/child_process.h"
#include "support/desktop.h"

namespace {

using namespace std::chrono_literals;

// Frame size in pixels; readBack reads exactly this area.
constexpr int kWidth = 320;
constexpr int kHeight = 200;

// Reads the frame row by row through GetPixel, four bytes (r, g, b, a) per pixel, so it can be
// compared byte for byte with what desktop.capture returns.
VirtualDesktop::Image readBack() {
  VirtualDesktop::Image image;
  image.width = kWidth;
  image.height = kHeight;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const gfx::Color c = gfx::testing::GetPixel(x, y);
      image.rgba.insert(image.rgba.end(), {c.r, c.g, c.b, c.a});
    }
  return image;
}

TEST(ReadBackOnX11, FrameReadBeforeItIsShownIsWhatTheWindowShows) {
  VirtualDesktop desktop(makeTempDir("kelvaro-read-back"), 640, 480);
  ASSERT_TRUE(desktop.ready()) << desktop.log();
  // Set with overwrite before InitWindow, so that SDL opens its window on the virtual X display.
  setenv("DISPLAY", desktop.name().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  gfx::InitWindow(kWidth, kHeight, "read back");
  ASSERT_FALSE(gfx::WindowShouldClose()) << "no window could be opened";
  gfx::SetExitKey(gfx::KEY_NULL);
  gfx::testing::SetFrameReadBack(true);
  const unsigned long window = desktop.windowOf(getpid(), 10s);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(desktop.move(window, 0, 0));

  const gfx::Color backgrounds[] = {gfx::BEIGE, gfx::DARKBLUE, gfx::BLACK};
  for (int i = 0; i < 3; ++i) {
    gfx::BeginDrawing();
    gfx::ClearBackground(backgrounds[i]);
    gfx::DrawRectangle(20 + 30 * i, 20, 40, 30, gfx::YELLOW);
    gfx::DrawCircle(150, 100 + 10 * i, 25.0f, gfx::WHITE);
    gfx::DrawCircleLines(250, 60, 20.0f, gfx::RED);
    gfx::DrawText("Kelvaro 7", 20, 150, 24, gfx::RAYWHITE);
    gfx::EndDrawing();

    // Read right after EndDrawing, before waiting for the X server to show the frame.
    const VirtualDesktop::Image read = readBack();
    // The rectangle moves 30 pixels and the circle 10 pixels each frame; for frame 2, x 85 lies in
    // the rectangle at 80..119.
    EXPECT_EQ(gfx::testing::GetPixel(25 + 30 * i, 25), gfx::YELLOW) << "frame " << i;
    EXPECT_EQ(gfx::testing::GetPixel(150, 100 + 10 * i), gfx::WHITE) << "frame " << i;
    EXPECT_EQ(gfx::testing::GetPixel(kWidth - 1, kHeight - 1), backgrounds[i]) << "frame " << i;
    // The X server shows the frame in its own time.
    VirtualDesktop::Image shown;
    // shown is assigned inside the lambda, so the last capture is still there after a 3 s
    // time-out, and the checks below can report its size and how many bytes differ.
    waitUntil([&] { return (shown = desktop.capture(window)) == read; }, 3s);
    ASSERT_EQ(shown.width, kWidth);
    ASSERT_EQ(shown.height, kHeight);
    size_t differing = 0;
    // Counts differing bytes, not pixels; the size checks above make both buffers the same length.
    for (size_t p = 0; p < read.rgba.size(); ++p) differing += read.rgba[p] != shown.rgba[p];
    EXPECT_EQ(differing, 0u) << "frame " << i;
  }
  // Undoes the environment so that later tests get their own video driver.
  gfx::CloseWindow();
  unsetenv("SDL_VIDEODRIVER");
  unsetenv("DISPLAY");
}

}  // namespace

// Shapes whose corner or far edge lies anywhere in int range, with the
// renderer SDL picks and with its software renderer: what falls inside the
// frame is drawn, the rest is clipped away.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "support/gfx_window.h"

namespace {

using gfx_test::kHeight;
using gfx_test::kWidth;

// Opens the test window with the renderer named (empty: SDL's choice).
class ClippingTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    if (*GetParam() != '\0') setenv("SDL_RENDER_DRIVER", GetParam(), 1);
    gfx::InitWindow(kWidth, kHeight, "gfx test");
    unsetenv("SDL_RENDER_DRIVER");
    ASSERT_FALSE(gfx::WindowShouldClose()) << "no window could be opened";
  }
  void TearDown() override { gfx::CloseWindow(); }
};

void drawFrame(const std::function<void()>& draw) {
  gfx::BeginDrawing();
  gfx::ClearBackground(gfx::BLACK);
  draw();
  gfx::EndDrawing();
}

size_t pixelsOf(gfx::Color color) {
  size_t count = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) count += gfx::testing::GetPixel(x, y) == color ? 1 : 0;
  }
  return count;
}

TEST_P(ClippingTest, RectanglesAnywhereInIntRangeCoverOnlyTheirPartOfTheFrame) {
  const struct {
    int x, y, width, height;
  } cases[] = {
      {2000000000, 0, 2000000000, 5},       // the right edge overflows int
      {-1, 2000000000, 5, 2000000000},      // the bottom edge overflows int
      {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
      {INT_MIN, INT_MIN, INT_MAX, INT_MAX},  // ends just above and left of the frame
      {-2000000000, 10, INT_MAX, 3},         // rows 10 to 12, the whole width
      {-5, -5, INT_MAX, INT_MAX},            // the whole frame
      {kWidth - 10, kHeight - 5, INT_MAX, INT_MAX},
      {INT_MIN, 7, 1, 1},
      {3, 4, 5, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y) + ", " + std::to_string(c.width) + ", " +
                 std::to_string(c.height));
    drawFrame([&] { gfx::DrawRectangle(c.x, c.y, c.width, c.height, gfx::RED); });
    const int64_t left = std::max<int64_t>(c.x, 0);
    const int64_t right = std::min<int64_t>(int64_t{c.x} + c.width, kWidth);
    const int64_t top = std::max<int64_t>(c.y, 0);
    const int64_t bottom = std::min<int64_t>(int64_t{c.y} + c.height, kHeight);
    const size_t expected = left < right && top < bottom ? static_cast<size_t>((right - left) * (bottom - top)) : 0;
    EXPECT_EQ(pixelsOf(gfx::RED), expected);
    if (expected > 0) {
      EXPECT_EQ(gfx::testing::GetPixel(static_cast<int>(left), static_cast<int>(top)), gfx::RED);
      EXPECT_EQ(gfx::testing::GetPixel(static_cast<int>(right - 1), static_cast<int>(bottom - 1)), gfx::RED);
    }
  }
}

TEST_P(ClippingTest, CirclesAnywhereInIntRangeAreClipped) {
  const struct {
    int x, y;
    float radius;
    bool covers_frame;
  } cases[] = {
      {2000000000, 2000000000, 2e9f, false},
      {INT_MIN, 100, 3e38f, true},
      {INT_MAX, INT_MIN, 1.0f, false},
      {kWidth / 2, kHeight / 2, 3e38f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y) + ", " + std::to_string(c.radius));
    drawFrame([&] { gfx::DrawCircle(c.x, c.y, c.radius, gfx::WHITE); });
    EXPECT_EQ(pixelsOf(gfx::WHITE), c.covers_frame ? static_cast<size_t>(kWidth) * kHeight : 0u);
    drawFrame([&] { gfx::DrawCircleLines(c.x, c.y, c.radius, gfx::BLUE); });
    EXPECT_LT(pixelsOf(gfx::BLUE), static_cast<size_t>(kWidth) * kHeight);
  }
}

INSTANTIATE_TEST_SUITE_P(Renderers, ClippingTest, ::testing::Values("", "software"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return *info.param == '\0' ? std::string("Chosen") : std::string(info.param);
                         });

}  // namespace

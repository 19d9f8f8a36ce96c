// Read-back of completed frames: paid for only while asked for, and then each
// frame read is exactly the frame just drawn.
#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/gfx_window.h"

namespace {

using gfx_test::kHeight;
using gfx_test::kWidth;
using ReadBack = gfx_test::WindowTest;

std::vector<unsigned char> decodePngFile(const std::string& path, int* width, int* height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::vector<unsigned char> rgba;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return rgba;
  image.format = PNG_FORMAT_RGBA;
  rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return {};
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  return rgba;
}

TEST_F(ReadBack, IsOffUntilAskedFor) {
  gfx::testing::SetFrameReadBack(false);
  frame([] { gfx::ClearBackground(gfx::RED); });
  EXPECT_EQ(gfx::testing::GetPixel(5, 5), (gfx::Color{0, 0, 0, 0}));
  EXPECT_FALSE(gfx::testing::SaveScreenshot((::testing::TempDir() + "gfx_off.png").c_str()));

  gfx::testing::SetFrameReadBack(true);
  EXPECT_EQ(gfx::testing::GetPixel(5, 5), (gfx::Color{0, 0, 0, 0}));  // that frame was not kept
  frame([] { gfx::ClearBackground(gfx::BLUE); });
  EXPECT_EQ(gfx::testing::GetPixel(5, 5), gfx::BLUE);
}

// A frame drawn straight into the window and read back before it is shown:
// frame after frame, every pixel is the one drawn in that frame, and the
// screenshot holds the same pixels.
TEST_F(ReadBack, EachFrameReadIsTheFrameJustDrawn) {
  const gfx::Color backgrounds[] = {gfx::BEIGE, gfx::DARKBLUE, gfx::BLACK, gfx::DARKGREEN};
  const std::string path = ::testing::TempDir() + "gfx_read_back.png";
  for (int i = 0; i < 4; ++i) {
    const int left = 10 + 37 * i, top = 5 + 21 * i;
    frame([&] {
      gfx::ClearBackground(backgrounds[i]);
      gfx::DrawRectangle(left, top, 40, 30, gfx::YELLOW);
    });
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const bool in_rect = x >= left && x < left + 40 && y >= top && y < top + 30;
        ASSERT_EQ(gfx::testing::GetPixel(x, y), in_rect ? gfx::YELLOW : backgrounds[i])
            << "frame " << i << " at " << x << "," << y;
      }

    // A scene with text and circles over it: the screenshot is the frame read.
    frame([&] {
      gfx::ClearBackground(backgrounds[i]);
      gfx::DrawCircle(100 + 20 * i, 100, 30.5f, gfx::WHITE);
      gfx::DrawCircleLines(200, 80 + 10 * i, 20.0f, gfx::RED);
      gfx::DrawText("Kelvaro 42", 20, 150, 24, gfx::RAYWHITE);
    });
    ASSERT_TRUE(gfx::testing::SaveScreenshot(path.c_str()));
    int w = 0, h = 0;
    const std::vector<unsigned char> png = decodePngFile(path, &w, &h);
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);
    size_t text_pixels = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const unsigned char* p = &png[(static_cast<size_t>(y) * w + x) * 4];
        const gfx::Color pixel = gfx::testing::GetPixel(x, y);
        ASSERT_EQ((gfx::Color{p[0], p[1], p[2], p[3]}), pixel) << "frame " << i << " at " << x << "," << y;
        text_pixels += y >= 150 && y < 174 && pixel == gfx::RAYWHITE;
      }
    EXPECT_EQ(gfx::testing::GetPixel(100 + 20 * i, 100), gfx::WHITE);
    EXPECT_EQ(gfx::testing::GetPixel(220, 80 + 10 * i), gfx::RED);
    EXPECT_GT(text_pixels, 20u);
  }
  std::remove(path.c_str());
}

}  // namespace

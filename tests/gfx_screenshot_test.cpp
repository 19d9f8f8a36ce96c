/*
 * Checks the PNG encoder by decoding its output with libpng, and checks that screenshots hold the
 * last completed frame. decodePng and readFile turn a file back into an Image of RGBA rows for
 * pixel-by-pixel comparison with what was drawn.
 */
#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/gfx_window.h"

namespace {

using gfx_test::kHeight;
using gfx_test::kWidth;
using Screenshot = gfx_test::WindowTest;

// at() indexes rows of width pixels at 4 bytes each, so callers keep x and y inside the image.
struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
  gfx::Color at(int x, int y) const {
    const unsigned char* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// Decodes with libpng, which checks every CRC and the zlib stream.
bool decodePng(const std::vector<unsigned char>& bytes, Image* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  // The format is set after the header is read, so that libpng converts whatever the file holds to
  // RGBA and PNG_IMAGE_SIZE sizes the buffer for that.
  image.format = PNG_FORMAT_RGBA;
  out->width = static_cast<int>(image.width);
  out->height = static_cast<int>(image.height);
  out->rgba.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, out->rgba.data(), 0, nullptr) != 0;
}

std::vector<unsigned char> readFile(const std::string& path) {
  std::vector<unsigned char> bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    unsigned char buf[65536];
    // A file that cannot be opened yields an empty vector.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
  }
  return bytes;
}

TEST(PngEncoder, RoundTripsThroughAnIndependentDecoder) {
  // Sizes around the 65535-byte limit of a stored block, and a one-pixel image.
  const std::pair<int, int> sizes[] = {{1, 1}, {3, 2}, {128, 128}, {16383, 1}, {16384, 1}, {300, 300}};
  for (auto [w, h] : sizes) {
    std::vector<unsigned char> rgba(static_cast<size_t>(w) * h * 4);
    // The i * 7 + i / 13 fill gives neighbouring bytes different values, so a swapped or shifted
    // byte shows in the comparison.
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<unsigned char>(i * 7 + i / 13);
    Image decoded;
    ASSERT_TRUE(decodePng(gfx::testing::EncodePng(rgba.data(), w, h), &decoded)) << w << "x" << h;
    EXPECT_EQ(decoded.width, w);
    EXPECT_EQ(decoded.height, h);
    EXPECT_EQ(decoded.rgba, rgba) << w << "x" << h;
  }
}

// A zero width, a negative height and a null pixel buffer each yield an empty result.
TEST(PngEncoder, RefusesAnEmptyImage) {
  unsigned char pixel[4] = {};
  EXPECT_TRUE(gfx::testing::EncodePng(pixel, 0, 1).empty());
  EXPECT_TRUE(gfx::testing::EncodePng(pixel, 1, -1).empty());
  EXPECT_TRUE(gfx::testing::EncodePng(nullptr, 1, 1).empty());
}

TEST_F(Screenshot, SavesTheLastCompletedFrame) {
  frame([] {
    gfx::ClearBackground(gfx::DARKBLUE);
    gfx::DrawRectangle(10, 20, 30, 40, gfx::YELLOW);
  });
  // A frame being drawn does not show in the screenshot.
  gfx::BeginDrawing();
  gfx::ClearBackground(gfx::RED);

  const std::string path = ::testing::TempDir() + "gfx_screenshot.png";
  ASSERT_TRUE(gfx::testing::SaveScreenshot(path.c_str()));
  gfx::EndDrawing();

  Image image;
  ASSERT_TRUE(decodePng(readFile(path), &image));
  ASSERT_EQ(image.width, kWidth);
  ASSERT_EQ(image.height, kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      bool in_rect = x >= 10 && x < 40 && y >= 20 && y < 60;
      ASSERT_EQ(image.at(x, y), in_rect ? gfx::YELLOW : gfx::DARKBLUE) << x << "," << y;
    }
  std::remove(path.c_str());
}

TEST_F(Screenshot, ReportsAPathThatCannotBeWritten) {
  frame();
  EXPECT_FALSE(gfx::testing::SaveScreenshot("/nonexistent-directory/frame.png"));
}

// With no completed frame there is nothing to save, so the call is expected to fail.
TEST(ScreenshotWithoutFrame, IsRefusedBeforeTheFirstFrame) {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  gfx::InitWindow(64, 64, "gfx test");
  EXPECT_FALSE(gfx::testing::SaveScreenshot((::testing::TempDir() + "gfx_none.png").c_str()));
  gfx::CloseWindow();
}

}  // namespace

/*
 * Checks each gfx drawing call against an ideal computed in the test: a WindowTest frame is drawn
 * through frame(...), then every pixel is read back with gfx::testing::GetPixel and compared with
 * half-open rectangles, circles by distance from the centre, rings within half a pixel of the
 * radius, or text inside the box MeasureText gives. The tests expect undrawn pixels to read BLACK,
 * and inkBox turns that into the bounding box of everything drawn. The last two tests run with no
 * window: draw calls go to a recording list, and MeasureText still measures.
 */
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/gfx_window.h"

namespace {

using gfx_test::kHeight;
using gfx_test::kWidth;
using gfx_test::WindowTest;

using Drawing = WindowTest;

// Inclusive bounds, so a single pixel at (3,4) gives left == right == 3.
struct Box {
  int left, top, right, bottom;  // inclusive; right < left when nothing is set
};

// The bounding box of every pixel in the frame that is not black.
Box inkBox() {
  // Starts inverted so that the first non-black pixel sets all four sides; if none is found, right
  // stays -1 below left, which callers test as "nothing drawn".
  Box box{kWidth, kHeight, -1, -1};
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      if (gfx::testing::GetPixel(x, y) != gfx::BLACK) {
        box.left = std::min(box.left, x);
        box.top = std::min(box.top, y);
        box.right = std::max(box.right, x);
        box.bottom = std::max(box.bottom, y);
      }
  return box;
}

TEST_F(Drawing, ClearBackgroundFillsEveryPixel) {
  for (gfx::Color color : {gfx::BEIGE, gfx::DARKPURPLE, gfx::RAYWHITE}) {
    gfx::BeginDrawing();
    gfx::ClearBackground(color);
    gfx::EndDrawing();
    // Every 7th pixel both ways keeps the check fast; that grid can miss the last row and column,
    // so the bottom-right corner is checked on its own below.
    for (int y = 0; y < kHeight; y += 7)
      for (int x = 0; x < kWidth; x += 7) ASSERT_EQ(gfx::testing::GetPixel(x, y), color) << x << "," << y;
    EXPECT_EQ(gfx::testing::GetPixel(kWidth - 1, kHeight - 1), color);
  }
}

struct RectCase {
  int x, y, width, height;
};

TEST_F(Drawing, RectangleCoversExactlyItsPixels) {
  // {-5,-7,12,9} is cut at the top-left and leaves x 0..6, y 0..1; {310,190,50,50} is cut at the
  // far edge; zero width and negative height must draw nothing, because the inside test below is
  // then false everywhere.
  const RectCase cases[] = {
      {10, 20, 25, 25}, {0, 0, 1, 1},     {400 - 100, 15, 10, 45}, {-5, -7, 12, 9},
      {310, 190, 50, 50}, {3, 4, 0, 10}, {3, 4, 10, -2},
  };
  for (const RectCase& c : cases) {
    frame([&] { gfx::DrawRectangle(c.x, c.y, c.width, c.height, gfx::DARKGREEN); });
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        // Half-open: a rectangle at x 10 with width 25 covers x 10..34.
        bool inside = x >= c.x && x < c.x + c.width && y >= c.y && y < c.y + c.height;
        ASSERT_EQ(gfx::testing::GetPixel(x, y), inside ? gfx::DARKGREEN : gfx::BLACK)
            << "rectangle " << c.x << "," << c.y << " " << c.width << "x" << c.height << " at pixel " << x << "," << y;
      }
  }
}

// (5,5) is 28.3 from the circle's centre, so it stays red; (15,25) is exactly 10 away, inside the
// circle, and left of the blue bar at x 20..29; (25,25) is under the bar, which is drawn last.
TEST_F(Drawing, LaterCallsDrawOverEarlierOnes) {
  frame([] {
    gfx::DrawRectangle(0, 0, 50, 50, gfx::RED);
    gfx::DrawCircle(25, 25, 10.0f, gfx::WHITE);
    gfx::DrawRectangle(20, 0, 10, 50, gfx::BLUE);
  });
  EXPECT_EQ(gfx::testing::GetPixel(5, 5), gfx::RED);
  EXPECT_EQ(gfx::testing::GetPixel(15, 25), gfx::WHITE);
  EXPECT_EQ(gfx::testing::GetPixel(25, 25), gfx::BLUE);
}

struct CircleCase {
  int cx, cy;
  float radius;
};

// Fractional radii, a radius below one pixel, and circles cut by the top-left and bottom-right
// edges.
const CircleCase kCircles[] = {
    {100, 100, 15.0f}, {160, 90, 18.0f}, {50, 60, 36.444443f}, {200, 100, 20.5f},
    {5, 5, 12.0f},     {150, 100, 0.4f}, {318, 198, 7.25f},
};

TEST_F(Drawing, FilledCircleCoversPixelsWithinItsRadius) {
  for (const CircleCase& c : kCircles) {
    frame([&] { gfx::DrawCircle(c.cx, c.cy, c.radius, gfx::WHITE); });
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        double d = std::hypot(x - c.cx, y - c.cy);
        // Distance is measured from the centre to each pixel's integer coordinate: for r 15 at
        // (100,100), pixel (112,109) is exactly 15 away and must be white.
        bool inside = d <= c.radius;
        ASSERT_EQ(gfx::testing::GetPixel(x, y), inside ? gfx::WHITE : gfx::BLACK)
            << "circle " << c.cx << "," << c.cy << " r " << c.radius << " at pixel " << x << "," << y << " d " << d;
      }
    // The radius is not rounded: a circle of 20.5 reaches 20 pixels out, one of 0.4 only its centre.
    const int reach = static_cast<int>(c.radius);
    // Skipped where the pixel one past the reach falls outside the frame, as for the circle at x
    // 318.
    if (c.cx + reach + 1 < kWidth) {
      EXPECT_EQ(gfx::testing::GetPixel(c.cx + reach, c.cy), gfx::WHITE);
      EXPECT_EQ(gfx::testing::GetPixel(c.cx + reach + 1, c.cy), gfx::BLACK);
    }
  }
}

TEST_F(Drawing, CircleOutlineIsAClosedOnePixelRingAtItsRadius) {
  for (const CircleCase& c : kCircles) {
    frame([&] { gfx::DrawCircleLines(c.cx, c.cy, c.radius, gfx::BLUE); });
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        double d = std::hypot(x - c.cx, y - c.cy);
        // For r 20.5 the ring keeps distances from 20 up to, but not including, 21, so (cx+20,cy)
        // is blue and (cx+21,cy) is black.
        bool on_ring = d >= c.radius - 0.5 && d < c.radius + 0.5;
        ASSERT_EQ(gfx::testing::GetPixel(x, y), on_ring ? gfx::BLUE : gfx::BLACK)
            << "ring " << c.cx << "," << c.cy << " r " << c.radius << " at pixel " << x << "," << y << " d " << d;
      }
    // No gaps: around the whole ring, each ideal point has a drawn pixel next to it.
    for (int degree = 0; degree < 360; ++degree) {
      double a = degree * M_PI / 180.0;
      int px = static_cast<int>(std::lround(c.cx + c.radius * std::cos(a)));
      int py = static_cast<int>(std::lround(c.cy + c.radius * std::sin(a)));
      // Points within a pixel of the frame edge are skipped, so the 3x3 neighbourhood read below
      // stays inside the frame.
      if (px < 1 || py < 1 || px >= kWidth - 1 || py >= kHeight - 1) continue;
      bool near = false;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) near = near || gfx::testing::GetPixel(px + dx, py + dy) == gfx::BLUE;
      ASSERT_TRUE(near) << "gap in ring r " << c.radius << " at " << degree << " degrees";
    }
  }
}

TEST_F(Drawing, CirclesWithoutAPositiveRadiusDrawNothing) {
  // For each radius, the ink box must stay inverted after both calls.
  for (float radius : {0.0f, -3.0f, NAN}) {
    frame([&] {
      gfx::DrawCircle(100, 100, radius, gfx::WHITE);
      gfx::DrawCircleLines(100, 100, radius, gfx::WHITE);
    });
    Box box = inkBox();
    EXPECT_LT(box.right, box.left) << "radius " << radius;
  }
}

TEST_F(Drawing, HugeCirclesAreClippedToTheFrame) {
  // The filled circle must reach the far corner, and the outline, centred 2e9 to the left with
  // radius 3e9, passes about 1e9 to the right, so the frame lies inside the ring and (0,0) stays
  // black.
  frame([] { gfx::DrawCircle(0, 0, 1e30f, gfx::YELLOW); });
  EXPECT_EQ(gfx::testing::GetPixel(kWidth - 1, kHeight - 1), gfx::YELLOW);
  frame([] { gfx::DrawCircleLines(-2000000000, 100, 3e9f, gfx::YELLOW); });
  EXPECT_EQ(gfx::testing::GetPixel(0, 0), gfx::BLACK);
}

struct TextCase {
  const char* text;
  int font_size;
};

const TextCase kTexts[] = {
    {"Kelvaro", 20}, {"0", 80}, {"Press R to refresh", 10}, {"< 12 >", 36}, {"WiW", 18}, {"ball z: 0.000000", 13},
};

TEST_F(Drawing, TextCoversTheWidthMeasuredAndTheLineHeightGiven) {
  for (const TextCase& c : kTexts) {
    const int x = 7, y = 11;
    // Measured before drawing; the ink must lie in [x, x+width) by [y, y+font_size).
    const int width = gfx::MeasureText(c.text, c.font_size);
    frame([&] { gfx::DrawText(c.text, x, y, c.font_size, gfx::WHITE); });
    Box ink = inkBox();
    SCOPED_TRACE(std::string(c.text) + " at size " + std::to_string(c.font_size));
    ASSERT_LE(ink.left, ink.right) << "nothing drawn";
    // Inside the measured box...
    EXPECT_GE(ink.left, x);
    EXPECT_LT(ink.right, x + width);
    EXPECT_GE(ink.top, y);
    EXPECT_LT(ink.bottom, y + c.font_size);
    // ...and filling it up to the glyphs' side bearings.
    EXPECT_LE(ink.left - x, c.font_size / 5 + 1);
    EXPECT_LE(x + width - 1 - ink.right, c.font_size / 5 + 1);
    // The glyphs must span at least half the line height, e.g. 40 rows for "0" at size 80.
    EXPECT_GE(ink.bottom - ink.top + 1, c.font_size / 2);
  }
}

TEST_F(Drawing, TextIsDrawnInItsColour) {
  frame([] { gfx::DrawText("I", 20, 20, 40, gfx::RED); });
  Box ink = inkBox();
  ASSERT_LE(ink.left, ink.right);
  // The stem of an I is solid: its middle pixel has the full colour.
  EXPECT_EQ(gfx::testing::GetPixel((ink.left + ink.right) / 2, (ink.top + ink.bottom) / 2), gfx::RED);
}

TEST_F(Drawing, CentredTextIsCentred) {
  // The way the client centres a text on a column: left = centre - width / 2.
  for (const TextCase& c : kTexts) {
    const int centre = kWidth / 2;
    const int width = gfx::MeasureText(c.text, c.font_size);
    // width / 2 rounds down, so an odd width puts the text half a pixel left of centre; the same
    // slack as above covers that and the bearings.
    frame([&] { gfx::DrawText(c.text, centre - width / 2, 30, c.font_size, gfx::WHITE); });
    Box ink = inkBox();
    const int slack = c.font_size / 5 + 1;
    EXPECT_NEAR((ink.left + ink.right) / 2.0, centre, slack) << c.text;
  }
}

TEST_F(Drawing, BytesTheFontLacksDoNotStopTheLine) {
  // Invalid UTF-8, a control byte and a character outside the face.
  const char* text = "A\xff\x01\xe9\xf0\x9f\x82\xa1Z";
  const int width = gfx::MeasureText(text, 30);
  // The bytes between A and Z must add some width of their own.
  EXPECT_GT(width, gfx::MeasureText("AZ", 30));
  frame([&] { gfx::DrawText(text, 0, 0, 30, gfx::WHITE); });
  // Drawn at x 0, so the ink's right edge can be compared straight with the measured width.
  Box ink = inkBox();
  ASSERT_LE(ink.left, ink.right);
  // The Z at the end is drawn.
  EXPECT_GT(ink.right, width - gfx::MeasureText("Z", 30));
}

TEST_F(Drawing, EmptyTextDrawsNothingAndMeasuresZero) {
  // An empty string, a null pointer and size 0 each measure 0; the frame below must stay all
  // black.
  EXPECT_EQ(gfx::MeasureText("", 20), 0);
  EXPECT_EQ(gfx::MeasureText(nullptr, 20), 0);
  EXPECT_EQ(gfx::MeasureText("abc", 0), 0);
  frame([] {
    gfx::DrawText("", 10, 10, 20, gfx::WHITE);
    gfx::DrawText(nullptr, 10, 10, 20, gfx::WHITE);
    gfx::DrawText("abc", 10, 10, 0, gfx::WHITE);
  });
  Box ink = inkBox();
  EXPECT_LT(ink.right, ink.left);
}

TEST_F(Drawing, RepeatedTextKeepsTheColourOfEachCall) {
  // The second and later frames come from the cache of rendered texts, the
  // colour from the call.
  std::vector<gfx::Color> seen;
  for (gfx::Color color : {gfx::WHITE, gfx::WHITE, gfx::YELLOW, gfx::WHITE}) {
    frame([&] { gfx::DrawText("I", 20, 20, 40, color); });
    Box ink = inkBox();
    seen.push_back(gfx::testing::GetPixel((ink.left + ink.right) / 2, (ink.top + ink.bottom) / 2));
  }
  EXPECT_EQ(seen, (std::vector<gfx::Color>{gfx::WHITE, gfx::WHITE, gfx::YELLOW, gfx::WHITE}));

  // The same text twice in one frame, in two colours.
  frame([] {
    gfx::DrawText("I", 20, 20, 40, gfx::BLUE);
    gfx::DrawText("I", 120, 20, 40, gfx::RED);
  });
  Box ink = inkBox();
  const int mid_y = (ink.top + ink.bottom) / 2;
  int blue = 0, red = 0;
  for (int x = 0; x < kWidth; ++x) {
    blue += gfx::testing::GetPixel(x, mid_y) == gfx::BLUE && x < 100;
    red += gfx::testing::GetPixel(x, mid_y) == gfx::RED && x >= 100;
  }
  EXPECT_GT(blue, 0);
  EXPECT_GT(red, 0);
}

TEST_F(Drawing, WindowSizeChangesFromTheNextFrame) {
  gfx::BeginDrawing();
  gfx::ClearBackground(gfx::BLACK);
  // Resized mid-frame: this frame is still the old size, so the 1000x1000 rectangle ends at
  // kWidth-1, kHeight-1 and (kWidth,kHeight) reads as outside.
  gfx::SetWindowSize(400, 300);
  gfx::DrawRectangle(0, 0, 1000, 1000, gfx::RED);
  gfx::EndDrawing();
  EXPECT_EQ(gfx::testing::GetPixel(kWidth - 1, kHeight - 1), gfx::RED);
  EXPECT_EQ(gfx::testing::GetPixel(kWidth, kHeight), (gfx::Color{0, 0, 0, 0}));

  // The next frame is 400x300: (399,299) is its last pixel, and (400,300) is outside it.
  frame([] { gfx::DrawRectangle(399, 299, 1, 1, gfx::BLUE); });
  EXPECT_EQ(gfx::testing::GetPixel(399, 299), gfx::BLUE);
  EXPECT_EQ(gfx::testing::GetPixel(398, 298), gfx::BLACK);
  EXPECT_EQ(gfx::testing::GetPixel(400, 300), (gfx::Color{0, 0, 0, 0}));
}

TEST_F(Drawing, PixelsOutsideTheFrameAreTransparentBlack) {
  frame([] { gfx::ClearBackground(gfx::WHITE); });
  // Each side just past the frame reads all-zero rather than the white it was cleared to.
  for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {kWidth, 0}, {0, kHeight}})
    EXPECT_EQ(gfx::testing::GetPixel(x, y), (gfx::Color{0, 0, 0, 0})) << x << "," << y;
}

// No InitWindow here; recording keeps the calls in order.
TEST(DrawingWithoutWindow, CallsWithoutAWindowAreRecordedAndHarmless) {
  std::vector<gfx::testing::DrawCall> calls;
  gfx::testing::StartRecording(&calls);
  gfx::BeginDrawing();
  gfx::ClearBackground(gfx::BEIGE);
  gfx::DrawRectangle(1, 2, 3, 4, gfx::RED);
  gfx::DrawCircle(5, 6, 7.5f, gfx::WHITE);
  gfx::DrawCircleLines(8, 9, 36.444443f, gfx::BLUE);
  gfx::DrawText("score 7", 10, 11, 80, gfx::YELLOW);
  gfx::SetWindowSize(1280, 820);
  gfx::EndDrawing();
  gfx::testing::StopRecording();
  gfx::DrawRectangle(0, 0, 1, 1, gfx::RED);  // not recorded any more

  using K = gfx::testing::DrawCall;
  // Six drawing calls are made and six entries recorded, so BeginDrawing and EndDrawing add none,
  // and the call after StopRecording is not appended.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].kind, K::Clear);
  EXPECT_EQ(calls[0].color, gfx::BEIGE);
  EXPECT_EQ(calls[1].kind, K::Rectangle);
  EXPECT_EQ((std::vector<int>{calls[1].x, calls[1].y, calls[1].width, calls[1].height}),
            (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(calls[1].color, gfx::RED);
  EXPECT_EQ(calls[2].kind, K::Circle);
  EXPECT_EQ(calls[2].x, 5);
  EXPECT_EQ(calls[2].y, 6);
  EXPECT_EQ(calls[2].radius, 7.5f);
  EXPECT_EQ(calls[3].kind, K::CircleLines);
  EXPECT_EQ(calls[3].radius, 36.444443f);
  EXPECT_EQ(calls[3].color, gfx::BLUE);
  EXPECT_EQ(calls[4].kind, K::Text);
  EXPECT_EQ(calls[4].text, "score 7");
  EXPECT_EQ(calls[4].x, 10);
  EXPECT_EQ(calls[4].y, 11);
  EXPECT_EQ(calls[4].font_size, 80);
  EXPECT_EQ(calls[4].color, gfx::YELLOW);
  EXPECT_EQ(calls[5].kind, K::WindowSize);
  EXPECT_EQ(calls[5].width, 1280);
  EXPECT_EQ(calls[5].height, 820);

  // Without a window, pixels read all-zero and no screenshot can be saved.
  EXPECT_TRUE(gfx::WindowShouldClose());  // with no window a frame loop ends at once
  EXPECT_EQ(gfx::testing::GetPixel(0, 0), (gfx::Color{0, 0, 0, 0}));
  EXPECT_FALSE(gfx::testing::SaveScreenshot("/tmp/never-written.png"));
}

TEST(DrawingWithoutWindow, MeasureTextWorksWithoutAWindow) {
  const int small = gfx::MeasureText("Waiting for players", 20);
  const int large = gfx::MeasureText("Waiting for players", 40);
  EXPECT_GT(small, 50);
  // Doubling the size must roughly double the width, within a fifth of the smaller width, and a
  // repeated measurement must give the same value.
  EXPECT_NEAR(large, 2 * small, small / 5);
  EXPECT_GT(gfx::MeasureText("WWW", 20), gfx::MeasureText("iii", 20));
  EXPECT_EQ(gfx::MeasureText("ab", 20), gfx::MeasureText("ab", 20));
}

}  // namespace

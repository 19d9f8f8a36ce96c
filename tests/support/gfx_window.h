// Shared helpers of the drawing-layer tests: a headless window per test and
// frames drawn by a callback.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "gfx/gfx.h"
#include "gfx/gfx_testing.h"

namespace gfx_test {

inline constexpr int kWidth = 320;
inline constexpr int kHeight = 200;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);  // headless unless the caller chose a driver
    gfx::InitWindow(kWidth, kHeight, "gfx test");
    ASSERT_FALSE(gfx::WindowShouldClose()) << "no window could be opened";
    gfx::SetExitKey(gfx::KEY_NULL);
  }
  void TearDown() override { gfx::CloseWindow(); }

  // Draws one whole frame on a black background.
  static void frame(const std::function<void()>& draw = [] {}) {
    gfx::BeginDrawing();
    gfx::ClearBackground(gfx::BLACK);
    draw();
    gfx::EndDrawing();
  }
};


}  // namespace gfx_test

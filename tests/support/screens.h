// Shared helpers of the screen tests: window sizes with the ratios the client
// derives from them, a drawing recorder, and a headless window for frames
// that are read back by their pixels.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "gfx/gfx.h"
#include "gfx/gfx_testing.h"

namespace gfx {
inline void PrintTo(const Color& c, std::ostream* os) {
  *os << "Color(" << int{c.r} << ", " << int{c.g} << ", " << int{c.b} << ", " << int{c.a} << ")";
}
}  // namespace gfx

namespace screens_test {

using gfx::testing::DrawCall;

// A window size and its window-to-court ratios, each divided in single
// precision and widened, as the client computes them.
struct WindowSize {
  const char* name;
  int width;
  int height;
  double w_ratio;
  double h_ratio;
};

inline WindowSize windowSize(const char* name, int width, int height) {
  return WindowSize{name, width, height, static_cast<double>(static_cast<float>(width) / 800.0f),
                    static_cast<double>(static_cast<float>(height) / 450.0f)};
}

inline const WindowSize SMALL = windowSize("800x450", 800, 450);
inline const WindowSize MEDIUM = windowSize("1280x820", 1280, 820);

// Records every drawing call made during its life.
class Recording {
 public:
  Recording() { gfx::testing::StartRecording(&calls); }
  ~Recording() { gfx::testing::StopRecording(); }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  std::vector<DrawCall> ofKind(DrawCall::Kind kind) const {
    std::vector<DrawCall> result;
    for (const DrawCall& call : calls) {
      if (call.kind == kind) {
        result.push_back(call);
      }
    }
    return result;
  }

  std::vector<DrawCall> texts() const { return ofKind(DrawCall::Text); }

  // The first text call with exactly this text, or null.
  const DrawCall* findText(const std::string& text) const {
    for (const DrawCall& call : calls) {
      if (call.kind == DrawCall::Text && call.text == text) {
        return &call;
      }
    }
    return nullptr;
  }

  std::vector<DrawCall> calls;
};

// An open headless window for the life of the object.
class HeadlessWindow {
 public:
  HeadlessWindow(int width = 800, int height = 450) {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    gfx::InitWindow(width, height, "Kelvaro");
    gfx::SetExitKey(gfx::KEY_NULL);
  }
  ~HeadlessWindow() { gfx::CloseWindow(); }
  HeadlessWindow(const HeadlessWindow&) = delete;
  HeadlessWindow& operator=(const HeadlessWindow&) = delete;
};

// Where the test run leaves its screenshots for a person to look at.
inline std::string screenshotPath(const std::string& name) {
  const std::filesystem::path dir = KELVARO_SCREENSHOT_DIR;
  std::filesystem::create_directories(dir);
  return (dir / (name + ".png")).string();
}

}  // namespace screens_test

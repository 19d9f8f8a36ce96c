// Frame rate and frame cost of the drawing layer, on a scene like a match:
// shapes, repeated texts and one text that changes every frame.
//
// Runs headless on SDL's offscreen driver unless SDL_VIDEODRIVER is set or a
// display is available.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "gfx/gfx.h"

namespace {

void openWindow(int width, int height) {
  if (!std::getenv("SDL_VIDEODRIVER") && !std::getenv("DISPLAY")) setenv("SDL_VIDEODRIVER", "offscreen", 1);
  gfx::InitWindow(width, height, "Kelvaro bench");
  gfx::SetExitKey(gfx::KEY_NULL);
}

void drawScene(int frame, int width, int height) {
  const double w = width / 800.0, h = height / 450.0;
  gfx::ClearBackground(gfx::BEIGE);
  const gfx::Color players[] = {gfx::RED, gfx::DARKBLUE, gfx::DARKPURPLE, gfx::DARKGREEN};
  for (int i = 0; i < 4; ++i)
    gfx::DrawRectangle(static_cast<int>((100 + 150 * i + frame % 50) * w), static_cast<int>((100 + 60 * i) * h),
                       static_cast<int>(25 * w), static_cast<int>(25 * h), players[i]);
  gfx::DrawCircle(static_cast<int>((200 + frame % 300) * w), static_cast<int>(220 * h), static_cast<float>(18 * w),
                  gfx::WHITE);
  gfx::DrawCircleLines(static_cast<int>(600 * w), static_cast<int>(300 * h), static_cast<float>(20 * h), gfx::BLUE);
  gfx::DrawCircleLines(static_cast<int>(300 * w), static_cast<int>(200 * h), static_cast<float>(20 * h), gfx::RED);
  for (int i = 0; i < 6; ++i)
    gfx::DrawRectangle(static_cast<int>(400 * w), static_cast<int>((15 + 75 * i) * h), static_cast<int>(10 * w),
                       static_cast<int>(45 * h), gfx::WHITE);
  gfx::DrawText("7", static_cast<int>(160 * w), static_cast<int>(50 * h), static_cast<int>(80 * h), gfx::WHITE);
  gfx::DrawText("12", static_cast<int>(640 * w), static_cast<int>(50 * h), static_cast<int>(80 * h), gfx::WHITE);
  const char* labels[] = {"alice 23 ms", "bob 31 ms", "carol 18 ms", "dave 40 ms"};
  for (int i = 0; i < 4; ++i) {
    const int size = static_cast<int>(10 * h);
    const int x = static_cast<int>(((i < 2) ? 40 : 760) * w) - gfx::MeasureText(labels[i], size) / 2;
    gfx::DrawText(labels[i], x, static_cast<int>(((i % 2) ? 400 : 20) * h), size, gfx::WHITE);
  }
  char timer[32];
  std::snprintf(timer, sizeof timer, "timer: %f", frame / 144.0);
  gfx::DrawText(timer, static_cast<int>(32 * w), static_cast<int>(50 * h), static_cast<int>(10 * h), gfx::YELLOW);
}

// Frames per second at a target of 144 over two seconds (288 frames); the
// CPU time shows that the wait sleeps rather than spins.
void BM_PacedFrameRate(benchmark::State& state) {
  openWindow(800, 450);
  gfx::SetTargetFPS(static_cast<int>(state.range(0)));
  int frame = 0;
  // Warm up outside the measurement: the first frame loads the font and
  // builds the renderer's resources.
  for (int i = 0; i < 10; ++i) {
    gfx::BeginDrawing();
    drawScene(frame++, 800, 450);
    gfx::EndDrawing();
  }
  const int warm_up = frame;
  const auto period = std::chrono::duration<double>(1.0 / static_cast<double>(state.range(0)));
  double longest_ms = 0;
  int late = 0;  // frames that took more than one and a half periods
  auto last = std::chrono::steady_clock::now();
  for (auto _ : state) {
    gfx::BeginDrawing();
    drawScene(frame++, 800, 450);
    gfx::EndDrawing();
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::duration<double> took = now - last;
    last = now;
    longest_ms = std::max(longest_ms, took.count() * 1000);
    late += took > 1.5 * period;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frame - warm_up), benchmark::Counter::kIsRate);
  state.counters["longest_ms"] = longest_ms;
  state.counters["late_frames"] = late;
  gfx::CloseWindow();
}
BENCHMARK(BM_PacedFrameRate)->Arg(144)->Iterations(288)->UseRealTime()->Unit(benchmark::kMillisecond);

// The cost of one frame with no pacing, at the client's window sizes.
void BM_UnpacedFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  openWindow(width, height);
  gfx::SetTargetFPS(0);
  int frame = 0;
  for (auto _ : state) {
    gfx::BeginDrawing();
    drawScene(frame++, width, height);
    gfx::EndDrawing();
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frame), benchmark::Counter::kIsRate);
  gfx::CloseWindow();
}
BENCHMARK(BM_UnpacedFrame)->Args({800, 450})->Args({1920, 1080})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Frame pacing, driven by an injected clock: frames start at most one per
// period, and a late frame moves the schedule instead of being made up.
#include <cstdint>
#include <vector>

#include "support/gfx_window.h"

namespace {

using gfx_test::WindowTest;

constexpr int64_t kMs = 1000000;
constexpr int64_t kPeriod = 1000000000 / 144;  // ns

// A clock that moves only when told to: by a frame's work, or by pacing's sleep.
int64_t g_now = 0;
int g_sleeps = 0;

class Pacing : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    g_now = 1000 * kMs;
    g_sleeps = 0;
    gfx::testing::UsePaceClock({[]() -> long long { return g_now; },
                                [](long long due) {
                                  ++g_sleeps;
                                  if (due > g_now) g_now = due;
                                }});
    gfx::SetTargetFPS(144);
  }
  void TearDown() override {
    gfx::testing::UsePaceClock({});
    gfx::SetTargetFPS(0);
    WindowTest::TearDown();
  }

  // Runs one frame whose drawing takes `work_ns` of the clock; returns when
  // the next frame starts.
  static int64_t frameTaking(int64_t work_ns) {
    gfx::BeginDrawing();
    gfx::ClearBackground(gfx::BLACK);
    g_now += work_ns;
    gfx::EndDrawing();
    return g_now;
  }
};

struct PacingCase {
  const char* name;
  std::vector<int64_t> work;   // each frame's drawing time
  std::vector<int64_t> gaps;   // expected time from one frame's start to the next's
};

TEST_F(Pacing, FramesStartOnePeriodApartAndALateFrameIsNotMadeUp) {
  const PacingCase cases[] = {
      {"steady", {1 * kMs, 2 * kMs, 0, 6 * kMs, 1 * kMs}, {kPeriod, kPeriod, kPeriod, kPeriod, kPeriod}},
      // A stall of 100 ms: the next frame starts at once, the ones after it
      // one period apart, never back to back to catch up.
      {"stall", {1 * kMs, 100 * kMs, 1 * kMs, 1 * kMs, 1 * kMs, 1 * kMs},
       {kPeriod, 100 * kMs, kPeriod, kPeriod, kPeriod, kPeriod}},
      // A shorter stall of 30 ms, four periods: not made up either.
      {"short stall", {1 * kMs, 30 * kMs, 1 * kMs, 1 * kMs, 1 * kMs}, {kPeriod, 30 * kMs, kPeriod, kPeriod, kPeriod}},
      // A frame just over the period, then short ones.
      {"slightly late", {kPeriod + 1, 1 * kMs, 1 * kMs}, {kPeriod + 1, kPeriod, kPeriod}},
      // Every frame longer than the period: each starts as the previous ends.
      {"slow", {9 * kMs, 9 * kMs, 12 * kMs}, {9 * kMs, 9 * kMs, 12 * kMs}},
  };
  for (const PacingCase& c : cases) {
    SCOPED_TRACE(c.name);
    gfx::SetTargetFPS(144);  // restarts the schedule
    int64_t start = frameTaking(0);
    for (size_t i = 0; i < c.work.size(); ++i) {
      const int64_t next = frameTaking(c.work[i]);
      EXPECT_EQ(next - start, c.gaps[i]) << "frame " << i;
      start = next;
    }
  }
}

TEST_F(Pacing, NeverMoreThanOneFramePerPeriodAfterStalls) {
  // Work that varies, with a stall now and then; every frame start is kept.
  std::vector<int64_t> starts{frameTaking(0)};
  for (int i = 0; i < 400; ++i) {
    const int64_t work = i % 50 == 7 ? 80 * kMs : (i % 3) * kMs + (i % 11 == 0 ? 9 * kMs : 0);
    starts.push_back(frameTaking(work));
  }
  for (size_t i = 1; i < starts.size(); ++i) ASSERT_GE(starts[i] - starts[i - 1], kPeriod) << "frame " << i;
  // Short frames leave time to wait; a sleep ends exactly at its deadline here.
  EXPECT_GT(g_sleeps, 300);
}

TEST_F(Pacing, NoTargetMeansNoWaiting) {
  gfx::SetTargetFPS(0);
  int64_t start = frameTaking(0);
  for (int i = 0; i < 5; ++i) {
    const int64_t next = frameTaking(1 * kMs);
    EXPECT_EQ(next - start, 1 * kMs);
    start = next;
  }
  EXPECT_EQ(g_sleeps, 0);
}

}  // namespace

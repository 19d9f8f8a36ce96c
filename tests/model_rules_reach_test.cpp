// Reach tests, ball launches and random destinations.
#include <cmath>
#include <cstdio>
#include <random>

#include "support/model_rules.h"

using namespace rules_test;

TEST(Reach, BallIsTouchedOnlyStrictlyInsideItsReach) {
  struct Case {
    float ball_z;
    float player_z;
    float distance;
    bool touches;
  };
  const float ground_reach = 39.900002f;
  const float high_reach = 42.900002f;  // ball at height 10
  const Case cases[] = {
      {0.0f, 0.0f, ground_reach, false},
      {0.0f, 0.0f, std::nextafter(ground_reach, 0.0f), true},
      {0.0f, 0.0f, std::nextafter(ground_reach, 100.0f), false},
      {10.0f, 0.0f, high_reach, false},
      {10.0f, 0.0f, std::nextafter(high_reach, 0.0f), true},
      // At height 64 the sums in the written order give 59.1000023; -0.1 + 25 first would give 59.0999985.
      {64.0f, 0.0f, 59.1000023f, false},
      {64.0f, 0.0f, std::nextafter(59.1000023f, 0.0f), true},
      {0.0f, 50.0f, std::nextafter(ground_reach, 0.0f), true},  // the player's height plays no part
      {0.0f, 50.0f, ground_reach, false},
  };
  for (const Case& c : cases) {
    // Along each axis and in both directions; the difference is exact, so the distance is too.
    const Vec3 player{0.0f, 0.0f, c.player_z};
    for (const Vec3& ball : {Vec3{c.distance, 0.0f, c.ball_z}, Vec3{-c.distance, 0.0f, c.ball_z},
                             Vec3{0.0f, c.distance, c.ball_z}, Vec3{0.0f, -c.distance, c.ball_z}}) {
      EXPECT_EQ(playerBallInCollision(ball, player), c.touches)
          << "ball at (" << ball.x << ", " << ball.y << ", " << ball.z << ") distance " << c.distance;
    }
  }
}

TEST(Reach, DiagonalDistanceIsMeasuredFromTheSquaresCorner) {
  // A 3-4-5 triangle: 24, 32 gives exactly 40, beyond the ground reach; 21, 28 gives 35, inside.
  EXPECT_FALSE(playerBallInCollision(Vec3{124.0f, 132.0f, 0.0f}, Vec3{100.0f, 100.0f, 0.0f}));
  EXPECT_TRUE(playerBallInCollision(Vec3{121.0f, 128.0f, 0.0f}, Vec3{100.0f, 100.0f, 0.0f}));
  // Height widens the reach by 0.3 per unit: 40 is inside at height 1 (reach 40.2).
  EXPECT_TRUE(playerBallInCollision(Vec3{124.0f, 132.0f, 1.0f}, Vec3{100.0f, 100.0f, 0.0f}));
}

TEST(Reach, HeightsMustDifferByLessThanSix) {
  struct Case {
    float ball_z;
    float player_z;
    bool reaches;
  };
  const Case cases[] = {
      {6.0f, 0.0f, false},  {0.0f, 6.0f, false},  {std::nextafter(6.0f, 0.0f), 0.0f, true},
      {12.0f, 6.0f, false}, {11.5f, 6.0f, true},  {30.0f, 30.0f, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(playerCanReachUpToBall(Vec3{1.0f, 2.0f, c.ball_z}, Vec3{300.0f, 400.0f, c.player_z}), c.reaches)
        << "ball " << c.ball_z << " player " << c.player_z;
  }
}

namespace {
GameState ballAt(Vec3 pos) {
  GameState state;
  state.ball.pos = pos;
  state.ball.vel = Vec3{7.0f, 8.0f, 9.0f};
  state.ball.jump_cooldown = 0.0f;
  return state;
}
}  // namespace

TEST(Launch, SendDownDescendsToTheAimPointOverTheFlightTime) {
  // 300 along a 3-4-5 diagonal at 400: flight time 0.75 s from height 10.
  GameState state = ballAt(Vec3{100.0f, 100.0f, 10.0f});
  sendBallDownToTarget(state, Vec3{280.0f, 340.0f, 55.0f}, 400.0f);
  EXPECT_TRUE(SameBits(state.ball.vel.z, -13.333333f));
  EXPECT_TRUE(SameBits(state.ball.vel.x, 180.0f / 300.0f * 400.0f));
  EXPECT_TRUE(SameBits(state.ball.vel.y, 240.0f / 300.0f * 400.0f));
  EXPECT_TRUE(SameBits(state.ball.pos, Vec3{100.0f, 100.0f, 10.0f}));  // position untouched
}

TEST(Launch, SendUpClimbsToThirtyHalfWay) {
  // 200 at 250: flight time 0.8 s, so 30 in 0.4 s.
  GameState state = ballAt(Vec3{400.0f, 100.0f, 3.0f});
  sendBallUpToTarget(state, Vec3{200.0f, 100.0f, 0.0f}, 250.0f);
  EXPECT_TRUE(SameBits(state.ball.vel, Vec3{-250.0f, 0.0f, 75.0f}));
  EXPECT_TRUE(SameBits(state.ball.pos, Vec3{400.0f, 100.0f, 0.01f}));
}

TEST(Launch, PassCoversItsDistanceInTwoAndAHalfSeconds) {
  GameState state = ballAt(Vec3{100.0f, 100.0f, 12.0f});
  passBallToTarget(state, Vec3{100.0f, 350.0f, 0.0f});
  EXPECT_TRUE(SameBits(state.ball.vel, Vec3{0.0f, 100.0f, 24.0f}));
  EXPECT_TRUE(SameBits(state.ball.pos, Vec3{100.0f, 100.0f, 0.01f}));
}

TEST(Launch, DistancesUpToAHundredthAreNotNormalised) {
  struct Case {
    float distance;
    bool normalised;
  };
  const Case cases[] = {{0.0099999998f, false}, {0.010000001f, true}, {0.005f, false}, {1.0f, true}};
  for (const Case& c : cases) {
    const float unit = c.normalised ? 1.0f : c.distance;
    GameState down = ballAt(Vec3{0.0f, 0.0f, 0.0f});
    sendBallDownToTarget(down, Vec3{c.distance, 0.0f, 0.0f}, 400.0f);
    EXPECT_TRUE(SameBits(down.ball.vel.x, unit * 400.0f)) << c.distance;
    EXPECT_TRUE(SameBits(down.ball.vel.y, 0.0f)) << c.distance;

    GameState up = ballAt(Vec3{0.0f, 0.0f, 0.0f});
    sendBallUpToTarget(up, Vec3{0.0f, c.distance, 0.0f}, 250.0f);
    EXPECT_TRUE(SameBits(up.ball.vel.y, unit * 250.0f)) << c.distance;

    GameState pass = ballAt(Vec3{0.0f, 0.0f, 0.0f});
    passBallToTarget(pass, Vec3{-c.distance, 0.0f, 0.0f});
    EXPECT_TRUE(SameBits(pass.ball.vel.x, -unit * (c.distance / 2.5f))) << c.distance;
  }
}

// The ball right above its aim point has no flight time: its vertical speed is
// 0 and nothing infinite or undefined reaches the state, now or in the steps after.
TEST(Launch, NoFlightTimeGivesAFiniteVerticalSpeed) {
  struct Offset {
    float dx;
    float dy;
  };
  // Exactly above; above by a difference whose square underflows to a zero magnitude.
  const Offset offsets[] = {{0.0f, 0.0f}, {-0.0f, 0.0f}, {1e-30f, 0.0f}, {0.0f, -1e-25f}};
  for (const Offset& o : offsets) {
    for (float height : {0.0f, 10.0f, 60.0f}) {
      for (int launch = 0; launch < 3; ++launch) {
        GameState state = startOfMatch();
        state.ball_state = BALL_STATE_TRAVELLING;
        state.ball_owner = 0;
        state.ball.pos = Vec3{500.0f, 200.0f, height};
        const Vec3 aim{500.0f + o.dx, 200.0f + o.dy, 0.0f};
        state.target.pos = aim;
        if (launch == 0) sendBallDownToTarget(state, aim, ball_serving_speed);
        if (launch == 1) sendBallDownToTarget(state, aim, ball_blocked_speed);
        if (launch == 2) sendBallUpToTarget(state, aim, ball_shooting_speed);
        const std::string where = "launch " + std::to_string(launch) + " height " + std::to_string(height) +
                                  " offset " + std::to_string(o.dx) + "," + std::to_string(o.dy);
        EXPECT_TRUE(SameBits(state.ball.vel.z, 0.0f)) << where;
        ASSERT_TRUE(allFinite(state)) << where;
        for (int step = 0; step < 40; ++step) {
          updateGameState(state, kStep);
          ASSERT_TRUE(allFinite(state)) << where << " step " << step;
        }
        EXPECT_EQ(state.team1_score, 1) << where;  // scored at once, next rally set up
      }
    }
  }
}

TEST(RandomDestination, DrawsAreRoundedOnceToSinglePrecision) {
  struct Case {
    uint64_t draw;
    float unit;
  };
  const Case cases[] = {
      {0, 0.0f},
      {1, 0x1p-64f},
      {uint64_t{1} << 63, 0.5f},
      // Just above the midpoint between two singles: rounds up directly, while a
      // detour through double would land on the midpoint and round to even, 0.5.
      {(uint64_t{1} << 63) + (uint64_t{1} << 39) + 1, 0x1.000002p-1f},
      {(uint64_t{1} << 63) + (uint64_t{1} << 39), 0.5f},  // a tie goes to even
      {~uint64_t{0} - (uint64_t{1} << 39), 0x1.fffffep-1f},  // just below the tie with 1
      {~uint64_t{0} - (uint64_t{1} << 39) + 1, 0x1.fffffep-1f},  // the tie rounds to 1, kept below 1
      {~uint64_t{0}, 0x1.fffffep-1f},
  };
  for (const Case& c : cases) EXPECT_TRUE(SameBits(unitFromDraw(c.draw), c.unit)) << c.draw;
}

TEST(RandomDestination, MatchesTheWorkedExampleOfTick1000) {
  std::mt19937_64 generator(1000);
  const float r1 = unitFromDraw(generator());
  const float r2 = unitFromDraw(generator());
  EXPECT_TRUE(SameBits(r1, 0.142706499f));
  EXPECT_TRUE(SameBits(r2, 0.982025385f));

  EXPECT_TRUE(SameBits(movePositionRandomly(Vec3{200.0f, 200.0f, 0.0f}, -100.0f, 100.0f, 1000, 0),
                       Vec3{128.54129f, 298.202545f, 0.0f}));
  // From (128, 0) the sums are exact, so the offsets show whole.
  const Vec3 moved = movePositionRandomly(Vec3{128.0f, 0.0f, 4.5f}, -100.0f, 100.0f, 1000, 1);
  EXPECT_TRUE(SameBits(moved.x - 128.0f, -71.4587021f));
  EXPECT_TRUE(SameBits(moved.y, 98.2025375f));
  EXPECT_TRUE(SameBits(moved.z, 4.5f));
}

TEST(RandomDestination, DependsOnTheTickAlone) {
  for (uint32_t tick : {0u, 1u, 1000u, 123456789u, 4294967295u}) {
    const Vec3 pos{200.0f, 150.0f, 2.0f};
    const Vec3 reference = movePositionRandomly(pos, -100.0f, 100.0f, tick, 0);
    EXPECT_TRUE(SameBits(movePositionRandomly(pos, 70.0f, -70.0f, tick, 0), reference)) << tick;
    EXPECT_TRUE(SameBits(movePositionRandomly(pos, 0.0f, 0.0f, tick, 1), reference)) << tick;
    EXPECT_TRUE(SameBits(movePositionRandomly(pos, -100.0f, 100.0f, tick, -2), reference)) << tick;
    // The right half shifts x by the same offset from the mirrored start.
    const Vec3 right = movePositionRandomly(Vec3{600.0f, 150.0f, 2.0f}, -100.0f, 100.0f, tick, 3);
    EXPECT_TRUE(SameBits(right.y, reference.y)) << tick;
    EXPECT_NEAR(right.x - 600.0f, reference.x - 200.0f, 1e-4f) << tick;
  }
  // A different tick moves the point differently.
  const Vec3 a = movePositionRandomly(Vec3{200.0f, 150.0f, 0.0f}, -100.0f, 100.0f, 1, 0);
  const Vec3 b = movePositionRandomly(Vec3{200.0f, 150.0f, 0.0f}, -100.0f, 100.0f, 2, 0);
  EXPECT_FALSE(SameBits(a, b));
}

TEST(RandomDestination, StaysInsideTheHalfNamedByTheIndex) {
  struct Case {
    int player_idx;
    float lo;
    float hi;
  };
  const Case cases[] = {{0, 0.0f, 375.0f},     {1, 0.0f, 375.0f},     {-2, 0.0f, 375.0f},   {-3, 0.0f, 375.0f},
                        {2, 410.0f, 775.0f},   {3, 410.0f, 775.0f},   {-1, 410.0f, 775.0f}, {4, 410.0f, 775.0f},
                        {-4, 410.0f, 775.0f},  {99, 410.0f, 775.0f}};
  for (const Case& c : cases) {
    for (uint32_t tick = 0; tick < 200; ++tick) {
      for (const Vec3& pos : {Vec3{-50.0f, -20.0f, 0.0f}, Vec3{360.0f, 440.0f, 0.0f}, Vec3{420.0f, 0.0f, 0.0f},
                              Vec3{900.0f, 200.0f, 0.0f}}) {
        const Vec3 out = movePositionRandomly(pos, -100.0f, 100.0f, tick, c.player_idx);
        ASSERT_GE(out.x, c.lo) << "idx " << c.player_idx << " tick " << tick;
        ASSERT_LE(out.x, c.hi) << "idx " << c.player_idx << " tick " << tick;
        ASSERT_GE(out.y, 0.0f) << "tick " << tick;
        ASSERT_LE(out.y, 425.0f) << "tick " << tick;
        // y never moves up the court, except to be raised onto it.
        ASSERT_GE(out.y, pos.y < 0.0f ? 0.0f : std::min(pos.y, 425.0f)) << "tick " << tick;
      }
    }
  }
}

TEST(RandomDestination, PointsCarriedAcrossTheNetGoBackToTheBound) {
  // Find a tick whose offset carries x 350 past the net (dx above 60).
  uint32_t tick = 0;
  float dx = 0.0f;
  for (; tick < 1000; ++tick) {
    dx = movePositionRandomly(Vec3{200.0f, 0.0f, 0.0f}, 0.0f, 0.0f, tick, 0).x - 200.0f;
    if (dx > 60.0f) break;
  }
  ASSERT_GT(dx, 60.0f) << "no tick below 1000 draws such an offset";
  EXPECT_TRUE(SameBits(movePositionRandomly(Vec3{350.0f, 0.0f, 0.0f}, 0.0f, 0.0f, tick, 0).x, 375.0f));
  EXPECT_NEAR(movePositionRandomly(Vec3{350.0f, 0.0f, 0.0f}, 0.0f, 0.0f, tick, 2).x, 350.0f + dx, 1e-4f);
  EXPECT_TRUE(SameBits(movePositionRandomly(Vec3{300.0f, 0.0f, 0.0f}, 0.0f, 0.0f, tick, 2).x,
                       300.0f + dx < 410.0f ? 410.0f : 300.0f + dx));

  // y is cut at 425 and raised to 0.
  float dy = 0.0f;
  for (tick = 0; tick < 1000; ++tick) {
    dy = movePositionRandomly(Vec3{200.0f, 0.0f, 0.0f}, 0.0f, 0.0f, tick, 0).y;
    if (dy > 25.0f) break;
  }
  ASSERT_GT(dy, 25.0f);
  EXPECT_TRUE(SameBits(movePositionRandomly(Vec3{200.0f, 400.0f, 0.0f}, 0.0f, 0.0f, tick, 0).y, 425.0f));
  EXPECT_TRUE(SameBits(movePositionRandomly(Vec3{200.0f, -500.0f, 0.0f}, 0.0f, 0.0f, tick, 0).y, 0.0f));
}

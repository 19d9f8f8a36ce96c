/*
 * Checks the GameState toolkit the rules build on: the fcmp tolerance, the == and != operators,
 * the player-index helpers, the Vec3 members and interpolate. fcmp counts two floats equal when
 * they differ by less than 0.8, and never when either is NaN or both are infinite. GameState
 * equality applies that tolerance to floats and compares counters, flags and phase exactly. The
 * index helpers send any index outside 0 to 3 to the last player's case. interpolate blends floats
 * only, takes everything else from its first argument and zeroes jump cooldowns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "game_state.h"

namespace {

// Adds delta to every float of every body and to the timer, leaving counters, phase and flags
// alone. With delta 0.5, below the 0.8 tolerance, the copy should still compare equal.
GameState shifted(const GameState& base, float delta) {
  GameState s = base;
  for (PhysicsState* body : {&s.p1, &s.p2, &s.p3, &s.p4, &s.ball, &s.target, &s.landing_zone}) {
    body->pos.x += delta;
    body->pos.y += delta;
    body->pos.z += delta;
    body->vel.x += delta;
    body->vel.y += delta;
    body->vel.z += delta;
    body->jump_cooldown += delta;
  }
  s.timer += delta;
  return s;
}

}  // namespace

TEST(Fcmp, ToleranceBoundaries) {
  struct Case {
    float a, b;
    bool equal;
  } cases[] = {
      {1.0f, 1.5f, true},
      {0.0f, 0.8f, false},           // 0.8f is 0.800000011920929, not below 0.8
      {0.0f, 0.79999995f, true},     // the single just below 0.8f
      {-0.5f, 0.2f, true},
      {100.0f, 99.0f, false},
      {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(), false},
  };
  // Each pair is checked both ways, so the tolerance must be symmetric; the infinite pair is
  // expected unequal, like NaN.
  for (const Case& c : cases) {
    EXPECT_EQ(fcmp(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(fcmp(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(Fcmp, NaNIsNeverEqual) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(fcmp(nan, nan));
  EXPECT_FALSE(fcmp(nan, 0.0f));
  EXPECT_FALSE(fcmp(0.0f, nan));
  GameState s;
  s.ball.vel.z = nan;
  // One NaN field makes a state unequal even to itself, and != must stay the exact negation of ==.
  EXPECT_FALSE(s == s);
  EXPECT_TRUE(s != s);
}

TEST(GameStateEquality, DefaultEqualsItsCopy) {
  GameState a;
  GameState b = a;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  // A default state is ready to serve, with player 1 serving and holding the ball.
  EXPECT_EQ(a.last_server, 1);
  EXPECT_EQ(a.ball_owner, 1);
  EXPECT_EQ(a.ball_state, BALL_STATE_READY_TO_SERVE);
  EXPECT_EQ(a.p3.jump_cooldown, 0.0f);
}

TEST(GameStateEquality, FloatsWithinToleranceButTicksDiffer) {
  GameState a;
  GameState b = shifted(a, 0.5f);
  EXPECT_TRUE(a == b);
  // Integer fields such as tick are compared exactly, even while every float is off by 0.5.
  a.tick = 10;
  b.tick = 11;
  EXPECT_FALSE(a == b);
}

TEST(GameStateEquality, EveryFieldTakesPart) {
  const GameState base;
  auto differs = [&](auto mutate) {
    GameState other = base;
    mutate(other);
    return base != other;
  };
  EXPECT_TRUE(differs([](GameState& s) { s.p1.pos.x += 1.0f; }));
  EXPECT_TRUE(differs([](GameState& s) { s.p4.jump_cooldown += 1.0f; }));
  EXPECT_TRUE(differs([](GameState& s) { s.landing_zone.vel.z += 1.0f; }));
  EXPECT_TRUE(differs([](GameState& s) { s.target.jump_cooldown += 1.0f; }));
  EXPECT_TRUE(differs([](GameState& s) { s.team1_score = 1; }));
  EXPECT_TRUE(differs([](GameState& s) { s.team2_score = 1; }));
  EXPECT_TRUE(differs([](GameState& s) { s.team1_points_to_give = 1; }));
  EXPECT_TRUE(differs([](GameState& s) { s.team2_points_to_give = 1; }));
  EXPECT_TRUE(differs([](GameState& s) { s.ball_state = BALL_STATE_IN_SERVICE; }));
  EXPECT_TRUE(differs([](GameState& s) { s.last_server = 2; }));
  EXPECT_TRUE(differs([](GameState& s) { s.ball_owner = -1; }));
  EXPECT_TRUE(differs([](GameState& s) { s.can_owner_move = true; }));
  EXPECT_TRUE(differs([](GameState& s) { s.is_blocking_allowed = true; }));
  // The timer follows the same 0.8 boundary as fcmp: 0.8f counts as a change, and the float just
  // below it does not.
  EXPECT_TRUE(differs([](GameState& s) { s.timer = 0.8f; }));
  EXPECT_FALSE(differs([](GameState& s) { s.timer = 0.79999995f; }));
}

TEST(PlayerIndexHelpers, OutOfRangeIndicesFallToTheLastCase) {
  GameState s;
  struct Case {
    int idx;
    PhysicsState* body;
    uint32_t teammate;
  } cases[] = {
      {0, &s.p1, 1}, {1, &s.p2, 0}, {2, &s.p3, 3}, {3, &s.p4, 2},
      {-1, &s.p4, 2}, {4, &s.p4, 2}, {7, &s.p4, 2},
  };
  // Any index outside 0 to 3, negative or too large, gets player 4's body and teammate 2, the same
  // as index 3.
  for (const Case& c : cases) {
    EXPECT_EQ(playerFromIndex(s, c.idx), c.body) << c.idx;
    EXPECT_EQ(getTeammateIdx(c.idx), c.teammate) << c.idx;
  }
}

TEST(PlayerIndexHelpers, CenterOfOpposingCourt) {
  struct Case {
    int idx;
    float x;
  } cases[] = {{0, 600.0f}, {1, 600.0f}, {2, 200.0f}, {3, 200.0f}, {-1, 200.0f}, {4, 200.0f}};
  for (const Case& c : cases) {
    // Players 0 and 1 face the half centred at x 600 and everyone else, out-of-range indices
    // included, the one at x 200; y is 225 throughout.
    const Vec3 v = centerOfOpposingCourt(c.idx);
    EXPECT_EQ(v.x, c.x) << c.idx;
    EXPECT_EQ(v.y, 225.0f) << c.idx;
    EXPECT_EQ(v.z, 0.0f) << c.idx;
  }
}

TEST(Vec3, MembersUsedByTheRules) {
  Vec3 a{3.0f, 4.0f, 12.0f};
  // magnitude2D ignores z: the (3, 4) part alone gives 5.
  EXPECT_EQ(a.magnitude2D(), 5.0f);
  Vec3 d = a - Vec3{1.0f, 1.0f, 1.0f};
  EXPECT_EQ(d.x, 2.0f);
  EXPECT_EQ(d.y, 3.0f);
  EXPECT_EQ(d.z, 11.0f);
  d *= 2.0f;
  EXPECT_EQ(d.z, 22.0f);
  // Vec3 equality uses the 0.8 tolerance per component, so 0.7 off on two axes is still equal and
  // 0.8 off on one is not.
  EXPECT_TRUE((Vec3{0, 0, 0} == Vec3{0.7f, -0.7f, 0.0f}));
  EXPECT_FALSE((Vec3{0, 0, 0} == Vec3{0.0f, 0.0f, 0.8f}));
}

class Interpolate : public ::testing::Test {
 protected:
  // previous and next differ in floats and also in tick, score, phase, owner and the move flag, so
  // each check can tell which side a field was taken from.
  void SetUp() override {
    previous.p1.pos = {10.0f, 20.0f, 0.0f};
    previous.ball.vel = {-3.0f, 1.0f, 7.0f};
    previous.p2.jump_cooldown = 1.25f;
    previous.timer = 0.25f;
    previous.tick = 41;
    previous.team1_score = 3;
    previous.ball_state = BALL_STATE_IN_SERVICE;
    previous.ball_owner = 2;
    next = previous;
    next.p1.pos = {13.0f, 24.0f, 2.0f};
    next.ball.vel = {-1.0f, 5.0f, 9.0f};
    next.p2.jump_cooldown = 1.0f;
    next.timer = 0.265625f;
    next.tick = 42;
    next.team1_score = 4;
    next.ball_state = BALL_STATE_TRAVELLING;
    next.ball_owner = -1;
    next.can_owner_move = true;
  }
  GameState previous;
  GameState next;
};

TEST_F(Interpolate, AtZeroReturnsPreviousFloatsExactly) {
  GameState out = interpolate(previous, next, 0.0);
  EXPECT_EQ(out.p1.pos.x, previous.p1.pos.x);
  EXPECT_EQ(out.p1.pos.y, previous.p1.pos.y);
  EXPECT_EQ(out.ball.vel.z, previous.ball.vel.z);
  EXPECT_EQ(out.timer, previous.timer);
}

TEST_F(Interpolate, AtOneTakesNextFloatsButPreviousEverythingElse) {
  GameState out = interpolate(previous, next, 1.0);
  EXPECT_EQ(out.p1.pos.x, 13.0f);
  EXPECT_EQ(out.p1.pos.z, 2.0f);
  EXPECT_EQ(out.ball.vel.y, 5.0f);
  EXPECT_EQ(out.timer, 0.265625f);
  // Even at t = 1, tick, score, phase, owner and flag all still come from previous.
  EXPECT_EQ(out.tick, 41u);
  EXPECT_EQ(out.team1_score, 3);
  EXPECT_EQ(out.ball_state, BALL_STATE_IN_SERVICE);
  EXPECT_EQ(out.ball_owner, 2);
  EXPECT_FALSE(out.can_owner_move);
}

TEST_F(Interpolate, BeyondOneExtrapolatesAndCooldownsAreZero) {
  GameState out = interpolate(previous, next, 1.5);
  // Past t = 1 the blend extrapolates: 10 + 1.5 * 3 = 14.5, 20 + 1.5 * 4 = 26 and 7 + 1.5 * 2 =
  // 10.
  EXPECT_EQ(out.p1.pos.x, 14.5f);
  EXPECT_EQ(out.p1.pos.y, 26.0f);
  EXPECT_EQ(out.ball.vel.z, 10.0f);
  EXPECT_GT(out.timer, next.timer);
  // Jump cooldowns come out as zero even though p2 had 1.25 and 1.0 on the two sides.
  for (const PhysicsState* body : {&out.p1, &out.p2, &out.p3, &out.p4, &out.ball, &out.target, &out.landing_zone}) {
    EXPECT_EQ(body->jump_cooldown, 0.0f);
  }
}

TEST(InterpolateVec3, BlendsInDoubleAndRoundsOnce) {
  // 0.1f blended a third of the way to 0.7f: computed in double, rounded to float once.
  Vec3 a{0.1f, 0.0f, 0.0f};
  Vec3 b{0.7f, 0.0f, 0.0f};
  const double t = 1.0 / 3.0;
  // b * t + a * (1 - t) is computed in double, then cast to float once.
  const float expected = static_cast<float>(static_cast<double>(0.7f) * t + static_cast<double>(0.1f) * (1.0 - t));
  EXPECT_EQ(interpolate(a, b, t).x, expected);
}

// Player actions: movement, jump, aiming, toss, serve, set, spike, bump, block, receive.
#include <cmath>
#include <string>
#include <vector>

#include "support/model_rules.h"

using namespace rules_test;

namespace {
constexpr Button kUp = &InputMessage::up;
constexpr Button kDown = &InputMessage::down;
constexpr Button kLeft = &InputMessage::left;
constexpr Button kRight = &InputMessage::right;
constexpr Button kTargetUp = &InputMessage::target_up;
constexpr Button kTargetDown = &InputMessage::target_down;
constexpr Button kTargetLeft = &InputMessage::target_left;
constexpr Button kTargetRight = &InputMessage::target_right;
constexpr Button kJump = &InputMessage::jump;
constexpr Button kHit = &InputMessage::hit;

constexpr float kDiagonalPlayerSpeed = 137.88583f;
constexpr float kDiagonalTargetSpeed = 159.09903f;
constexpr float kFallSpeed = -86.666664f;

// One explicit step in double, as the rules take it.
float stepped(float pos, float vel) { return static_cast<float>(static_cast<double>(vel) * kStep + pos); }

// A rally in play: the serve is done, so every owner may move.
GameState rallyInPlay(uint32_t ball_state, int16_t ball_owner) {
  GameState state = startOfMatch(4242);
  state.ball_state = ball_state;
  state.ball_owner = ball_owner;
  state.can_owner_move = true;
  return state;
}
}  // namespace

// For player index 2, which updates state.p3, each key set must give an exact velocity and an
// exact position after one update. With opposite keys held together, down wins over up and right
// wins over left. Holding all four keys therefore gives (d, d), the same as down plus right.
TEST(PlayerMove, KeysSetTheVelocityAndMoveOneStep) {
  struct Case {
    std::vector<Button> keys;
    float vx;
    float vy;
  };
  // s is the per-axis speed for a single key. d is what each axis gets when a vertical and a
  // horizontal key are held together.
  const float s = paddle_speed;
  const float d = kDiagonalPlayerSpeed;
  const Case cases[] = {
      {{}, 0.0f, 0.0f},         {{kDown}, 0.0f, s},        {{kUp}, 0.0f, -s},        {{kUp, kDown}, 0.0f, s},
      {{kRight}, s, 0.0f},      {{kLeft}, -s, 0.0f},       {{kLeft, kRight}, s, 0.0f},
      {{kDown, kRight}, d, d},  {{kUp, kLeft}, -d, -d},    {{kUp, kDown, kLeft, kRight}, d, d},
  };
  for (const Case& c : cases) {
    GameState state = startOfMatch();
    // Player indices are 0-based while the state fields are 1-based, so index 2 is p3.
    updatePlayerState(state, press(c.keys), kStep, 2);  // player 2 is no owner at the start
    EXPECT_TRUE(SameBits(state.p3.vel, Vec3{c.vx, c.vy, 0.0f})) << c.keys.size() << " keys";
    // (755, 112.5) is p3's start position from startOfMatch. stepped does the same multiply-add in
    // double and then rounds once to float, so SameBits can match the rules bit for bit.
    EXPECT_TRUE(SameBits(state.p3.pos, Vec3{stepped(755.0f, c.vx), stepped(112.5f, c.vy), 0.0f}));
  }
  // One axis moves exactly 3.046875 per step.
  GameState state = startOfMatch();
  updatePlayerState(state, press({kDown}), kStep, 2);
  // 112.5 + 3.046875 is exact in single precision, so this check needs no double detour.
  EXPECT_TRUE(SameBits(state.p3.pos.y, 112.5f + 3.046875f));
}

// updatePlayerState keeps y within [0, 425] and leaves x unbounded. From 409, moving left goes to
// 405.953125, and from 800, moving right goes past 800. Neither is limited here.
TEST(PlayerMove, YIsHeldOnTheCourtAndXIsLeftToTheWorldStep) {
  struct Case {
    Vec3 start;
    std::vector<Button> keys;
    Vec3 expected;
  };
  // Both the 424 case, which would end at 427.05, and the 500 case are cut to 425. A start at 1
  // moving up, which would end at -2.05, is raised to 0. The two airborne cases show that y is
  // held even on a step where keys are ignored.
  const Case cases[] = {
      {{500.0f, 424.0f, 0.0f}, {kDown}, {500.0f, 425.0f, 0.0f}},
      {{500.0f, 1.0f, 0.0f}, {kUp}, {500.0f, 0.0f, 0.0f}},
      {{409.0f, 200.0f, 0.0f}, {kLeft}, {409.0f - 3.046875f, 200.0f, 0.0f}},
      {{800.0f, 200.0f, 0.0f}, {kRight}, {800.0f + 3.046875f, 200.0f, 0.0f}},
      // In the air the square keeps its place, yet y is still held on the court.
      {{500.0f, 500.0f, 10.0f}, {kDown}, {500.0f, 425.0f, 10.0f}},
      {{500.0f, -3.0f, 10.0f}, {kLeft}, {500.0f, 0.0f, 10.0f}},
  };
  for (const Case& c : cases) {
    GameState state = startOfMatch();
    // Overwrites the spawn position, so each case starts where its table row says.
    state.p3.pos = c.start;
    updatePlayerState(state, press(c.keys), kStep, 2);
    EXPECT_TRUE(SameBits(state.p3.pos, c.expected)) << c.start.x << ", " << c.start.y;
  }
}

// z rises by 2.03125 per step for 13 steps, reaching 13 × 2.03125 = 26.40625. It then falls at a
// constant kFallSpeed, about 1.3541666 per step. After steps 14 to 32, z is 26.40625 - 19 ×
// 1.3541666 ≈ 0.68, still above 0. Step 33 would go below zero, so z lands at exactly 0.
TEST(PlayerJump, RisesTo26Point40625AndLandsOnThe33rdStep) {
  GameState state = startOfMatch();
  // The 34th step is the first one that starts on the ground after the landing, so horizontal
  // movement shows again.
  for (int step = 1; step <= 34; ++step) {
    const float x_before = state.p3.pos.x;
    // Jump is pressed only on step 1. Right is held on every step so that a change in x shows
    // which steps allowed movement.
    updatePlayerState(state, press(step == 1 ? std::vector<Button>{kJump, kRight} : std::vector<Button>{kRight}),
                      kStep, 2);
    const float z = state.p3.pos.z;
    if (step <= 13) {
      // 2.03125 is one step of rise at jump_speed. The cooldown case below sees the same pos.z
      // right after a new jump.
      EXPECT_TRUE(SameBits(z, 2.03125f * static_cast<float>(step))) << "step " << step;
    } else if (step < 33) {
      // The fall speed does not grow from step to step; vel.z holds this single value until
      // landing.
      EXPECT_TRUE(SameBits(state.p3.vel.z, kFallSpeed)) << "step " << step;
      EXPECT_GT(z, 0.0f) << "step " << step;
    } else {
      // Landing clamps z to exactly 0 rather than leaving a small negative height.
      EXPECT_TRUE(SameBits(z, 0.0f)) << "step " << step;
    }
    if (step == 13) {
      EXPECT_TRUE(SameBits(z, 26.40625f));
    }
    if (step == 14) {
      // Compared approximately, because the expected value is a float subtraction and not the
      // rules' double step.
      EXPECT_FLOAT_EQ(z, 26.40625f - 1.3541666f);
    }
    // Steps 2 to 33 start in the air: the square does not move across the court.
    const bool moves = step == 1 || step == 34;
    // Step 1 starts on the ground before the jump, and step 34 starts on the ground after the
    // landing. Only these two steps may change x.
    EXPECT_EQ(state.p3.pos.x != x_before, moves) << "step " << step;
  }
  // Landing does not reset vel.z to 0.
  EXPECT_TRUE(SameBits(state.p3.vel.z, kFallSpeed));  // kept while standing
}

// A jump sets jump_cooldown to 1.5, and each call subtracts 1/64, so 96 calls bring it to 0. At
// call 95 it is still 1/64, and no jump happens even with jump held. On call 96 a held jump fires
// within that same call: the cooldown is set back to full, vel.z becomes jump_speed and z reaches
// 2.03125. Without the held button, the cooldown ends at 0 and the player stands at z 0, having
// landed on step 33.
TEST(PlayerJump, CooldownRunsOutOnThe96thCallAndAllowsTheNextJump) {
  for (bool hold_jump : {false, true}) {
    GameState state = startOfMatch();
    updatePlayerState(state, press({kJump}), kStep, 2);
    EXPECT_TRUE(SameBits(state.p3.jump_cooldown, jump_cooldown));
    for (int call = 1; call <= 96; ++call) {
      updatePlayerState(state, press(hold_jump ? std::vector<Button>{kJump} : std::vector<Button>{}), kStep, 2);
      if (call < 96) {  // runs down by exactly 1/64 per call, no new jump
        // Each value 1.5 - call/64 is exact in float. ASSERT stops at the first call that drifts.
        ASSERT_TRUE(SameBits(state.p3.jump_cooldown, 1.5f - static_cast<float>(call) / 64.0f)) << "call " << call;
      }
    }
    if (hold_jump) {
      EXPECT_TRUE(SameBits(state.p3.vel.z, jump_speed));
      EXPECT_TRUE(SameBits(state.p3.jump_cooldown, jump_cooldown));
      EXPECT_TRUE(SameBits(state.p3.pos.z, 2.03125f));
    } else {
      EXPECT_TRUE(SameBits(state.p3.jump_cooldown, 0.0f));
      EXPECT_TRUE(SameBits(state.p3.pos.z, 0.0f));
    }
  }
}

TEST(Serve, ServingPlayerIsPinnedUntilItServes) {
  GameState state = startOfMatch();
  // A nonzero cooldown shows that it does not run down while the server is pinned.
  state.p1.jump_cooldown = 1.0f;
  // At the start of a match, index 0 (p1) is the server and the ball is READY_TO_SERVE. The
  // movement, aim and hit keys must all be ignored.
  updatePlayerState(state, press({kUp, kRight, kTargetDown, kHit}), kStep, 0);
  // (20, 112.5) is p1's spawn. Neither up nor right moves it, and its velocity stays zero.
  EXPECT_TRUE(SameBits(state.p1.pos, Vec3{20.0f, 112.5f, 0.0f}));
  EXPECT_TRUE(SameBits(state.p1.vel, Vec3{}));
  EXPECT_TRUE(SameBits(state.p1.jump_cooldown, 1.0f));
  EXPECT_EQ(state.ball_state, BALL_STATE_READY_TO_SERVE);
  EXPECT_TRUE(SameBits(state.target.pos, Vec3{}));  // no aiming before the toss

  // The toss lifts server and ball at 20 per second; the server stays pinned.
  updatePlayerState(state, press({kJump}), kStep, 0);
  // In each of steps 2 to 5, z gains 0.3125 (20 × 1/64), so after step n it is 0.3125n. The left,
  // down and jump inputs change nothing else.
  for (int step = 2; step <= 5; ++step) {
    updatePlayerState(state, press({kLeft, kDown, kJump}), kStep, 0);
    EXPECT_TRUE(SameBits(state.p1.pos, Vec3{20.0f, 112.5f, 0.3125f * static_cast<float>(step)})) << step;
    // The jump pressed during the toss neither restarts nor runs down the cooldown.
    EXPECT_TRUE(SameBits(state.p1.jump_cooldown, 1.0f));
  }
}

// Each of the four servers is 1-based in last_server and ball_owner but 0-based as the update
// index. Servers 0 and 1 aim at (600, 225), and servers 2 and 3 aim at (200, 225).
TEST(Serve, TossPutsTheBallBesideTheServerAndAimsAtTheOtherHalf) {
  for (int server = 0; server < 4; ++server) {
    GameState state = startOfMatch();
    state.last_server = static_cast<uint8_t>(server + 1);
    state.ball_owner = static_cast<int16_t>(server + 1);
    // Nonzero x and y velocities show that the toss replaces only vel.z, with 20, and keeps the
    // rest.
    state.ball.vel = Vec3{1.0f, 2.0f, 0.0f};
    // The ball's expected z after the toss is 0, while the server has already risen by one step to
    // 0.3125.
    state.ball.pos.z = 0.0f;
    updatePlayerState(state, press({kJump}), kStep, static_cast<uint8_t>(server));
    // playerFromIndex maps the 0-based index to the matching player's PhysicsState.
    const PhysicsState& paddle = *playerFromIndex(state, server);
    EXPECT_EQ(state.ball_state, BALL_STATE_IN_SERVICE) << server;
    EXPECT_TRUE(SameBits(state.ball.pos, Vec3{paddle.pos.x + 25.0f, paddle.pos.y + 12.5f, 0.0f})) << server;
    EXPECT_TRUE(SameBits(state.ball.vel, Vec3{1.0f, 2.0f, 20.0f})) << server;
    EXPECT_TRUE(SameBits(paddle.vel.z, 20.0f)) << server;
    EXPECT_TRUE(SameBits(paddle.pos.z, 0.3125f)) << server;
    EXPECT_TRUE(SameBits(state.target.pos, server <= 1 ? Vec3{600.0f, 225.0f, 0.0f} : Vec3{200.0f, 225.0f, 0.0f}));
    // The toss leaves ownership with the server.
    EXPECT_EQ(state.ball_owner, server + 1);
  }
}

TEST(Serve, EarliestServeComesOnThe33rdTickAfterTheToss) {
  // The loop below sets state.tick by hand to 10 + tick on each iteration.
  GameState state = startOfMatch(10);
  updatePlayerState(state, press({kJump}), kStep, 0);
  // updateGameState runs between player updates, and it is this world step that makes state.timer
  // grow.
  updateGameState(state, kStep);
  int served_on = 0;
  for (int tick = 1; tick <= 40 && served_on == 0; ++tick) {
    state.tick = 10 + static_cast<uint32_t>(tick);
    // The timer is read before the player update, because that value decides whether the hit
    // serves. It serves at 33/64, the first multiple of 1/64 above 0.5; at 32/64, which is exactly
    // 0.5, nothing happens.
    const float timer = state.timer;
    updatePlayerState(state, press({kHit}), kStep, 0);
    if (state.ball_state == BALL_STATE_TRAVELLING) {
      served_on = tick;
      EXPECT_TRUE(SameBits(timer, 33.0f / 64.0f));
    } else {
      // ASSERT_LE makes sure no tick before the serve already had a timer above 0.5.
      ASSERT_LE(timer, 0.5f);
    }
    updateGameState(state, kStep);
  }
  EXPECT_EQ(served_on, 33);
}

TEST(Serve, NeedsHitAndMoreThanHalfASecond) {
  struct Case {
    float timer;
    bool hit;
    bool serves;
  };
  // The threshold is strictly greater than 0.5: exactly 0.5 fails and the next float up serves.
  // Hit is required even with plenty of time left.
  const Case cases[] = {{0.5f, true, false},
                        {std::nextafter(0.5f, 1.0f), true, true},
                        {2.0f, true, true},
                        {2.0f, false, false}};
  for (const Case& c : cases) {
    GameState state = startOfMatch();
    // The toss comes first so the ball is IN_SERVICE. The timer is then overwritten to the case's
    // value.
    updatePlayerState(state, press({kJump}), kStep, 0);
    state.timer = c.timer;
    updatePlayerState(state, press(c.hit ? std::vector<Button>{kHit} : std::vector<Button>{}), kStep, 0);
    EXPECT_EQ(state.ball_state, c.serves ? BALL_STATE_TRAVELLING : BALL_STATE_IN_SERVICE) << c.timer;
  }
}

TEST(Serve, SendsTheBallDownToTheTargetAndFreesTheServer) {
  // Servers 0 and 3 cover one player on each side of the net.
  for (uint8_t server : {uint8_t{0}, uint8_t{3}}) {
    GameState state = startOfMatch(77);
    state.ball_owner = static_cast<int16_t>(server + 1);
    updatePlayerState(state, press({kJump}), kStep, server);  // the toss
    // 32 idle steps after the toss lift the server to 33 × 0.3125 = 10.3125, the server_z checked
    // below.
    for (int step = 0; step < 32; ++step) updatePlayerState(state, press(), kStep, server);
    // Puts the timer past the 0.5 threshold so the hit serves.
    state.timer = 0.75f;
    // Each aim point lies in the half the server attacks.
    state.target.pos = server == 0 ? Vec3{700.0f, 400.0f, 0.0f} : Vec3{100.0f, 50.0f, 0.0f};
    const PhysicsState& paddle = *playerFromIndex(state, server);
    const float server_z = paddle.pos.z;

    // The expected velocity comes from sendBallDownToTarget at speed 400 on a copy whose ball z is
    // set to the server's height. This matches where the serve leaves the ball.
    GameState expected_ball = state;
    expected_ball.ball.pos.z = server_z;
    sendBallDownToTarget(expected_ball, state.target.pos, 400.0f);

    updatePlayerState(state, press({kHit}), kStep, server);
    EXPECT_EQ(state.ball_state, BALL_STATE_TRAVELLING);
    // After a serve, ball_owner is the negated 0-based index of the hitter: 0 for server 0 and -3
    // for server 3.
    EXPECT_EQ(state.ball_owner, -static_cast<int>(server));
    EXPECT_TRUE(state.can_owner_move);
    // A serve does not open the ball to blocking; only a spike does, as the second-pass cases
    // show.
    EXPECT_FALSE(state.is_blocking_allowed);
    EXPECT_TRUE(SameBits(state.landing_zone.pos, state.target.pos));
    EXPECT_TRUE(SameBits(state.ball.pos.z, server_z));
    EXPECT_TRUE(SameBits(state.ball.vel, expected_ball.ball.vel));
    EXPECT_FLOAT_EQ(std::hypot(state.ball.vel.x, state.ball.vel.y), 400.0f);
    EXPECT_LT(state.ball.vel.z, 0.0f);
    // The serve gives the server vel.z -40, and it drops 40/64 = 0.625 in that same call.
    EXPECT_TRUE(SameBits(paddle.vel.z, -40.0f));
    EXPECT_TRUE(SameBits(server_z, 10.3125f));
    EXPECT_TRUE(SameBits(paddle.pos.z, 10.3125f - 0.625f));
  }
}

TEST(Aim, OwnerSteersTheTargetInsideTheHalfItAttacks) {
  struct Case {
    uint8_t player;
    uint32_t ball_state;
    Vec3 start;
    std::vector<Button> keys;
    Vec3 expected;
  };
  // The aim cases show the target's bounds. On a tie, right beats left and down beats up. Players
  // 0 and 1 keep the target within x [410, 775]: 774 goes to 775 and 411 to 410. Players 2 and 3
  // keep it within [0, 375]. y is kept within [0, 440], and a negative z is raised to 0 while z 5
  // is kept. The clamp to 375 also applies to an unsteered target starting at 600.
  const float t = 3.515625f;  // 225 / 64
  const float d = kDiagonalTargetSpeed;
  const Case cases[] = {
      {0, BALL_STATE_IN_SERVICE, {600.0f, 225.0f, 0.0f}, {kTargetRight}, {600.0f + t, 225.0f, 0.0f}},
      {0, BALL_STATE_IN_SERVICE, {600.0f, 225.0f, 0.0f}, {kTargetLeft, kTargetRight}, {600.0f + t, 225.0f, 0.0f}},
      {0, BALL_STATE_IN_SERVICE, {600.0f, 225.0f, 0.0f}, {kTargetUp, kTargetDown}, {600.0f, 225.0f + t, 0.0f}},
      {0, BALL_STATE_IN_SERVICE, {600.0f, 225.0f, 0.0f}, {kTargetUp}, {600.0f, 225.0f - t, 0.0f}},
      {0, BALL_STATE_IN_SERVICE, {600.0f, 225.0f, 0.0f}, {kTargetDown, kTargetLeft},
       {stepped(600.0f, -d), stepped(225.0f, d), 0.0f}},
      {1, BALL_STATE_SECOND_PASS, {774.0f, 439.0f, 0.0f}, {kTargetDown, kTargetRight}, {775.0f, 440.0f, 0.0f}},
      {1, BALL_STATE_SECOND_PASS, {411.0f, 1.0f, 0.0f}, {kTargetUp, kTargetLeft}, {410.0f, 0.0f, 0.0f}},
      {2, BALL_STATE_IN_SERVICE, {1.0f, 225.0f, 0.0f}, {kTargetLeft}, {0.0f, 225.0f, 0.0f}},
      {3, BALL_STATE_SECOND_PASS, {374.0f, 225.0f, 0.0f}, {kTargetRight}, {375.0f, 225.0f, 0.0f}},
      {3, BALL_STATE_SECOND_PASS, {600.0f, 225.0f, 0.0f}, {}, {375.0f, 225.0f, 0.0f}},  // held even unsteered
      {2, BALL_STATE_IN_SERVICE, {100.0f, 225.0f, -5.0f}, {}, {100.0f, 225.0f, 0.0f}},
      {2, BALL_STATE_IN_SERVICE, {100.0f, 225.0f, 5.0f}, {}, {100.0f, 225.0f, 5.0f}},
      // Outside the service and the second pass, and for anyone but the owner, nothing moves.
      {0, BALL_STATE_FIRST_PASS, {600.0f, 225.0f, 0.0f}, {kTargetRight}, {600.0f, 225.0f, 0.0f}},
      {0, BALL_STATE_READY_TO_SERVE, {600.0f, 225.0f, 0.0f}, {kTargetRight}, {600.0f, 225.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    // The owner is player + 1, since ball_owner is 1-based for the player who must play the next
    // touch.
    GameState state = rallyInPlay(c.ball_state, static_cast<int16_t>(c.player + 1));
    state.ball.pos = Vec3{-500.0f, -500.0f, 0.0f};  // out of everyone's reach
    state.target.pos = c.start;
    updatePlayerState(state, press(c.keys), kStep, c.player);
    EXPECT_TRUE(SameBits(state.target.pos, c.expected)) << "player " << int(c.player) << " from " << c.start.x << ", "
                                                        << c.start.y;

    // The same keys from the teammate, with an otherwise identical state, must leave the target
    // where it was.
    GameState other = rallyInPlay(c.ball_state, static_cast<int16_t>(c.player + 1));
    other.target.pos = c.start;
    updatePlayerState(other, press(c.keys), kStep, static_cast<uint8_t>(getTeammateIdx(c.player)));
    EXPECT_TRUE(SameBits(other.target.pos, c.start)) << "teammate of " << int(c.player);
  }
  GameState state = rallyInPlay(BALL_STATE_IN_SERVICE, 1);
  updatePlayerState(state, press({kTargetUp, kTargetRight}), kStep, 0);
  // Target velocity uses the diagonal speed, with up giving negative y: up plus right gives (d,
  // -d).
  EXPECT_TRUE(SameBits(state.target.vel, Vec3{d, -d, 0.0f}));
}

// A player whose z is strictly above 6 spikes, whatever the ball's height. Otherwise a bump needs
// the ball's z to differ from the player's by less than 6. Both need hit and a ball within
// horizontal reach; an offset of (10, 10) is inside the reach and (50, 0) is outside it.
TEST(SecondPass, HighPlayersSpikeLowPlayersBump) {
  enum Outcome { kNone, kSpike, kBump };
  struct Case {
    uint8_t player;
    float player_z;
    Vec3 ball_offset;
    bool hit;
    Outcome outcome;
  };
  const float above_six = std::nextafter(6.0f, 7.0f);
  const Case cases[] = {
      {2, 6.0f, {10.0f, 10.0f, 6.0f}, true, kBump},    // exactly 6 is no spike
      {2, above_six, {10.0f, 10.0f, 6.0f}, true, kSpike},
      {2, 6.0f, {10.0f, 10.0f, 12.0f}, true, kNone},    // heights differ by 6: no bump
      {2, 0.0f, {10.0f, 10.0f, 5.9f}, true, kBump},
      {2, 10.0f, {10.0f, 10.0f, 30.0f}, true, kSpike},  // a spike needs no height match
      {2, 10.0f, {10.0f, 10.0f, 30.0f}, false, kNone},
      {2, 10.0f, {50.0f, 0.0f, 10.0f}, true, kNone},    // out of reach
      {0, 0.0f, {10.0f, 10.0f, 1.0f}, true, kBump},
      {1, 20.0f, {-10.0f, 5.0f, 21.0f}, true, kSpike},
  };
  for (const Case& c : cases) {
    GameState state = rallyInPlay(BALL_STATE_SECOND_PASS, static_cast<int16_t>(c.player + 1));
    PhysicsState& paddle = *playerFromIndex(state, c.player);
    // Players 0 and 1 stand at x 300 and players 2 and 3 at x 500, each on their own side of the
    // net.
    paddle.pos = Vec3{c.player <= 1 ? 300.0f : 500.0f, 200.0f, c.player_z};
    // The offset's z is the ball's absolute height, not a height above the player.
    state.ball.pos = Vec3{paddle.pos.x + c.ball_offset.x, paddle.pos.y + c.ball_offset.y, c.ball_offset.z};
    state.ball.vel = Vec3{3.0f, 4.0f, -5.0f};
    state.target.pos = centerOfOpposingCourt(c.player);
    // This copy lets the no-change cases compare against the state as it was before the update.
    const GameState before = state;
    const std::string where = "player " + std::to_string(c.player) + " at height " + std::to_string(c.player_z);

    updatePlayerState(state, press(c.hit ? std::vector<Button>{kHit} : std::vector<Button>{}), kStep, c.player);

    if (c.outcome == kNone) {
      EXPECT_EQ(state.ball_state, BALL_STATE_SECOND_PASS) << where;
      EXPECT_EQ(state.ball_owner, before.ball_owner) << where;
      EXPECT_TRUE(SameBits(state.ball.vel, before.ball.vel)) << where;
      continue;
    }
    EXPECT_EQ(state.ball_state, BALL_STATE_TRAVELLING) << where;
    // Either touch hands the ball to the other side, marked by the negated index of the hitter.
    EXPECT_EQ(state.ball_owner, -static_cast<int>(c.player)) << where;
    EXPECT_TRUE(SameBits(state.landing_zone.pos, state.target.pos)) << where;
    GameState expected = before;
    // A spike keeps the aimed target, opens the ball to blocking and launches down at 500.
    if (c.outcome == kSpike) {
      EXPECT_TRUE(state.is_blocking_allowed) << where;
      EXPECT_TRUE(SameBits(state.target.pos, before.target.pos)) << where;
      sendBallDownToTarget(expected, before.target.pos, 500.0f);
    } else {
      EXPECT_FALSE(state.is_blocking_allowed) << where;
      // Scattered around the target, inside the half opposing the bumper (-1 stands for player 0).
      const int half = c.player == 0 ? -1 : -static_cast<int>(c.player);
      // A bump scatters the target with movePositionRandomly, seeded by the tick before the
      // update, and launches the ball up at 250 toward that new point.
      EXPECT_TRUE(SameBits(state.target.pos,
                           movePositionRandomly(before.target.pos, 70.0f, -70.0f, before.tick, half)))
          << where;
      if (c.player <= 1) {
        EXPECT_GE(state.target.pos.x, 410.0f) << where;
      }
      if (c.player >= 2) {
        EXPECT_LE(state.target.pos.x, 375.0f) << where;
      }
      sendBallUpToTarget(expected, state.target.pos, 250.0f);
    }
    // The ball's position is compared too, because a launch may reset its height.
    EXPECT_TRUE(SameBits(state.ball.pos, expected.ball.pos)) << where;
    EXPECT_TRUE(SameBits(state.ball.vel, expected.ball.vel)) << where;
  }
}

// A set needs hit, horizontal reach and a height difference below 6. Exactly 6 fails and the next
// float below passes. Player 2 at z 18 with the ball at z 20 and an offset of (-20, 30) is about
// 36.1 away, inside the reach that widens with the ball's height.
TEST(FirstPass, OwnerSetsABallWithinReachToItsTeammate) {
  struct Case {
    uint8_t player;
    Vec3 ball_offset;
    float player_z;
    bool hit;
    bool sets;
  };
  const Case cases[] = {
      {1, {10.0f, 10.0f, 3.0f}, 0.0f, true, true},
      {1, {10.0f, 10.0f, 6.0f}, 0.0f, true, false},  // heights differ by exactly 6
      {1, {10.0f, 10.0f, std::nextafter(6.0f, 0.0f)}, 0.0f, true, true},
      {1, {10.0f, 10.0f, 3.0f}, 0.0f, false, false},
      {1, {40.0f, 0.0f, 0.0f}, 0.0f, true, false},  // beyond 39.9
      {2, {-20.0f, 30.0f, 20.0f}, 18.0f, true, true},
      {3, {0.0f, 0.0f, 0.0f}, 0.0f, true, true},
  };
  for (const Case& c : cases) {
    GameState state = rallyInPlay(BALL_STATE_FIRST_PASS, static_cast<int16_t>(c.player + 1));
    PhysicsState& paddle = *playerFromIndex(state, c.player);
    // Players 0 and 1 are placed on the left (x 100) and players 2 and 3 on the right (x 600).
    paddle.pos = Vec3{c.player <= 1 ? 100.0f : 600.0f, 300.0f, c.player_z};
    state.ball.pos = Vec3{paddle.pos.x + c.ball_offset.x, paddle.pos.y + c.ball_offset.y, c.ball_offset.z};
    state.ball.vel = Vec3{1.0f, 1.0f, -20.0f};
    // An arbitrary target shows that a set replaces it and a failed set keeps it.
    state.target.pos = Vec3{5.0f, 6.0f, 0.0f};
    const GameState before = state;
    const std::string where = "player " + std::to_string(c.player);

    updatePlayerState(state, press(c.hit ? std::vector<Button>{kHit} : std::vector<Button>{}), kStep, c.player);
    if (!c.sets) {
      EXPECT_EQ(state.ball_state, BALL_STATE_FIRST_PASS) << where;
      EXPECT_TRUE(SameBits(state.ball.vel, before.ball.vel)) << where;
      EXPECT_TRUE(SameBits(state.target.pos, before.target.pos)) << where;
      continue;
    }
    const int teammate = static_cast<int>(getTeammateIdx(c.player));
    // The set's landing point is the teammate's position scattered by ±100, using the setter's
    // index to pick the half and the tick from before the update.
    const Vec3 pass_target =
        movePositionRandomly(playerFromIndex(state, teammate)->pos, -100.0f, 100.0f, before.tick, c.player);
    GameState expected = before;
    passBallToTarget(expected, pass_target);
    EXPECT_EQ(state.ball_state, BALL_STATE_SECOND_PASS) << where;
    // The teammate becomes the next owner, 1-based, and the state moves on to the second pass,
    // where that teammate may spike or bump.
    EXPECT_EQ(state.ball_owner, teammate + 1) << where;
    EXPECT_TRUE(SameBits(state.landing_zone.pos, pass_target)) << where;
    EXPECT_TRUE(SameBits(state.ball.pos, expected.ball.pos)) << where;
    EXPECT_TRUE(SameBits(state.ball.vel, expected.ball.vel)) << where;
    // After a set, the target is reset to the centre of the opposing court, ready for the attacker
    // to aim.
    EXPECT_TRUE(SameBits(state.target.pos, centerOfOpposingCourt(c.player))) << where;
  }
}

// A block needs is_blocking_allowed, a player z of at least 23, a player x strictly within 40 of
// 400, and a ball strictly closer than 40. The last hitter must also be on the other team: owners
// 0 and -1 for players 2 and 3, and -2 and -3 for players 0 and 1. No hit button is needed.
TEST(Block, HappensHighAndCloseToTheNetAgainstTheOtherTeam) {
  struct Case {
    uint8_t player;
    float x;
    float z;
    float ball_dx;
    bool allowed;
    int16_t ball_owner;
    bool hit;
    bool blocks;
  };
  // below_440 is the largest float under 440, just inside the limit on distance from x 400.
  const float below_440 = std::nextafter(440.0f, 0.0f);
  const Case cases[] = {
      {2, 420.0f, 23.0f, -10.0f, true, 0, false, true},  // height exactly 23 blocks
      {2, 420.0f, std::nextafter(23.0f, 0.0f), -10.0f, true, 0, false, false},
      {2, 440.0f, 30.0f, -10.0f, true, 0, false, false},  // |x - 400| exactly 40
      {2, below_440, 30.0f, -10.0f, true, 0, false, true},
      {3, 360.0f, 30.0f, 10.0f, true, -1, false, false},  // |x - 400| exactly 40 on the other side
      {3, std::nextafter(360.0f, 400.0f), 30.0f, 10.0f, true, -1, false, true},
      {2, 420.0f, 30.0f, -40.0f, true, 0, false, false},  // distance exactly 40
      {2, 420.0f, 30.0f, -39.999969482421875f, true, 0, false, true},  // ball at the next single above 380
      {2, 420.0f, 30.0f, -10.0f, false, 0, false, false},  // not after a serve or bump
      {2, 420.0f, 30.0f, -10.0f, true, -2, false, false},  // own spike
      {2, 420.0f, 30.0f, -10.0f, true, -3, false, false},  // teammate's spike
      {0, 380.0f, 25.0f, 10.0f, true, -2, false, true},
      {0, 380.0f, 25.0f, 10.0f, true, -3, true, true},  // a block wins over a receive
      {0, 380.0f, 25.0f, 10.0f, true, 0, false, false},
      {1, 380.0f, 25.0f, 10.0f, true, 0, false, false},
      {1, 380.0f, 25.0f, 10.0f, true, -1, false, false},
  };
  for (const Case& c : cases) {
    GameState state = rallyInPlay(BALL_STATE_TRAVELLING, c.ball_owner);
    state.is_blocking_allowed = c.allowed;
    PhysicsState& paddle = *playerFromIndex(state, c.player);
    paddle.pos = Vec3{c.x, 200.0f, c.z};
    // The ball hangs at height 28, and only its x offset from the player changes between cases.
    state.ball.pos = Vec3{c.x + c.ball_dx, 200.0f, 28.0f};
    state.ball.vel = Vec3{c.ball_dx > 0 ? -500.0f : 500.0f, 0.0f, -5.0f};
    // The target starts in the blocker's own half, so a block visibly replaces it.
    state.target.pos = Vec3{c.player <= 1 ? 300.0f : 500.0f, 220.0f, 0.0f};
    const GameState before = state;
    const std::string where = "player " + std::to_string(c.player) + " x " + std::to_string(c.x) + " z " +
                              std::to_string(c.z) + " owner " + std::to_string(c.ball_owner);

    // Hit is pressed only in the case that shows a block taking precedence over a receive.
    updatePlayerState(state, press(c.hit ? std::vector<Button>{kHit} : std::vector<Button>{}), kStep, c.player);
    // A block keeps the ball TRAVELLING and does not change is_blocking_allowed.
    EXPECT_EQ(state.ball_state, BALL_STATE_TRAVELLING) << where;
    EXPECT_EQ(state.is_blocking_allowed, c.allowed) << where;
    if (!c.blocks) {
      EXPECT_EQ(state.ball_owner, c.ball_owner) << where;
      EXPECT_TRUE(SameBits(state.ball.vel, before.ball.vel)) << where;
      EXPECT_TRUE(SameBits(state.target.pos, before.target.pos)) << where;
      continue;
    }
    // The block's aim is the centre of the opposing court scattered by ±100. -ball_owner, the
    // index of the spiker, picks the half: for player 2 blocking owner 0, index 0 keeps the point
    // within x [0, 375].
    const Vec3 down_target =
        movePositionRandomly(centerOfOpposingCourt(c.player), -100.0f, 100.0f, before.tick, -c.ball_owner);
    GameState expected = before;
    // The blocked ball flies down at 300, starting from where it already is.
    sendBallDownToTarget(expected, down_target, 300.0f);
    EXPECT_EQ(state.ball_owner, -static_cast<int>(c.player)) << where;
    EXPECT_TRUE(SameBits(state.target.pos, down_target)) << where;
    EXPECT_TRUE(SameBits(state.landing_zone.pos, down_target)) << where;
    EXPECT_TRUE(SameBits(state.ball.vel, expected.ball.vel)) << where;
    EXPECT_TRUE(SameBits(state.ball.pos, before.ball.pos)) << where;
    // The blocked ball goes into the half opposing the blocker.
    if (c.player <= 1) {
      EXPECT_GE(down_target.x, 410.0f) << where;
    }
    if (c.player >= 2) {
      EXPECT_LE(down_target.x, 375.0f) << where;
    }
  }
}

// A receive needs hit and a ball within reach, and the last hitter must be on the other team.
// Owners 0 and -1 mean players 0 and 1, received by 2 or 3; owners -2 and -3 are received by 0 or
// 1.
TEST(Receive, OnlyTheOtherTeamReceivesWithHitWithinReach) {
  struct Case {
    uint8_t player;
    int16_t ball_owner;
    float ball_z;
    bool hit;
    bool receives;
  };
  const Case cases[] = {
      {2, 0, 10.0f, true, true},   {3, 0, 10.0f, true, true},   {2, -1, 10.0f, true, true},
      {0, -2, 10.0f, true, true},  {1, -3, 10.0f, true, true},  {0, 0, 10.0f, true, false},
      {1, 0, 10.0f, true, false},  {0, -1, 10.0f, true, false}, {1, -1, 10.0f, true, false},
      {2, -2, 10.0f, true, false}, {3, -2, 10.0f, true, false}, {2, -3, 10.0f, true, false},
      {3, -3, 10.0f, true, false}, {2, 0, 10.0f, false, false},
      {2, 0, 80.0f, true, true},  // any height: the reach only widens
  };
  for (const Case& c : cases) {
    GameState state = rallyInPlay(BALL_STATE_TRAVELLING, c.ball_owner);
    PhysicsState& paddle = *playerFromIndex(state, c.player);
    // The player stands on the ground while the ball is at z 10 or 80, so receiving does not use
    // the six-unit height rule.
    paddle.pos = Vec3{c.player <= 1 ? 150.0f : 650.0f, 250.0f, 0.0f};
    // An offset of (20, 25) is about 32 away, inside even the ground reach.
    state.ball.pos = Vec3{paddle.pos.x + 20.0f, paddle.pos.y + 25.0f, c.ball_z};
    state.ball.vel = Vec3{-400.0f, 10.0f, -10.0f};
    state.target.pos = Vec3{paddle.pos.x, 440.0f, 0.0f};
    const GameState before = state;
    const std::string where = "player " + std::to_string(c.player) + " owner " + std::to_string(c.ball_owner);

    updatePlayerState(state, press(c.hit ? std::vector<Button>{kHit} : std::vector<Button>{}), kStep, c.player);
    // A receive, successful or not, never changes the aim target.
    EXPECT_TRUE(SameBits(state.target.pos, before.target.pos)) << where;
    if (!c.receives) {
      EXPECT_EQ(state.ball_state, BALL_STATE_TRAVELLING) << where;
      EXPECT_EQ(state.ball_owner, c.ball_owner) << where;
      EXPECT_TRUE(SameBits(state.ball.vel, before.ball.vel)) << where;
      continue;
    }
    const int teammate = static_cast<int>(getTeammateIdx(c.player));
    // The pass lands near the teammate, scattered by ±100 within the receiver's half, using the
    // tick from before the update.
    const Vec3 pass_target =
        movePositionRandomly(playerFromIndex(state, teammate)->pos, -100.0f, 100.0f, before.tick, c.player);
    GameState expected = before;
    passBallToTarget(expected, pass_target);
    // A receive opens the first pass, and the teammate, 1-based, is its owner.
    EXPECT_EQ(state.ball_state, BALL_STATE_FIRST_PASS) << where;
    EXPECT_EQ(state.ball_owner, teammate + 1) << where;
    EXPECT_TRUE(SameBits(state.landing_zone.pos, pass_target)) << where;
    EXPECT_TRUE(SameBits(state.ball.pos, expected.ball.pos)) << where;
    EXPECT_TRUE(SameBits(state.ball.vel, expected.ball.vel)) << where;
    // The pass stays inside the receiver's own half.
    if (c.player <= 1) {
      EXPECT_LE(pass_target.x, 375.0f) << where;
    }
    if (c.player >= 2) {
      EXPECT_GE(pass_target.x, 410.0f) << where;
    }
  }
}

// During the player update, a ball climbing at z 30 or higher gets its vertical speed negated, so
// 75 becomes -75. Just below 30, a falling ball, or a ball with zero vertical speed keeps its
// vel.z.
TEST(Lob, APlayerUpdateTurnsAClimbingBallDownAtThirty) {
  struct Case {
    float vel_z;
    float z;
    float expected_vel_z;
  };
  const Case cases[] = {{75.0f, 30.0f, -75.0f},
                        {75.0f, std::nextafter(30.0f, 0.0f), 75.0f},
                        {75.0f, 45.0f, -75.0f},
                        {-75.0f, 45.0f, -75.0f},
                        {0.0f, 40.0f, 0.0f}};
  for (const Case& c : cases) {
    // Owner -2 marks player 2's hit. Player 0, who does the update, is far from the ball at (200,
    // 200) and presses nothing, so no touch can happen.
    GameState state = rallyInPlay(BALL_STATE_TRAVELLING, -2);
    state.ball.pos = Vec3{200.0f, 200.0f, c.z};
    state.ball.vel = Vec3{-250.0f, 0.0f, c.vel_z};
    updatePlayerState(state, press(), kStep, 0);  // far from the ball, nothing pressed
    EXPECT_TRUE(SameBits(state.ball.vel.z, c.expected_vel_z)) << c.vel_z << " at " << c.z;
    EXPECT_EQ(state.ball_state, BALL_STATE_TRAVELLING);

    // The world step alone never turns it.
    GameState world_only = rallyInPlay(BALL_STATE_TRAVELLING, -2);
    world_only.ball.pos = Vec3{200.0f, 200.0f, c.z};
    world_only.ball.vel = Vec3{-250.0f, 0.0f, c.vel_z};
    // The world-only copy gets a target but is otherwise the same state, run through
    // updateGameState alone.
    world_only.target.pos = Vec3{0.0f, 200.0f, 0.0f};
    updateGameState(world_only, kStep);
    EXPECT_TRUE(SameBits(world_only.ball.vel.z, c.vel_z));
  }
}

// World step, scoring, rally reset, and one whole rally played through the rules.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/model_rules.h"
#include "support/seed.h"

using namespace rules_test;

namespace {
// Starts from a fresh match and overrides only the phase, the ball owner and the owner-may-move
// flag, so each case below exercises one rule against an otherwise start-of-match state.
GameState inPhase(uint32_t ball_state, int16_t ball_owner) {
  GameState state = startOfMatch(900);
  state.ball_state = ball_state;
  state.ball_owner = ball_owner;
  state.can_owner_move = true;
  return state;
}

// A state that differs from a reset one almost everywhere.
GameState scrambled() {
  GameState state;
  float v = 1.0f;
  // Each body gets a distinct run of values from v to v + 6, with v stepping by 10 through p1, p2,
  // p3, p4, ball, target and landing_zone. So p1 gets 1 to 7, and the ball gets position (41, 42,
  // 43), velocity (44, 45, 46) and jump_cooldown 47, which later expectations use.
  for (PhysicsState* body : {&state.p1, &state.p2, &state.p3, &state.p4, &state.ball, &state.target,
                             &state.landing_zone}) {
    body->pos = Vec3{v, v + 1.0f, v + 2.0f};
    body->vel = Vec3{v + 3.0f, v + 4.0f, v + 5.0f};
    body->jump_cooldown = v + 6.0f;
    v += 10.0f;
  }
  // Team 2 has one point banked and team 1 none, so a rally reset must lift team2_score from 12 to
  // 13 and leave team 1 at 11.
  state.team1_score = 11;
  state.team2_score = 12;
  state.team1_points_to_give = 0;
  state.team2_points_to_give = 1;
  state.tick = 500;
  state.ball_state = BALL_STATE_GAME_OVER;
  state.last_server = 3;
  state.ball_owner = -2;
  state.can_owner_move = true;
  state.is_blocking_allowed = true;
  state.timer = 0.4f;
  return state;
}
}  // namespace

TEST(WorldStep, HoldsSquaresInsideTheirHalvesOnXOnly) {
  struct Case {
    int player;
    float x;
    float expected;
  };
  // Players 0 and 1 are held to x in [0, 375] and players 2 and 3 to [410, 775]. y = -60 lies off
  // the court yet comes back unchanged, as does z = 3, which is what clamping on x only means.
  // Player 3 at -50 lands on 410, the low edge of its own half.
  const Case cases[] = {{0, -3.0f, 0.0f},     {0, 390.0f, 375.0f},  {1, 375.0f, 375.0f}, {1, 0.0f, 0.0f},
                        {1, 200.0f, 200.0f},  {2, 400.0f, 410.0f},  {2, 790.0f, 775.0f}, {3, 410.0f, 410.0f},
                        {3, 775.0f, 775.0f},  {3, 600.0f, 600.0f},  {3, -50.0f, 410.0f}};
  for (const Case& c : cases) {
    GameState state = startOfMatch();
    PhysicsState& body = *playerFromIndex(state, c.player);
    body.pos = Vec3{c.x, -60.0f, 3.0f};
    updateGameState(state, kStep);
    EXPECT_TRUE(SameBits(body.pos, Vec3{c.expected, -60.0f, 3.0f})) << "player " << c.player << " x " << c.x;
  }
}

TEST(WorldStep, TravellingBallInsideTheTargetRadiusScoresForTheStriker) {
  struct Case {
    int16_t ball_owner;
    float dx;
    float dy;
    int team;  // 0 for no point
  };
  // Owners 0 and -1 credit team 1, and owners -2 and -3 credit team 2. Only a flat distance
  // strictly under 10 scores: 9.99 and (-5, 5), about 7.07, do; 10 and (6, 8), whose length is
  // exactly 10, do not.
  const Case cases[] = {{0, 9.99f, 0.0f, 1},  {-1, 0.0f, -9.99f, 1}, {-2, 9.99f, 0.0f, 2}, {-3, -5.0f, 5.0f, 2},
                        {0, 10.0f, 0.0f, 0},  {-2, 6.0f, 8.0f, 0},   {-3, 0.0f, 10.0f, 0}};
  for (const Case& c : cases) {
    GameState state = inPhase(BALL_STATE_TRAVELLING, c.ball_owner);
    state.target.pos = Vec3{300.0f, 200.0f, 0.0f};
    state.ball.pos = Vec3{300.0f + c.dx, 200.0f + c.dy, 20.0f};  // height plays no part
    // This velocity moves the ball by -1 on x and z in one 1/64 s step. The distance is judged
    // before that move: after it, (10, 0) would be 9 away and (6, 8) about 9.43, yet neither
    // scores.
    state.ball.vel = Vec3{-64.0f, 0.0f, -64.0f};
    state.timer = 0.75f;
    updateGameState(state, kStep);
    const std::string where = "owner " + std::to_string(c.ball_owner) + " at " + std::to_string(c.dx) + ", " +
                              std::to_string(c.dy);
    EXPECT_EQ(state.team1_points_to_give, c.team == 1 ? 1 : 0) << where;
    EXPECT_EQ(state.team2_points_to_give, c.team == 2 ? 1 : 0) << where;
    EXPECT_EQ(state.team1_score + state.team2_score, 0) << where;  // banked, not yet counted
    EXPECT_EQ(state.ball_state, c.team ? BALL_STATE_GAME_OVER : BALL_STATE_TRAVELLING) << where;
    // The timer is zeroed by the point and otherwise left at 0.75, so the travelling phase does
    // not advance it.
    EXPECT_TRUE(SameBits(state.timer, c.team ? 0.0f : 0.75f)) << where;
    // The striker stays the owner after the point, and the ball is still moved on the scoring
    // step.
    EXPECT_EQ(state.ball_owner, c.ball_owner) << where;
    EXPECT_TRUE(SameBits(state.ball.pos, Vec3{299.0f + c.dx, 200.0f + c.dy, 19.0f})) << where;
  }
}

TEST(WorldStep, PassTurnsDownAtItsApexOrDropsForTheReceiversOpponents) {
  struct Case {
    uint32_t ball_state;
    int16_t ball_owner;
    float vel_z;
    float z;
    float expected_vel_z;
    int team;  // 0 for no point
  };
  // A rising pass at z = 30 or above has its vertical speed reversed and scaled by 0.95, so 24
  // becomes -22.8; one float below 30 it stays 24. At z = 0 the pass is dead whatever its speed:
  // owners 1 and 2 give the point to team 2, owners 3 and 4 to team 1. At z = 0.5 nothing changes.
  const Case cases[] = {
      {BALL_STATE_FIRST_PASS, 1, 24.0f, 30.0f, -22.8f, 0},
      {BALL_STATE_SECOND_PASS, 4, 24.0f, 30.0f, -22.8f, 0},
      {BALL_STATE_FIRST_PASS, 1, 24.0f, std::nextafter(30.0f, 0.0f), 24.0f, 0},
      // 38.7910767 times -0.95 in double; in single precision it would give -36.8515205.
      {BALL_STATE_SECOND_PASS, 3, 0x1.36542p+5f, 31.0f, -0x1.26cfecp+5f, 0},
      {BALL_STATE_FIRST_PASS, 1, 0.0f, 0.0f, 0.0f, 2},
      {BALL_STATE_SECOND_PASS, 2, -22.8f, 0.0f, -22.8f, 2},
      {BALL_STATE_FIRST_PASS, 3, -22.8f, 0.0f, -22.8f, 1},
      {BALL_STATE_SECOND_PASS, 4, 24.0f, 0.0f, 24.0f, 1},  // climbing but not at the apex: it still drops
      {BALL_STATE_SECOND_PASS, 4, -22.8f, 0.5f, -22.8f, 0},
  };
  for (const Case& c : cases) {
    GameState state = inPhase(c.ball_state, c.ball_owner);
    // The ball has no speed on x or y, so only the vertical rules can act, and the phase is
    // expected to stay as set unless a point ends it.
    state.ball.pos = Vec3{100.0f, 100.0f, c.z};
    state.ball.vel = Vec3{0.0f, 0.0f, c.vel_z};
    updateGameState(state, kStep);
    const std::string where = "owner " + std::to_string(c.ball_owner) + " vel " + std::to_string(c.vel_z) +
                              " z " + std::to_string(c.z);
    EXPECT_TRUE(SameBits(state.ball.vel.z, c.expected_vel_z)) << where;
    EXPECT_EQ(state.team1_points_to_give, c.team == 1 ? 1 : 0) << where;
    EXPECT_EQ(state.team2_points_to_give, c.team == 2 ? 1 : 0) << where;
    EXPECT_EQ(state.ball_state, c.team ? BALL_STATE_GAME_OVER : c.ball_state) << where;
  }
}

TEST(WorldStep, FailedServiceSinksBallAndServerThenScoresForTheOpponents) {
  for (int16_t owner = 1; owner <= 4; ++owner) {
    GameState state = inPhase(BALL_STATE_FAILED_SERVICE, owner);
    state.can_owner_move = false;
    // ball_owner counts players from 1 while playerFromIndex takes 0 to 3, hence owner - 1.
    PhysicsState& server = *playerFromIndex(state, owner - 1);
    state.ball.pos.z = 1.0f;
    server.pos.z = 1.0f;
    // This is 161/64, the value an unattended serve fails with; the failed service is expected to
    // zero it on the first step and keep it at zero.
    state.timer = 2.515625f;
    // Two steps in the air: only the sinking speeds and the timer change.
    for (int step = 0; step < 2; ++step) {
      updateGameState(state, kStep);
      EXPECT_EQ(state.ball_state, BALL_STATE_FAILED_SERVICE) << "owner " << owner;
      EXPECT_TRUE(SameBits(state.timer, 0.0f));
      EXPECT_TRUE(SameBits(state.ball.vel.z, -40.0f));
      EXPECT_TRUE(SameBits(server.vel.z, -40.0f));
      EXPECT_EQ(state.team1_points_to_give + state.team2_points_to_give, 0);
    }
    EXPECT_TRUE(SameBits(state.ball.pos.z, 0.0f));  // 1 - 0.625 - 0.625, held at the floor
    // With the ball resting on the floor, the next step ends the rally: a failed serve by player 1
    // or 2 banks a point for team 2, one by player 3 or 4 a point for team 1.
    updateGameState(state, kStep);
    EXPECT_EQ(state.ball_state, BALL_STATE_GAME_OVER);
    EXPECT_EQ(state.team1_points_to_give, owner >= 3 ? 1 : 0) << "owner " << owner;
    EXPECT_EQ(state.team2_points_to_give, owner <= 2 ? 1 : 0) << "owner " << owner;
  }
}

TEST(WorldStep, UnattendedServeFailsOnThe161stStepFromTheToss) {
  GameState state = startOfMatch();
  // Player 0's jump press starts the serve from READY_TO_SERVE; nobody hits the ball after that.
  updatePlayerState(state, press({&InputMessage::jump}), kStep, 0);
  for (int step = 1; step <= 161; ++step) {
    updateGameState(state, kStep);
    // After 160 steps of 1/64 s the timer is exactly 2.5 and the serve still stands, so the serve
    // only fails once the timer passes 2.5.
    if (step == 160) {
      EXPECT_EQ(state.ball_state, BALL_STATE_IN_SERVICE);
      EXPECT_TRUE(SameBits(state.timer, 2.5f));
    }
    if (step < 161) {
      ASSERT_EQ(state.ball_state, BALL_STATE_IN_SERVICE) << "step " << step;
    }
  }
  EXPECT_EQ(state.ball_state, BALL_STATE_FAILED_SERVICE);
  // 161/64 = 2.515625: the failing step still adds its 1/64, and the change of phase does not
  // reset the timer.
  EXPECT_TRUE(SameBits(state.timer, 161.0f / 64.0f));
}

TEST(WorldStep, NextRallyIsSetUpOnThe33rdStepAfterThePoint) {
  // Owner -3 marks a ball struck by team 2. It starts 1 from the target, so the first step scores,
  // and its -1 move on x does not matter.
  GameState state = inPhase(BALL_STATE_TRAVELLING, -3);
  state.target.pos = Vec3{100.0f, 100.0f, 0.0f};
  state.ball.pos = Vec3{101.0f, 100.0f, 0.0f};
  state.ball.vel = Vec3{-64.0f, 0.0f, 0.0f};
  updateGameState(state, kStep);  // the point
  ASSERT_EQ(state.ball_state, BALL_STATE_GAME_OVER);
  for (int step = 1; step <= 33; ++step) {
    updateGameState(state, kStep);
    if (step < 33) {
      ASSERT_EQ(state.ball_state, BALL_STATE_GAME_OVER) << "step " << step;
      // The point zeroed the timer and GAME_OVER adds 1/64 per step, so after step k the timer
      // reads k/64. At step 32 it is exactly 0.5 and the rally still waits.
      ASSERT_TRUE(SameBits(state.timer, static_cast<float>(step) / 64.0f)) << "step " << step;
      ASSERT_EQ(state.team2_score, 0) << "step " << step;
    }
  }
  // The 33rd step moves the banked point into team2_score, clears the bank and the timer and
  // readies the next serve.
  EXPECT_EQ(state.ball_state, BALL_STATE_READY_TO_SERVE);
  EXPECT_EQ(state.team2_score, 1);
  EXPECT_EQ(state.team2_points_to_give, 0);
  EXPECT_TRUE(SameBits(state.timer, 0.0f));
}

TEST(WorldStep, MovesTheBallInEveryPhaseAndKeepsItAboveTheFloor) {
  // A step of 1/64 s: x by +1, y by -2, z by -10 (cut at 0) or +1.
  struct Case {
    uint32_t ball_state;
    int16_t ball_owner;
    Vec3 pos;
    Vec3 vel;
    Vec3 expected;
  };
  // READY_TO_SERVE drops the ball from 5 by 10 and stops it at 0. GAME_OVER moves it off the court
  // to (-6, 453) with no clamp on x or y. The travelling ball sits far from the target at (200,
  // 200) so no point cuts in, and phase 9 is moved like any other. The velocity is used as set, so
  // IN_SERVICE rises exactly from 5 to 6.
  const Case cases[] = {
      {BALL_STATE_READY_TO_SERVE, 1, {100.0f, 100.0f, 5.0f}, {64.0f, -128.0f, -640.0f}, {101.0f, 98.0f, 0.0f}},
      {BALL_STATE_IN_SERVICE, 1, {100.0f, 100.0f, 5.0f}, {64.0f, -128.0f, 64.0f}, {101.0f, 98.0f, 6.0f}},
      {BALL_STATE_GAME_OVER, 0, {-5.0f, 451.0f, 0.0f}, {-64.0f, 128.0f, 0.0f}, {-6.0f, 453.0f, 0.0f}},
      {BALL_STATE_TRAVELLING, 0, {700.0f, 100.0f, 20.0f}, {64.0f, -128.0f, -640.0f}, {701.0f, 98.0f, 10.0f}},
      {9, 1, {100.0f, 100.0f, 5.0f}, {64.0f, -128.0f, 64.0f}, {101.0f, 98.0f, 6.0f}},
  };
  for (const Case& c : cases) {
    GameState state = inPhase(c.ball_state, c.ball_owner);
    state.target.pos = Vec3{200.0f, 200.0f, 0.0f};
    state.ball.pos = c.pos;
    state.ball.vel = c.vel;
    updateGameState(state, kStep);
    EXPECT_TRUE(SameBits(state.ball.pos, c.expected)) << "ball state " << c.ball_state;
  }
}

TEST(WorldStep, UnknownBallStateOnlyHoldsSquaresAndMovesTheBall) {
  GameState state = scrambled();
  state.ball_state = 9;
  state.p1.pos.x = 390.0f;
  state.p3.pos.x = 395.0f;
  // From the scrambled state, p1 at 390 is pulled to 375, p3 at 395 and p4 at 31 go to 410, and p2
  // at 11 is already inside. Every other field, timer and tick included, must come back as it was.
  GameState expected = state;
  expected.p1.pos.x = 375.0f;
  expected.p3.pos.x = 410.0f;
  expected.p4.pos.x = 410.0f;
  // The ball moves by its scrambled velocity (44, 45, 46) over 1/64 s. The expected coordinates
  // are formed in double and rounded to float once, and the step must yield exactly those bits.
  expected.ball.pos = Vec3{static_cast<float>(44.0 / 64 + 41.0), static_cast<float>(45.0 / 64 + 42.0),
                           static_cast<float>(46.0 / 64 + 43.0)};
  updateGameState(state, kStep);
  EXPECT_TRUE(SameState(state, expected));
}

TEST(Scoring, PointsGoToTheTeamNamedByTheIndex) {
  struct Case {
    int player_idx;
    bool team1;
  };
  // Indices 0 and 1 mean team 1; every other value, 2 and 3 as well as -1, -3, 4 and 100, means
  // team 2. giveOpponentPoints credits the other side, and neither call touches the scores, only
  // the banked counts.
  const Case cases[] = {{0, true}, {1, true}, {2, false}, {3, false}, {-1, false}, {-3, false}, {4, false}, {100, false}};
  for (const Case& c : cases) {
    GameState own;
    givePlayerPoints(own, 1, c.player_idx);
    EXPECT_EQ(own.team1_points_to_give, c.team1 ? 1 : 0) << c.player_idx;
    EXPECT_EQ(own.team2_points_to_give, c.team1 ? 0 : 1) << c.player_idx;

    GameState opponent;
    giveOpponentPoints(opponent, 1, c.player_idx);
    EXPECT_EQ(opponent.team1_points_to_give, c.team1 ? 0 : 1) << c.player_idx;
    EXPECT_EQ(opponent.team2_points_to_give, c.team1 ? 1 : 0) << c.player_idx;
    EXPECT_EQ(own.team1_score + own.team2_score + opponent.team1_score + opponent.team2_score, 0);
  }
}

TEST(Scoring, CountsWrapAt65535) {
  GameState state;
  state.team1_points_to_give = 65535;
  state.team2_points_to_give = 65534;
  // Adding 1 to a bank of 65535 wraps it to 0, while 65534 reaches 65535 without wrapping.
  givePlayerPoints(state, 1, 0);
  givePlayerPoints(state, 1, 2);
  EXPECT_EQ(state.team1_points_to_give, 0);
  EXPECT_EQ(state.team2_points_to_give, 65535);

  GameState banked = startOfMatch();
  banked.team1_score = 65535;
  banked.team1_points_to_give = 1;
  banked.team2_score = 65535;
  // resetRound adds each bank into its score and then clears the bank, so team 1's 65535 + 1 wraps
  // to 0. Team 2 has nothing banked and keeps 65535.
  resetRound(banked);
  EXPECT_EQ(banked.team1_score, 0);
  EXPECT_EQ(banked.team2_score, 65535);
  EXPECT_EQ(banked.team1_points_to_give, 0);
}

TEST(RallyReset, ServePassesToTheNextPlayerAndTheBallBesideIt) {
  struct Case {
    uint8_t last_server;
    uint8_t next;
    Vec3 ball;
  };
  // The serve moves from last_server to the next player, with 4 wrapping to 1, and any value
  // outside 1 to 4 gives the serve to player 1. The ball sits 25 past the new server's starting
  // corner on x and y: server 3 starts at (755, 112.5), so the ball goes to (780, 137.5).
  const Case cases[] = {{1, 2, {45.0f, 362.5f, 0.0f}},
                        {2, 3, {780.0f, 137.5f, 0.0f}},
                        {3, 4, {780.0f, 362.5f, 0.0f}},
                        {4, 1, {45.0f, 137.5f, 0.0f}},
                        {0, 1, {45.0f, 137.5f, 0.0f}},
                        {200, 1, {45.0f, 137.5f, 0.0f}}};
  for (const Case& c : cases) {
    GameState state = scrambled();
    state.last_server = c.last_server;
    GameState expected = state;
    // resetRound must equal resetGameState on every field except the server, the owner, the ball
    // position and the scores, which take in the banked points: 12 + 1 = 13 for team 2.
    resetGameState(expected);
    expected.last_server = c.next;
    expected.ball_owner = c.next;
    expected.ball.pos = c.ball;
    expected.team1_score = 11;
    expected.team2_score = 13;

    resetRound(state);
    EXPECT_TRUE(SameState(state, expected)) << "last server " << int(c.last_server);
  }
}

TEST(RallyReset, ServeGoesRoundInTurnWhicheverTeamWins) {
  // Rally winners chosen at random; the order of servers must not depend on them.
  std::srand(static_cast<unsigned>(testSeed(20261214)));

  GameState state = startOfMatch();
  int team1_wins = 0;
  int team2_wins = 0;
  // Twelve rallies take the serve three times round the four players: rally r is served by player
  // r % 4 + 1 whichever team won the one before.
  for (int rally = 0; rally < 12; ++rally) {
    ASSERT_EQ(state.ball_owner, rally % 4 + 1) << "rally " << rally;
    ASSERT_EQ(state.last_server, rally % 4 + 1) << "rally " << rally;
    const bool team1_wins_rally = std::rand() % 2 == 0;
    // End the rally by a point: a ball struck by a player of the winning team reaches the target.
    state.ball_state = BALL_STATE_TRAVELLING;
    state.ball_owner = team1_wins_rally ? -1 : -3;
    // A target placed on the ball puts the distance at zero, so the first step scores for the
    // striker's team: owner -1 for team 1 and -3 for team 2.
    state.target.pos = state.ball.pos;
    (team1_wins_rally ? team1_wins : team2_wins) += 1;
    // 34 steps: the scoring step and the 33 that follow it before the next rally is set up.
    for (int step = 0; step < 34; ++step) updateGameState(state, kStep);
    ASSERT_EQ(state.ball_state, BALL_STATE_READY_TO_SERVE);
    ASSERT_EQ(state.team1_score, team1_wins);
    ASSERT_EQ(state.team2_score, team2_wins);
  }
}

TEST(RallyReset, ResetGameStatePutsTheMatchAtItsStartAndKeepsTheTick) {
  GameState state = scrambled();
  resetGameState(state);
  // 500 is the scrambled tick, which resetGameState leaves alone.
  EXPECT_EQ(state.tick, 500u);
  EXPECT_TRUE(SameBits(state.p1.pos, Vec3{20.0f, 112.5f, 0.0f}));
  EXPECT_TRUE(SameBits(state.p2.pos, Vec3{20.0f, 337.5f, 0.0f}));
  EXPECT_TRUE(SameBits(state.p3.pos, Vec3{755.0f, 112.5f, 0.0f}));
  EXPECT_TRUE(SameBits(state.p4.pos, Vec3{755.0f, 337.5f, 0.0f}));
  for (const PhysicsState* body : {&state.p1, &state.p2, &state.p3, &state.p4}) {
    EXPECT_TRUE(SameBits(body->vel, Vec3{}));
    EXPECT_TRUE(SameBits(body->jump_cooldown, 0.0f));
  }
  // The match starts with the ball at (45, 125), not at the (45, 137.5) that resetRound uses for
  // server 1.
  EXPECT_TRUE(SameBits(state.ball.pos, Vec3{45.0f, 125.0f, 0.0f}));
  EXPECT_TRUE(SameBits(state.ball.vel, Vec3{}));
  for (const PhysicsState* body : {&state.target, &state.landing_zone}) {
    EXPECT_TRUE(SameBits(body->pos, Vec3{}));
    EXPECT_TRUE(SameBits(body->vel, Vec3{}));
  }
  // Fields no rule uses are kept.
  EXPECT_TRUE(SameBits(state.ball.jump_cooldown, 47.0f));
  EXPECT_TRUE(SameBits(state.target.jump_cooldown, 57.0f));
  EXPECT_TRUE(SameBits(state.landing_zone.jump_cooldown, 67.0f));
  // Both scores and both banks are cleared, whereas resetRound keeps the scores and adds the banks
  // into them.
  EXPECT_EQ(state.team1_score + state.team2_score + state.team1_points_to_give + state.team2_points_to_give, 0);
  EXPECT_EQ(state.ball_state, BALL_STATE_READY_TO_SERVE);
  EXPECT_EQ(state.last_server, 1);
  EXPECT_EQ(state.ball_owner, 1);
  EXPECT_FALSE(state.can_owner_move);
  EXPECT_FALSE(state.is_blocking_allowed);
  EXPECT_TRUE(SameBits(state.timer, 0.0f));
}

namespace {
// Button values are pointers to InputMessage members, set through .* below, so a list of them
// names the keys to press.
constexpr Button kUp = &InputMessage::up;
constexpr Button kDown = &InputMessage::down;
constexpr Button kLeft = &InputMessage::left;
constexpr Button kRight = &InputMessage::right;

// Keys that walk a square's corner towards `goal`, idle within one step of it.
std::vector<Button> walkTowards(const Vec3& corner, const Vec3& goal) {
  // A dead zone of 3.1 per axis stops the keys once the corner is that close, so the walker does
  // not keep overshooting the goal. Both axes can be pressed at once, and up means decreasing y.
  const float near = 3.1f;
  std::vector<Button> keys;
  if (goal.x > corner.x + near) keys.push_back(kRight);
  if (goal.x < corner.x - near) keys.push_back(kLeft);
  if (goal.y > corner.y + near) keys.push_back(kDown);
  if (goal.y < corner.y - near) keys.push_back(kUp);
  return keys;
}

// The corner that puts the ball's landing point in the middle of the square.
Vec3 cornerUnder(const Vec3& point) { return Vec3{point.x - 12.5f, point.y - 12.5f, 0.0f}; }
}  // namespace

// Player 0 serves; player 2 receives; player 3 sets; player 2 jumps and spikes
// into the empty left half; team 2 scores and player 1 serves next.
TEST(Rally, ServeReceiveSetSpikeScoresForTheSpikersTeam) {
  GameState state = startOfMatch(1);
  // Phase and owner are recorded at each change of phase, starting from the serve. The loop stops
  // after eight phases, one whole rally plus the next setup, or at a cap of 3000 ticks.
  std::vector<uint32_t> phases{state.ball_state};
  std::vector<int16_t> owners{state.ball_owner};
  int game_over_steps = 0;

  for (int tick = 0; tick < 3000 && phases.size() < 8; ++tick) {
    InputMessage inputs[4] = {press(), press(), press(), press()};
    // Player 2 (square p3) waits with its corner here, on the path of player 0's serve.
    const Vec3 receive_spot{560.0f, 200.0f, 0.0f};
    switch (state.ball_state) {
      case BALL_STATE_READY_TO_SERVE:
        inputs[0] = press({&InputMessage::jump});
        break;
      case BALL_STATE_IN_SERVICE:
      case BALL_STATE_TRAVELLING:
        // While the toss is still held the owner is positive, 1 after the toss, so player 0 hits.
        // Once struck, the owner is 0 and the hit stops.
        if (state.ball_owner > 0) inputs[0] = press({&InputMessage::hit});
        if (state.ball_owner >= 0) {  // served by player 0: player 2 waits on the ball's way
          std::vector<Button> keys = walkTowards(state.p3.pos, receive_spot);
          keys.push_back(&InputMessage::hit);
          inputs[2] = press(keys);
        }
        break;
      case BALL_STATE_FIRST_PASS: {
        // Player 3 (square p4) walks under the pass's landing point and hits to set.
        std::vector<Button> keys = walkTowards(state.p4.pos, cornerUnder(state.landing_zone.pos));
        keys.push_back(&InputMessage::hit);
        inputs[3] = press(keys);
        break;
      }
      case BALL_STATE_SECOND_PASS:
        // Player 2 spikes once risen above 6, jumps when standing and touching the ball, and
        // otherwise walks under the landing point while on the floor. Between 0 and 6 in the air
        // no key is pressed.
        if (state.p3.pos.z > 6.0f) {
          inputs[2] = press({&InputMessage::hit});
        } else if (state.p3.pos.z == 0.0f && playerBallInCollision(state.ball.pos, state.p3.pos)) {
          inputs[2] = press({&InputMessage::jump});
        } else if (state.p3.pos.z == 0.0f) {
          inputs[2] = press(walkTowards(state.p3.pos, cornerUnder(state.landing_zone.pos)));
        }
        break;
      default:
        break;
    }
    // All four players' inputs go in, in index order, before the world step. updateGameState
    // leaves tick untouched, so the loop counts it here.
    for (uint8_t player = 0; player < 4; ++player) updatePlayerState(state, inputs[player], kStep, player);
    updateGameState(state, kStep);
    state.tick += 1;
    ASSERT_TRUE(allFinite(state)) << "tick " << state.tick;
    if (state.ball_state == BALL_STATE_GAME_OVER) ++game_over_steps;
    // Only changes are recorded, so each phase appears once per stretch.
    if (state.ball_state != phases.back()) {
      phases.push_back(state.ball_state);
      owners.push_back(state.ball_owner);
      if (state.ball_state == BALL_STATE_GAME_OVER) {
        // At the point, team 2 has banked 1 but not yet counted it.
        EXPECT_EQ(state.team1_points_to_give, 0);
        EXPECT_EQ(state.team2_points_to_give, 1);
        EXPECT_EQ(state.team2_score, 0);
      }
    }
  }

  const std::vector<uint32_t> expected_phases{BALL_STATE_READY_TO_SERVE, BALL_STATE_IN_SERVICE,
                                              BALL_STATE_TRAVELLING,     BALL_STATE_FIRST_PASS,
                                              BALL_STATE_SECOND_PASS,    BALL_STATE_TRAVELLING,
                                              BALL_STATE_GAME_OVER,      BALL_STATE_READY_TO_SERVE};
  ASSERT_EQ(phases, expected_phases);
  // Owner after each change: server, served by 0, set by 3, spiked to by 2, struck by 2, kept, next server.
  const std::vector<int16_t> expected_owners{1, 1, 0, 4, 3, -2, -2, 2};
  EXPECT_EQ(owners, expected_owners);
  EXPECT_EQ(game_over_steps, 33);  // the scoring step and 32 more: the 33rd after it sets up the next rally
  EXPECT_EQ(state.team1_score, 0);
  EXPECT_EQ(state.team2_score, 1);
  // Player 1 served, so player 2 serves next and the ball sits beside p2's start: (20 + 25, 337.5
  // + 25).
  EXPECT_EQ(state.last_server, 2);
  EXPECT_TRUE(SameBits(state.ball.pos, Vec3{45.0f, 362.5f, 0.0f}));
}

// Whole matches of players who mostly chase the ball and press buttons at random:
// the state stays finite, the squares stay in their halves and the scores only grow.
TEST(RandomPlay, StateStaysFiniteAndOnTheCourt) {
  std::mt19937 random(static_cast<uint32_t>(testSeed(7)));
  std::bernoulli_distribution chase(0.8);
  std::bernoulli_distribution pressed(0.3);
  const Button buttons[] = {&InputMessage::up,          &InputMessage::down,         &InputMessage::left,
                            &InputMessage::right,       &InputMessage::target_up,    &InputMessage::target_down,
                            &InputMessage::target_left, &InputMessage::target_right, &InputMessage::jump,
                            &InputMessage::hit};
  int rallies = 0;
  int phase_steps[7] = {};
  for (int match = 0; match < 8; ++match) {
    // Each match's starting seed comes from the same generator, so the eight matches differ from
    // one another.
    GameState state = startOfMatch(static_cast<uint32_t>(random()));
    for (int tick = 0; tick < 4000; ++tick) {
      const int scores_before = state.team1_score + state.team2_score;
      for (uint8_t player = 0; player < 4; ++player) {
        InputMessage input{};
        // Each of the ten buttons is pressed with probability 0.3. With probability 0.8 the
        // movement keys are then replaced by a walk under the ball.
        for (Button button : buttons) input.*button = pressed(random);
        if (chase(random)) {
          input.up = input.down = input.left = input.right = false;
          for (Button key : walkTowards(playerFromIndex(state, player)->pos, cornerUnder(state.ball.pos))) {
            input.*key = true;
          }
        }
        updatePlayerState(state, input, kStep, player);
      }
      updateGameState(state, kStep);
      state.tick += 1;
      const std::string where = "match " + std::to_string(match) + " tick " + std::to_string(tick);
      ASSERT_TRUE(allFinite(state)) << where;
      for (int i = 0; i < 4; ++i) {
        const Vec3& pos = playerFromIndex(state, i)->pos;
        // Players 0 and 1 stay within x 0 to 375 and players 2 and 3 within 410 to 775; y stays in
        // 0 to 425, and no square sinks below the floor.
        ASSERT_GE(pos.x, i <= 1 ? 0.0f : 410.0f) << where;
        ASSERT_LE(pos.x, i <= 1 ? 375.0f : 775.0f) << where;
        ASSERT_GE(pos.y, 0.0f) << where;
        ASSERT_LE(pos.y, 425.0f) << where;
        ASSERT_GE(pos.z, 0.0f) << where;
      }
      ASSERT_GE(state.ball.pos.z, 0.0f) << where;
      ASSERT_LE(state.ball_state, BALL_STATE_GAME_OVER) << where;
      ASSERT_GE(state.last_server, 1) << where;
      ASSERT_LE(state.last_server, 4) << where;
      const int scores_after = state.team1_score + state.team2_score;
      // Scores never fall, and each rise counts as one finished rally.
      ASSERT_GE(scores_after, scores_before) << where;
      rallies += scores_after - scores_before;
      // ball_state is used directly as the index into the seven-slot phase_steps table.
      phase_steps[state.ball_state] += 1;
    }
  }
  // The spread of steps over the phases is only printed; the one check is that at least one rally
  // ended.
  for (int phase = 0; phase < 7; ++phase) std::printf("phase %d: %d steps\n", phase, phase_steps[phase]);
  EXPECT_GT(rallies, 0);
}

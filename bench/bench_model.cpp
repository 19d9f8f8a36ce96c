// Cost of the rules: one whole tick of a match, and one random destination.
#include <benchmark/benchmark.h>

#include "game_state.h"
#include "network_signals.h"

namespace {
// A served ball in flight towards the right half, all four players running.
GameState ballInFlight() {
  GameState state;
  resetGameState(state);
  state.tick = 1000;
  state.ball_state = BALL_STATE_TRAVELLING;
  state.ball_owner = 0;
  state.can_owner_move = true;
  state.ball.pos = Vec3{150.0f, 150.0f, 10.0f};
  state.target.pos = Vec3{650.0f, 300.0f, 0.0f};
  sendBallDownToTarget(state, state.target.pos, ball_serving_speed);
  return state;
}

InputMessage running(bool hit) {
  InputMessage input{};
  input.down = true;
  input.right = true;
  input.hit = hit;
  return input;
}

void tick(GameState& state, const InputMessage& input) {
  for (uint8_t player = 0; player < 4; ++player) updatePlayerState(state, input, DESIRED_TICK_LENGTH, player);
  updateGameState(state, DESIRED_TICK_LENGTH);
}
}  // namespace

// Four player updates and one world step, no random draw.
void BM_TickWithoutDraw(benchmark::State& bench) {
  const GameState start = ballInFlight();
  const InputMessage input = running(false);
  for (auto _ : bench) {
    GameState state = start;
    tick(state, input);
    benchmark::DoNotOptimize(state);
  }
}
BENCHMARK(BM_TickWithoutDraw);

// The same tick in which player 2 receives the ball: one random draw.
void BM_TickWithReceive(benchmark::State& bench) {
  GameState start = ballInFlight();
  start.p3.pos = Vec3{start.ball.pos.x + 5.0f, start.ball.pos.y + 5.0f, 0.0f};
  const InputMessage input = running(true);
  for (auto _ : bench) {
    GameState state = start;
    state.tick += 1;  // a fresh seed each time, as in a match
    start.tick = state.tick;
    tick(state, input);
    if (state.ball_state != BALL_STATE_FIRST_PASS) bench.SkipWithError("the ball was not received");
    benchmark::DoNotOptimize(state);
  }
}
BENCHMARK(BM_TickWithReceive);

void BM_MovePositionRandomly(benchmark::State& bench) {
  uint32_t seed = 0;
  Vec3 pos{200.0f, 200.0f, 0.0f};
  for (auto _ : bench) {
    pos = movePositionRandomly(pos, passing_min_dist, passing_max_dist, ++seed, 0);
    benchmark::DoNotOptimize(pos);
  }
}
BENCHMARK(BM_MovePositionRandomly);

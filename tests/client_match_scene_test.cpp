// The match scene: fixed ticks from measured frame times, prediction and the
// input history.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/game.h"
#include "gfx/gfx.h"
#include "gfx/gfx_testing.h"
#include "support/client_fixtures.h"
#include "support/game_test_access.h"

namespace {

using A = GameTestAccess;

// A Game whose room plays, with this client in the given slot, as the frame
// loop leaves it in the first frame of a match.
void enterMatch(Game& game, int player_index) {
  // Only the room state and the game state are set; the input history, tick count and time
  // accumulator keep their values, which the next-match test relies on.
  Client& client = A::client(game);
  client.room_state = makeRoomState(RS_PLAYING, player_index);
  resetGameState(client.game_state);
}

// play_game reads the frame time from delta_time, so it is set before each call; one call stands
// for one frame of the loop.
void runFrame(Game& game, double seconds) {
  A::delta_time(game) = seconds;
  game.play_game();
}

// One frame length, with the tick count and leftover time it must produce from a fresh
// accumulator.
struct FrameCase {
  const char* name;
  double frame_seconds;
  uint32_t ticks;
  double leftover_seconds;
};

// The half-second row gives 32 ticks with nothing left, so DESIRED_TICK_LENGTH is 1/64 s here;
// 0.02 s then runs one tick and leaves 0.02 - 0.015625 = 0.004375 s.
const FrameCase kFrames[] = {
    {"shorter than a tick", 0.01, 0, 0.01},
    {"exactly one tick", DESIRED_TICK_LENGTH, 1, 0.0},
    {"one tick and a bit", 0.02, 1, 0.02 - DESIRED_TICK_LENGTH},
    {"two ticks", 2 * DESIRED_TICK_LENGTH, 2, 0.0},
    {"half a second", 0.5, 32, 0.0},
};

TEST(MatchScene, RunsOneTickPerWholeTickOfFrameTime) {
  for (const auto& c : kFrames) {
    SCOPED_TRACE(c.name);
    const int player = 2;
    Game game;
    enterMatch(game, player);
    Client& client = A::client(game);
    // Snapshots from before the frame, used to rebuild by hand what each tick should have
    // produced.
    const GameState start = client.game_state;
    const GameState previous_before = A::previous_gamestate(game);

    runFrame(game, c.frame_seconds);

    EXPECT_EQ(A::tick(game), c.ticks);
    EXPECT_EQ(A::time_accumulator(game), c.leftover_seconds);
    // ASSERT rather than EXPECT, because the loop below indexes the history up to ticks.
    ASSERT_EQ(client.input_history.size(), c.ticks);

    // Every tick is sampled, stamped, applied to our player, stepped and
    // stored; the state before the last tick is kept for the blend.
    GameState expected = start;
    // With zero ticks the previous state must stay what it was before the frame.
    GameState expected_previous = previous_before;
    for (uint32_t t = 0; t < c.ticks; ++t) {
      const auto& [input, stored] = client.input_history[t];
      EXPECT_EQ(input.tick, t);
      // No key is pressed here, so every button is expected up.
      EXPECT_FALSE(input.up || input.down || input.left || input.right || input.target_up ||
                   input.target_down || input.target_left || input.target_right || input.jump || input.hit);
      // Copied before stepping, so after the loop it holds the state from before the last tick.
      expected_previous = expected;
      predictTick(expected, input, player);
      EXPECT_EQ(stored.tick, t);
      EXPECT_EQ(exactBytes(stored), exactBytes(expected));
    }
    EXPECT_EQ(exactBytes(client.game_state), exactBytes(expected));
    EXPECT_EQ(exactBytes(A::previous_gamestate(game)), exactBytes(expected_previous));
  }
}

TEST(MatchScene, ShortFramesAccumulateUntilATickIsDue) {
  Game game;
  enterMatch(game, 0);
  Client& client = A::client(game);

  // 0.01 plus 0.004 is 0.014 s, still under the 0.015625 s tick, so nothing runs until the third
  // frame; EXPECT_NEAR below because the sum of three doubles need not equal 0.018 exactly.
  runFrame(game, 0.01);
  EXPECT_TRUE(client.input_history.empty());
  runFrame(game, 0.004);
  EXPECT_TRUE(client.input_history.empty());
  runFrame(game, 0.004);  // 0.018 in all: one tick, 0.002375 left
  ASSERT_EQ(client.input_history.size(), 1u);
  EXPECT_EQ(A::tick(game), 1u);
  EXPECT_NEAR(A::time_accumulator(game), 0.018 - DESIRED_TICK_LENGTH, 1e-12);
}

// Each frame is exactly one tick, so after frame n the history holds min(n, capacity) entries; 400
// frames run past the capacity, which the front check below puts at 300.
TEST(MatchScene, HistorySettlesAtItsCapacity) {
  Game game;
  enterMatch(game, 1);
  Client& client = A::client(game);

  for (uint32_t n = 1; n <= 400; ++n) {
    runFrame(game, DESIRED_TICK_LENGTH);
    ASSERT_EQ(client.input_history.size(), std::min<size_t>(n, INPUT_HISTORY_CAPACITY)) << "after tick " << n;
  }
  // The last 300 ticks, oldest first, consecutive.
  EXPECT_EQ(client.input_history.front().first.tick, 399u - 299u);
  EXPECT_EQ(client.input_history.back().first.tick, 399u);
  for (size_t i = 1; i < client.input_history.size(); ++i) {
    ASSERT_EQ(client.input_history[i].first.tick, client.input_history[i - 1].first.tick + 1);
  }
}

TEST(MatchScene, NextMatchStartsAtTickZeroWithThePreviousMatchStillInTheHistory) {
  Game game;
  enterMatch(game, 0);
  Client& client = A::client(game);
  runFrame(game, 0.5);  // ticks 0 to 31

  // One frame of the waiting room resets the tick count; then a new match.
  A::tick(game) = 0;
  A::time_accumulator(game) = 0.0;
  enterMatch(game, 0);
  runFrame(game, 4 * DESIRED_TICK_LENGTH);

  // 32 old entries plus 4 new ones, far under the capacity, so nothing is dropped and the tick
  // numbers restart at 0 at index 32.
  ASSERT_EQ(client.input_history.size(), 36u);
  EXPECT_EQ(client.input_history[31].first.tick, 31u);
  for (uint32_t t = 0; t < 4; ++t) {
    EXPECT_EQ(client.input_history[32 + t].first.tick, t);
  }
}

// Held keys need a window: an offscreen one, so the test needs no display.
class MatchSceneKeys : public ::testing::Test {
 protected:
  // Per test: a Game closes the window when it is destroyed.
  void SetUp() override {
    // Overwrite flag 0: a video driver already set in the environment is kept.
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    gfx::InitWindow(800, 450, "Kelvaro");
  }
  void TearDown() override { gfx::CloseWindow(); }

  // One drawn frame after the press lets the window layer report the key as down when input is
  // read afterwards.
  static void frameWithKeyHeld(int key) {
    gfx::testing::PressKey(key);
    gfx::BeginDrawing();
    gfx::EndDrawing();
  }
  static void frameWithKeyUp(int key) {
    gfx::testing::ReleaseKey(key);
    gfx::BeginDrawing();
    gfx::EndDrawing();
  }
};

TEST_F(MatchSceneKeys, EachHeldKeySetsItsOwnButton) {
  struct KeyCase {
    int key;
    // Pointer to the InputMessage button this key must set.
    bool InputMessage::*button;
  };
  const KeyCase keys[] = {
      {gfx::KEY_W, &InputMessage::up},
      {gfx::KEY_S, &InputMessage::down},
      {gfx::KEY_A, &InputMessage::left},
      {gfx::KEY_D, &InputMessage::right},
      {gfx::KEY_UP, &InputMessage::target_up},
      {gfx::KEY_DOWN, &InputMessage::target_down},
      {gfx::KEY_LEFT, &InputMessage::target_left},
      {gfx::KEY_RIGHT, &InputMessage::target_right},
      {gfx::KEY_SPACE, &InputMessage::jump},
      {gfx::KEY_E, &InputMessage::hit},
  };
  bool InputMessage::*all[] = {&InputMessage::up,           &InputMessage::down,        &InputMessage::left,
                               &InputMessage::right,        &InputMessage::target_up,   &InputMessage::target_down,
                               &InputMessage::target_left,  &InputMessage::target_right, &InputMessage::jump,
                               &InputMessage::hit};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    frameWithKeyHeld(k.key);
    // getInput stamps the tick it is given; the key is released before the next case, so presses
    // do not pile up.
    const InputMessage input = getInput(77);
    frameWithKeyUp(k.key);
    EXPECT_EQ(input.tick, 77u);
    for (auto button : all) {
      // Exactly one button is set: true only for the member pointer that matches this key.
      EXPECT_EQ(input.*button, button == k.button);
    }
  }
}

// Slot 2 is p3; S maps to down, which raises pos.y over the 8 ticks, while p1, p2 and p4 keep
// their y because only our own player's input is applied.
TEST_F(MatchSceneKeys, HeldKeyMovesOnlyOurOwnPlayer) {
  Game game;
  enterMatch(game, 2);
  Client& client = A::client(game);
  const GameState start = client.game_state;

  frameWithKeyHeld(gfx::KEY_S);
  // The key stays held for the whole frame, so each of the 8 ticks samples it as down.
  runFrame(game, 8 * DESIRED_TICK_LENGTH);
  frameWithKeyUp(gfx::KEY_S);

  ASSERT_EQ(client.input_history.size(), 8u);
  for (const auto& [input, stored] : client.input_history) {
    EXPECT_TRUE(input.down);
  }
  EXPECT_GT(client.game_state.p3.pos.y, start.p3.pos.y);
  EXPECT_EQ(client.game_state.p1.pos.y, start.p1.pos.y);
  EXPECT_EQ(client.game_state.p2.pos.y, start.p2.pos.y);
  EXPECT_EQ(client.game_state.p4.pos.y, start.p4.pos.y);
}

}  // namespace

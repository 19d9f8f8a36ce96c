// What the server sends is drawn without trusting it: positions that are not
// finite or do not fit a pixel, and room lists far longer than the window.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "client/drawing.h"
#include "support/scene_test.h"

using gfx::testing::DrawCall;
using namespace screens_test;

namespace {

// One item of the drawn match and the field of the state that places it.
struct ItemField {
  const char* name;
  std::function<void(GameState&, float)> set;
  DrawCall::Kind kind;
  gfx::Color color;
  float huge;  // fits a pixel at 800 x 450 and overflows it at 1280 x 820
};

size_t countOf(const std::vector<DrawCall>& calls, DrawCall::Kind kind, gfx::Color color) {
  size_t count = 0;
  for (const DrawCall& call : calls) count += call.kind == kind && call.color == color ? 1 : 0;
  return count;
}

// Every player, the ball and both rings on show, the landing ring yellow.
GameState fullState() {
  GameState state;
  resetGameState(state);
  state.ball_state = BALL_STATE_SECOND_PASS;
  state.ball_owner = 5;
  state.target.pos = {600.0f, 200.0f, 0.0f};
  state.landing_zone.pos = {200.0f, 330.0f, 0.0f};
  return state;
}

const ItemField kFields[] = {
    {"p1.pos.x", [](GameState& s, float v) { s.p1.pos.x = v; }, DrawCall::Rectangle, gfx::RED, 1.5e9f},
    {"p2.pos.y", [](GameState& s, float v) { s.p2.pos.y = v; }, DrawCall::Rectangle, gfx::DARKBLUE, 1.5e9f},
    {"p3.pos.z", [](GameState& s, float v) { s.p3.pos.z = v; }, DrawCall::Rectangle, gfx::DARKPURPLE, 5e9f},
    {"p4.pos.x", [](GameState& s, float v) { s.p4.pos.x = v; }, DrawCall::Rectangle, gfx::DARKGREEN, 1.5e9f},
    {"ball.pos.x", [](GameState& s, float v) { s.ball.pos.x = v; }, DrawCall::Circle, gfx::WHITE, 1.5e9f},
    {"ball.pos.y", [](GameState& s, float v) { s.ball.pos.y = v; }, DrawCall::Circle, gfx::WHITE, 1.5e9f},
    {"ball.pos.z", [](GameState& s, float v) { s.ball.pos.z = v; }, DrawCall::Circle, gfx::WHITE, 5e9f},
    {"target.pos.x", [](GameState& s, float v) { s.target.pos.x = v; }, DrawCall::CircleLines, gfx::BLUE, 1.5e9f},
    {"target.pos.y", [](GameState& s, float v) { s.target.pos.y = v; }, DrawCall::CircleLines, gfx::BLUE, 1.5e9f},
    {"landing_zone.pos.x", [](GameState& s, float v) { s.landing_zone.pos.x = v; }, DrawCall::CircleLines,
     gfx::YELLOW, 1.5e9f},
    {"landing_zone.pos.y", [](GameState& s, float v) { s.landing_zone.pos.y = v; }, DrawCall::CircleLines,
     gfx::YELLOW, 1.5e9f},
};

// Draws the state with debug_mode on, so the overlay prints the same values.
std::vector<DrawCall> drawnWithOverlay(const GameState& state, const WindowSize& size) {
  Recording recording;
  debug_mode = true;
  drawGameState(state, size.w_ratio, size.h_ratio);
  debug_mode = false;
  return recording.calls;
}

}  // namespace

TEST(MatchDrawing, AnItemPlacedByAValueWithoutAPixelIsNotDrawnAndTheRestIs) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const GameState base = fullState();
  const std::vector<DrawCall> reference = drawnWithOverlay(base, SMALL);
  for (const ItemField& field : kFields) {
    const struct {
      float value;
      bool drawn_small, drawn_medium;
    } values[] = {
        {std::nanf(""), false, false}, {-std::nanf(""), false, false},
        {inf, false, false},           {-inf, false, false},
        {1e30f, false, false},         {-1e30f, false, false},
        {std::numeric_limits<float>::max(), false, false},
        {field.huge, true, false},     {-field.huge, true, false},
    };
    for (const auto& v : values) {
      for (const bool medium : {false, true}) {
        const WindowSize& size = medium ? MEDIUM : SMALL;
        SCOPED_TRACE(std::string(field.name) + " = " + std::to_string(v.value) + " at " + size.name);
        GameState state = base;
        field.set(state, v.value);
        const std::vector<DrawCall> calls = drawnWithOverlay(state, size);
        const bool drawn = medium ? v.drawn_medium : v.drawn_small;
        EXPECT_EQ(countOf(calls, field.kind, field.color), drawn ? 1u : 0u);
        // Everything else is drawn as usual: the other three players and the
        // six dashes, the ball, both rings, the scores and the overlay.
        EXPECT_EQ(calls.size(), reference.size() - (drawn ? 0 : 1));
        EXPECT_EQ(countKind(calls, DrawCall::Rectangle), field.kind == DrawCall::Rectangle && !drawn ? 9u : 10u);
        EXPECT_EQ(countKind(calls, DrawCall::Text), 7u);
      }
    }
  }
}

TEST(MatchDrawing, ValuesThatFitAPixelAreDrawnWhereverTheyLie) {
  GameState state = fullState();
  state.p1.pos = {-2e9f, 2e9f, 0.0f};
  state.ball.pos = {2e9f, -2e9f, 0.0f};
  Recording recording;
  drawGameState(state, SMALL.w_ratio, SMALL.h_ratio);
  const std::vector<DrawCall> squares = recording.ofKind(DrawCall::Rectangle);
  ASSERT_FALSE(squares.empty());
  EXPECT_EQ(squares[0].color, gfx::RED);
  EXPECT_EQ(squares[0].x, -2000000000);
  EXPECT_EQ(squares[0].y, 2000000000);
  const std::vector<DrawCall> discs = recording.ofKind(DrawCall::Circle);
  ASSERT_EQ(discs.size(), 1u);
  EXPECT_EQ(discs[0].x, 2000000000);
  EXPECT_EQ(discs[0].y, -2000000000);
  EXPECT_EQ(discs[0].radius, 15.0f);
}

TEST(MatchDrawing, AStateWithoutAnyPixelLeavesOnlyTheNetAndTheScores) {
  GameState state = fullState();
  const float nan = std::nanf("");
  for (PhysicsState* body : {&state.p1, &state.p2, &state.p3, &state.p4, &state.ball, &state.target,
                             &state.landing_zone}) {
    body->pos = {nan, nan, nan};
    body->vel = {nan, nan, nan};
  }
  state.timer = nan;
  screens_test::HeadlessWindow window;
  debug_mode = true;
  gfx::BeginDrawing();
  gfx::ClearBackground(gfx::BEIGE);
  drawGameState(state, SMALL.w_ratio, SMALL.h_ratio);
  gfx::EndDrawing();
  debug_mode = false;
  EXPECT_EQ(gfx::testing::GetPixel(112, 112), gfx::BEIGE);  // where player 1 would stand
  EXPECT_EQ(gfx::testing::GetPixel(0, 0), gfx::BEIGE);
  EXPECT_EQ(gfx::testing::GetPixel(405, 40), gfx::WHITE);   // a dash of the net
}

using RoomSelection = SceneTest;

TEST_F(RoomSelection, AHugeListDrawsOnlyTheRowsInsideTheWindow) {
  const struct {
    WindowSize size;
    int last_row;  // pixel row of list index 19, the last that starts inside the window
  } cases[] = {
      {windowSize("800x450", 800, 450), 440},
      {windowSize("1280x820", 1280, 820), 801},
      {windowSize("2560x1440", 2560, 1440), 1408},
  };
  std::vector<int> rooms(131069);
  for (size_t i = 0; i < rooms.size(); ++i) rooms[i] = static_cast<int>(i * 7) - 3;
  client().rooms = rooms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size.name);
    useWindowSize(c.size);
    selection() = 100000;  // marked far below the window: no row shows the mark
    idleFrame();           // the new window size takes effect from the next frame
    const std::vector<DrawCall> texts = textsOf(roomSelectionFrame());
    ASSERT_EQ(texts.size(), 2u + 20u);
    for (size_t i = 0; i < 20; ++i) {
      EXPECT_EQ(texts[2 + i].text, std::to_string(rooms[i]));
    }
    EXPECT_EQ(texts.back().y, c.last_row);
    EXPECT_LT(texts.back().y, c.size.height);
    // The last row is cut by the window's edge but still shows.
    EXPECT_TRUE(textHasPixels(texts.back(), gfx::RAYWHITE));
    EXPECT_EQ(selection(), 100000u);
  }
}

TEST_F(RoomSelection, AListThatFitsIsDrawnWhole) {
  client().rooms = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  selection() = 19;
  const std::vector<std::string> texts = stringsOf(roomSelectionFrame());
  ASSERT_EQ(texts.size(), 22u);
  EXPECT_EQ(texts.back(), "< 19 >");
  client().rooms.push_back(20);  // its row would start below the window's bottom edge
  EXPECT_EQ(stringsOf(roomSelectionFrame()).size(), 22u);
}

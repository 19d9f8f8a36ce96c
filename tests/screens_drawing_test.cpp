/*
 * Checks the client's match and room drawing against hand-worked pixel numbers. Most tests build a
 * GameState or RoomState, open a Recording to collect the draw calls, call drawGameState,
 * drawDebugOverlay or drawRoomState with a window size's width and height ratios, and compare
 * positions, sizes, colours and texts. SMALL's ratios are 1, so its numbers are in court units;
 * MEDIUM's are 1.6 across and about 1.8222 down. The last test renders a real headless frame and
 * reads its pixels. The global debug_mode must be off outside the tests that switch it on, since
 * the call counts assume no overlay.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/drawing.h"
#include "support/screens.h"

using gfx::testing::DrawCall;
using screens_test::MEDIUM;
using screens_test::Recording;
using screens_test::SMALL;
using screens_test::WindowSize;
using screens_test::screenshotPath;

namespace {

// Turns the debug overlay on for one test.
class DebugModeOn {
 public:
  DebugModeOn() { debug_mode = true; }
  // Sets the flag to false rather than to its earlier value, so it assumes debug mode was off
  // before the guard.
  ~DebugModeOn() { debug_mode = false; }
};

// Leaves every other field at its default, so only the ball state steers which rings are drawn.
GameState stateWithBallState(uint32_t ball_state) {
  GameState state;
  state.ball_state = ball_state;
  return state;
}

}  // namespace

TEST(DrawTextCentered, ShiftsLeftByHalfTheMeasuredWidthRoundedTowardsZero) {
  // Find texts of odd and even width: an odd width loses its half pixel.
  const char* candidates[] = {"i", "l", "ab", "Play", "Rooms:", "< 3 >", "Settings", "W", "mm", "x"};
  // The truncation is only shown if both parities occur, and which text is odd depends on the
  // font's measurement, so the candidate list is broad.
  bool found_odd = false;
  bool found_even = false;
  for (const char* text : candidates) {
    const int width = gfx::MeasureText(text, 20);
    ASSERT_GT(width, 0) << text;
    Recording recording;
    DrawTextCentered(text, 400, 33, 20, gfx::RAYWHITE);
    ASSERT_EQ(recording.calls.size(), 1u);
    const DrawCall& call = recording.calls[0];
    EXPECT_EQ(call.kind, DrawCall::Text);
    EXPECT_EQ(call.text, text);
    // Integer halving drops the half pixel: a width of 7 gives 400 - 3 = 397, not 396.
    EXPECT_EQ(call.x, 400 - width / 2) << text << " width " << width;
    EXPECT_EQ(call.y, 33);
    EXPECT_EQ(call.font_size, 20);
    EXPECT_EQ(call.color, gfx::RAYWHITE);
    (width % 2 ? found_odd : found_even) = true;
  }
  EXPECT_TRUE(found_odd && found_even) << "the candidates should cover both parities";
}

// The rectangle expected for a player at pos in a given window size, in pixels.
struct PlayerCase {
  WindowSize size;
  Vec3 pos;
  int x, y, width, height;
};

TEST(MatchDrawing, PlayersAreSquaresScaledFromTruncatedCourtUnitsAndGrowWithHeight) {
  // MEDIUM scales the truncated court numbers: 20 × 1.6 = 32 and 112 × 1.8222 = 204.1 → 204. The
  // side of 25 becomes 40 across and 45 down, and the grown side of 32 becomes 51 and 58. The -0.5
  // case ends at 0, since truncation rounds towards zero.
  const PlayerCase cases[] = {
      {SMALL, {20.0f, 112.5f, 0.0f}, 20, 112, 25, 25},
      {SMALL, {20.0f, 112.5f, 26.40625f}, 20, 112, 32, 32},
      {SMALL, {-0.5f, 0.9f, 0.0f}, 0, 0, 25, 25},
      // 20.9 and 112.9 drop their fractions before scaling: 32 and 204, not 33 and 205.
      {MEDIUM, {20.9f, 112.9f, 0.0f}, 32, 204, 40, 45},
      {MEDIUM, {20.0f, 112.5f, 26.40625f}, 32, 204, 51, 58},
      {MEDIUM, {755.0f, 425.0f, 0.0f}, 1208, 774, 40, 45},
  };
  const gfx::Color colors[] = {gfx::RED, gfx::DARKBLUE, gfx::DARKPURPLE, gfx::DARKGREEN};
  for (const PlayerCase& c : cases) {
    for (int player = 0; player < 4; ++player) {
      SCOPED_TRACE(std::string(c.size.name) + " player " + std::to_string(player) + " at (" +
                   std::to_string(c.pos.x) + ", " + std::to_string(c.pos.y) + ", " + std::to_string(c.pos.z) + ")");
      GameState state;
      playerFromIndex(state, player)->pos = c.pos;
      Recording recording;
      drawGameState(state, c.size.w_ratio, c.size.h_ratio);
      const std::vector<DrawCall> rectangles = recording.ofKind(DrawCall::Rectangle);
      ASSERT_GE(rectangles.size(), 4u);
      // Players are drawn first and in index order, so the i-th rectangle is player i.
      const DrawCall& square = rectangles[player];
      EXPECT_EQ(square.x, c.x);
      EXPECT_EQ(square.y, c.y);
      EXPECT_EQ(square.width, c.width);
      EXPECT_EQ(square.height, c.height);
      EXPECT_EQ(square.color, colors[player]);
    }
  }
}

struct BallCase {
  WindowSize size;
  Vec3 pos;
  int x, y;
  float radius;
};

// Unlike the players, the ball is scaled before truncation, and its radius uses the width ratio
// only: 15 × 1.6 = 24 and 18 × 1.6 = 28.8 → 28, whatever the height ratio.
TEST(MatchDrawing, BallRadiusFollowsHeightAndTheWidthRatioOnly) {
  const BallCase cases[] = {
      {SMALL, {400.0f, 225.0f, 0.0f}, 400, 225, 15.0f},
      {SMALL, {400.0f, 225.0f, 10.0f}, 400, 225, 18.0f},
      {SMALL, {20.9f, 112.9f, 3.5f}, 20, 112, 16.0f},
      {MEDIUM, {400.0f, 225.0f, 0.0f}, 640, 410, 24.0f},
      {MEDIUM, {400.0f, 225.0f, 10.0f}, 640, 410, 28.0f},
      // The centre is scaled untruncated: 20.9 x 1.6 = 33.44 and 112.9 x 1.822 = 205.7.
      {MEDIUM, {20.9f, 112.9f, 0.0f}, 33, 205, 24.0f},
  };
  for (const BallCase& c : cases) {
    SCOPED_TRACE(std::string(c.size.name) + " ball at height " + std::to_string(c.pos.z));
    GameState state;
    state.ball.pos = c.pos;
    Recording recording;
    drawGameState(state, c.size.w_ratio, c.size.h_ratio);
    const std::vector<DrawCall> discs = recording.ofKind(DrawCall::Circle);
    ASSERT_EQ(discs.size(), 1u);
    EXPECT_EQ(discs[0].x, c.x);
    EXPECT_EQ(discs[0].y, c.y);
    EXPECT_EQ(discs[0].radius, c.radius);
    EXPECT_EQ(discs[0].color, gfx::WHITE);
  }
}

struct RingCase {
  uint32_t ball_state;
  bool target_ring;
  bool landing_ring;
};

TEST(MatchDrawing, RingsShowOnlyInTheirBallStates) {
  // The target ring shows in service and on the second pass; the landing ring shows when
  // travelling and on both passes. Ready, failed service and game over show neither.
  const RingCase cases[] = {
      {BALL_STATE_READY_TO_SERVE, false, false}, {BALL_STATE_IN_SERVICE, true, false},
      {BALL_STATE_TRAVELLING, false, true},      {BALL_STATE_FAILED_SERVICE, false, false},
      {BALL_STATE_FIRST_PASS, false, true},      {BALL_STATE_SECOND_PASS, true, true},
      {BALL_STATE_GAME_OVER, false, false},
  };
  for (const RingCase& c : cases) {
    SCOPED_TRACE("ball_state " + std::to_string(c.ball_state));
    GameState state = stateWithBallState(c.ball_state);
    // Names the purple player, so a landing ring has a known colour.
    state.ball_owner = -2;
    // Ring centres are truncated before scaling, like players: 100.9 → 100 × 1.6 = 160 and 50 ×
    // 1.8222 = 91.1 → 91; 600 → 960 and 300 → 546.7 → 546.
    state.target.pos = {100.9f, 50.9f, 0.0f};
    state.landing_zone.pos = {600.5f, 300.5f, 0.0f};
    Recording recording;
    drawGameState(state, MEDIUM.w_ratio, MEDIUM.h_ratio);
    const std::vector<DrawCall> rings = recording.ofKind(DrawCall::CircleLines);
    std::vector<DrawCall> expected;
    if (c.target_ring) {
      // Only x, y and colour are compared; the other fields are filler.
      expected.push_back(DrawCall{DrawCall::CircleLines, 160, 91, 0, 0, 0.0f, 0, "", gfx::BLUE});
    }
    if (c.landing_ring) {
      expected.push_back(DrawCall{DrawCall::CircleLines, 960, 546, 0, 0, 0.0f, 0, "", gfx::DARKPURPLE});
    }
    ASSERT_EQ(rings.size(), expected.size());
    for (size_t i = 0; i < rings.size(); ++i) {
      EXPECT_EQ(rings[i].x, expected[i].x);
      EXPECT_EQ(rings[i].y, expected[i].y);
      EXPECT_EQ(rings[i].color, expected[i].color);
      // 20 x 1.8222222 passed on unrounded.
      EXPECT_NEAR(rings[i].radius, 36.4444f, 1e-3f);
    }
  }
}

// Each colour is reached from one non-positive and one positive owner: 0 and 1, -1 and 2, -2 and
// 3, -3 and 4. Anything else, including both int16 extremes, gives yellow.
TEST(MatchDrawing, LandingRingTakesTheColourOfThePlayerBallOwnerNames) {
  const struct {
    int16_t ball_owner;
    gfx::Color color;
  } cases[] = {
      {0, gfx::RED},         {1, gfx::RED},         {-1, gfx::DARKBLUE}, {2, gfx::DARKBLUE},
      {-2, gfx::DARKPURPLE}, {3, gfx::DARKPURPLE},  {-3, gfx::DARKGREEN}, {4, gfx::DARKGREEN},
      {5, gfx::YELLOW},      {-4, gfx::YELLOW},     {32767, gfx::YELLOW}, {-32768, gfx::YELLOW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("ball_owner " + std::to_string(c.ball_owner));
    // A travelling ball draws the landing ring alone, so rings[0] is it. Its radius of 20 is
    // unscaled, since SMALL's height ratio is 1.
    GameState state = stateWithBallState(BALL_STATE_TRAVELLING);
    state.ball_owner = c.ball_owner;
    Recording recording;
    drawGameState(state, SMALL.w_ratio, SMALL.h_ratio);
    const std::vector<DrawCall> rings = recording.ofKind(DrawCall::CircleLines);
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_EQ(rings[0].color, c.color);
    EXPECT_EQ(rings[0].radius, 20.0f);
  }
}

struct NetCase {
  WindowSize size;
  int x, width, height;
  int tops[6];
};

TEST(MatchDrawing, CentreLineIsSixWhiteDashes) {
  // The MEDIUM tops are 27 + 136 × i: 15 and the 75-unit step are each scaled and truncated on
  // their own (27.3 → 27, 136.7 → 136). Scaling 90 whole would give 164 for the second dash, not
  // 163.
  const NetCase cases[] = {
      {SMALL, 400, 10, 45, {15, 90, 165, 240, 315, 390}},
      {MEDIUM, 640, 16, 82, {27, 163, 299, 435, 571, 707}},
  };
  for (const NetCase& c : cases) {
    SCOPED_TRACE(c.size.name);
    Recording recording;
    drawGameState(GameState{}, c.size.w_ratio, c.size.h_ratio);
    const std::vector<DrawCall> rectangles = recording.ofKind(DrawCall::Rectangle);
    ASSERT_EQ(rectangles.size(), 10u);  // four players, then the dashes
    for (int i = 0; i < 6; ++i) {
      const DrawCall& dash = rectangles[4 + i];
      EXPECT_EQ(dash.x, c.x);
      EXPECT_EQ(dash.y, c.tops[i]) << "dash " << i;
      EXPECT_EQ(dash.width, c.width);
      EXPECT_EQ(dash.height, c.height);
      EXPECT_EQ(dash.color, gfx::WHITE);
    }
  }
}

struct ScoreCase {
  WindowSize size;
  int font_size, top, left1, left2;
};

TEST(MatchDrawing, ScoresAreLeftAlignedAboveEachHalf) {
  // Scores are placed by fixed points, not by text width, so "7" and "65535" start at the same
  // offsets. The MEDIUM font follows the height ratio, 80 × 1.8222 = 145.8 → 145, while the lefts
  // follow the width ratio, 160 × 1.6 = 256.
  const ScoreCase cases[] = {
      {SMALL, 80, 50, 160, 640},
      {MEDIUM, 145, 91, 256, 1024},
  };
  for (const ScoreCase& c : cases) {
    SCOPED_TRACE(c.size.name);
    GameState state;
    state.team1_score = 7;
    state.team2_score = 65535;
    Recording recording;
    drawGameState(state, c.size.w_ratio, c.size.h_ratio);
    const std::vector<DrawCall> texts = recording.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].text, "7");
    EXPECT_EQ(texts[1].text, "65535");
    for (int team = 0; team < 2; ++team) {
      EXPECT_EQ(texts[team].x, team == 0 ? c.left1 : c.left2);
      EXPECT_EQ(texts[team].y, c.top);
      EXPECT_EQ(texts[team].font_size, c.font_size);
      EXPECT_EQ(texts[team].color, gfx::WHITE);
    }
  }
}

// Owner 4 makes the landing ring dark green, so the two rings at calls 5 and 6 can be told apart
// by colour.
TEST(MatchDrawing, DrawsPlayersBallRingsNetScoresThenDebugOverlayInThatOrder) {
  GameState state = stateWithBallState(BALL_STATE_SECOND_PASS);
  state.ball_owner = 4;
  using K = DrawCall::Kind;
  const std::vector<K> without_debug = {K::Rectangle,   K::Rectangle,   K::Rectangle, K::Rectangle, K::Circle,
                                        K::CircleLines, K::CircleLines, K::Rectangle, K::Rectangle, K::Rectangle,
                                        K::Rectangle,   K::Rectangle,   K::Rectangle, K::Text,      K::Text};
  {
    Recording recording;
    drawGameState(state, SMALL.w_ratio, SMALL.h_ratio);
    std::vector<K> kinds;
    for (const DrawCall& call : recording.calls) kinds.push_back(call.kind);
    EXPECT_EQ(kinds, without_debug);
    EXPECT_EQ(recording.calls[5].color, gfx::BLUE);       // target ring first
    EXPECT_EQ(recording.calls[6].color, gfx::DARKGREEN);  // landing ring over it
  }
  {
    // Scoped to this block so the flag is off again for every later test.
    DebugModeOn debug;
    Recording recording;
    drawGameState(state, SMALL.w_ratio, SMALL.h_ratio);
    ASSERT_EQ(recording.calls.size(), without_debug.size() + 5);
    for (size_t i = without_debug.size(); i < recording.calls.size(); ++i) {
      EXPECT_EQ(recording.calls[i].kind, DrawCall::Text);
      EXPECT_EQ(recording.calls[i].color, gfx::YELLOW);
    }
  }
}

struct DebugCase {
  WindowSize size;
  int font_size;
  int left, long_left;
  int tops[4];
  int long_top;
};

TEST(DebugOverlay, WritesFiveYellowValuesAtTheirPlaces) {
  // MEDIUM numbers are SMALL's truncated after scaling: lefts 32 × 1.6 = 51.2 → 51 and 384 × 1.6 =
  // 614.4 → 614; tops 30 × 1.8222 = 54.7 → 54 up to 60 → 109.3 → 109; font 10 → 18.
  const DebugCase cases[] = {
      {SMALL, 10, 32, 384, {30, 40, 50, 60}, 20},
      {MEDIUM, 18, 51, 614, {54, 72, 91, 109}, 36},
  };
  GameState state = stateWithBallState(BALL_STATE_FIRST_PASS);
  state.ball_owner = -3;
  state.timer = 0.5f;
  state.is_blocking_allowed = true;
  state.ball.pos.z = 12.25f;
  state.ball.vel = {-1.5f, 250.0f, 0.125f};
  const std::string expected[] = {"ball_state: 4", "ball_owner: -3", "timer: 0.500000", "can_block: 1",
                                  "ball z: 12.250000, vx: -1.500000, vy:250.000000, vz: 0.125000"};
  for (const DebugCase& c : cases) {
    SCOPED_TRACE(c.size.name);
    Recording recording;
    drawDebugOverlay(state, c.size.w_ratio, c.size.h_ratio);
    const std::vector<DrawCall> texts = recording.texts();
    ASSERT_EQ(texts.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(texts[i].text, expected[i]);
      EXPECT_EQ(texts[i].font_size, c.font_size);
      EXPECT_EQ(texts[i].color, gfx::YELLOW);
      EXPECT_EQ(texts[i].x, i < 4 ? c.left : c.long_left);
      EXPECT_EQ(texts[i].y, i < 4 ? c.tops[i] : c.long_top);
    }
  }
}

// Lines are cut at 19 and 99 characters, as a 20- and a 100-byte buffer holding their terminator
// would cut them.
TEST(DebugOverlay, CutsLongValuesToTheirBuffers) {
  GameState state;
  state.ball_state = 4000000000u;  // printed signed
  state.timer = 123456.0f;         // "timer: 123456.000000" is 20 characters
  state.ball.pos.z = 3.0e38f;      // each of these prints 46 characters before the point
  state.ball.vel = {-3.0e38f, 3.0e38f, -3.0e38f};
  Recording recording;
  drawDebugOverlay(state, SMALL.w_ratio, SMALL.h_ratio);
  const std::vector<DrawCall> texts = recording.texts();
  ASSERT_EQ(texts.size(), 5u);
  // 4000000000 - 4294967296 = -294967296; "ball_state: -294967" is its first 19 characters.
  EXPECT_EQ(texts[0].text, "ball_state: -294967");  // "-294967296" cut after 19 characters
  EXPECT_EQ(texts[2].text, "timer: 123456.00000");
  EXPECT_EQ(texts[4].text,
            "ball z: 300000000549775575777803994281145270272.000000, vx: "
            "-30000000054977557577780399428114527027");  // the first 99 characters
}

struct RoomCase {
  WindowSize size;
  int font_size;
  int left_x, right_x, top_y, bottom_y;
};

// Slots go top-left, bottom-left, top-right, bottom-right. MEDIUM centres are 40 × 1.6 = 64 and
// 760 × 1.6 = 1216; tops are 20 × 1.8222 = 36.4 → 36 and 400 × 1.8222 = 728.9 → 728.
TEST(RoomLabels, CentresEachSlotsNameAndPingInItsCorner) {
  const RoomCase cases[] = {
      {SMALL, 10, 40, 760, 20, 400},
      {MEDIUM, 18, 64, 1216, 36, 728},
  };
  RoomState room;
  room.nicknames = {"alice", "bob", "", "abcdefghijklm"};
  // The third ping prints signed as -2147483648, and the empty nickname leaves the label starting
  // with its space.
  room.pings = {7, 0, 2147483648u, 123};
  room.num_connected = 2;  // every slot is drawn whatever it says
  // Slot 3: 13 letters and " 123 ms" make 20 characters; the final s is cut.
  const std::string labels[] = {"alice 7 ms", "bob 0 ms", " -2147483648 ms", "abcdefghijklm 123 m"};
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(c.size.name);
    Recording recording;
    drawRoomState(room, c.size.w_ratio, c.size.h_ratio);
    const std::vector<DrawCall> texts = recording.texts();
    ASSERT_EQ(texts.size(), 4u);
    const int centre_x[] = {c.left_x, c.left_x, c.right_x, c.right_x};
    const int top[] = {c.top_y, c.bottom_y, c.top_y, c.bottom_y};
    for (int slot = 0; slot < 4; ++slot) {
      EXPECT_EQ(texts[slot].text, labels[slot]);
      EXPECT_EQ(texts[slot].font_size, c.font_size);
      EXPECT_EQ(texts[slot].color, gfx::WHITE);
      // Each label is centred the way DrawTextCentered centres, shifted left by half its measured
      // width.
      EXPECT_EQ(texts[slot].x, centre_x[slot] - gfx::MeasureText(labels[slot].c_str(), c.font_size) / 2);
      EXPECT_EQ(texts[slot].y, top[slot]);
    }
  }
}

struct MatchFrameCase {
  WindowSize size;
  bool debug;
  const char* screenshot;
};

// Unlike the other tests, this renders into a headless window and reads pixels. Each probe is a
// court point inside one shape, scaled by the window's ratios, so one list of points serves both
// sizes.
TEST(MatchDrawing, FrameIsDrawnByItsPixels) {
  const MatchFrameCase cases[] = {
      {SMALL, false, "match_800x450"},
      {MEDIUM, true, "match_1280x820_debug"},
  };
  GameState state = stateWithBallState(BALL_STATE_SECOND_PASS);
  state.p1.pos = {100.0f, 100.0f, 0.0f};
  state.p2.pos = {100.0f, 300.0f, 10.0f};
  state.p3.pos = {700.0f, 180.0f, 0.0f};
  state.p4.pos = {650.0f, 300.0f, 0.0f};
  state.ball.pos = {250.0f, 225.0f, 5.0f};
  state.target.pos = {600.0f, 200.0f, 0.0f};
  state.landing_zone.pos = {200.0f, 330.0f, 0.0f};
  state.ball_owner = 2;
  state.team1_score = 3;
  state.team2_score = 11;
  RoomState room;
  room.nicknames = {"alice", "bob", "carol", "dave"};
  room.pings = {12, 40, 7, 8};
  for (const MatchFrameCase& c : cases) {
    SCOPED_TRACE(c.screenshot);
    screens_test::HeadlessWindow window(c.size.width, c.size.height);
    // Set directly and cleared right after drawing, so only the MEDIUM frame carries the overlay
    // and the flag is off before the next case.
    debug_mode = c.debug;
    gfx::BeginDrawing();
    gfx::ClearBackground(gfx::BEIGE);
    drawGameState(state, c.size.w_ratio, c.size.h_ratio);
    drawRoomState(room, c.size.w_ratio, c.size.h_ratio);
    gfx::EndDrawing();
    debug_mode = false;

    auto px = [&](double x, double y) {
      return gfx::testing::GetPixel(static_cast<int>(x * c.size.w_ratio), static_cast<int>(y * c.size.h_ratio));
    };
    EXPECT_EQ(px(112, 112), gfx::RED);
    EXPECT_EQ(px(114, 314), gfx::DARKBLUE);
    // Points about 12 units into each player's square, which is at least 25 units wide.
    EXPECT_EQ(px(712, 192), gfx::DARKPURPLE);
    EXPECT_EQ(px(662, 312), gfx::DARKGREEN);
    EXPECT_EQ(px(250, 225), gfx::WHITE);  // the ball
    EXPECT_EQ(px(405, 40), gfx::WHITE);   // a dash of the net
    // The first dash begins at 15, so 7 falls in the gap above it.
    EXPECT_EQ(px(405, 7), gfx::BEIGE);    // the gap above the first dash
    EXPECT_EQ(px(300, 420), gfx::BEIGE);
    // The landing ring passes through the point 20 units to the right of its centre.
    const int ring_x = static_cast<int>(200 * c.size.w_ratio) + static_cast<int>(20 * c.size.h_ratio);
    const int ring_y = static_cast<int>(330 * c.size.h_ratio);
    bool ring_found = false;
    // Two pixels of slack either way allow for how the outline is rasterised.
    for (int dx = -2; dx <= 2; ++dx) {
      ring_found = ring_found || gfx::testing::GetPixel(ring_x + dx, ring_y) == gfx::DARKBLUE;
    }
    EXPECT_TRUE(ring_found);
    EXPECT_TRUE(gfx::testing::SaveScreenshot(screenshotPath(c.screenshot).c_str()));
  }
}

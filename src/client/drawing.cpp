#include "client/drawing.h"

#include <climits>
#include <cstdio>
#include <optional>

bool debug_mode = false;

namespace {

// Formatted texts are cut to fit these buffers, terminator included.
constexpr size_t SHORT_TEXT_SIZE = 20;
constexpr size_t LONG_TEXT_SIZE = 100;

constexpr int NUM_DIVIDER_LINES = 6;
constexpr double RING_RADIUS = 20.0;  // court units, scaled by h_ratio

// Colour of the player ball_owner names, as holder or receiver (k > 0) or as
// last hitter (k <= 0); yellow when it names no player.
gfx::Color ownerColor(int16_t ball_owner) {
  switch (ball_owner) {
    case 0:
    case 1:
      return gfx::RED;
    case -1:
    case 2:
      return gfx::DARKBLUE;
    case -2:
    case 3:
      return gfx::DARKPURPLE;
    case -3:
    case 4:
      return gfx::DARKGREEN;
    default:
      return gfx::YELLOW;
  }
}

// A received state is not trusted: a value that is not finite, or whose pixel
// does not fit an int, gives no pixel, and the item it belongs to is not drawn.
// Every other value truncates towards zero as a plain conversion does.
std::optional<int> toPixel(double value) {
  // Both bounds are exact in double; NaN fails both comparisons.
  if (!(value > static_cast<double>(INT_MIN) - 1.0 && value < static_cast<double>(INT_MAX) + 1.0)) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

// A position truncated to whole court units, then scaled and truncated.
std::optional<int> scaledCourtUnits(float court_value, double ratio) {
  const std::optional<int> units = toPixel(court_value);
  if (!units) return std::nullopt;
  return toPixel(static_cast<double>(*units) * ratio);
}

// A player's square: its top-left corner is pos, truncated to whole court
// units; it grows with the player's height.
void drawPlayer(const PhysicsState& player, gfx::Color color, double w_ratio, double h_ratio) {
  const std::optional<int> size = toPixel(Z_TO_SIZE_RATIO * player.pos.z + paddle_width);
  const std::optional<int> left = scaledCourtUnits(player.pos.x, w_ratio);
  const std::optional<int> top = scaledCourtUnits(player.pos.y, h_ratio);
  if (!size || !left || !top) return;
  const std::optional<int> width = toPixel(*size * w_ratio);
  const std::optional<int> height = toPixel(*size * h_ratio);
  if (!width || !height) return;
  gfx::DrawRectangle(*left, *top, *width, *height, color);
}

// The ball: its centre is scaled untruncated; its radius follows the width ratio only.
void drawBall(const PhysicsState& ball, double w_ratio, double h_ratio) {
  const std::optional<int> radius_units = toPixel(Z_TO_SIZE_RATIO * ball.pos.z + ball_radius);
  const std::optional<int> x = toPixel(ball.pos.x * w_ratio);
  const std::optional<int> y = toPixel(ball.pos.y * h_ratio);
  if (!radius_units || !x || !y) return;
  const std::optional<int> adjusted_ball_radius = toPixel(static_cast<double>(*radius_units) * w_ratio);
  if (!adjusted_ball_radius) return;
  gfx::DrawCircle(*x, *y, static_cast<float>(*adjusted_ball_radius), gfx::WHITE);
}

// An outline ring around a point truncated to whole court units; the radius
// stays unrounded.
void drawRing(const Vec3& pos, gfx::Color color, double w_ratio, double h_ratio) {
  const std::optional<int> x = scaledCourtUnits(pos.x, w_ratio);
  const std::optional<int> y = scaledCourtUnits(pos.y, h_ratio);
  if (!x || !y) return;
  gfx::DrawCircleLines(*x, *y, static_cast<float>(RING_RADIUS * h_ratio), color);
}

}  // namespace

void DrawTextCentered(const std::string& text, int x, int y, int font_size, gfx::Color color) {
  const int width = gfx::MeasureText(text.c_str(), font_size);
  gfx::DrawText(text.c_str(), x - width / 2, y, font_size, color);
}

void drawGameState(const GameState& state, double w_ratio, double h_ratio) {
  drawPlayer(state.p1, gfx::RED, w_ratio, h_ratio);
  drawPlayer(state.p2, gfx::DARKBLUE, w_ratio, h_ratio);
  drawPlayer(state.p3, gfx::DARKPURPLE, w_ratio, h_ratio);
  drawPlayer(state.p4, gfx::DARKGREEN, w_ratio, h_ratio);

  drawBall(state.ball, w_ratio, h_ratio);

  const gfx::Color owner_color = ownerColor(state.ball_owner);
  if (state.ball_state == BALL_STATE_IN_SERVICE || state.ball_state == BALL_STATE_SECOND_PASS) {
    drawRing(state.target.pos, gfx::BLUE, w_ratio, h_ratio);
  }
  if (state.ball_state == BALL_STATE_TRAVELLING || state.ball_state == BALL_STATE_FIRST_PASS ||
      state.ball_state == BALL_STATE_SECOND_PASS) {
    drawRing(state.landing_zone.pos, owner_color, w_ratio, h_ratio);
  }

  // The net: dashes over the 10 units from x 400, drawn over players and ball.
  const int space_between_divider = static_cast<int>(30 * h_ratio);
  const int rect_width = static_cast<int>(10 * w_ratio);
  const int rect_spacing = static_cast<int>(h_ratio * 450 / NUM_DIVIDER_LINES);
  const int rect_height = rect_spacing - space_between_divider;
  const int left = static_cast<int>(400 * w_ratio);
  for (int i = 0; i < NUM_DIVIDER_LINES; ++i) {
    const int top = static_cast<int>(i * rect_spacing + space_between_divider * 0.5);
    gfx::DrawRectangle(left, top, rect_width, rect_height, gfx::WHITE);
  }

  char team1_text[SHORT_TEXT_SIZE];
  char team2_text[SHORT_TEXT_SIZE];
  std::snprintf(team1_text, sizeof team1_text, "%d", state.team1_score);
  std::snprintf(team2_text, sizeof team2_text, "%d", state.team2_score);
  const int score_font_size = static_cast<int>(80 * h_ratio);
  const int score_top = static_cast<int>(50 * h_ratio);
  gfx::DrawText(team1_text, static_cast<int>(160 * w_ratio), score_top, score_font_size, gfx::WHITE);
  gfx::DrawText(team2_text, static_cast<int>(640 * w_ratio), score_top, score_font_size, gfx::WHITE);

  if (debug_mode) {
    drawDebugOverlay(state, w_ratio, h_ratio);
  }
}

void drawDebugOverlay(const GameState& state, double w_ratio, double h_ratio) {
  char ball_state_text[SHORT_TEXT_SIZE];
  char ball_owner_text[SHORT_TEXT_SIZE];
  char timer_text[SHORT_TEXT_SIZE];
  char can_block_text[SHORT_TEXT_SIZE];
  char ball_text[LONG_TEXT_SIZE];
  std::snprintf(ball_state_text, sizeof ball_state_text, "ball_state: %d", static_cast<int>(state.ball_state));
  std::snprintf(ball_owner_text, sizeof ball_owner_text, "ball_owner: %d", state.ball_owner);
  std::snprintf(timer_text, sizeof timer_text, "timer: %f", state.timer);
  std::snprintf(can_block_text, sizeof can_block_text, "can_block: %d", state.is_blocking_allowed ? 1 : 0);
  std::snprintf(ball_text, sizeof ball_text, "ball z: %f, vx: %f, vy:%f, vz: %f", state.ball.pos.z,
                state.ball.vel.x, state.ball.vel.y, state.ball.vel.z);

  const int font_size = static_cast<int>(10 * h_ratio);
  const int left = static_cast<int>(32 * w_ratio);
  gfx::DrawText(ball_state_text, left, static_cast<int>(30 * h_ratio), font_size, gfx::YELLOW);
  gfx::DrawText(ball_owner_text, left, static_cast<int>(40 * h_ratio), font_size, gfx::YELLOW);
  gfx::DrawText(timer_text, left, static_cast<int>(50 * h_ratio), font_size, gfx::YELLOW);
  gfx::DrawText(can_block_text, left, static_cast<int>(60 * h_ratio), font_size, gfx::YELLOW);
  gfx::DrawText(ball_text, static_cast<int>(384 * w_ratio), static_cast<int>(20 * h_ratio), font_size, gfx::YELLOW);
}

void drawRoomState(const RoomState& state, double w_ratio, double h_ratio) {
  char labels[PLAYERS_PER_ROOM][SHORT_TEXT_SIZE];
  for (size_t i = 0; i < PLAYERS_PER_ROOM; ++i) {
    std::snprintf(labels[i], SHORT_TEXT_SIZE, "%s %d ms", state.nicknames[i].c_str(),
                  static_cast<int>(state.pings[i]));
  }

  // Slots 0 and 1 on the left, 2 and 3 on the right; even slots at the top.
  const int font_size = static_cast<int>(10 * h_ratio);
  const int left_x = static_cast<int>(40 * w_ratio);
  const int right_x = static_cast<int>(760 * w_ratio);
  const int top_y = static_cast<int>(20 * h_ratio);
  const int bottom_y = static_cast<int>(400 * h_ratio);
  DrawTextCentered(labels[0], left_x, top_y, font_size, gfx::WHITE);
  DrawTextCentered(labels[1], left_x, bottom_y, font_size, gfx::WHITE);
  DrawTextCentered(labels[2], right_x, top_y, font_size, gfx::WHITE);
  DrawTextCentered(labels[3], right_x, bottom_y, font_size, gfx::WHITE);
}

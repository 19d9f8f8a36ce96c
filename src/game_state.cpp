// Every formula here keeps its written order of operations and its float/double
// choice: client and server must reach bit-identical states.
#include "game_state.h"

#include <cmath>

#include "network_signals.h"

bool fcmp(float a, float b) {
  const float diff = std::fabs(a - b);
  return static_cast<double>(diff) < EPSILON;
}

float Vec3::magnitude2D() const { return std::sqrt(x * x + y * y); }

Vec3 Vec3::operator-(const Vec3& other) const { return Vec3{x - other.x, y - other.y, z - other.z}; }

Vec3& Vec3::operator*=(float factor) {
  x *= factor;
  y *= factor;
  z *= factor;
  return *this;
}

bool Vec3::operator==(const Vec3& other) const {
  return fcmp(x, other.x) && fcmp(y, other.y) && fcmp(z, other.z);
}

bool PhysicsState::operator==(const PhysicsState& other) const {
  return pos == other.pos && vel == other.vel && fcmp(jump_cooldown, other.jump_cooldown);
}

bool GameState::operator==(const GameState& other) const {
  return p1 == other.p1 && p2 == other.p2 && p3 == other.p3 && p4 == other.p4 && ball == other.ball &&
         target == other.target && landing_zone == other.landing_zone && team1_score == other.team1_score &&
         team2_score == other.team2_score && team1_points_to_give == other.team1_points_to_give &&
         team2_points_to_give == other.team2_points_to_give && tick == other.tick &&
         ball_state == other.ball_state && last_server == other.last_server && ball_owner == other.ball_owner &&
         can_owner_move == other.can_owner_move && is_blocking_allowed == other.is_blocking_allowed &&
         fcmp(timer, other.timer);
}

bool GameState::operator!=(const GameState& other) const { return !(*this == other); }

PhysicsState* playerFromIndex(GameState& state, int idx) {
  switch (idx) {
    case 0: return &state.p1;
    case 1: return &state.p2;
    case 2: return &state.p3;
    default: return &state.p4;
  }
}

uint32_t getTeammateIdx(int player_idx) {
  switch (player_idx) {
    case 0: return 1;
    case 1: return 0;
    case 2: return 3;
    default: return 2;
  }
}

Vec3 centerOfOpposingCourt(int idx) {
  if (static_cast<unsigned>(idx) <= 1) return Vec3{600.0f, 225.0f, 0.0f};
  return Vec3{200.0f, 225.0f, 0.0f};
}

namespace {
float blend(float previous, float next, double a) {
  return static_cast<float>(static_cast<double>(next) * a + static_cast<double>(previous) * (1.0 - a));
}
}  // namespace

Vec3 interpolate(Vec3& previous, Vec3& next, double a) {
  return Vec3{blend(previous.x, next.x, a), blend(previous.y, next.y, a), blend(previous.z, next.z, a)};
}

PhysicsState interpolate(PhysicsState& previous, PhysicsState& next, double a) {
  PhysicsState out;
  out.pos = interpolate(previous.pos, next.pos, a);
  out.vel = interpolate(previous.vel, next.vel, a);
  return out;
}

GameState interpolate(GameState& previous, GameState& next, double a) {
  GameState out = previous;
  out.p1 = interpolate(previous.p1, next.p1, a);
  out.p2 = interpolate(previous.p2, next.p2, a);
  out.p3 = interpolate(previous.p3, next.p3, a);
  out.p4 = interpolate(previous.p4, next.p4, a);
  out.ball = interpolate(previous.ball, next.ball, a);
  out.target = interpolate(previous.target, next.target, a);
  out.landing_zone = interpolate(previous.landing_zone, next.landing_zone, a);
  out.timer = blend(previous.timer, next.timer, a);
  return out;
}

// ---- The rules --------------------------------------------------------------

// Helpers shared by the rules tests: exact float comparison, inputs, finiteness.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "game_state.h"
#include "network_signals.h"

namespace rules_test {

inline uint32_t bitsOf(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Bit-for-bit equality, printed in hexadecimal float notation on failure.
inline ::testing::AssertionResult SameBits(float actual, float expected) {
  if (bitsOf(actual) == bitsOf(expected)) return ::testing::AssertionSuccess();
  char text[96];
  std::snprintf(text, sizeof text, "%.9g (%a) differs from %.9g (%a)", actual, actual, expected, expected);
  return ::testing::AssertionFailure() << text;
}

inline ::testing::AssertionResult SameBits(const Vec3& actual, const Vec3& expected) {
  for (auto [a, e] : {std::pair{actual.x, expected.x}, std::pair{actual.y, expected.y},
                      std::pair{actual.z, expected.z}}) {
    auto result = SameBits(a, e);
    if (!result) return result;
  }
  return ::testing::AssertionSuccess();
}

using Button = bool InputMessage::*;

// An input with exactly the given buttons pressed.
inline InputMessage press(const std::vector<Button>& buttons = {}) {
  InputMessage input{};
  for (Button button : buttons) input.*button = true;
  return input;
}

inline bool allFinite(const PhysicsState& body) {
  for (float v : {body.pos.x, body.pos.y, body.pos.z, body.vel.x, body.vel.y, body.vel.z, body.jump_cooldown}) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

inline bool allFinite(const GameState& s) {
  for (const PhysicsState* body : {&s.p1, &s.p2, &s.p3, &s.p4, &s.ball, &s.target, &s.landing_zone}) {
    if (!allFinite(*body)) return false;
  }
  return std::isfinite(s.timer);
}

// Every field equal, floats bit for bit (the record's own equality is tolerant).
inline ::testing::AssertionResult SameState(const GameState& a, const GameState& b) {
  const PhysicsState* bodies_a[] = {&a.p1, &a.p2, &a.p3, &a.p4, &a.ball, &a.target, &a.landing_zone};
  const PhysicsState* bodies_b[] = {&b.p1, &b.p2, &b.p3, &b.p4, &b.ball, &b.target, &b.landing_zone};
  for (int i = 0; i < 7; ++i) {
    auto result = SameBits(bodies_a[i]->pos, bodies_b[i]->pos);
    if (result) result = SameBits(bodies_a[i]->vel, bodies_b[i]->vel);
    if (result) result = SameBits(bodies_a[i]->jump_cooldown, bodies_b[i]->jump_cooldown);
    if (!result) return result << " in body " << i;
  }
  if (a.team1_score != b.team1_score || a.team2_score != b.team2_score ||
      a.team1_points_to_give != b.team1_points_to_give || a.team2_points_to_give != b.team2_points_to_give ||
      a.tick != b.tick || a.ball_state != b.ball_state || a.last_server != b.last_server ||
      a.ball_owner != b.ball_owner || a.can_owner_move != b.can_owner_move ||
      a.is_blocking_allowed != b.is_blocking_allowed) {
    return ::testing::AssertionFailure() << "a whole-number field differs";
  }
  auto result = SameBits(a.timer, b.timer);
  if (!result) return result << " in timer";
  return ::testing::AssertionSuccess();
}

// A state at the start of a match, stamped with `tick`.
inline GameState startOfMatch(uint32_t tick = 1) {
  GameState state;
  resetGameState(state);
  state.tick = tick;
  return state;
}

constexpr double kStep = DESIRED_TICK_LENGTH;

}  // namespace rules_test

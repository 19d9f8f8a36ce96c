// Scripted key states for a tick, as bits: 1 up, 2 down, 4 left, 8 right,
// 16..128 the target's up, down, left and right, 256 jump, 512 hit.
#pragma once

#include <cstdint>

#include "network_signals.h"

inline InputMessage buttons(uint32_t tick, uint32_t bits) {
  InputMessage input{};
  input.tick = tick;
  input.up = bits & 1;
  input.down = bits & 2;
  input.left = bits & 4;
  input.right = bits & 8;
  input.target_up = bits & 16;
  input.target_down = bits & 32;
  input.target_left = bits & 64;
  input.target_right = bits & 128;
  input.jump = bits & 256;
  input.hit = bits & 512;
  return input;
}

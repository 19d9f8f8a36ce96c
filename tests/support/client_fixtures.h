// Shared helpers of the client tests: exact state comparison and hand-built
// server messages.
#pragma once

#include <string>

#include "game_state.h"
#include "network_signals.h"

// The wire bytes of a state: equal bytes mean bit-identical states, unlike
// GameState's tolerant equality.
inline std::string exactBytes(const GameState& state) { return encodeMessage(MSG_GAME_STATE, state); }

inline RoomState makeRoomState(uint16_t state, int player_index, int room = 0) {
  RoomState rs;
  rs.state = state;
  rs.current_room = room;
  rs.num_connected = 4;
  rs.player_index = player_index;
  rs.nicknames = {"ann", "bob", "cy", "dee"};
  rs.pings = {10, 20, 30, 40};
  return rs;
}

// One tick as the match scene runs it for one player.
inline void predictTick(GameState& state, const InputMessage& input, int player) {
  updatePlayerState(state, input, DESIRED_TICK_LENGTH, static_cast<uint8_t>(player));
  updateGameState(state, DESIRED_TICK_LENGTH);
  state.tick = input.tick;
}

// Shared helpers of the client tests: exact state comparison and hand-built
// server messages.
#pragma once

#include <unistd.h>

#include <climits>
#include <fstream>
#include <stdexcept>
#include <string>

#include "game_state.h"
#include "network_signals.h"
#include "support/child_process.h"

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

// Moves the test into a fresh directory whose server_config.txt holds
// `config_text`, and back to where it was when it goes.
class ConfigDirectory {
 public:
  ConfigDirectory(const std::string& prefix, const std::string& config_text) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) throw std::runtime_error("getcwd failed");
    old_cwd_ = cwd;
    const std::string dir = makeTempDir(prefix);
    std::ofstream(dir + "/server_config.txt") << config_text;
    if (chdir(dir.c_str()) != 0) throw std::runtime_error("chdir failed");
  }
  ~ConfigDirectory() { (void)chdir(old_cwd_.c_str()); }
  ConfigDirectory(const ConfigDirectory&) = delete;
  ConfigDirectory& operator=(const ConfigDirectory&) = delete;

 private:
  std::string old_cwd_;
};

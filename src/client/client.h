// The client's one connection to the server, and the client's copies of what
// the server said (room list, room state) and of its own prediction (the match
// state and the input history that reconciliation replays).
//
// Everything here runs on the client's single thread. The network layer calls
// back only from inside runCallbacks, on that thread, so nothing needs a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "game_state.h"
#include "net/net.h"
#include "network_signals.h"

constexpr size_t INPUT_HISTORY_CAPACITY = 300;  // entries: the last 300 ticks
// Used when server_config.txt cannot be opened.
constexpr const char* DEFAULT_SERVER_ADDRESS = "127.0.0.1:25565";
constexpr const char* SERVER_CONFIG_FILE = "server_config.txt";

// One tick of the prediction, the same for the match scene's step and for
// reconciliation's replay: `input` applied to `player`, then one world step,
// then the state stamped with the input's tick.
void simulateTick(GameState& state, const InputMessage& input, uint8_t player);

class Client {
 public:
  Client() = default;
  // Closes the connection (reason 0, "Client Exiting", linger on).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Brings up the network layer, reads the server address and starts
  // connecting. Returns at once; the connection comes up later, if at all.
  void start();
  // Delivers pending connection changes to onConnectionStatusChanged.
  void runCallbacks();
  // Drains and handles every message the server has sent.
  void processIncomingMessages();

  void updateRoomList();
  void joinRoom(uint16_t desired_room);
  void makeRoom();
  void sendInput(const InputMessage& input);
  void sendPing(const PingMessage& ping);
  void sendRoomRequest(const RoomRequest& room_request);
  // Appends (input, current game_state) to the history, keeping the last 300.
  void saveFrame(InputMessage input);

  static void connectionStatusCallback(net::StatusChangedInfo* info);
  void onConnectionStatusChanged(net::StatusChangedInfo* info);

  std::vector<int> rooms;                // the server's last room list
  bool connected = false;                // true once the connection is up
  std::optional<RoomState> room_state;   // our room, once the server names one
  GameState game_state;                  // the predicted match at its newest tick
  std::string nickname;                  // sent with join and make requests
  // (input of tick t, predicted state after tick t), oldest first.
  std::deque<std::pair<InputMessage, GameState>> input_history;

 private:
  friend struct GameTestAccess;

  // Decodes and handles one message; one that cannot be decoded whole is
  // dropped with a warning line.
  void handleMessage(const void* data, uint32_t size);
  // Handles one received GameState: see the comment at its definition.
  void reconcile(const GameState& game_state_msg);

  net::Sockets* network_interface_ = nullptr;
  net::HConnection connection_ = net::kInvalidConnection;

  static Client* current_callback_instance_;
};

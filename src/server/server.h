// The headless game server: a lobby of MAX_ROOMS rooms behind one UDP listen
// socket.
//
// The main thread runs everything but the matches: it drains the poll group
// (room requests, inputs, ping echoes), runs the library's callbacks (new and
// dropped connections) and sleeps 10 ms, over and over. Each playing room's
// simulation thread sends its match states and the pings that ride with them
// through propogateGameState. `connected_clients_` belongs to the main thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/net.h"
#include "network_signals.h"
#include "server/room.h"

// The UDP port kelvaro-server listens on, on every local address.
constexpr uint16_t PORT = 25565;

// The longest nickname a room keeps, in bytes; longer ones are cut to it. The
// client lets a player type at most 13, so no well-behaved client comes near
// it; a room state stays at most 320 bytes, however often it is broadcast.
constexpr size_t MAX_NICKNAME_LENGTH = 64;

class Server {
 public:
  Server() = default;
  // Ends every running match, closes every client connection with
  // "Server Shutdown", then the listen socket and the poll group.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets the server up listening on UDP `port` and runs the main loop until
  // `should_quit_` is set. Ends the process with status 1 when it cannot start
  // the network or listen.
  void start(uint16_t port);

  // The set-up part of start: numbers the rooms, gives each its broadcast
  // callback, starts the network library, listens on `port` (0: any free one,
  // see boundPort) and makes the poll group. Prints the error line and returns
  // false on a failure.
  bool open(uint16_t port);
  // The port the listen socket is bound to; 0 before a successful open.
  uint16_t boundPort() const;

  // One pass of the main loop without its sleep.
  void handleMessages();
  void runCallbacks();

  // Makes the main loop end after its current pass. Main thread only.
  void quit() { should_quit_ = true; }

  // Seats `player` in room `room_id`, its nickname cut to MAX_NICKNAME_LENGTH;
  // false when refused (nothing changed).
  bool joinRoom(net::HConnection player, int room_id, const std::string& nickname);
  // Seats `player` in the lowest empty room; its number, or -1 when none is empty.
  int makeRoom(net::HConnection player, const std::string& nickname);
  // Frees the connection's slot in `room` and tells the others; false when it held none.
  bool leaveRoom(net::HConnection connection, int room);

  void sendPing(net::HConnection connection);
  void sendLobbyState(const LobbyState& lobby_state, net::HConnection connection);
  void sendRoomState(const RoomState& room_state, net::HConnection connection);
  // Main thread: the room's RoomState to each of its players, with their own slot.
  void propogateRoomState(int room_id);
  // The room's simulation thread: its match state to each player, with a ping
  // on the 1st, 129th, 257th... broadcast of the room's life.
  void propogateGameState(int room_id);

  static void connectionStatusCallback(net::StatusChangedInfo* info);
  void onConnectionStatusChanged(net::StatusChangedInfo* info);
  void onNewClient(net::StatusChangedInfo* info);
  void onClientDisconnection(net::StatusChangedInfo* info);

  // The wall clock that pings are stamped and measured with; tests drive it.
  // Set before open.
  void setWallClock(std::function<std::chrono::system_clock::time_point()> now) { wall_clock_ = std::move(now); }

  // For inspection (tests and tools), main thread only.
  Room& room(int room_id) { return rooms_[static_cast<size_t>(room_id)]; }
  // The room a connection is seated in (-1 for none); empty when not accepted.
  std::optional<int> roomOfConnection(net::HConnection connection) const;
  size_t connectedClientCount() const { return connected_clients_.size(); }

 private:
  friend struct ServerTestAccess;

  // Numbers the rooms and gives each its broadcast callback.
  void setUpRooms();
  void handleMessage(const net::Message& message);
  void onRoomRequest(net::HConnection connection, const RoomRequest& request);
  void onClientInput(net::HConnection connection, const InputMessage& input);
  void onPingEcho(net::HConnection connection, const PingMessage& echo, uint32_t now_ms);
  // The room and slot of a seated connection; empty when it holds none.
  std::optional<std::pair<int, size_t>> seatOf(net::HConnection connection) const;
  // Wall-clock milliseconds since the epoch, low 32 bits.
  uint32_t wallClockMs() const;

  net::Sockets* network_interface_ = nullptr;
  net::HListenSocket socket_ = net::kInvalidListenSocket;
  net::HPollGroup poll_group_ = net::kInvalidPollGroup;
  std::unordered_map<net::HConnection, int> connected_clients_;
  std::array<Room, MAX_ROOMS> rooms_;
  bool should_quit_ = false;
  std::function<std::chrono::system_clock::time_point()> wall_clock_ = [] {
    return std::chrono::system_clock::now();
  };

  static Server* current_callback_instance_;
};

/*
 * Runs the server's main thread: open sets up the rooms and listens, then start loops over
 * draining received messages, running the layer's callbacks and a short sleep. connected_clients_
 * maps each accepted connection to its room id, or -1 while it sits in the lobby; joinRoom,
 * leaveRoom and the connection callbacks keep that map, the room slots and the RoomState counts in
 * step. Incoming messages are decoded whole, then dispatched by tag to lobby requests, inputs or
 * ping echoes. Each room's simulation thread calls back into propogateGameState, which copies what
 * it needs under the room's lock and sends outside it.
 */
#include "server/server.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

// connectionStatusCallback is static and forwards through this pointer, which runCallbacks sets
// just before the layer runs its callbacks.
Server* Server::current_callback_instance_ = nullptr;

namespace {
constexpr std::chrono::milliseconds kMainLoopSleep{10};
constexpr uint32_t kPingEvery = 128;  // match-state broadcasts between pings
constexpr size_t kReceiveBatch = 64;  // messages taken from the layer per call
}  // namespace

// ---------------------------------------------------------------------------
// Start, main loop, shutdown

Server::~Server() {
  // A room's thread must have ended before the rooms go.
  for (Room& room : rooms_) {
    // Only playing rooms have a thread to join. rooms_ is destroyed after this body, so joining
    // here keeps no thread reading a destroyed room.
    if (room.room_state.state == RS_PLAYING) room.endMatch();
  }
  // Clearing the pointer keeps a later status callback from reaching a destroyed server.
  if (current_callback_instance_ == this) current_callback_instance_ = nullptr;
  // Without an interface, networking never started, so there is nothing to close.
  if (network_interface_ == nullptr) return;
  for (const auto& [connection, room] : connected_clients_) {
    network_interface_->CloseConnection(connection, 0, "Server Shutdown", true);
  }
  connected_clients_.clear();
  network_interface_->CloseListenSocket(socket_);
  socket_ = net::kInvalidListenSocket;
  network_interface_->DestroyPollGroup(poll_group_);
  poll_group_ = net::kInvalidPollGroup;
}

void Server::start(uint16_t port) {
  // A failed open ends the process with status 1 and does not return to the caller.
  if (!open(port)) std::exit(1);
  while (!should_quit_) {
    handleMessages();
    runCallbacks();
    std::this_thread::sleep_for(kMainLoopSleep);
  }
}

void Server::setUpRooms() {
  for (size_t i = 0; i < MAX_ROOMS; ++i) {
    const int room_id = static_cast<int>(i);
    rooms_[i].room_state.current_room = room_id;
    // Each callback captures only its room's index, so the simulation thread broadcasts through
    // the server without holding a server reference of its own.
    rooms_[i].propogate_state_callback = [this, room_id] { propogateGameState(room_id); };
  }
}

bool Server::open(uint16_t port) {
  setUpRooms();

  std::string error_message;
  if (!net::InitNetworking(&error_message)) {
    std::cout << "ERROR: Failed to Intialize Game Networking Sockets: " << error_message << std::endl;
    return false;
  }
  network_interface_ = net::NetworkingSockets();

  net::IPAddr local;
  local.Clear();
  local.port = port;
  socket_ = network_interface_->CreateListenSocketIP(local, &Server::connectionStatusCallback);
  // The poll group is created only once the socket exists; if either is invalid, the open fails.
  if (socket_ != net::kInvalidListenSocket) poll_group_ = network_interface_->CreatePollGroup();
  if (socket_ == net::kInvalidListenSocket || poll_group_ == net::kInvalidPollGroup) {
    std::cout << "ERROR: Could not listen on port: " << port << std::endl;
    return false;
  }
  return true;
}

uint16_t Server::boundPort() const {
  net::IPAddr bound;
  // Zero means no known bound port, either before networking is up or when the layer cannot report
  // the address.
  if (network_interface_ == nullptr || !network_interface_->GetListenSocketAddress(socket_, &bound)) return 0;
  return bound.port;
}

void Server::runCallbacks() {
  // The pointer is set on every run, so forwarding reaches whichever server is pumping callbacks.
  current_callback_instance_ = this;
  network_interface_->RunCallbacks();
}

std::optional<int> Server::roomOfConnection(net::HConnection connection) const {
  const auto it = connected_clients_.find(connection);
  if (it == connected_clients_.end()) return std::nullopt;
  return it->second;
}

uint32_t Server::wallClockMs() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_clock_().time_since_epoch()).count();
  // Keeps the low 32 bits of the millisecond count. The value wraps about every 49.7 days, and the
  // unsigned subtraction in onPingEcho absorbs the wrap.
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

// ---------------------------------------------------------------------------
// Outgoing messages

namespace {
// The encode buffer of the one-off sends below (lobby and room states, the
// ping on joining), all made by the main thread: kept from one message to the
// next, so steady sending allocates nothing here. The layer copies the bytes
// before a send returns. A room's broadcast does not come through here: its
// thread encodes into buffers of its own (propogateGameState).
std::string& threadBuffer() {
  thread_local std::string buffer;
  return buffer;
}

// Encodes a tag and one record and sends it; the result is not looked at.
template <class Record>
void sendRecord(net::Sockets* sockets, net::HConnection connection, uint16_t tag, const Record& record,
                int flags) {
  std::string& bytes = threadBuffer();
  encodeMessageInto(bytes, tag, record);
  sockets->SendMessageToConnection(connection, bytes.data(), static_cast<uint32_t>(bytes.size()), flags);
}
}  // namespace

void Server::sendPing(net::HConnection connection) {
  sendRecord(network_interface_, connection, MSG_PING, PingMessage{wallClockMs()}, net::kSendReliable);
}

void Server::sendLobbyState(const LobbyState& lobby_state, net::HConnection connection) {
  sendRecord(network_interface_, connection, MSG_LOBBY_STATE, lobby_state, net::kSendReliable);
}

void Server::sendRoomState(const RoomState& room_state, net::HConnection connection) {
  sendRecord(network_interface_, connection, MSG_ROOM_STATE, room_state, net::kSendReliable);
}

void Server::propogateRoomState(int room_id) {
  Room& room = rooms_[static_cast<size_t>(room_id)];
  RoomState msg;
  {
    std::lock_guard<std::mutex> guard(room.lock);
    // The RoomState is copied under the lock because the simulation thread also takes it. The
    // copy's player_index is then overwritten per recipient, so each player learns its own slot.
    msg = room.room_state;
  }
  // Only this thread changes the slots, so reading them unlocked is sound.
  for (size_t i = 0; i < PLAYERS_PER_ROOM; ++i) {
    if (!room.players[i].has_value()) continue;
    msg.player_index = static_cast<int32_t>(i);
    sendRoomState(msg, *room.players[i]);
  }
}

void Server::propogateGameState(int room_id) {
  Room& room = rooms_[static_cast<size_t>(room_id)];
  GameState msg;
  bool should_ping = false;
  std::array<std::optional<net::HConnection>, PLAYERS_PER_ROOM> recipients;
  {
    std::lock_guard<std::mutex> guard(room.lock);
    msg = room.game_state;
    // Counter values 0, 128, 256 and so on ping. That is the room's first broadcast ever and every
    // 128th after it, since the counter is never reset between matches.
    should_ping = room.should_ping_counter % kPingEvery == 0;
    room.should_ping_counter += 1;
    // The slots are copied along with the state, so the sends below use the recipients seen at the
    // moment of the copy.
    recipients = room.players;
  }
  // Every recipient gets the same bytes: the state is encoded once, into a
  // buffer of this thread's own. A ping (6 bytes) fits a string's own storage.
  thread_local std::string state_bytes;
  std::array<std::string, PLAYERS_PER_ROOM> ping_bytes;
  encodeMessageInto(state_bytes, MSG_GAME_STATE, msg);
  // Each player's state, then its ping, all handed over in one call, so that the
  // layer puts the whole broadcast on the wire at once.
  std::array<net::OutgoingMessage, 2 * PLAYERS_PER_ROOM> out;
  int count = 0;
  for (size_t i = 0; i < PLAYERS_PER_ROOM; ++i) {
    if (!recipients[i].has_value()) continue;
    // Entries point into state_bytes and ping_bytes, which stay alive until SendMessages returns.
    out[static_cast<size_t>(count++)] = {*recipients[i], state_bytes.data(), static_cast<uint32_t>(state_bytes.size()),
                                         net::kSendUnreliable};
    if (!should_ping) continue;
    // Each recipient gets its own ping buffer and its own clock reading.
    encodeMessageInto(ping_bytes[i], MSG_PING, PingMessage{wallClockMs()});
    out[static_cast<size_t>(count++)] = {*recipients[i], ping_bytes[i].data(),
                                         static_cast<uint32_t>(ping_bytes[i].size()), net::kSendReliable};
  }
  // At most eight entries are filled: one state per seated player and, on ping passes, one ping
  // each.
  network_interface_->SendMessages(out.data(), count, nullptr);
}

// ---------------------------------------------------------------------------
// Connection lifecycle

void Server::connectionStatusCallback(net::StatusChangedInfo* info) {
  // A status change that arrives while no server is set is ignored.
  if (current_callback_instance_ != nullptr) current_callback_instance_->onConnectionStatusChanged(info);
}

void Server::onConnectionStatusChanged(net::StatusChangedInfo* info) {
  switch (info->info.state) {
    case net::ConnectionState_Connecting:
      onNewClient(info);
      break;
    case net::ConnectionState_ClosedByPeer:
    case net::ConnectionState_ProblemDetectedLocally:
      onClientDisconnection(info);
      break;
    // Other states, Connected among them, need no action here.
    default:
      break;
  }
}

void Server::onNewClient(net::StatusChangedInfo* info) {
  const net::HConnection connection = info->conn;
  if (network_interface_->AcceptConnection(connection) != net::Result_OK) {
    // A connection that cannot be accepted is closed at once and never enters connected_clients_.
    network_interface_->CloseConnection(connection, 0, nullptr, false);
    std::cout << "WARNING: we failed to accept a connection" << std::endl;
    return;
  }
  if (!network_interface_->SetConnectionPollGroup(connection, poll_group_)) {
    network_interface_->CloseConnection(connection, 0, nullptr, false);
    std::cout << "WARNING: we failed to accept a connection because it could not be added to a poll group"
              << std::endl;
    return;
  }
  // -1 marks a client in the lobby, seated in no room; try_emplace leaves an existing entry as it
  // is.
  connected_clients_.try_emplace(connection, -1);
  std::cout << "we got a new connection!" << std::endl;
}

void Server::onClientDisconnection(net::StatusChangedInfo* info) {
  if (info->old_state != net::ConnectionState_Connected) return;
  const net::HConnection connection = info->conn;
  const auto it = connected_clients_.find(connection);
  // The room is left before the entry is erased, since leaveRoom writes -1 into that entry and
  // erase then removes it.
  if (it != connected_clients_.end() && it->second != -1) leaveRoom(connection, it->second);
  connected_clients_.erase(connection);
  network_interface_->CloseConnection(connection, 0, nullptr, false);
  std::cout << "client disconnected" << std::endl;
}

bool Server::leaveRoom(net::HConnection connection, int room_id) {
  Room& room = rooms_[static_cast<size_t>(room_id)];
  const std::optional<size_t> slot = room.playerIndexOfConnection(connection);
  if (!slot.has_value()) return false;
  {
    std::lock_guard<std::mutex> guard(room.lock);
    // The slot is cleared under the lock because the simulation thread copies players for each
    // broadcast.
    room.players[*slot].reset();
  }
  connected_clients_[connection] = -1;
  room.room_state.nicknames[*slot].clear();
  room.room_state.pings[*slot] = 0;
  room.room_state.num_connected -= 1;
  // A player leaving a running match ends it for everyone: the rest go back to RS_WAITING and keep
  // their seats.
  if (room.room_state.state == RS_PLAYING) room.endMatch();
  propogateRoomState(room_id);
  return true;
}

// ---------------------------------------------------------------------------
// Message dispatch and lobby

void Server::handleMessages() {
  // Messages come over in batches: one call to the layer for up to
  // kReceiveBatch of them. Each is released as soon as it is handled.
  std::array<net::MessagePtr, kReceiveBatch> batch;
  for (;;) {
    const int received = network_interface_->ReceiveMessagesOnPollGroup(poll_group_, batch.data(),
                                                                        static_cast<int>(batch.size()));
    // An empty poll ends the drain. Any nonempty batch loops back for more, so one call takes
    // everything queued.
    if (received == 0) return;
    if (received < 0) {
      std::cout << "WARNING: we failed to get a message from the poll group" << std::endl;
      return;
    }
    for (int i = 0; i < received; ++i) {
      handleMessage(*batch[static_cast<size_t>(i)]);
      batch[static_cast<size_t>(i)].reset();
    }
  }
}

void Server::handleMessage(const net::Message& message) {
  const net::HConnection connection = message.connection();
  // Messages from a connection absent from connected_clients_ are dropped before decoding.
  if (connected_clients_.find(connection) == connected_clients_.end()) return;
  // A message that cannot be decoded whole is dropped silently: every record
  // is read completely before anything acts on it.
  try {
    MessageReader reader(message.data(), message.size());
    switch (reader.readTag()) {
      case MSG_ROOM_REQUEST:
        onRoomRequest(connection, reader.readRecord<RoomRequest>());
        break;
      case MSG_CLIENT_INPUT:
        onClientInput(connection, reader.readRecord<InputMessage>());
        break;
      case MSG_PING: {
        // The clock is read as the echo is handled, before its record.
        const uint32_t now_ms = wallClockMs();
        onPingEcho(connection, reader.readRecord<PingMessage>(), now_ms);
        break;
      }
      default:
        // Lobby states, room states and unknown tags sent by a client are ignored.
        break;
    }
  } catch (const DecodeError&) {
  }
}

void Server::onRoomRequest(net::HConnection connection, const RoomRequest& request) {
  // A seated client may still list rooms, but cannot join or make another until it leaves its
  // room.
  const bool seated = connected_clients_.at(connection) != -1;
  switch (request.command) {
    case RR_LIST_ROOMS: {
      LobbyState lobby;
      for (size_t i = 0; i < MAX_ROOMS; ++i) {
        // Only rooms with at least one player are listed; empty rooms are reached through
        // RR_MAKE_ROOM instead.
        if (rooms_[i].room_state.num_connected > 0) lobby.available_rooms.push_back(static_cast<int32_t>(i));
      }
      sendLobbyState(lobby, connection);
      break;
    }
    case RR_JOIN_ROOM:
      if (seated || !joinRoom(connection, request.desired_room, request.nickname)) {
        std::cout << "error joining a room" << '\n';
      }
      break;
    case RR_MAKE_ROOM:
      if (seated || makeRoom(connection, request.nickname) == -1) {
        std::cout << "error making a room" << '\n';
      }
      break;
    default:
      break;
  }
}

bool Server::joinRoom(net::HConnection player, int room_id, const std::string& nickname) {
  if (room_id < 0 || room_id >= static_cast<int>(MAX_ROOMS)) return false;
  Room& room = rooms_[static_cast<size_t>(room_id)];
  // A full room refuses the join before any state changes.
  if (room.room_state.num_connected >= static_cast<int32_t>(PLAYERS_PER_ROOM)) return false;

  room.room_state.num_connected += 1;
  connected_clients_[player] = room_id;
  // The fourth join starts the match here, and the slot loop below then seats this player.
  if (room.room_state.num_connected == static_cast<int32_t>(PLAYERS_PER_ROOM)) room.startMatch();

  for (size_t i = 0; i < PLAYERS_PER_ROOM; ++i) {
    if (room.players[i].has_value()) continue;
    {
      std::lock_guard<std::mutex> guard(room.lock);
      room.players[i] = player;
    }
    // A nickname longer than MAX_NICKNAME_LENGTH is cut to that length; a shorter one is kept
    // whole.
    room.room_state.nicknames[i] = nickname.substr(0, MAX_NICKNAME_LENGTH);
    break;
  }
  // The ping goes out first, so the client's echo can fill its latency into the room state.
  sendPing(player);
  propogateRoomState(room_id);
  return true;
}

int Server::makeRoom(net::HConnection player, const std::string& nickname) {
  for (size_t i = 0; i < MAX_ROOMS; ++i) {
    // The first room with nobody in it is taken, so room ids are reused from the lowest up.
    if (rooms_[i].room_state.num_connected != 0) continue;
    const int room_id = static_cast<int>(i);
    joinRoom(player, room_id, nickname);
    propogateRoomState(room_id);
    return room_id;
  }
  return -1;
}

std::optional<std::pair<int, size_t>> Server::seatOf(net::HConnection connection) const {
  const auto it = connected_clients_.find(connection);
  // An unknown connection, or one still in the lobby at -1, has no seat.
  if (it == connected_clients_.end() || it->second == -1) return std::nullopt;
  const std::optional<size_t> slot = rooms_[static_cast<size_t>(it->second)].playerIndexOfConnection(connection);
  if (!slot.has_value()) return std::nullopt;
  return std::make_pair(it->second, *slot);
}

void Server::onClientInput(net::HConnection connection, const InputMessage& input) {
  const auto seat = seatOf(connection);
  if (!seat.has_value()) return;
  Room& room = rooms_[static_cast<size_t>(seat->first)];
  // Inputs sent while the room waits are dropped, so none carry over into the next match.
  if (room.room_state.state == RS_WAITING) return;
  room.feedInput(input, static_cast<int>(seat->second));
}

void Server::onPingEcho(net::HConnection connection, const PingMessage& echo, uint32_t now_ms) {
  // Sent at 4294967290 and received at 10, the subtraction gives 16 ms.
  const uint32_t ping = now_ms - echo.server_send_time;  // modulo 2^32: right across the wrap
  const auto seat = seatOf(connection);
  if (!seat.has_value()) return;
  // The measured ping is stored in the sender's slot, and the whole room is told at once.
  rooms_[static_cast<size_t>(seat->first)].room_state.pings[seat->second] = ping;
  propogateRoomState(seat->first);
}

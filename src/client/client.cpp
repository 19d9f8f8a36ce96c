#include "client/client.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

Client* Client::current_callback_instance_ = nullptr;

// A Client that was never started has no interface: there is nothing to close,
// send or receive, and the calls below do nothing.
Client::~Client() {
  if (current_callback_instance_ == this) current_callback_instance_ = nullptr;
  if (network_interface_ != nullptr) {
    network_interface_->CloseConnection(connection_, 0, "Client Exiting", true);
  }
}

void Client::start() {
  std::string error_msg;
  if (!net::InitNetworking(&error_msg)) {
    std::cout << "ERROR: Failed to Intialize Game Networking Sockets because: " << error_msg << std::endl;
    std::exit(1);
  }
  network_interface_ = net::NetworkingSockets();

  net::IPAddr server_address;
  server_address.Clear();
  std::ifstream config(SERVER_CONFIG_FILE, std::ios::binary);
  if (config.is_open()) {
    // The whole file is the address; a NUL inside it ends the text there, and
    // whatever the parse leaves is used, so its result is not looked at.
    std::string text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
    server_address.ParseString(text.c_str());
  } else {
    server_address.ParseString(DEFAULT_SERVER_ADDRESS);
  }

  connection_ = network_interface_->ConnectByIPAddress(server_address, &Client::connectionStatusCallback);
  if (connection_ == net::kInvalidConnection) {
    std::cout << "Server connection parameters were invalid!" << std::endl;
  }
}

void Client::runCallbacks() {
  current_callback_instance_ = this;
  if (network_interface_ != nullptr) {
    network_interface_->RunCallbacks();
  }
}

void Client::connectionStatusCallback(net::StatusChangedInfo* info) {
  if (current_callback_instance_ != nullptr) current_callback_instance_->onConnectionStatusChanged(info);
}

void Client::onConnectionStatusChanged(net::StatusChangedInfo* info) {
  switch (info->info.state) {
    case net::ConnectionState_Connected:
      connected = true;
      break;
    case net::ConnectionState_ClosedByPeer:
    case net::ConnectionState_ProblemDetectedLocally:
      connected = false;
      std::cout << "We lost connection the server" << std::endl;
      // At once: no frame runs after this and nothing is torn down in order.
      std::_Exit(1);
    default:
      break;
  }
}

namespace {

template <class Record>
void sendRecord(net::Sockets* sockets, net::HConnection connection, uint16_t tag, const Record& record,
                int flags) {
  if (sockets == nullptr) {
    return;
  }
  const std::string bytes = encodeMessage(tag, record);
  sockets->SendMessageToConnection(connection, bytes.data(), static_cast<uint32_t>(bytes.size()), flags);
}

}  // namespace

void Client::sendRoomRequest(const RoomRequest& room_request) {
  sendRecord(network_interface_, connection_, MSG_ROOM_REQUEST, room_request, net::kSendReliable);
}

void Client::sendInput(const InputMessage& input) {
  sendRecord(network_interface_, connection_, MSG_CLIENT_INPUT, input, net::kSendUnreliable);
}

void Client::sendPing(const PingMessage& ping) {
  sendRecord(network_interface_, connection_, MSG_PING, ping, net::kSendReliable);
}

void Client::updateRoomList() {
  RoomRequest request;
  request.command = RR_LIST_ROOMS;
  request.desired_room = -1;
  sendRoomRequest(request);
}

void Client::joinRoom(uint16_t desired_room) {
  RoomRequest request;
  request.command = RR_JOIN_ROOM;
  request.desired_room = desired_room;
  request.nickname = nickname;
  sendRoomRequest(request);
}

void Client::makeRoom() {
  RoomRequest request;
  request.command = RR_MAKE_ROOM;
  request.desired_room = -1;
  request.nickname = nickname;
  sendRoomRequest(request);
}

void simulateTick(GameState& state, const InputMessage& input, uint8_t player) {
  updatePlayerState(state, input, DESIRED_TICK_LENGTH, player);
  updateGameState(state, DESIRED_TICK_LENGTH);
  state.tick = input.tick;
}

void Client::saveFrame(InputMessage input) {
  input_history.emplace_back(input, game_state);
  if (input_history.size() > INPUT_HISTORY_CAPACITY) {
    input_history.pop_front();
  }
}

void Client::processIncomingMessages() {
  if (network_interface_ == nullptr) {
    return;
  }
  while (true) {
    net::MessagePtr incoming_msg;
    const int received = network_interface_->ReceiveMessagesOnConnection(connection_, &incoming_msg, 1);
    if (received == 0) {
      return;
    }
    if (received < 0) {
      std::cout << "WARNING: we failed to get a message from the poll group" << std::endl;
      return;
    }

    handleMessage(incoming_msg->data(), incoming_msg->size());
    incoming_msg.reset();
  }
}

void Client::handleMessage(const void* data, uint32_t size) {
  try {
    MessageReader reader(data, size);
    const uint16_t type = reader.readTag();
    switch (type) {
      case MSG_LOBBY_STATE: {
        const auto lobby_state_msg = reader.readRecord<LobbyState>();
        rooms.assign(lobby_state_msg.available_rooms.begin(), lobby_state_msg.available_rooms.end());
        break;
      }
      case MSG_ROOM_STATE: {
        const auto room_state_msg = reader.readRecord<RoomState>();
        const bool was_playing = room_state.has_value() && room_state->state == RS_PLAYING;
        if (room_state_msg.state == RS_PLAYING && !was_playing) {
          resetGameState(game_state);
        }
        room_state = room_state_msg;
        break;
      }
      case MSG_PING:
        sendPing(reader.readRecord<PingMessage>());
        break;
      case MSG_GAME_STATE:
        reconcile(reader.readRecord<GameState>());
        break;
      default:
        std::cout << "WARN: we got an unexpected message type from the server: " << type << std::endl;
        break;
    }
  } catch (const DecodeError& e) {
    // A truncated or lying message changes nothing; the next one is handled.
    std::cout << "WARNING: dropped a message from the server that could not be decoded: " << e.what()
              << std::endl;
  }
}

// Reconciliation of one server state with the prediction.
// Find the oldest history entry whose input carries the server's tick. If its
// predicted state equals the server's (within the tolerance of GameState's
// equality) the prediction stands and nothing changes. Otherwise overwrite that
// entry's state with the server's, replay every later stored input through the
// same rules the match scene ran (own player's input, then one world step),
// storing each result in its entry, and adopt the newest entry's state as the
// prediction. A tick that is not in the history changes nothing.
void Client::reconcile(const GameState& game_state_msg) {
  if (!room_state.has_value() || room_state->state != RS_PLAYING) {
    return;
  }
  const auto player = static_cast<uint8_t>(room_state->player_index);

  bool is_recomputing = false;
  bool found_id = false;
  GameState running_gamestate;
  for (auto& [input, stored_state] : input_history) {
    if (is_recomputing) {
      simulateTick(running_gamestate, input, player);
      stored_state = running_gamestate;
      continue;
    }
    if (input.tick == game_state_msg.tick) {
      found_id = true;
      if (game_state_msg == stored_state) {
        break;
      }
      stored_state = game_state_msg;
      running_gamestate = game_state_msg;
      is_recomputing = true;
    }
  }

  if (is_recomputing) {
    game_state = input_history.back().second;
  }
  if (!found_id) {
    std::cout << "we didn't find id: " << game_state_msg.tick << " and we're on id: " << game_state.tick
              << std::endl;
  }
}

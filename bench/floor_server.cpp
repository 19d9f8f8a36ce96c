// kelvaro-floor-server: the least machinery that carries Kelvaro's lobby and
// matches, as a floor for kelvaro-server's CPU under the load tool.
//
// It puts the same datagrams on the wire as kelvaro-server: ENet with 2
// channels (reliable messages on channel 0, unreliable ones unsequenced on
// channel 1), the same message encodings, the same answers to list, join and
// make requests, a ping to each joiner, a room state to every player after each
// join, leave and ping echo, and while a room plays, a pass about every 15 ms
// that applies the inputs of each owed tick, steps the model and sends the
// match state to the four players, with a ping to each on every 128th pass.
// What it leaves out is everything between the game and ENet: one thread
// drives one ENet host and all 16 rooms, with no locks, no hand-offs and no
// copies of received packets.
//
// With --idle-threads it also runs, beside that one thread, the threads that
// kelvaro-server must keep doing nothing but sleep: one per room, waking every
// 15 ms as an empty pass of a room's loop does, and a main loop that sleeps
// 10 ms. What those cost is what no change to how kelvaro-server sends and
// receives can save.
//
//   kelvaro-floor-server [--port N] [--idle-threads]      (port default 25565)
#include <enet/enet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "game_state.h"
#include "network_signals.h"
#include "server/server.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr size_t kPeers = 128;  // the load tool's 64 clients, twice over
constexpr size_t kChannels = 2;
constexpr uint8_t kReliableChannel = 0;
constexpr uint8_t kUnreliableChannel = 1;
constexpr uint32_t kTimeoutMs = 10000;
constexpr uint32_t kPingEvery = 128;
// A pass, then a 15 ms sleep: how often a playing room of kelvaro-server
// broadcasts when its passes cost next to nothing.
constexpr auto kPassInterval = std::chrono::milliseconds(15);

struct Room {
  RoomState room_state;
  GameState game_state;
  std::array<ENetPeer*, PLAYERS_PER_ROOM> players{};
  std::vector<std::pair<InputMessage, int>> queue;  // inputs not applied yet, with their slot
  std::array<bool, PLAYERS_PER_ROOM> ready{};
  bool ticking = false;  // past the runway
  uint32_t tick = 0;
  double accumulator = 0.0;
  Clock::time_point last_pass, next_pass;
  uint32_t should_ping_counter = 0;
};

struct Floor {
  ENetHost* host = nullptr;
  std::array<Room, MAX_ROOMS> rooms;
  std::string buffer;  // encode buffer, reused

  // A peer's room (-1 for none) rides in its user data.
  static int roomOf(const ENetPeer* peer) { return static_cast<int>(reinterpret_cast<intptr_t>(peer->data)); }
  static void setRoom(ENetPeer* peer, int room) { peer->data = reinterpret_cast<void*>(static_cast<intptr_t>(room)); }

  uint32_t wallClockMs() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
  }

  template <class Record>
  ENetPacket* packetOf(uint16_t tag, const Record& record, bool reliable) {
    encodeMessageInto(buffer, tag, record);
    return enet_packet_create(buffer.data(), buffer.size(),
                              reliable ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNSEQUENCED);
  }

  static void send(ENetPeer* peer, ENetPacket* packet, bool reliable) {
    if (enet_peer_send(peer, reliable ? kReliableChannel : kUnreliableChannel, packet) < 0 &&
        packet->referenceCount == 0) {
      enet_packet_destroy(packet);
    }
  }

  template <class Record>
  void sendTo(ENetPeer* peer, uint16_t tag, const Record& record, bool reliable) {
    send(peer, packetOf(tag, record, reliable), reliable);
  }

  void sendPing(ENetPeer* peer) { sendTo(peer, MSG_PING, PingMessage{wallClockMs()}, true); }

  void propagateRoomState(Room& room) {
    RoomState msg = room.room_state;
    for (size_t i = 0; i < PLAYERS_PER_ROOM; ++i) {
      if (room.players[i] == nullptr) continue;
      msg.player_index = static_cast<int32_t>(i);
      sendTo(room.players[i], MSG_ROOM_STATE, msg, true);
    }
  }

  // One packet for the four players: ENet counts its references.
  void propagateGameState(Room& room) {
    const bool should_ping = room.should_ping_counter % kPingEvery == 0;
    room.should_ping_counter += 1;
    ENetPacket* packet = packetOf(MSG_GAME_STATE, room.game_state, false);
    for (ENetPeer* peer : room.players) {
      if (peer == nullptr) continue;
      send(peer, packet, false);
      if (should_ping) sendPing(peer);
    }
    if (packet->referenceCount == 0) enet_packet_destroy(packet);
  }

  bool joinRoom(ENetPeer* peer, int room_id, const std::string& nickname) {
    if (room_id < 0 || room_id >= static_cast<int>(MAX_ROOMS)) return false;
    Room& room = rooms[static_cast<size_t>(room_id)];
    if (room.room_state.num_connected >= static_cast<int32_t>(PLAYERS_PER_ROOM)) return false;
    room.room_state.num_connected += 1;
    setRoom(peer, room_id);
    if (room.room_state.num_connected == static_cast<int32_t>(PLAYERS_PER_ROOM)) {
      resetGameState(room.game_state);
      room.room_state.state = RS_PLAYING;
      room.ready = {};
      room.ticking = false;
    }
    for (size_t i = 0; i < PLAYERS_PER_ROOM; ++i) {
      if (room.players[i] != nullptr) continue;
      room.players[i] = peer;
      room.room_state.nicknames[i] = nickname.substr(0, MAX_NICKNAME_LENGTH);
      break;
    }
    sendPing(peer);
    propagateRoomState(room);
    return true;
  }

  void onRoomRequest(ENetPeer* peer, const RoomRequest& request) {
    const bool seated = roomOf(peer) != -1;
    if (request.command == RR_LIST_ROOMS) {
      LobbyState lobby;
      for (size_t i = 0; i < MAX_ROOMS; ++i) {
        if (rooms[i].room_state.num_connected > 0) lobby.available_rooms.push_back(static_cast<int32_t>(i));
      }
      sendTo(peer, MSG_LOBBY_STATE, lobby, true);
    } else if (request.command == RR_JOIN_ROOM) {
      if (!seated) joinRoom(peer, request.desired_room, request.nickname);
    } else if (request.command == RR_MAKE_ROOM && !seated) {
      for (size_t i = 0; i < MAX_ROOMS; ++i) {
        if (rooms[i].room_state.num_connected != 0) continue;
        joinRoom(peer, static_cast<int>(i), request.nickname);
        propagateRoomState(rooms[i]);
        break;
      }
    }
  }

  int slotOf(const Room& room, ENetPeer* peer) const {
    for (size_t i = 0; i < PLAYERS_PER_ROOM; ++i) {
      if (room.players[i] == peer) return static_cast<int>(i);
    }
    return -1;
  }

  void onInput(ENetPeer* peer, const InputMessage& input) {
    if (roomOf(peer) == -1) return;
    Room& room = rooms[static_cast<size_t>(roomOf(peer))];
    const int slot = slotOf(room, peer);
    if (slot < 0 || room.room_state.state == RS_WAITING) return;
    room.queue.emplace_back(input, slot);
    if (room.ticking) return;
    // The runway: every player has sent an input stamped CLIENT_RUNWAY or later.
    if (input.tick >= CLIENT_RUNWAY) room.ready[static_cast<size_t>(slot)] = true;
    if (std::all_of(room.ready.begin(), room.ready.end(), [](bool r) { return r; })) {
      room.ticking = true;
      room.tick = 0;
      room.accumulator = DESIRED_TICK_LENGTH;  // the first pass simulates tick 0 at once
      room.last_pass = room.next_pass = Clock::now();
    }
  }

  void onPingEcho(ENetPeer* peer, const PingMessage& echo, uint32_t now_ms) {
    if (roomOf(peer) == -1) return;
    Room& room = rooms[static_cast<size_t>(roomOf(peer))];
    const int slot = slotOf(room, peer);
    if (slot < 0) return;
    room.room_state.pings[static_cast<size_t>(slot)] = now_ms - echo.server_send_time;
    propagateRoomState(room);
  }

  void onReceive(ENetPeer* peer, const ENetPacket* packet) {
    try {
      MessageReader reader(packet->data, packet->dataLength);
      switch (reader.readTag()) {
        case MSG_ROOM_REQUEST:
          onRoomRequest(peer, reader.readRecord<RoomRequest>());
          break;
        case MSG_CLIENT_INPUT:
          onInput(peer, reader.readRecord<InputMessage>());
          break;
        case MSG_PING: {
          const uint32_t now_ms = wallClockMs();
          onPingEcho(peer, reader.readRecord<PingMessage>(), now_ms);
          break;
        }
        default:
          break;
      }
    } catch (const DecodeError&) {
    }
  }

  void onDisconnect(ENetPeer* peer) {
    const int room_id = roomOf(peer);
    setRoom(peer, -1);
    if (room_id == -1) return;
    Room& room = rooms[static_cast<size_t>(room_id)];
    const int slot = slotOf(room, peer);
    if (slot < 0) return;
    room.players[static_cast<size_t>(slot)] = nullptr;
    room.room_state.nicknames[static_cast<size_t>(slot)].clear();
    room.room_state.pings[static_cast<size_t>(slot)] = 0;
    room.room_state.num_connected -= 1;
    room.room_state.state = RS_WAITING;
    room.queue.clear();
    room.ticking = false;
    propagateRoomState(room);
  }

  // One pass of a ticking room: the owed ticks, then the broadcast.
  void pass(Room& room, Clock::time_point now) {
    room.accumulator += std::chrono::duration<double>(now - room.last_pass).count();
    room.last_pass = now;
    while (room.accumulator >= DESIRED_TICK_LENGTH) {
      room.accumulator -= DESIRED_TICK_LENGTH;
      auto& queue = room.queue;
      size_t kept = 0;
      for (size_t i = 0; i < queue.size(); ++i) {
        const auto& [input, slot] = queue[i];
        if (input.tick > room.tick) {
          queue[kept++] = queue[i];
        } else if (input.tick == room.tick) {
          updatePlayerState(room.game_state, input, DESIRED_TICK_LENGTH, static_cast<uint8_t>(slot));
        }
      }
      queue.resize(kept);
      updateGameState(room.game_state, DESIRED_TICK_LENGTH);
      room.game_state.tick = room.tick++;
    }
    propagateGameState(room);
  }

  // Runs the passes that are due; the milliseconds until the next one (or a
  // long wait when no room ticks).
  uint32_t runDuePasses() {
    const auto now = Clock::now();
    auto next = now + std::chrono::milliseconds(100);
    for (Room& room : rooms) {
      if (!room.ticking) continue;
      if (room.next_pass <= now) {
        pass(room, now);
        room.next_pass += kPassInterval;
        if (room.next_pass <= now) room.next_pass = now + kPassInterval;
      }
      next = std::min(next, room.next_pass);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return wait > 0 ? static_cast<uint32_t>(wait) : 0;
  }

  void handle(ENetEvent& event) {
    switch (event.type) {
      case ENET_EVENT_TYPE_CONNECT:
        setRoom(event.peer, -1);
        enet_peer_timeout(event.peer, ENET_PEER_TIMEOUT_LIMIT, kTimeoutMs, kTimeoutMs);
        // A throttle that never falls, as kelvaro-server's layer keeps it.
        enet_peer_throttle_configure(event.peer, ENET_PEER_PACKET_THROTTLE_INTERVAL,
                                     ENET_PEER_PACKET_THROTTLE_SCALE, 0);
        event.peer->packetThrottle = ENET_PEER_PACKET_THROTTLE_SCALE;
        break;
      case ENET_EVENT_TYPE_RECEIVE:
        onReceive(event.peer, event.packet);
        enet_packet_destroy(event.packet);
        break;
      case ENET_EVENT_TYPE_DISCONNECT:
        onDisconnect(event.peer);
        break;
      case ENET_EVENT_TYPE_NONE:
        break;
    }
  }
};
}  // namespace

int main(int argc, char** argv) {
  uint16_t port = PORT;
  bool idle_threads = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--idle-threads") == 0) {
      idle_threads = true;
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--idle-threads]\n", argv[0]);
      return 2;
    }
  }
  if (idle_threads) {
    auto sleeper = [](std::chrono::milliseconds period) {
      for (;;) std::this_thread::sleep_for(period);
    };
    for (size_t i = 0; i < MAX_ROOMS; ++i) std::thread(sleeper, std::chrono::milliseconds(15)).detach();
    std::thread(sleeper, std::chrono::milliseconds(10)).detach();
  }
  if (enet_initialize() != 0) {
    std::fprintf(stderr, "ENet could not be initialised\n");
    return 1;
  }
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  address.port = port;
  static Floor floor;
  floor.host = enet_host_create(&address, kPeers, kChannels, 0, 0);
  if (floor.host == nullptr) {
    std::fprintf(stderr, "could not listen on UDP port %u\n", port);
    return 1;
  }
  floor.host->maximumPacketSize = net::kMaxMessageSize;
  for (size_t i = 0; i < MAX_ROOMS; ++i) floor.rooms[i].room_state.current_room = static_cast<int32_t>(i);
  std::printf("kelvaro-floor-server on UDP port %u\n", port);
  std::fflush(stdout);

  ENetEvent event;
  for (;;) {
    const uint32_t wait = floor.runDuePasses();
    if (enet_host_service(floor.host, &event, wait) > 0) {
      do {
        floor.handle(event);
      } while (enet_host_check_events(floor.host, &event) > 0);
    }
  }
}

/*
 * Replays byte scripts against a Server or a Client without a real network and returns the first
 * broken rule as text, or an empty string when every rule held. Script reads bytes, yielding 0
 * past the end, little-endian 16-bit values and length-prefixed messages. The server run admits
 * eight made-up handles, lets each op byte pick one of them and an action, and checks rooms and
 * seats after every op. The client run feeds it messages and predicted ticks, then checks its
 * input history stays within capacity.
 */
#include "support/scripted_drives.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <streambuf>
#include <thread>

#include "client/client.h"
#include "network_signals.h"
#include "server/server.h"
#include "support/game_test_access.h"
#include "support/server_test_access.h"

namespace {

class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ == size_; }
  // Yields 0 once the script is used up, so a script cut short still parses to its end.
  uint8_t byte() { return done() ? 0 : data_[at_++]; }
  uint16_t u16() {
    const uint8_t low = byte();
    // Low byte first: for example, 0x34 then 0x12 gives 0x1234.
    return static_cast<uint16_t>(low | (byte() << 8));
  }
  // A length-prefixed block; cut short where the script ends.
  net::MessagePtr message(net::HConnection connection) {
    // Clipped to what is left: asking for 100 bytes with 10 remaining takes those 10 and ends the
    // script.
    const size_t asked = u16();
    const size_t length = std::min(asked, size_ - at_);
    net::MessagePtr m = net::Message::MakeForTesting(connection, data_ + at_, static_cast<uint32_t>(length));
    at_ += length;
    return m;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

class NullBuffer : public std::streambuf {
 protected:
  // Returns `c` rather than EOF, so the stream never goes into a failed state.
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

constexpr size_t kConnections = 8;
constexpr net::HConnection kFirstHandle = 0x70000000u;  // far from any handle the net layer hands out

// Bit i sets the i-th field in the listed order. For example, 0x201 sets up (bit 0) and hit (bit
// 9); bits above 9 are ignored.
InputMessage inputOf(uint32_t tick, uint16_t buttons) {
  InputMessage input{};
  input.tick = tick;
  bool* fields[] = {&input.up,          &input.down,        &input.left,        &input.right, &input.target_up,
                    &input.target_down, &input.target_left, &input.target_right, &input.jump, &input.hit};
  for (size_t i = 0; i < 10; ++i) *fields[i] = (buttons >> i) & 1;
  return input;
}

// One tick as the match scene runs it.
void predictTick(Client& client, const InputMessage& input) {
  // Falls back to player 0 when the client has no room state yet.
  const auto player = static_cast<uint8_t>(client.room_state.has_value() ? client.room_state->player_index : 0);
  simulateTick(client.game_state, input, player);
  client.saveFrame(input);
}

// Per room, checks that each seated connection maps back to that room, that free slots hold no
// nickname and no ping, that num_connected equals the filled slots, and that a room plays exactly
// when all slots are full. Then it checks that each handle in a room fills exactly one of its
// slots.
std::string brokenInvariant(Server& server, const std::array<net::HConnection, kConnections>& handles) {
  for (int r = 0; r < static_cast<int>(MAX_ROOMS); ++r) {
    Room& room = server.room(r);
    const std::string where = "room " + std::to_string(r) + ": ";
    int filled = 0;
    for (size_t i = 0; i < PLAYERS_PER_ROOM; ++i) {
      if (room.players[i].has_value()) {
        ++filled;
        if (server.roomOfConnection(*room.players[i]) != r) return where + "a seated player's entry names another room";
      } else if (!room.room_state.nicknames[i].empty() || room.room_state.pings[i] != 0) {
        return where + "a free slot keeps a nickname or a ping";
      }
    }
    if (room.room_state.num_connected != filled) return where + "player count differs from the filled slots";
    if ((room.room_state.state == RS_PLAYING) != (filled == static_cast<int>(PLAYERS_PER_ROOM))) {
      return where + "plays without four players, or waits with four";
    }
  }
  for (const net::HConnection handle : handles) {
    const std::optional<int> room = server.roomOfConnection(handle);
    // A handle with no room, or with room -1, has no seat to count.
    if (!room.has_value() || *room == -1) continue;
    int slots = 0;
    for (const auto& player : server.room(*room).players) slots += player == handle ? 1 : 0;
    if (slots != 1) return "a connection holds " + std::to_string(slots) + " slots in its room";
  }
  return "";
}

}  // namespace

void silenceStandardOutput() {
  // The redirect lasts for the rest of the process; the buffer is static so it outlives every
  // write.
  static NullBuffer null_buffer;
  std::cout.rdbuf(&null_buffer);
}

std::string runServerScript(const uint8_t* data, size_t size) {
  Server server;
  ServerTestAccess::openWithoutListening(server);
  // The simulation threads wait at most a millisecond at a time, so that a
  // step that ends a match does not wait out a whole poll interval.
  for (int i = 0; i < static_cast<int>(MAX_ROOMS); ++i) {
    server.room(i).clock.sleep = [](std::chrono::milliseconds d) {
      std::this_thread::sleep_for(std::min(d, std::chrono::milliseconds(1)));
    };
  }
  std::array<net::HConnection, kConnections> handles{};
  net::HConnection next = kFirstHandle;
  // Handles run from 0x70000000 to 0x70000007, each admitted without a real connection.
  for (auto& handle : handles) {
    handle = next++;
    ServerTestAccess::admit(server, handle);
  }

  Script script(data, size);
  while (!script.done()) {
    const uint8_t op = script.byte();
    // The low three bits pick the handle and bits 3 and 4 pick the action. For example, op 0x31
    // gives handle 1 and action 2, a close, and because bit 0x20 is set it reports
    // ProblemDetectedLocally.
    net::HConnection& handle = handles[op & 7];
    switch ((op >> 3) & 3) {
      case 0:
      case 1: {
        const net::MessagePtr message = script.message(handle);
        if (message) ServerTestAccess::handleMessage(server, *message);
        break;
      }
      case 2: {
        net::StatusChangedInfo info{handle,
                                    {(op & 0x20) ? net::ConnectionState_ProblemDetectedLocally
                                                 : net::ConnectionState_ClosedByPeer,
                                     0, ""},
                                    net::ConnectionState_Connected};
        server.onConnectionStatusChanged(&info);
        // The closed handle is replaced by a fresh admitted one, so all eight slots stay live.
        handle = next++;
        ServerTestAccess::admit(server, handle);
        break;
      }
      default: {
        // The new state is s % 6 and the old one s / 6 % 6; for example, s = 20 gives new state 2
        // and old state 3.
        const uint8_t s = script.byte();
        net::StatusChangedInfo info{handle,
                                    {static_cast<net::ConnectionState>(s % 6), 0, ""},
                                    static_cast<net::ConnectionState>(s / 6 % 6)};
        server.onConnectionStatusChanged(&info);
        break;
      }
    }
    std::string broken = brokenInvariant(server, handles);
    if (!broken.empty()) return broken;
  }
  return "";
}

std::string runClientScript(const uint8_t* data, size_t size) {
  std::string error;
  if (!net::InitNetworking(&error)) return "net layer: " + error;
  Client client;
  // Ping echoes go through the layer to a handle it does not know, and are refused.
  GameTestAccess::network_interface(client) = net::NetworkingSockets();
  GameTestAccess::connection(client) = kFirstHandle;

  Script script(data, size);
  while (!script.done()) {
    const uint8_t op = script.byte();
    // One byte picks among three actions: a message, one tick with explicit tick and buttons, or a
    // run of ticks.
    switch (op % 3) {
      case 0: {
        const net::MessagePtr message = script.message(GameTestAccess::connection(client));
        if (!message) break;
        GameTestAccess::handleMessage(client, *message);
        break;
      }
      case 1: {
        const uint16_t tick = script.u16();
        predictTick(client, inputOf(tick, script.u16()));
        break;
      }
      default: {
        // Up to 255 ticks, each following the game state's current tick, with buttons i*37; bits
        // above 9 are ignored.
        const uint8_t ticks = script.byte();
        for (uint8_t i = 0; i < ticks; ++i) {
          predictTick(client, inputOf(client.game_state.tick + 1, static_cast<uint16_t>(i * 37u)));
        }
        break;
      }
    }
    if (client.input_history.size() > INPUT_HISTORY_CAPACITY) return "the input history outgrew its capacity";
  }
  return "";
}

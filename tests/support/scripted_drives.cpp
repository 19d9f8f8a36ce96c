#include "support/scripted_drives.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <thread>
#include <type_traits>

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
  uint8_t byte() { return done() ? 0 : data_[at_++]; }
  uint16_t u16() {
    const uint8_t low = byte();
    return static_cast<uint16_t>(low | (byte() << 8));
  }
  // A length-prefixed block; cut short where the script ends.
  net::MessagePtr message(net::HConnection connection) {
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
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

constexpr size_t kConnections = 8;
constexpr net::HConnection kFirstHandle = 0x70000000u;  // far from any handle the net layer hands out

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
  const auto player = static_cast<uint8_t>(client.room_state.has_value() ? client.room_state->player_index : 0);
  simulateTick(client.game_state, input, player);
  client.saveFrame(input);
}

// Visits every field of a record through its serialize(); remembers whether
// every float and double is finite.
struct FiniteCheck {
  bool finite = true;
  template <class... Fields>
  void operator()(Fields&... fields) {
    (visit(fields), ...);
  }
  template <class T>
  void visit(T& field) {
    if constexpr (std::is_floating_point_v<T>) {
      finite = finite && std::isfinite(field);
    } else if constexpr (!std::is_arithmetic_v<T>) {
      field.serialize(*this);
    }
  }
};

// One room's monotonic clock, stepped by the script instead of the machine:
// the simulation thread's sleeps wait for passes that the script grants, and
// each granted sleep moves the room's time on by exactly the time asked for.
// So a match advances by the script's steps, the same way on every run, and
// the thread is parked in a sleep whenever the script acts.
class SteppedClock {
 public:
  explicit SteppedClock(Room& room) : room_(room) {}

  std::chrono::steady_clock::time_point now() {
    std::lock_guard<std::mutex> guard(mu_);
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns_));
  }

  void sleep(std::chrono::milliseconds duration) {
    for (;;) {
      {
        std::unique_lock<std::mutex> guard(mu_);
        parked_ = true;
        changed_.notify_all();
        if (changed_.wait_for(guard, std::chrono::microseconds(200), [&] { return grants_ > 0; })) {
          --grants_;
          now_ns_ += std::chrono::nanoseconds(duration).count();
          parked_ = false;
          changed_.notify_all();
          return;
        }
      }
      // A match that has ended must not wait for passes: its thread is joined.
      bool playing;
      {
        std::lock_guard<std::mutex> guard(room_.lock);
        playing = room_.room_state.state == RS_PLAYING;
      }
      if (!playing) {
        std::lock_guard<std::mutex> guard(mu_);
        parked_ = false;
        return;
      }
    }
  }

  void grant(unsigned passes) {
    std::lock_guard<std::mutex> guard(mu_);
    grants_ += passes;
    changed_.notify_all();
  }

  // Waits until the thread has used every granted pass and sleeps again;
  // false when it has not within `bound`.
  bool settle(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> guard(mu_);
    return changed_.wait_for(guard, bound, [&] { return parked_ && grants_ == 0; });
  }

  void reset() {
    std::lock_guard<std::mutex> guard(mu_);
    now_ns_ = 0;
    grants_ = 0;
    parked_ = false;
  }

 private:
  Room& room_;
  std::mutex mu_;
  std::condition_variable changed_;
  int64_t now_ns_ = 0;
  unsigned grants_ = 0;
  bool parked_ = false;
};

// One server for every script, built on first use and kept for the process,
// so that a script pays only for its own steps. Each script leaves it as it
// found it (see endScript).
struct ReusedServer {
  Server server;
  std::array<std::unique_ptr<SteppedClock>, MAX_ROOMS> clocks;

  ReusedServer() {
    ServerTestAccess::openWithoutListening(server);
    for (size_t i = 0; i < MAX_ROOMS; ++i) {
      SteppedClock* clock = (clocks[i] = std::make_unique<SteppedClock>(server.room(static_cast<int>(i)))).get();
      server.room(static_cast<int>(i)).clock.now = [clock] { return clock->now(); };
      server.room(static_cast<int>(i)).clock.sleep = [clock](std::chrono::milliseconds d) { clock->sleep(d); };
    }
  }
};

ReusedServer& reusedServer() {
  // Never destroyed: nothing of it may run at exit, after the net layer has gone.
  static ReusedServer* reused = new ReusedServer();
  return *reused;
}

constexpr auto kSettleBound = std::chrono::seconds(10);

// Waits until every playing room's thread has used its passes.
std::string settleRooms(ReusedServer& reused) {
  for (size_t r = 0; r < MAX_ROOMS; ++r) {
    if (reused.server.room(static_cast<int>(r)).room_state.state != RS_PLAYING) continue;
    if (!reused.clocks[r]->settle(kSettleBound)) {
      return "room " + std::to_string(r) + ": its simulation thread did not come back to its sleep";
    }
  }
  return "";
}

std::string brokenInvariant(Server& server, const std::array<net::HConnection, kConnections>& handles) {
  for (int r = 0; r < static_cast<int>(MAX_ROOMS); ++r) {
    Room& room = server.room(r);
    const auto broken = [r](const char* what) { return "room " + std::to_string(r) + ": " + what; };
    int filled = 0;
    for (size_t i = 0; i < PLAYERS_PER_ROOM; ++i) {
      if (room.players[i].has_value()) {
        ++filled;
        if (server.roomOfConnection(*room.players[i]) != r) return broken("a seated player's entry names another room");
      } else if (!room.room_state.nicknames[i].empty() || room.room_state.pings[i] != 0) {
        return broken("a free slot keeps a nickname or a ping");
      }
      if (room.room_state.nicknames[i].size() > MAX_NICKNAME_LENGTH) return broken("a nickname is over its length");
    }
    if (room.room_state.num_connected != filled) return broken("player count differs from the filled slots");
    if ((room.room_state.state == RS_PLAYING) != (filled == static_cast<int>(PLAYERS_PER_ROOM))) {
      return broken("plays without four players, or waits with four");
    }
    if (room.room_state.state == RS_WAITING) {
      // Its match state last changed while it played, and was checked then.
      if (room.queuedInputs() != 0) return broken("waits with inputs queued");
      continue;
    }
    for (const size_t queued : room.queuedInputsPerSlot()) {
      if (queued > MAX_PENDING_INPUTS) return broken("a slot has more inputs queued than allowed");
    }
    GameState state;
    {
      std::lock_guard<std::mutex> guard(room.lock);
      state = room.game_state;
    }
    FiniteCheck check;
    state.serialize(check);
    if (!check.finite) return broken("its match state holds a value that is not finite");
    if (state.ball_state > BALL_STATE_GAME_OVER) return broken("its ball is in no known state");
  }
  if (server.connectedClientCount() > kConnections) return "the server keeps more connections than were admitted";
  for (const net::HConnection handle : handles) {
    const std::optional<int> room = server.roomOfConnection(handle);
    if (!room.has_value() || *room == -1) continue;
    int slots = 0;
    for (const auto& player : server.room(*room).players) slots += player == handle ? 1 : 0;
    if (slots != 1) return "a connection holds " + std::to_string(slots) + " slots in its room";
  }
  return "";
}

// Every connection of the script leaves; the server must then be as it was
// built, so that the next script starts from the same place.
std::string endScript(ReusedServer& reused, const std::array<net::HConnection, kConnections>& handles) {
  Server& server = reused.server;
  for (const net::HConnection handle : handles) {
    net::StatusChangedInfo info{handle, {net::ConnectionState_ClosedByPeer, 0, ""}, net::ConnectionState_Connected};
    server.onConnectionStatusChanged(&info);
  }
  std::string broken;
  if (server.connectedClientCount() != 0) broken = "a connection stays after every connection has left";
  for (int r = 0; r < static_cast<int>(MAX_ROOMS) && broken.empty(); ++r) {
    Room& room = server.room(r);
    bool empty = room.room_state.num_connected == 0 && room.room_state.state == RS_WAITING && room.queuedInputs() == 0;
    for (size_t i = 0; i < PLAYERS_PER_ROOM; ++i) {
      empty = empty && !room.players[i].has_value() && room.room_state.nicknames[i].empty() &&
              room.room_state.pings[i] == 0;
    }
    if (!empty) broken = "room " + std::to_string(r) + ": not empty after every connection has left";
  }
  // What a room keeps from match to match, put back as built.
  for (int r = 0; r < static_cast<int>(MAX_ROOMS); ++r) {
    std::lock_guard<std::mutex> guard(server.room(r).lock);
    server.room(r).should_ping_counter = 0;
    server.room(r).game_state = GameState{};
  }
  for (auto& clock : reused.clocks) clock->reset();
  return broken;
}

}  // namespace

void silenceStandardOutput() {
  static NullBuffer null_buffer;
  std::cout.rdbuf(&null_buffer);
}

std::string runServerScript(const uint8_t* data, size_t size) {
  ReusedServer& reused = reusedServer();
  Server& server = reused.server;
  std::array<net::HConnection, kConnections> handles{};
  net::HConnection next = kFirstHandle;
  for (auto& handle : handles) {
    handle = next++;
    ServerTestAccess::admit(server, handle);
  }

  std::string broken;
  Script script(data, size);
  while (!script.done() && broken.empty()) {
    const uint8_t op = script.byte();
    net::HConnection& handle = handles[op & 7];
    switch ((op >> 3) & 3) {
      case 0: {
        const net::MessagePtr message = script.message(handle);
        if (message) ServerTestAccess::handleMessage(server, *message);
        break;
      }
      case 1: {
        const unsigned passes = (script.byte() & 63u) + 1;
        for (size_t r = 0; r < MAX_ROOMS; ++r) {
          if (server.room(static_cast<int>(r)).room_state.state == RS_PLAYING) reused.clocks[r]->grant(passes);
        }
        break;
      }
      case 2: {
        net::StatusChangedInfo info{handle,
                                    {(op & 0x20) ? net::ConnectionState_ProblemDetectedLocally
                                                 : net::ConnectionState_ClosedByPeer,
                                     0, ""},
                                    net::ConnectionState_Connected};
        server.onConnectionStatusChanged(&info);
        handle = next++;
        ServerTestAccess::admit(server, handle);
        break;
      }
      default: {
        const uint8_t s = script.byte();
        net::StatusChangedInfo info{handle,
                                    {static_cast<net::ConnectionState>(s % 6), 0, ""},
                                    static_cast<net::ConnectionState>(s / 6 % 6)};
        server.onConnectionStatusChanged(&info);
        break;
      }
    }
    broken = settleRooms(reused);
    if (broken.empty()) broken = brokenInvariant(server, handles);
  }
  const std::string left = endScript(reused, handles);
  return broken.empty() ? left : broken;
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

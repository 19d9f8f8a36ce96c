// A server on a free port in the test's own process, pumped by the test thread
// one main-loop pass at a time (without its sleep), and the participants that
// talk to it over loopback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network_signals.h"
#include "server/server.h"
#include "support/participant.h"

// An input for `tick` with no button held.
inline InputMessage input(uint32_t tick) {
  InputMessage in{};
  in.tick = tick;
  return in;
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    server_.setWallClock([this] {
      const int64_t ms = wall_ms_.load();
      if (ms < 0) return std::chrono::system_clock::now();
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    });
  }

  void SetUp() override {
    ASSERT_TRUE(server_.open(0));
  }

  // One pass of the server's main loop.
  void pass() {
    server_.handleMessages();
    server_.runCallbacks();
  }

  std::vector<Participant*> all() {
    std::vector<Participant*> out;
    for (auto& p : participants_) out.push_back(p.get());
    return out;
  }

  bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return pumpUntil([this] { pass(); }, all(), done, timeout);
  }

  void pumpFor(std::chrono::milliseconds duration) { ::pumpFor([this] { pass(); }, all(), duration); }

  // A participant whose connection the server has accepted.
  Participant& connect() {
    participants_.push_back(std::make_unique<Participant>(server_.boundPort()));
    Participant& p = *participants_.back();
    const size_t before = server_.connectedClientCount();
    EXPECT_TRUE(until([&] { return p.connected() && server_.connectedClientCount() > before; }));
    return p;
  }

  // Joins `room` and waits for the room state that seats it.
  Participant& seat(int room, const std::string& nickname) {
    Participant& p = connect();
    p.joinRoom(room, nickname);
    EXPECT_TRUE(until([&] { return p.count(MSG_ROOM_STATE) >= 1; }));
    return p;
  }

  // Waits until `p` has received `n` messages of kind `tag` in all.
  bool received(Participant& p, uint16_t tag, size_t n) {
    return until([&] { return p.count(tag) >= n; });
  }

  // Sends a list request and waits for its answer: every reliable message
  // that `p` sent before it has been handled by then.
  LobbyState listRooms(Participant& p) {
    const size_t before = p.count(MSG_LOBBY_STATE);
    p.listRooms();
    EXPECT_TRUE(received(p, MSG_LOBBY_STATE, before + 1));
    const auto lobbies = p.lobbyStates();
    return lobbies.empty() ? LobbyState{} : lobbies.back();
  }

  // Fills room `room` with players whose connections do not exist: sends to
  // them are refused and ignored, which is all a full or busy room needs.
  void fillWithGhosts(int room, int players) {
    for (int i = 0; i < players; ++i) {
      ASSERT_TRUE(server_.joinRoom(next_ghost_++, room, "ghost"));
    }
  }

  std::atomic<int64_t> wall_ms_{-1};  // the server's wall clock; -1 for the real one
  Server server_;
  std::vector<std::unique_ptr<Participant>> participants_;
  net::HConnection next_ghost_ = 0xF0000000u;
};

// Reaches the private state of Game and Client from the tests.
#pragma once

#include <string>

#include "client/client.h"
#include "client/game.h"

struct GameTestAccess {
  static GameState& previous_gamestate(Game& g) { return g.previous_gamestate_; }
  static Client& client(Game& g) { return g.client_; }
  static size_t& selection(Game& g) { return g.selection_; }
  static std::string& nickname(Game& g) { return g.nickname_; }
  static uint32_t& tick(Game& g) { return g.tick_; }
  static double& delta_time(Game& g) { return g.delta_time_; }
  static double& time_accumulator(Game& g) { return g.time_accumulator_; }
  static int& scene(Game& g) { return g.scene_; }
  static int& horizontal_resolution(Game& g) { return g.horizontal_resolution_; }
  static int& vertical_resolution(Game& g) { return g.vertical_resolution_; }
  static double& w_ratio(Game& g) { return g.w_ratio_; }
  static double& h_ratio(Game& g) { return g.h_ratio_; }

  static void handleMessage(Client& c, const std::string& bytes) {
    c.handleMessage(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  static void handleMessage(Client& c, const net::Message& message) { c.handleMessage(message.data(), message.size()); }
  static void frame(Game& g, std::chrono::steady_clock::time_point& frame_start) { g.frame(frame_start); }
  static net::Sockets*& network_interface(Client& c) { return c.network_interface_; }
  static net::HConnection& connection(Client& c) { return c.connection_; }
};

// The client program's long-lived object: it owns the Client, runs the frame
// loop and holds what the scenes share. One frame: measure its length, run the
// network callbacks, handle every message, then draw exactly one scene.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "client/client.h"
#include "game_state.h"
#include "network_signals.h"

constexpr int SCENE_MAIN_MENU = 0;
constexpr int SCENE_ROOM_SELECT = 1;  // room selection, waiting room and match
constexpr int SCENE_SETTINGS = 2;
constexpr int SCENE_SET_NAME = 3;

// Window sizes offered by the settings scene, in pixels (width, height).
constexpr std::array<std::pair<int, int>, 4> AVAILABLE_RESOLUTIONS{{
    {800, 450},
    {1280, 820},
    {1920, 1080},
    {2560, 1440},
}};
constexpr uint16_t NICKNAME_MAX_LENGTH = 13;  // bytes

// Samples the held keys into the input of the given tick.
InputMessage getInput(uint32_t tick);

class Game {
 public:
  Game() = default;
  // Closes the window; the Client member then closes the connection.
  ~Game();
  Game(const Game&) = delete;
  Game& operator=(const Game&) = delete;

  // Starts the connection, opens the window and asks for the room list.
  void start();
  void join_room(uint16_t room);
  void make_room();
  // The frame loop; returns once the window is asked to close.
  void run();

  // Scenes, one per frame, chosen by run.
  void main_menu();
  void settings();
  void set_name();
  void handle_menu_movement(size_t max_selection_value);
  void room_selection();
  void wait_for_match_start();
  void play_game();

 private:
  friend struct GameTestAccess;

  // One pass of the frame loop; frame_start is the previous frame's start.
  void frame(std::chrono::steady_clock::time_point& frame_start);

  GameState previous_gamestate_;  // prediction before the last tick: start of the drawn blend
  Client client_;
  size_t selection_ = 0;          // highlighted item of the menu shown
  std::string nickname_;          // the name being typed
  uint32_t tick_ = 0;             // next tick the match scene simulates
  double delta_time_ = 0.0;       // seconds of the current frame
  double time_accumulator_ = 0.0; // match seconds not simulated yet
  int scene_ = SCENE_MAIN_MENU;
  int horizontal_resolution_ = 800;  // pixels
  int vertical_resolution_ = 450;    // pixels
  double w_ratio_ = 1.0;          // window width / court width
  double h_ratio_ = 1.0;          // window height / court height
};

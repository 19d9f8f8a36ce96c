/*
 * Runs the client's frame loop and its match scene. Each frame measures its own length, runs the
 * network callbacks and incoming messages, then draws one scene chosen from the connection and
 * room state. The match scene turns the time it has gathered into fixed ticks. Each tick sends its
 * input, steps the local prediction and passes the input to saveFrame. It then draws a blend of
 * the last two predicted states, so motion stays smooth between ticks.
 */
#include "client/game.h"

#include <chrono>

#include "client/drawing.h"
#include "gfx/gfx.h"

// Movement uses WASD, the aim uses the arrow keys, Space jumps and E hits. Keys are read as held
// at the moment of sampling.
InputMessage getInput(uint32_t tick) {
  InputMessage input{};
  input.tick = tick;
  input.up = gfx::IsKeyDown(gfx::KEY_W);
  input.down = gfx::IsKeyDown(gfx::KEY_S);
  input.left = gfx::IsKeyDown(gfx::KEY_A);
  input.right = gfx::IsKeyDown(gfx::KEY_D);
  input.target_up = gfx::IsKeyDown(gfx::KEY_UP);
  input.target_down = gfx::IsKeyDown(gfx::KEY_DOWN);
  input.target_left = gfx::IsKeyDown(gfx::KEY_LEFT);
  input.target_right = gfx::IsKeyDown(gfx::KEY_RIGHT);
  input.jump = gfx::IsKeyDown(gfx::KEY_SPACE);
  input.hit = gfx::IsKeyDown(gfx::KEY_E);
  return input;
}

Game::~Game() { gfx::CloseWindow(); }

void Game::start() {
  client_.start();
  gfx::InitWindow(horizontal_resolution_, vertical_resolution_, "Kelvaro");
  gfx::SetTargetFPS(144);
  gfx::SetExitKey(gfx::KEY_NULL);
  client_.updateRoomList();
}

void Game::join_room(uint16_t room) {
  scene_ = SCENE_ROOM_SELECT;
  client_.joinRoom(room);
}

void Game::make_room() {
  scene_ = SCENE_ROOM_SELECT;
  client_.makeRoom();
}

void Game::run() {
  auto frame_start = std::chrono::steady_clock::now();
  while (!gfx::WindowShouldClose()) {
    frame(frame_start);
  }
}

void Game::frame(std::chrono::steady_clock::time_point& frame_start) {
  using Clock = std::chrono::steady_clock;
  const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - frame_start);
  // The nanoseconds are divided in float and widened afterwards. For example, 6,944,444 ns gives
  // about 0.00694 s, which is one frame at 144 FPS.
  delta_time_ = static_cast<double>(static_cast<float>(elapsed_ns.count()) / 1e9f);
  frame_start = Clock::now();

  gfx::BeginDrawing();
  client_.runCallbacks();
  client_.processIncomingMessages();

  // When disconnected, even SCENE_ROOM_SELECT reaches the switch and falls to its default case,
  // main_menu.
  if (!client_.connected || scene_ != SCENE_ROOM_SELECT) {
    gfx::ClearBackground(gfx::BLACK);
    switch (scene_) {
      case SCENE_SETTINGS:
        settings();
        break;
      case SCENE_SET_NAME:
        set_name();
        break;
      default:
        main_menu();
        break;
    }
  } else if (!client_.room_state.has_value() || client_.room_state->current_room == -1) {
    gfx::ClearBackground(gfx::BLACK);
    room_selection();
  } else if (client_.room_state->state == RS_WAITING) {
    gfx::ClearBackground(gfx::BLACK);
    // Resetting here means the match begins at tick 0 with no backlog of unsimulated time.
    tick_ = 0;
    time_accumulator_ = 0.0;
    wait_for_match_start();
  } else {
    gfx::ClearBackground(gfx::BEIGE);
    play_game();
  }

  gfx::EndDrawing();
}

void Game::play_game() {
  time_accumulator_ += delta_time_;
  // Fixed ticks: each samples the keys, sends the input before applying it,
  // steps the prediction and stores the pair for reconciliation.
  while (time_accumulator_ >= DESIRED_TICK_LENGTH) {
    time_accumulator_ -= DESIRED_TICK_LENGTH;
    previous_gamestate_ = client_.game_state;
    const InputMessage input = getInput(tick_);
    client_.sendInput(input);
    simulateTick(client_.game_state, input, static_cast<uint8_t>(client_.room_state->player_index));
    client_.saveFrame(input);
    ++tick_;
  }

  // The leftover time as a fraction of a tick. Near 0 the previous state is drawn; near a whole
  // tick, almost the newest prediction is drawn.
  const double a = time_accumulator_ * TICK_RATE;
  const GameState drawn = interpolate(previous_gamestate_, client_.game_state, a);
  // These ratios come from the current resolution, not from w_ratio_ and h_ratio_.
  const double w = static_cast<double>(static_cast<float>(horizontal_resolution_) / arena_width);
  const double h = static_cast<double>(static_cast<float>(vertical_resolution_) / arena_height);
  drawGameState(drawn, w, h);
  drawRoomState(*client_.room_state, w, h);
}

#include "support/drawing_drive.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/drawing.h"
#include "client/game.h"
#include "gfx/gfx.h"
#include "gfx/gfx_testing.h"
#include "network_signals.h"
#include "support/game_test_access.h"

namespace {

using A = GameTestAccess;
using gfx::testing::DrawCall;

constexpr size_t kMaxFrames = 32;
// The window is small to keep frames cheap: the drawing is clipped to it, and
// the Game's own sizes, not the window's, place what is drawn.
constexpr int kWindowWidth = 200;
constexpr int kWindowHeight = 113;
constexpr size_t kMaxCallsPerFrame = 64;
constexpr size_t kMaxTextBytes = 128;
constexpr net::HConnection kServerHandle = 0x70000000u;  // far from any handle the net layer hands out

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ == size_; }
  uint8_t byte() { return done() ? 0 : data_[at_++]; }
  uint16_t u16() {
    const uint8_t low = byte();
    return static_cast<uint16_t>(low | (byte() << 8));
  }
  uint32_t u32() {
    const uint16_t low = u16();
    return low | (static_cast<uint32_t>(u16()) << 16);
  }
  std::string block() {
    const size_t length = std::min<size_t>(u16(), size_ - at_);
    std::string bytes(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// One Game for the whole process: destroying a Game closes the window, and
// opening one per input would cost more than the input itself. Each script
// starts it afresh through resetGame.
Game& sharedGame() {
  static Game game;
  return game;
}

// A Game as a player finds it once connected with a name confirmed: room
// selection, nothing received yet, at 800 x 450. Ping echoes go through the
// net layer to a handle it does not know, and are refused.
void resetGame(Game& game) {
  Client& client = A::client(game);
  client.rooms.clear();
  client.connected = true;
  client.room_state.reset();
  client.game_state = GameState{};
  client.nickname = "fuzz";
  client.input_history.clear();
  A::network_interface(client) = net::NetworkingSockets();
  A::connection(client) = kServerHandle;
  A::previous_gamestate(game) = GameState{};
  A::selection(game) = 0;
  A::nickname(game) = "fuzz";
  A::tick(game) = 0;
  A::delta_time(game) = 0.0;
  A::time_accumulator(game) = 0.0;
  A::scene(game) = SCENE_ROOM_SELECT;
  debug_mode = false;
}

// The window size as the settings scene applies it; the window itself stays
// as it is, since only the Game's sizes and ratios reach the drawing.
void useWindowSize(Game& game, size_t index) {
  const auto [width, height] = AVAILABLE_RESOLUTIONS[index % AVAILABLE_RESOLUTIONS.size()];
  A::horizontal_resolution(game) = width;
  A::vertical_resolution(game) = height;
  A::w_ratio(game) = static_cast<double>(static_cast<float>(width) / 800.0f);
  A::h_ratio(game) = static_cast<double>(static_cast<float>(height) / 450.0f);
}

// One frame with the frame loop's choice of scene and background, its length
// given instead of measured, and no network pump.
void drawFrame(Game& game) {
  Client& client = A::client(game);
  gfx::BeginDrawing();
  if (!client.room_state.has_value() || client.room_state->current_room == -1) {
    gfx::ClearBackground(gfx::BLACK);
    game.room_selection();
  } else if (client.room_state->state == RS_WAITING) {
    gfx::ClearBackground(gfx::BLACK);
    A::tick(game) = 0;
    A::time_accumulator(game) = 0.0;
    game.wait_for_match_start();
  } else {
    gfx::ClearBackground(gfx::BEIGE);
    game.play_game();
  }
  gfx::EndDrawing();
}

std::string brokenBound(const std::vector<DrawCall>& calls, const Client& client) {
  if (calls.size() > kMaxCallsPerFrame) {
    return "a frame made " + std::to_string(calls.size()) + " drawing calls";
  }
  for (const DrawCall& call : calls) {
    if (call.text.size() > kMaxTextBytes) return "a drawn text of " + std::to_string(call.text.size()) + " bytes";
  }
  if (client.input_history.size() > INPUT_HISTORY_CAPACITY) return "the input history outgrew its capacity";
  return "";
}

}  // namespace

void openDrawingWindow() {
  if (!gfx::WindowShouldClose()) return;
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  // The renderer of machines without a GPU, and the one whose own arithmetic
  // has to be kept within int range.
  setenv("SDL_RENDER_DRIVER", "software", 0);
  gfx::InitWindow(kWindowWidth, kWindowHeight, "Kelvaro");
  gfx::SetExitKey(gfx::KEY_NULL);
}

std::string runClientDrawingScript(const uint8_t* data, size_t size) {
  std::string error;
  if (!net::InitNetworking(&error)) return "net layer: " + error;
  openDrawingWindow();
  if (gfx::WindowShouldClose()) return "no headless window could be opened";
  Game& game = sharedGame();
  resetGame(game);
  useWindowSize(game, 0);

  Reader script(data, size);
  size_t frames = 0;
  std::string broken;
  while (!script.done() && broken.empty()) {
    const uint8_t op = script.byte();
    switch (op % 3) {
      case 0:
        A::handleMessage(A::client(game), script.block());
        break;
      case 1: {
        const uint8_t a = script.byte();
        const uint8_t b = script.byte();
        if (frames++ >= kMaxFrames) break;
        useWindowSize(game, a % 4);
        debug_mode = (a & 4) != 0;
        A::delta_time(game) = b / 256.0;
        std::vector<DrawCall> calls;
        gfx::testing::StartRecording(&calls);
        drawFrame(game);
        gfx::testing::StopRecording();
        broken = brokenBound(calls, A::client(game));
        break;
      }
      default:
        A::selection(game) = script.u32();
        break;
    }
  }
  debug_mode = false;
  return broken;
}

// The frame loop: which scene each frame draws and on which background, the
// match clock reset by the waiting room, and the keys that do and do not close
// the window once the program has started.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "client/game.h"
#include "gfx/gfx.h"
#include "gfx/gfx_testing.h"
#include "support/child_process.h"
#include "support/client_fixtures.h"
#include "support/game_test_access.h"
#include "support/stand_in_server.h"

namespace {

using A = GameTestAccess;
using gfx::testing::DrawCall;

// One pass of the frame loop, with every drawing call it made.
std::vector<DrawCall> recordedFrame(Game& game) {
  std::vector<DrawCall> calls;
  auto frame_start = std::chrono::steady_clock::now();
  gfx::testing::StartRecording(&calls);
  A::frame(game, frame_start);
  gfx::testing::StopRecording();
  return calls;
}

RoomState roomState(uint16_t state, int current_room) { return makeRoomState(state, 1, current_room); }

struct SceneCase {
  const char* name;
  bool connected;
  int scene;
  std::optional<RoomState> room;
  gfx::Color background;
  const char* first_text;  // identifies the scene drawn
  bool resets_match_clock;
};

TEST(FrameLoop, DrawsExactlyOneSceneChosenByConnectionSceneAndRoomState) {
  const char* main_menu = "Welcome to Kelvaro!";
  const char* settings = "Resolution: < 800 x 450 >";
  const char* name_entry = "Enter a username";
  const char* room_selection = "Press R to refresh room list or press C to make a new room";
  const SceneCase cases[] = {
      {"not connected, main menu", false, SCENE_MAIN_MENU, std::nullopt, gfx::BLACK, main_menu, false},
      {"not connected, command-line join with a playing room", false, SCENE_ROOM_SELECT,
       roomState(RS_PLAYING, 3), gfx::BLACK, main_menu, false},
      {"not connected, settings", false, SCENE_SETTINGS, std::nullopt, gfx::BLACK, settings, false},
      {"not connected, name entry", false, SCENE_SET_NAME, std::nullopt, gfx::BLACK, name_entry, false},
      {"connected, main menu", true, SCENE_MAIN_MENU, roomState(RS_WAITING, 3), gfx::BLACK, main_menu, false},
      {"connected, settings", true, SCENE_SETTINGS, std::nullopt, gfx::BLACK, settings, false},
      {"connected, name entry", true, SCENE_SET_NAME, std::nullopt, gfx::BLACK, name_entry, false},
      {"no room state yet", true, SCENE_ROOM_SELECT, std::nullopt, gfx::BLACK, room_selection, false},
      {"room state naming no room", true, SCENE_ROOM_SELECT, roomState(RS_PLAYING, -1), gfx::BLACK, room_selection,
       false},
      {"room waiting", true, SCENE_ROOM_SELECT, roomState(RS_WAITING, 3), gfx::BLACK, "you are in room: 3", true},
      // The match draws the scores as its first texts.
      {"room playing", true, SCENE_ROOM_SELECT, roomState(RS_PLAYING, 3), gfx::BEIGE, "0", false},
  };

  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  for (const SceneCase& c : cases) {
    SCOPED_TRACE(c.name);
    gfx::InitWindow(800, 450, "Kelvaro");
    {
      Game game;  // closes the window when it goes
      Client& client = A::client(game);
      client.connected = c.connected;
      client.room_state = c.room;
      resetGameState(client.game_state);
      A::scene(game) = c.scene;
      A::tick(game) = 50;
      A::time_accumulator(game) = 0.001;

      const std::vector<DrawCall> calls = recordedFrame(game);

      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls[0].kind, DrawCall::Clear);
      EXPECT_TRUE(calls[0].color == c.background);
      size_t clears = 0;
      const DrawCall* first_text = nullptr;
      for (const DrawCall& call : calls) {
        clears += call.kind == DrawCall::Clear ? 1 : 0;
        if (first_text == nullptr && call.kind == DrawCall::Text) first_text = &call;
      }
      EXPECT_EQ(clears, 1u);
      ASSERT_NE(first_text, nullptr);
      EXPECT_EQ(first_text->text, c.first_text);

      // The waiting room starts the next match at tick 0 with an empty accumulator.
      if (c.resets_match_clock) {
        EXPECT_EQ(A::tick(game), 0u);
        EXPECT_EQ(A::time_accumulator(game), 0.0);
      } else {
        EXPECT_EQ(A::tick(game), 50u);
        EXPECT_GE(A::time_accumulator(game), 0.001);
      }
    }
  }
}

// A started program against a stand-in server on loopback, in a directory of
// its own whose server_config.txt names that server.
class StartedGame : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.listening());
    dir_.emplace("kelvaro-frame-loop", peer_.address() + "\n");
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
  }

  StandInServer peer_;
  std::optional<ConfigDirectory> dir_;
};

TEST_F(StartedGame, EscapeInTheMainMenuLeavesTheWindowOpenAndTheCloseButtonClosesIt) {
  Game game;
  game.start();
  auto frame_start = std::chrono::steady_clock::now();

  gfx::testing::PressKey(gfx::KEY_ESCAPE);
  A::frame(game, frame_start);
  gfx::testing::ReleaseKey(gfx::KEY_ESCAPE);
  A::frame(game, frame_start);
  A::frame(game, frame_start);
  EXPECT_FALSE(gfx::WindowShouldClose());
  EXPECT_EQ(A::scene(game), SCENE_MAIN_MENU);

  gfx::testing::RequestClose();
  A::frame(game, frame_start);
  EXPECT_TRUE(gfx::WindowShouldClose());
}

}  // namespace

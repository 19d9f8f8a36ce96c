// A key pressed and released within one frame counts: the menus act on it in
// the next frame, and the match samples it as held in the frame it came in.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/scene_test.h"

using namespace screens_test;

namespace {

// Press and release inside one frame: both events wait in the queue together.
void tapWithinAFrame(int key) {
  gfx::testing::PressKey(key);
  gfx::testing::ReleaseKey(key);
}

}  // namespace

using KeyTaps = SceneTest;

TEST_F(KeyTaps, MenusActOnATapInTheFrameAfterIt) {
  const struct {
    const char* name;
    int key;
    std::function<void()> prepare;
    std::function<std::vector<DrawCall>()> frame;
    std::function<std::string()> observe;  // the part of the Game the key acts on
    std::string before, after;
  } cases[] = {
      {"Down in the main menu", gfx::KEY_DOWN, [this] { selection() = 0; }, [this] { return mainMenuFrame(); },
       [this] { return std::to_string(selection()); }, "0", "1"},
      {"Escape in the settings", gfx::KEY_ESCAPE, [this] { scene() = SCENE_SETTINGS; },
       [this] { return settingsFrame(); }, [this] { return std::to_string(scene()); },
       std::to_string(SCENE_SETTINGS), std::to_string(SCENE_MAIN_MENU)},
      {"Backspace in the name entry", gfx::KEY_BACKSPACE, [this] { nickname() = "ab"; },
       [this] { return setNameFrame(); }, [this] { return nickname(); }, "ab", "a"},
      {"Down in the room selection", gfx::KEY_DOWN,
       [this] {
         client().rooms = {4, 5, 6};
         selection() = 0;
       },
       [this] { return roomSelectionFrame(); }, [this] { return std::to_string(selection()); }, "0", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    tapWithinAFrame(c.key);
    c.frame();  // the key is down in this frame: nothing acts yet
    EXPECT_EQ(c.observe(), c.before);
    c.frame();  // and released in this one
    EXPECT_EQ(c.observe(), c.after);
    c.frame();
    EXPECT_EQ(c.observe(), c.after) << "acted on twice";
  }
}

TEST_F(KeyTaps, TheMatchSamplesATapAsHeldForTheFrameItCameIn) {
  RoomState room;
  room.state = RS_PLAYING;
  room.current_room = 0;
  room.num_connected = 4;
  room.player_index = 1;
  client().room_state = room;
  resetGameState(client().game_state);

  // Two ticks per frame. E is tapped within frame 0; W is held over frames 0 and 1.
  const struct {
    std::function<void()> events;
    bool hit, up;
  } frames[] = {
      {[] {
         tapWithinAFrame(gfx::KEY_E);
         gfx::testing::PressKey(gfx::KEY_W);
       },
       true, true},
      {[] {}, false, true},
      {[] { gfx::testing::ReleaseKey(gfx::KEY_W); }, false, false},
      {[] {}, false, false},
  };
  for (size_t f = 0; f < std::size(frames); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    frames[f].events();
    GameTestAccess::delta_time(game_) = 2 * DESIRED_TICK_LENGTH;
    frame([this] { game_.play_game(); }, gfx::BEIGE);
    ASSERT_EQ(client().input_history.size(), 2 * (f + 1));
    for (size_t t = 2 * f; t < 2 * f + 2; ++t) {
      const InputMessage& input = client().input_history[t].first;
      EXPECT_EQ(input.tick, t);
      EXPECT_EQ(input.hit, frames[f].hit) << "tick " << t;
      EXPECT_EQ(input.up, frames[f].up) << "tick " << t;
    }
  }
}

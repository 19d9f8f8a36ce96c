/*
 * Checks keyboard polling, typed text and window closing against events injected through
 * gfx::testing, with no real input device. Each test injects presses, releases or text, then runs
 * frames with BeginDrawing and EndDrawing and checks what the gfx queries report inside them. The
 * scripts expect key and character state to change only when a frame begins, and to stay fixed
 * until the next one. Closing is driven by the close button, the exit key and the SIGINT and
 * SIGTERM signals.
 */
#include <csignal>
#include <string>
#include <vector>

#include "support/gfx_window.h"

namespace {

using gfx_test::WindowTest;
using Keyboard = WindowTest;
using Closing = WindowTest;

// One frame of a keyboard script: the events injected before it and what
// the frame must report for the key under test.
struct KeyStep {
  // TwoTaps injects press then release twice before the frame; PressAndRelease does it once.
  enum Event { None, Press, Release, PressAndRelease, TwoTaps } event;
  bool down, released;
};

struct KeyScript {
  const char* name;
  int key;
  std::vector<KeyStep> steps;
};

TEST_F(Keyboard, KeyStateFollowsInjectedEventsFrameByFrame) {
  using S = KeyStep;
  // Each step's expected values are what the frame must report after that step's events. For
  // example, in "tap within one frame" the frame that took the press and release shows down, and
  // the next frame shows the release.
  const KeyScript scripts[] = {
      {"tap over two frames", gfx::KEY_E,
       {{S::Press, true, false}, {S::Release, false, true}, {S::None, false, false}}},
      {"held for frames, released once", gfx::KEY_SPACE,
       {{S::None, false, false},
        {S::Press, true, false},
        {S::None, true, false},
        {S::None, true, false},
        {S::Release, false, true},
        {S::None, false, false},
        {S::None, false, false}}},
      {"pressed again right after the release", gfx::KEY_ENTER,
       {{S::Press, true, false}, {S::Release, false, true}, {S::Press, true, false}, {S::Release, false, true}}},
      {"escape is a plain key with no exit key", gfx::KEY_ESCAPE,
       {{S::Press, true, false}, {S::Release, false, true}}},
      {"arrow key", gfx::KEY_UP, {{S::Press, true, false}, {S::None, true, false}, {S::Release, false, true}}},
      {"backspace", gfx::KEY_BACKSPACE, {{S::Press, true, false}, {S::Release, false, true}}},
      {"tap within one frame", gfx::KEY_E,
       {{S::PressAndRelease, true, false}, {S::None, false, true}, {S::None, false, false}}},
      {"two taps within one frame are two taps", gfx::KEY_DOWN,
       {{S::TwoTaps, true, false},
        {S::None, false, true},
        {S::None, true, false},
        {S::None, false, true},
        {S::None, false, false}}},
      {"taps in consecutive frames are each seen", gfx::KEY_ENTER,
       {{S::PressAndRelease, true, false},
        {S::PressAndRelease, false, true},
        {S::None, true, false},
        {S::None, false, true},
        {S::None, false, false}}},
      {"a press held after a tap shows the tap's release first", gfx::KEY_W,
       {{S::PressAndRelease, true, false},
        {S::Press, false, true},
        {S::None, true, false},
        {S::None, true, false},
        {S::Release, false, true}}},
      {"repeated presses while held change nothing", gfx::KEY_S,
       {{S::Press, true, false}, {S::Press, true, false}, {S::Press, true, false}, {S::Release, false, true}}},
      {"a release of a key that is up changes nothing", gfx::KEY_A,
       {{S::Release, false, false}, {S::Press, true, false}, {S::Release, false, true}}},
  };
  for (const KeyScript& script : scripts) {
    int frame_number = 0;
    bool previous_down = false;
    for (const KeyStep& step : script.steps) {
      // Only TwoTaps repeats the injection; every other event is injected once.
      const int taps = step.event == S::TwoTaps ? 2 : 1;
      for (int tap = 0; tap < taps; ++tap) {
        // A PressAndRelease step passes both tests below, so the press always goes in before the
        // release.
        if (step.event == S::Press || step.event == S::PressAndRelease || step.event == S::TwoTaps) {
          gfx::testing::PressKey(script.key);
        }
        if (step.event == S::Release || step.event == S::PressAndRelease || step.event == S::TwoTaps) {
          gfx::testing::ReleaseKey(script.key);
        }
      }
      // Nothing changes before the frame polls.
      const bool down_before = gfx::IsKeyDown(script.key);
      gfx::BeginDrawing();
      EXPECT_EQ(gfx::IsKeyDown(script.key), step.down) << script.name << ", frame " << frame_number;
      EXPECT_EQ(gfx::IsKeyReleased(script.key), step.released) << script.name << ", frame " << frame_number;
      // Within a frame the answers stay put.
      EXPECT_EQ(gfx::IsKeyDown(script.key), step.down);
      gfx::EndDrawing();
      EXPECT_EQ(down_before, previous_down) << script.name << ", frame " << frame_number
                                            << ": the key changed before the frame began";
      previous_down = step.down;
      ++frame_number;
    }
    // No script, the Escape one included, is expected to ask the window to close.
    EXPECT_FALSE(gfx::WindowShouldClose()) << script.name;
  }
}

// After 1000 taps injected before any frame, only two to four releases are expected to be seen.
// The key must also settle up within nine frames, not replay every tap.
TEST_F(Keyboard, AFloodOfTapsWithinOneFrameShowsAFewTapsAndSettlesUp) {
  for (int i = 0; i < 1000; ++i) {
    gfx::testing::PressKey(gfx::KEY_E);
    gfx::testing::ReleaseKey(gfx::KEY_E);
  }
  int taps_seen = 0;
  // -1 means "not yet up". The f > 0 test skips frame 0, where the first tap still shows down.
  int frames_until_up = -1;
  for (int f = 0; f < 40; ++f) {
    gfx::BeginDrawing();
    taps_seen += gfx::IsKeyReleased(gfx::KEY_E) ? 1 : 0;
    if (frames_until_up < 0 && f > 0 && !gfx::IsKeyDown(gfx::KEY_E) && !gfx::IsKeyReleased(gfx::KEY_E)) {
      frames_until_up = f;
    }
    gfx::EndDrawing();
  }
  EXPECT_GE(taps_seen, 2);
  EXPECT_LE(taps_seen, 4);
  EXPECT_GT(frames_until_up, 0);
  EXPECT_LE(frames_until_up, 9);
  EXPECT_FALSE(gfx::IsKeyDown(gfx::KEY_E));
}

// W, S and LEFT are held over one frame, then only S is released. So this frame expects W and LEFT
// down, S released, and RIGHT, A and Z untouched.
TEST_F(Keyboard, KeysAreIndependent) {
  gfx::testing::PressKey(gfx::KEY_W);
  gfx::testing::PressKey(gfx::KEY_S);
  gfx::testing::PressKey(gfx::KEY_LEFT);
  frame();
  gfx::testing::ReleaseKey(gfx::KEY_S);
  gfx::BeginDrawing();
  const std::vector<int> keys = {gfx::KEY_W, gfx::KEY_S, gfx::KEY_LEFT, gfx::KEY_RIGHT, gfx::KEY_A, gfx::KEY_Z};
  std::vector<bool> down, released;
  for (int key : keys) {
    down.push_back(gfx::IsKeyDown(key));
    released.push_back(gfx::IsKeyReleased(key));
  }
  gfx::EndDrawing();
  EXPECT_EQ(down, (std::vector<bool>{true, false, true, false, false, false}));
  EXPECT_EQ(released, (std::vector<bool>{false, true, false, false, false, false}));
}

TEST_F(Keyboard, UnknownKeyCodesAreNeverDown) {
  gfx::testing::PressKey(gfx::KEY_A);
  frame();
  // None of these codes may report down or released, even while A is held.
  for (int key : {-1, 0, 1, 258, 511, 512, 100000}) {
    EXPECT_FALSE(gfx::IsKeyDown(key)) << key;
    EXPECT_FALSE(gfx::IsKeyReleased(key)) << key;
  }
}

// Reads every typed code point of the current frame.
std::vector<int> charsOfFrame() {
  std::vector<int> chars;
  // The n < 1000 cap stops the loop if GetCharPressed never returns 0, so the test fails instead
  // of hanging.
  for (int c = gfx::GetCharPressed(), n = 0; c != 0 && n < 1000; c = gfx::GetCharPressed(), ++n) chars.push_back(c);
  return chars;
}

TEST_F(Keyboard, TypedTextYieldsItsCodePointsOnceThenZero) {
  struct Case {
    const char* utf8;
    std::vector<int> code_points;
  };
  const Case cases[] = {
      {"Bob", {'B', 'o', 'b'}},
      {"\xc3\xa9", {233}},                                     // e with acute accent
      {"a\xe2\x82\xac\xf0\x9f\x98\x80z", {'a', 0x20AC, 0x1F600, 'z'}},  // euro sign, an emoji
      {"", {}},
      // Longer than one text event holds: split on whole characters.
      {"0123456789012345678901234567890\xc3\xa9xyz",
       {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
        '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', 233, 'x', 'y', 'z'}},
  };
  for (const Case& c : cases) {
    gfx::testing::TypeText(c.utf8);
    // Typed text must not be readable until a frame has begun.
    EXPECT_EQ(gfx::GetCharPressed(), 0) << "seen before the frame polled";
    gfx::BeginDrawing();
    EXPECT_EQ(charsOfFrame(), c.code_points) << c.utf8;
    EXPECT_EQ(gfx::GetCharPressed(), 0);
    gfx::EndDrawing();
  }
}

// Only 'x' is read in the first frame; the 'y' left unread is expected to be gone in the next.
TEST_F(Keyboard, UnreadCharactersDoNotCarryIntoTheNextFrame) {
  gfx::testing::TypeText("xy");
  gfx::BeginDrawing();
  EXPECT_EQ(gfx::GetCharPressed(), 'x');
  gfx::EndDrawing();
  gfx::BeginDrawing();
  EXPECT_EQ(gfx::GetCharPressed(), 0);
  gfx::EndDrawing();
}

// From 4000 typed characters the frame is expected to yield at least one and at most 256.
TEST_F(Keyboard, ATypingFloodIsCutNotStored) {
  const std::string flood(4000, 'q');
  gfx::testing::TypeText(flood.c_str());
  gfx::BeginDrawing();
  std::vector<int> chars = charsOfFrame();
  gfx::EndDrawing();
  EXPECT_GT(chars.size(), 0u);
  EXPECT_LE(chars.size(), 256u);
}

// RequestClose alone does not set the flag; it shows only after the following frame.
TEST_F(Closing, CloseButtonClosesFromTheNextFrame) {
  frame();
  gfx::testing::RequestClose();
  EXPECT_FALSE(gfx::WindowShouldClose());
  frame();
  EXPECT_TRUE(gfx::WindowShouldClose());
}

TEST_F(Closing, ExitKeyClosesOnlyWhenSet) {
  struct Case {
    int exit_key, pressed;
    bool closes;
  };
  const Case cases[] = {
      {gfx::KEY_NULL, gfx::KEY_ESCAPE, false},
      {gfx::KEY_ESCAPE, gfx::KEY_ESCAPE, true},
      {gfx::KEY_ESCAPE, gfx::KEY_ENTER, false},
      {gfx::KEY_Q, gfx::KEY_Q, true},
  };
  // Each case reopens the window, so one case's close does not leak into the next, and sets its
  // exit key before the first frame.
  for (const Case& c : cases) {
    gfx::CloseWindow();
    gfx::InitWindow(gfx_test::kWidth, gfx_test::kHeight, "gfx test");
    gfx::SetExitKey(c.exit_key);
    frame();
    gfx::testing::PressKey(c.pressed);
    frame();
    gfx::testing::ReleaseKey(c.pressed);
    frame();
    EXPECT_EQ(gfx::WindowShouldClose(), c.closes) << "exit key " << c.exit_key << ", pressed " << c.pressed;
  }
}

// The setenv call with overwrite 0 keeps a video driver already chosen in the environment. This
// test sets the exit key before InitWindow, outside the fixture.
TEST(ClosingWindow, EscapeClosesByDefault) {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  gfx::SetExitKey(gfx::KEY_ESCAPE);
  gfx::InitWindow(64, 64, "gfx test");
  gfx::BeginDrawing();
  gfx::EndDrawing();
  gfx::testing::PressKey(gfx::KEY_ESCAPE);
  gfx::BeginDrawing();
  gfx::EndDrawing();
  EXPECT_TRUE(gfx::WindowShouldClose());
  gfx::CloseWindow();
}

TEST_F(Closing, TerminationSignalsCloseTheWindow) {
  for (int signal : {SIGINT, SIGTERM}) {
    gfx::CloseWindow();
    gfx::InitWindow(gfx_test::kWidth, gfx_test::kHeight, "gfx test");
    frame();
    ASSERT_FALSE(gfx::WindowShouldClose());
    // No frame runs after the raise; the flag is expected to be set by the signal itself.
    std::raise(signal);
    EXPECT_TRUE(gfx::WindowShouldClose()) << "signal " << signal;
  }
}

TEST(ClosingWindow, SignalHandlersAreRestoredByCloseWindow) {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  struct sigaction before {};
  // sigaction with a null new action only reads the current handler. The handler is read before
  // InitWindow, while the window is open, and after CloseWindow.
  sigaction(SIGTERM, nullptr, &before);
  gfx::InitWindow(64, 64, "gfx test");
  struct sigaction during {};
  sigaction(SIGTERM, nullptr, &during);
  gfx::CloseWindow();
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_NE(during.sa_handler, before.sa_handler);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace

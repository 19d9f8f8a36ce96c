/*
 * Drives the main menu, settings and name-entry scenes frame by frame and checks their draw calls
 * and their pixels. Each case sets the selection, scene or connection state through the SceneTest
 * fixture. Keys are pressed during an idle frame and released before the frame under test, because
 * the tested handlers act on a key's release and not on a held key. Layout expectations come from
 * MENU_LAYOUTS, whose rows and font sizes grow with the window height over 450. Each pixel test
 * also saves a screenshot of its scene.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/scene_test.h"

using gfx::testing::DrawCall;
using namespace screens_test;

namespace {

// Used as the bound for the movement handler. At this value the clamp to max never applies, so Up
// on item 0 wraps to it and Down from 3 just reaches 4.
constexpr size_t LARGEST = std::numeric_limits<size_t>::max();

// One expected layout per window size. The centre is half the width, and the font size and rows
// are the 800 x 450 values scaled by height / 450 and truncated. For 1280 x 820 the factor is
// about 1.822, so font 20 gives 36 and row 120 gives 218.
struct MenuLayoutCase {
  WindowSize size;
  int font_size;
  int centre_x;
  int rows[3];  // Y 120, 160 and 200
};

const MenuLayoutCase MENU_LAYOUTS[] = {
    {windowSize("800x450", 800, 450), 20, 400, {120, 160, 200}},
    {windowSize("1280x820", 1280, 820), 36, 640, {218, 291, 364}},
    {windowSize("1920x1080", 1920, 1080), 48, 960, {288, 384, 480}},
    {windowSize("2560x1440", 2560, 1440), 64, 1280, {384, 512, 640}},
};

// Checks one text draw call centred on centre_x. The expected left edge subtracts half the
// measured width using integer division, so a 101-pixel text at centre 400 starts at 350. The text
// is streamed with each failure so the lines can be told apart.
void expectCentredLine(const DrawCall& call, const std::string& text, int centre_x, int y, int font_size,
                       gfx::Color color) {
  EXPECT_EQ(call.kind, DrawCall::Text);
  EXPECT_EQ(call.text, text);
  EXPECT_EQ(call.x, centre_x - gfx::MeasureText(text.c_str(), font_size) / 2) << text;
  EXPECT_EQ(call.y, y) << text;
  EXPECT_EQ(call.font_size, font_size) << text;
  EXPECT_EQ(call.color, color) << text;
}

}  // namespace

using MenuMovement = SceneTest;

// Each case presses its keys in an idle frame and releases them before the frame that runs
// handle_menu_movement. Down stops at max and Up wraps from 0 to max. A start above max is pulled
// back to max even when no key is used.
TEST_F(MenuMovement, MovesByTheArrowKeysAndStaysWithinTheBound) {
  const struct {
    size_t start;
    size_t max;
    std::vector<int> keys;
    size_t expected;
  } cases[] = {
      {0, 1, {gfx::KEY_UP}, 1},     // Up on the first item wraps to the last
      {1, 1, {gfx::KEY_DOWN}, 1},   // Down on the last stays
      {0, 1, {gfx::KEY_DOWN}, 1},
      {1, 1, {gfx::KEY_UP}, 0},
      {0, 4, {gfx::KEY_DOWN, gfx::KEY_UP}, 1},  // both released: only Down counts
      {5, 1, {}, 1},                // no key still bounds the selection
      {0, 1, {}, 0},
      {0, LARGEST, {gfx::KEY_UP}, LARGEST},  // an empty room list bounds nothing
      {3, LARGEST, {gfx::KEY_DOWN}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + ", max " + std::to_string(c.max) + ", " +
                 std::to_string(c.keys.size()) + " key(s)");
    selection() = c.start;
    for (int key : c.keys) gfx::testing::PressKey(key);
    idleFrame();
    for (int key : c.keys) gfx::testing::ReleaseKey(key);
    frame([&] { game_.handle_menu_movement(c.max); });
    EXPECT_EQ(selection(), c.expected);
  }
}

// Holding Down for three frames leaves the selection at 0. Only the frame in which Down is
// released moves it, to 1.
TEST_F(MenuMovement, HeldKeysDoNotMoveTheSelection) {
  gfx::testing::PressKey(gfx::KEY_DOWN);
  for (int i = 0; i < 3; ++i) {
    frame([&] { game_.handle_menu_movement(4); });
  }
  EXPECT_EQ(selection(), 0u);
  gfx::testing::ReleaseKey(gfx::KEY_DOWN);
  frame([&] { game_.handle_menu_movement(4); });
  EXPECT_EQ(selection(), 1u);
}

using MainMenu = SceneTest;

// With the fixture's default state, the play item is drawn marked and still connecting.
TEST_F(MainMenu, DrawsItsThreeLinesCentredAtEveryWindowSize) {
  for (const MenuLayoutCase& c : MENU_LAYOUTS) {
    SCOPED_TRACE(c.size.name);
    useWindowSize(c.size);
    const std::vector<DrawCall> texts = textsOf(mainMenuFrame());
    ASSERT_EQ(texts.size(), 3u);
    expectCentredLine(texts[0], "Welcome to Kelvaro!", c.centre_x, c.rows[0], c.font_size, gfx::RAYWHITE);
    expectCentredLine(texts[1], "< Connecting to server... >", c.centre_x, c.rows[1], c.font_size, gfx::RAYWHITE);
    expectCentredLine(texts[2], "Settings", c.centre_x, c.rows[2], c.font_size, gfx::RAYWHITE);
  }
}

// The play item reads Play only once the client is connected. The marked item, selection 0 or 1,
// is wrapped in angle brackets.
TEST_F(MainMenu, PlayItemFollowsTheConnectionAndTheMark) {
  const struct {
    bool connected;
    size_t selection;
    const char* play;
    const char* settings;
  } cases[] = {
      {false, 0, "< Connecting to server... >", "Settings"},
      {false, 1, "Connecting to server...", "< Settings >"},
      {true, 0, "< Play >", "Settings"},
      {true, 1, "Play", "< Settings >"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.play) + " / " + c.settings);
    client().connected = c.connected;
    selection() = c.selection;
    const std::vector<std::string> texts = stringsOf(mainMenuFrame());
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], c.play);
    EXPECT_EQ(texts[2], c.settings);
  }
}

// Enter on Play works only once connected and leads to name entry, while Enter on Settings works
// either way. Both reset the selection to 0 before that frame's arrows apply. So from item 1,
// Enter with Up ends at 1: the selection resets to 0, then Up wraps to the last item. The
// main-menu frame acts even when scene held SCENE_ROOM_SELECT beforehand.
TEST_F(MainMenu, EnterActsOnTheMarkedItem) {
  const struct {
    const char* name;
    bool connected;
    int scene_before;
    size_t selection_before;
    std::vector<int> keys;
    int scene_after;
    size_t selection_after;
  } cases[] = {
      {"play while connecting does nothing", false, SCENE_MAIN_MENU, 0, {gfx::KEY_ENTER}, SCENE_MAIN_MENU, 0},
      {"play once connected", true, SCENE_MAIN_MENU, 0, {gfx::KEY_ENTER}, SCENE_SET_NAME, 0},
      {"settings", false, SCENE_MAIN_MENU, 1, {gfx::KEY_ENTER}, SCENE_SETTINGS, 0},
      {"settings with Down", true, SCENE_MAIN_MENU, 1, {gfx::KEY_ENTER, gfx::KEY_DOWN}, SCENE_SETTINGS, 1},
      {"settings with Up", true, SCENE_MAIN_MENU, 1, {gfx::KEY_ENTER, gfx::KEY_UP}, SCENE_SETTINGS, 1},
      {"play with Down", true, SCENE_MAIN_MENU, 0, {gfx::KEY_ENTER, gfx::KEY_DOWN}, SCENE_SET_NAME, 1},
      {"settings while a command-line join connects", false, SCENE_ROOM_SELECT, 1, {gfx::KEY_ENTER},
       SCENE_SETTINGS, 0},
      {"no key", true, SCENE_MAIN_MENU, 0, {}, SCENE_MAIN_MENU, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client().connected = c.connected;
    scene() = c.scene_before;
    selection() = c.selection_before;
    for (int key : c.keys) gfx::testing::PressKey(key);
    idleFrame();
    for (int key : c.keys) gfx::testing::ReleaseKey(key);
    mainMenuFrame();
    EXPECT_EQ(scene(), c.scene_after);
    EXPECT_EQ(selection(), c.selection_after);
  }
}

// Connected, so the second line reads Play. Every line must leave RAYWHITE pixels, and the
// bottom-left pixel (5, 445) of the 800 x 450 frame must be black.
TEST_F(MainMenu, FrameIsDrawnByItsPixels) {
  client().connected = true;
  const std::vector<DrawCall> texts = textsOf(mainMenuFrame());
  ASSERT_EQ(texts.size(), 3u);
  for (const DrawCall& text : texts) {
    EXPECT_TRUE(textHasPixels(text, gfx::RAYWHITE)) << text.text;
  }
  EXPECT_EQ(gfx::testing::GetPixel(5, 445), gfx::BLACK);
  EXPECT_TRUE(gfx::testing::SaveScreenshot(screenshotPath("main_menu").c_str()));
}

using Settings = SceneTest;

// Left and Right step through four resolutions, index 0 to 3. Left on 0 wraps to 3, Right on 3
// stays, and with both released Left wins. The ratios are computed in float as width / 800 and
// height / 450, then widened, so the comparison is exact: 1280 gives 1.6f.
TEST_F(Settings, ArrowsPickAResolutionWithinTheFourSizes) {
  const struct {
    size_t start;
    std::vector<int> keys;
    size_t index;
    int width, height;
  } cases[] = {
      {0, {gfx::KEY_LEFT}, 3, 2560, 1440},   // Left on the first wraps to the last
      {3, {gfx::KEY_RIGHT}, 3, 2560, 1440},  // Right on the last stays
      {0, {gfx::KEY_RIGHT}, 1, 1280, 820},
      {2, {gfx::KEY_LEFT}, 1, 1280, 820},
      {2, {gfx::KEY_LEFT, gfx::KEY_RIGHT}, 1, 1280, 820},  // Left counts when both are released
      {1, {}, 1, 1280, 820},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("from index " + std::to_string(c.start) + " to " + std::to_string(c.index));
    selection() = c.start;
    for (int key : c.keys) gfx::testing::PressKey(key);
    idleFrame();
    for (int key : c.keys) gfx::testing::ReleaseKey(key);
    settingsFrame();
    EXPECT_EQ(selection(), c.index);
    EXPECT_EQ(GameTestAccess::horizontal_resolution(game_), c.width);
    EXPECT_EQ(GameTestAccess::vertical_resolution(game_), c.height);
    EXPECT_EQ(GameTestAccess::w_ratio(game_), static_cast<double>(static_cast<float>(c.width) / 800.0f));
    EXPECT_EQ(GameTestAccess::h_ratio(game_), static_cast<double>(static_cast<float>(c.height) / 450.0f));
    EXPECT_EQ(scene(), SCENE_MAIN_MENU);  // unchanged: only Escape leaves
  }
}

// The resolution line shows the size in force when the frame begins. The chosen index is applied
// afterwards, with one WindowSize call and only when the size differs. Here the window starts at
// 1920 x 1080 with index 0, so the first frame shows 1920 x 1080 and resizes to 800 x 450.
TEST_F(Settings, ResizesTheWindowOnlyWhenTheSizeChanges) {
  scene() = SCENE_SETTINGS;
  useWindowSize(windowSize("1920x1080", 1920, 1080));
  selection() = 0;

  // The first frame still shows the size in force before and applies index 0.
  std::vector<DrawCall> calls = settingsFrame();
  ASSERT_EQ(countKind(calls, DrawCall::Text), 1u);
  EXPECT_EQ(textsOf(calls)[0].text, "Resolution: < 1920 x 1080 >");
  ASSERT_EQ(countKind(calls, DrawCall::WindowSize), 1u);
  for (const DrawCall& call : calls) {
    if (call.kind == DrawCall::WindowSize) {
      EXPECT_EQ(call.width, 800);
      EXPECT_EQ(call.height, 450);
    }
  }

  // From then on the size in force is shown, and applying it again resizes nothing.
  for (int i = 0; i < 2; ++i) {
    calls = settingsFrame();
    EXPECT_EQ(textsOf(calls)[0].text, "Resolution: < 800 x 450 >");
    EXPECT_EQ(countKind(calls, DrawCall::WindowSize), 0u);
  }

  // Releasing Right moves to index 1. This frame still shows 800 x 450 and resizes, and the next
  // one shows 1280 x 820 and resizes nothing.
  releaseKeys({gfx::KEY_RIGHT});
  calls = settingsFrame();
  EXPECT_EQ(textsOf(calls)[0].text, "Resolution: < 800 x 450 >");
  ASSERT_EQ(countKind(calls, DrawCall::WindowSize), 1u);
  calls = settingsFrame();
  EXPECT_EQ(textsOf(calls)[0].text, "Resolution: < 1280 x 820 >");
  EXPECT_EQ(countKind(calls, DrawCall::WindowSize), 0u);
}

TEST_F(Settings, EscapeReturnsToTheMainMenuAndAppliesNothing) {
  scene() = SCENE_SETTINGS;
  selection() = 1;
  settingsFrame();  // 1280 x 820 in force
  // Escape, released together with Right, wins: the Right step is never applied, so the 1280 x 820
  // set by the first frame stays in force.
  releaseKeys({gfx::KEY_ESCAPE, gfx::KEY_RIGHT});
  const std::vector<DrawCall> calls = settingsFrame();
  EXPECT_EQ(scene(), SCENE_MAIN_MENU);
  EXPECT_EQ(selection(), 0u);
  EXPECT_EQ(countKind(calls, DrawCall::WindowSize), 0u);
  EXPECT_EQ(GameTestAccess::horizontal_resolution(game_), 1280);
  EXPECT_EQ(GameTestAccess::vertical_resolution(game_), 820);

  // The main menu then marks the play item, at the size chosen.
  const std::vector<DrawCall> texts = textsOf(mainMenuFrame());
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1].text, "< Connecting to server... >");
  // 36 and 218 are the 1280 x 820 font and first row from MENU_LAYOUTS.
  EXPECT_EQ(texts[0].font_size, 36);
  EXPECT_EQ(texts[0].y, 218);
}

// The second frame is drawn at the resized 1280 x 820. The line therefore sits at the scaled first
// row 218 with font 36, and the far corner pixel (1279, 819) exists.
TEST_F(Settings, FrameIsDrawnByItsPixelsAtTheChosenSize) {
  scene() = SCENE_SETTINGS;
  selection() = 1;
  settingsFrame();  // resizes to 1280 x 820
  const std::vector<DrawCall> texts = textsOf(settingsFrame());
  ASSERT_EQ(texts.size(), 1u);
  expectCentredLine(texts[0], "Resolution: < 1280 x 820 >", 640, 218, 36, gfx::RAYWHITE);
  EXPECT_TRUE(textHasPixels(texts[0], gfx::RAYWHITE));
  EXPECT_EQ(gfx::testing::GetPixel(1279, 819), gfx::BLACK);  // the frame has the new size
  EXPECT_TRUE(gfx::testing::SaveScreenshot(screenshotPath("settings").c_str()));
}

using NameEntry = SceneTest;

// Of fourteen typed bytes only the first thirteen are kept. A byte typed once the name is full is
// dropped, not shifted in.
TEST_F(NameEntry, KeepsAtMostThirteenBytes) {
  scene() = SCENE_SET_NAME;
  gfx::testing::TypeText("abcdefghijklmn");
  setNameFrame();
  EXPECT_EQ(nickname(), "abcdefghijklm");
  gfx::testing::TypeText("z");
  const std::vector<DrawCall> texts = textsOf(setNameFrame());
  EXPECT_EQ(nickname(), "abcdefghijklm");
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2].text, "abcdefghijklm");
}

// Each typed code point is stored as its low byte. U+00E9, typed as two UTF-8 bytes, becomes the
// single byte 233. U+0100 has low byte 0, which ends that frame's reading, so the following cd is
// lost.
TEST_F(NameEntry, StoresTheLowByteOfEachCodePoint) {
  const struct {
    const char* name;
    const char* typed;
    std::string stored;
  } cases[] = {
      {"e with acute accent is one byte", "caf\xC3\xA9", std::string("caf") + static_cast<char>(233)},
      {"spaces, digits and punctuation are kept", "a 1.!", "a 1.!"},
      {"a code point with low byte 0 ends the frame's reading", "ab\xC4\x80" "cd", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nickname().clear();
    gfx::testing::TypeText(c.typed);
    setNameFrame();
    EXPECT_EQ(nickname(), c.stored);
  }
}

// Backspace on an empty name leaves it empty. After bob it removes one byte.
TEST_F(NameEntry, BackspaceRemovesOneByteAndDoesNothingOnAnEmptyName) {
  scene() = SCENE_SET_NAME;
  releaseKeys({gfx::KEY_BACKSPACE});
  setNameFrame();
  EXPECT_EQ(nickname(), "");

  gfx::testing::TypeText("bob");
  setNameFrame();
  releaseKeys({gfx::KEY_BACKSPACE});
  const std::vector<DrawCall> texts = textsOf(setNameFrame());
  EXPECT_EQ(nickname(), "bo");
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2].text, "bo");  // drawn with this frame's change
}

// Enter with no name typed leaves the scene, the selection of 1 and the client's nickname
// unchanged.
TEST_F(NameEntry, EnterOnAnEmptyNameDoesNothing) {
  scene() = SCENE_SET_NAME;
  selection() = 1;
  releaseKeys({gfx::KEY_ENTER});
  setNameFrame();
  EXPECT_EQ(scene(), SCENE_SET_NAME);
  EXPECT_EQ(selection(), 1u);
  EXPECT_EQ(client().nickname, "");
}

// Enter is released in the same frame the text arrives, yet the whole name is confirmed, so the
// typed characters are read before Enter is acted on. Confirming moves to room selection, resets
// the selection to 0 and copies the name to the client.
TEST_F(NameEntry, NameTypedAndConfirmedInOneFrameIsKept) {
  scene() = SCENE_SET_NAME;
  selection() = 1;
  gfx::testing::PressKey(gfx::KEY_ENTER);
  idleFrame();
  gfx::testing::TypeText("zed");
  gfx::testing::ReleaseKey(gfx::KEY_ENTER);
  setNameFrame();
  EXPECT_EQ(scene(), SCENE_ROOM_SELECT);
  EXPECT_EQ(selection(), 0u);
  EXPECT_EQ(client().nickname, "zed");
  EXPECT_EQ(nickname(), "zed");
}

// At 1280 x 820 the three lines sit at base rows 120, 140 and 160, scaled by 820 / 450 and
// truncated: 218, 255 and 291.
TEST_F(NameEntry, FrameIsDrawnByItsPixels) {
  useWindowSize(windowSize("1280x820", 1280, 820));
  gfx::testing::TypeText("Kelvaro");
  const std::vector<DrawCall> texts = textsOf(setNameFrame());
  ASSERT_EQ(texts.size(), 3u);
  expectCentredLine(texts[0], "Enter a username", 640, 218, 36, gfx::RAYWHITE);
  expectCentredLine(texts[1], "Press enter to confirm", 640, 255, 36, gfx::RAYWHITE);
  expectCentredLine(texts[2], "Kelvaro", 640, 291, 36, gfx::RAYWHITE);
  for (const DrawCall& text : texts) {
    EXPECT_TRUE(textHasPixels(text, gfx::RAYWHITE)) << text.text;
  }
  EXPECT_TRUE(gfx::testing::SaveScreenshot(screenshotPath("name_entry").c_str()));
}

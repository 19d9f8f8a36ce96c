/*
 * Checks the room-selection and waiting-room scenes: where their lines are drawn, how the room
 * mark follows a list that changes under it, and which request each key sends. Room rows are
 * left-aligned at the window centre below two centred headers. Rows keep the 800 x 450 spacing of
 * 20 pixels, scaled by height / 450. Keys are released before the frame under test. Within a frame
 * the selection is drawn before it is bounded to the list, and the list-change tests rely on that
 * order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/scene_test.h"

using gfx::testing::DrawCall;
using namespace screens_test;

namespace {

// Room rows start at the window's centre x instead of being centred on it, so callers pass the
// centre as left. The colour checked is always RAYWHITE.
void expectRoomLine(const DrawCall& call, const std::string& text, int left, int y, int font_size) {
  EXPECT_EQ(call.kind, DrawCall::Text);
  EXPECT_EQ(call.text, text);
  EXPECT_EQ(call.x, left) << text;  // left-aligned, not centred
  EXPECT_EQ(call.y, y) << text;
  EXPECT_EQ(call.font_size, font_size) << text;
  EXPECT_EQ(call.color, gfx::RAYWHITE) << text;
}

// Builds a waiting state for the given room and player count. Each test fills in the nicknames and
// pings.
RoomState waitingRoom(int32_t room, int32_t connected) {
  RoomState state;
  state.state = RS_WAITING;
  state.current_room = room;
  state.num_connected = connected;
  return state;
}

}  // namespace

using RoomSelection = SceneTest;

// At 800 x 450 the headers sit at rows 20 and 40 and the rooms at 60, 80 and 100. At 1280 x 820
// each is scaled by 820 / 450 and truncated, so 100 gives 182. Room numbers print as given,
// negatives included, and index 2 is the marked one.
TEST_F(RoomSelection, ListsTheRoomsBelowTwoHeaderLines) {
  const struct {
    WindowSize size;
    int font_size, centre_x;
    int header_rows[2];
    int room_rows[3];
  } cases[] = {
      {windowSize("800x450", 800, 450), 20, 400, {20, 40}, {60, 80, 100}},
      {windowSize("1280x820", 1280, 820), 36, 640, {36, 72}, {109, 145, 182}},
  };
  client().rooms = {3, -5, 11};
  selection() = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size.name);
    useWindowSize(c.size);
    const std::vector<DrawCall> texts = textsOf(roomSelectionFrame());
    ASSERT_EQ(texts.size(), 5u);
    const char* headers[] = {"Press R to refresh room list or press C to make a new room", "Rooms:"};
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(texts[i].text, headers[i]);
      EXPECT_EQ(texts[i].x, c.centre_x - gfx::MeasureText(headers[i], c.font_size) / 2);
      EXPECT_EQ(texts[i].y, c.header_rows[i]);
      EXPECT_EQ(texts[i].font_size, c.font_size);
      EXPECT_EQ(texts[i].color, gfx::RAYWHITE);
    }
    expectRoomLine(texts[2], "3", c.centre_x, c.room_rows[0], c.font_size);
    expectRoomLine(texts[3], "-5", c.centre_x, c.room_rows[1], c.font_size);
    expectRoomLine(texts[4], "< 11 >", c.centre_x, c.room_rows[2], c.font_size);
  }
}

// With no rooms the frame makes exactly the two header calls and no other draw call.
TEST_F(RoomSelection, EmptyListDrawsOnlyTheHeaders) {
  const std::vector<DrawCall> calls = roomSelectionFrame();
  EXPECT_EQ(stringsOf(calls),
            (std::vector<std::string>{"Press R to refresh room list or press C to make a new room", "Rooms:"}));
  EXPECT_EQ(calls.size(), 2u);
}

// Holds the keys used while the list is empty, the list that then arrives, and the mark expected
// in each of the next two frames.
struct SelectionCase {
  const char* name;
  std::vector<int> keys_on_empty_list;
  std::vector<int> rooms;
  const char* first_frame_mark;  // null: no room marked
  const char* second_frame_mark;
};

// On an empty list the bound is the largest size_t. Down three times therefore reaches 3, and Up
// from 0 wraps to that largest value. The first frame after the list arrives still draws with that
// selection, which matches no row, and only then bounds it. The second frame marks the last room.
TEST_F(RoomSelection, ListArrivingAfterMovesOnAnEmptyListIsBoundedAFrameLater) {
  const SelectionCase cases[] = {
      {"Down three times, then two rooms", {gfx::KEY_DOWN, gfx::KEY_DOWN, gfx::KEY_DOWN}, {4, 9}, nullptr, "< 9 >"},
      {"Up once, then five rooms", {gfx::KEY_UP}, {1, 2, 3, 4, 5}, nullptr, "< 5 >"},
      {"no key, then three rooms", {}, {6, 7, 8}, "< 6 >", "< 6 >"},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    client().rooms.clear();
    selection() = 0;
    for (int key : c.keys_on_empty_list) {
      releaseKeys({key});
      roomSelectionFrame();
    }
    client().rooms = c.rooms;
    for (const char* mark : {c.first_frame_mark, c.second_frame_mark}) {
      std::string marked;
      for (const std::string& text : stringsOf(roomSelectionFrame())) {
        if (text.rfind("< ", 0) == 0) marked = text;
      }
      EXPECT_EQ(marked, mark == nullptr ? "" : mark);
    }
  }
}

// Selection 4 over five rooms outlives a shrink to two rooms. The first frame marks nothing and
// the next marks index 1. texts[0] is compared with itself to skip the long header.
TEST_F(RoomSelection, ShorterListDropsTheMarkToTheLastRoom) {
  client().rooms = {0, 1, 2, 3, 4};
  selection() = 4;
  roomSelectionFrame();
  client().rooms = {0, 1};
  std::vector<std::string> texts = stringsOf(roomSelectionFrame());
  EXPECT_EQ(texts, (std::vector<std::string>{texts[0], "Rooms:", "0", "1"}));
  texts = stringsOf(roomSelectionFrame());
  EXPECT_EQ(texts, (std::vector<std::string>{texts[0], "Rooms:", "0", "< 1 >"}));
}

// The selection starts at 0, so Up wraps to index 2, the last of three rooms. Down there leaves it
// at 2.
TEST_F(RoomSelection, UpOnTheFirstRoomMarksTheLastAndDownOnTheLastKeepsIt) {
  client().rooms = {2, 5, 8};
  releaseKeys({gfx::KEY_UP});
  roomSelectionFrame();
  EXPECT_EQ(selection(), 2u);
  releaseKeys({gfx::KEY_DOWN});
  roomSelectionFrame();
  EXPECT_EQ(selection(), 2u);
}

// Holds one frame's keys and state, and the requests expected in order, each given as command,
// desired room and nickname.
struct RequestCase {
  const char* name;
  std::vector<int> rooms;
  size_t selection;
  std::string nickname;
  std::vector<int> keys;
  std::vector<RoomRequest> expected;
};

// C beats R, R beats Enter, and a frame sends at most one request. Make and join requests carry
// the client's nickname, while a list request carries -1 and an empty name. Enter sends nothing
// when the selection lies past the end of the list.
TEST_F(RoomSelection, SendsAtMostOneRequestPerFrameByKeyPrecedence) {
  const RequestCase cases[] = {
      {"C makes a room", {1, 2}, 0, "zed", {gfx::KEY_C}, {{RR_MAKE_ROOM, -1, "zed"}}},
      {"R asks for the list", {1, 2}, 0, "zed", {gfx::KEY_R}, {{RR_LIST_ROOMS, -1, ""}}},
      {"Enter joins the marked room", {1, 2, 14}, 2, "zed", {gfx::KEY_ENTER}, {{RR_JOIN_ROOM, 14, "zed"}}},
      {"C over Enter", {1, 2}, 0, "zed", {gfx::KEY_C, gfx::KEY_ENTER}, {{RR_MAKE_ROOM, -1, "zed"}}},
      {"R over Enter", {1, 2}, 0, "zed", {gfx::KEY_R, gfx::KEY_ENTER}, {{RR_LIST_ROOMS, -1, ""}}},
      {"C over R", {1, 2}, 0, "zed", {gfx::KEY_C, gfx::KEY_R}, {{RR_MAKE_ROOM, -1, "zed"}}},
      {"Enter on an empty list sends nothing", {}, 0, "zed", {gfx::KEY_ENTER}, {}},
      {"Enter past the end sends nothing", {1, 2}, 3, "zed", {gfx::KEY_ENTER}, {}},
      {"a name never confirmed travels empty", {7}, 0, "", {gfx::KEY_ENTER}, {{RR_JOIN_ROOM, 7, ""}}},
      {"no key sends nothing", {1, 2}, 0, "zed", {}, {}},
  };
  RequestListener listener;
  listener.attach(client());
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    client().rooms = c.rooms;
    client().nickname = c.nickname;
    selection() = c.selection;
    for (int key : c.keys) gfx::testing::PressKey(key);
    idleFrame();
    for (int key : c.keys) gfx::testing::ReleaseKey(key);
    roomSelectionFrame();
    const std::vector<RoomRequest> received = listener.requestsUntilMarker(client());
    ASSERT_EQ(received.size(), c.expected.size());
    for (size_t i = 0; i < received.size(); ++i) {
      EXPECT_EQ(received[i].command, c.expected[i].command);
      EXPECT_EQ(received[i].desired_room, c.expected[i].desired_room);
      EXPECT_EQ(received[i].nickname, c.expected[i].nickname);
    }
  }
}

TEST_F(RoomSelection, FrameIsDrawnByItsPixels) {
  useWindowSize(windowSize("1280x820", 1280, 820));
  client().rooms = {0, 1, 2, 3};
  selection() = 2;
  const std::vector<DrawCall> texts = textsOf(roomSelectionFrame());
  // Two header lines plus one line per room make six text calls.
  ASSERT_EQ(texts.size(), 6u);
  // The room at index 2: pixel row 182, left edge at pixel 640.
  EXPECT_EQ(texts[4].text, "< 2 >");
  EXPECT_EQ(texts[4].x, 640);
  EXPECT_EQ(texts[4].y, 182);
  for (const DrawCall& text : texts) {
    EXPECT_TRUE(textHasPixels(text, gfx::RAYWHITE)) << text.text;
  }
  EXPECT_EQ(gfx::testing::GetPixel(639, 200), gfx::BLACK);  // nothing left of the list's edge
  EXPECT_TRUE(gfx::testing::SaveScreenshot(screenshotPath("room_selection").c_str()));
}

using WaitingRoom = SceneTest;

// Rows after the two headers are placed by slot, at 160 plus 20 per slot. Empty nicknames are
// skipped without closing the gap. The player count comes from num_connected. A ping of 2147483648
// prints as -2147483648, and that 20-character row is cut to 19, hence the substr.
TEST_F(WaitingRoom, DrawsTheRoomThePlayerCountAndOneRowPerOccupiedSlot) {
  RoomState room = waitingRoom(5, 2);
  room.nicknames = {"alice", "", "carol", ""};
  room.pings = {12, 99, 2147483648u, 7};
  client().room_state = room;
  const std::vector<DrawCall> texts = textsOf(waitingRoomFrame());
  ASSERT_EQ(texts.size(), 4u);
  const struct {
    const char* text;
    int y;
  } expected[] = {
      {"you are in room: 5", 100},
      {"there are 2 players here", 120},
      {"alice 12 ms", 160},
      {"carol -2147483648 ms", 200},  // slot 2's row; slot 1's row at 180 stays empty
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string text = expected[i].text;
    EXPECT_EQ(texts[i].text, i == 3 ? text.substr(0, 19) : text);
    EXPECT_EQ(texts[i].y, expected[i].y);
    EXPECT_EQ(texts[i].font_size, 20);
    EXPECT_EQ(texts[i].color, gfx::LIGHTGRAY);
    EXPECT_EQ(texts[i].x, 400 - gfx::MeasureText(texts[i].text.c_str(), 20) / 2);
  }
}

// The count line shows num_connected, here 1, whatever the slots hold.
TEST_F(WaitingRoom, CutsARowAfterNineteenCharacters) {
  RoomState room = waitingRoom(0, 1);
  room.nicknames = {"", "", "", "abcdefghijklm"};
  room.pings = {0, 0, 0, 100};
  client().room_state = room;
  const std::vector<std::string> texts = stringsOf(waitingRoomFrame());
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], "there are 1 players here");
  EXPECT_EQ(texts[2], "abcdefghijklm 100 m");  // 20 characters formatted, the last one cut
}

// Rows are scaled by 820 / 450: 100 gives 182, slot 0 at 160 gives 291 and slot 3 at 220 gives
// 400. Slot 2's row would start at 364, so pixel row 380 is black.
TEST_F(WaitingRoom, FrameIsDrawnByItsPixels) {
  useWindowSize(windowSize("1280x820", 1280, 820));
  RoomState room = waitingRoom(3, 3);
  room.nicknames = {"alice", "bob", "", "dave"};
  room.pings = {12, 40, 0, 8};
  client().room_state = room;
  const std::vector<DrawCall> texts = textsOf(waitingRoomFrame());
  ASSERT_EQ(texts.size(), 5u);
  const int rows[] = {182, 218, 291, 328, 400};  // Y 100, 120, 160, 180, 220
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i].y, rows[i]) << texts[i].text;
    EXPECT_EQ(texts[i].font_size, 36);
    EXPECT_TRUE(textHasPixels(texts[i], gfx::LIGHTGRAY)) << texts[i].text;
  }
  EXPECT_EQ(gfx::testing::GetPixel(640, 380), gfx::BLACK);  // the empty row of slot 2
  EXPECT_TRUE(gfx::testing::SaveScreenshot(screenshotPath("waiting_room").c_str()));
}

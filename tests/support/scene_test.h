// The scene tests' fixture: a Game in a headless window, driven frame by frame
// with injected keys and typed text, and a stand-in server on 127.0.0.1 that
// receives the room requests the Game's Client sends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "client/game.h"
#include "net/net.h"
#include "network_signals.h"
#include "support/screens.h"
#include "support/game_test_access.h"
#include "support/pump.h"
#include "support/stand_in_server.h"

namespace screens_test {

// A stand-in server that the Game's Client sends to through a connection the
// stand-in opened to itself, and the room requests that arrive there, in order.
class RequestListener {
 public:
  RequestListener() : connection_(server_.connect()) {
    if (!server_.listening() || connection_ == net::kInvalidConnection) ADD_FAILURE() << "cannot listen on 127.0.0.1";
  }

  // Points the Client's sends at the stand-in, through the connection the
  // stand-in opened (and closes when it goes).
  void attach(Client& client) {
    GameTestAccess::network_interface(client) = net::NetworkingSockets();
    GameTestAccess::connection(client) = connection_;
  }

  // Sends a marker request through the Client, then returns every request
  // that arrived after the previous marker and before this one. Reliable
  // messages keep their order, so nothing sent earlier can still be on its
  // way. Bounded to a few seconds.
  std::vector<RoomRequest> requestsUntilMarker(Client& client) {
    client.joinRoom(MARKER_ROOM);
    std::vector<RoomRequest> requests;
    const bool marked = pumpUntil([this] { server_.pump(); }, {}, [&] {
      for (; read_ < server_.received.size(); ++read_) {
        const std::string& bytes = server_.received[read_].bytes;
        MessageReader reader(bytes.data(), bytes.size());
        EXPECT_EQ(reader.readTag(), MSG_ROOM_REQUEST);
        const RoomRequest request = reader.readRecord<RoomRequest>();
        if (request.command == RR_JOIN_ROOM && request.desired_room == MARKER_ROOM) {
          ++read_;
          return true;
        }
        requests.push_back(request);
      }
      return false;
    }, std::chrono::seconds(5));
    if (!marked) ADD_FAILURE() << "the marker request did not arrive within 5 s";
    return requests;
  }

 private:
  static constexpr uint16_t MARKER_ROOM = 4321;

  StandInServer server_;
  net::HConnection connection_;
  size_t read_ = 0;  // requests of `server_.received` already handed out
};

// A Game in an open headless window. Keys and text are injected as the
// window's own events; a key counts as released in the frame after it goes up.
class SceneTest : public ::testing::Test {
 protected:
  size_t& selection() { return GameTestAccess::selection(game_); }
  int& scene() { return GameTestAccess::scene(game_); }
  std::string& nickname() { return GameTestAccess::nickname(game_); }
  Client& client() { return GameTestAccess::client(game_); }

  // Puts the Game at a window size as the settings scene leaves it.
  void useWindowSize(const WindowSize& size) {
    GameTestAccess::horizontal_resolution(game_) = size.width;
    GameTestAccess::vertical_resolution(game_) = size.height;
    GameTestAccess::w_ratio(game_) = size.w_ratio;
    GameTestAccess::h_ratio(game_) = size.h_ratio;
    gfx::SetWindowSize(size.width, size.height);
  }

  // Holds the keys down for one frame and lets them go, so that the next
  // frame sees them released.
  void releaseKeys(std::initializer_list<int> keys) {
    for (int key : keys) gfx::testing::PressKey(key);
    idleFrame();
    for (int key : keys) gfx::testing::ReleaseKey(key);
  }

  void idleFrame() {
    gfx::BeginDrawing();
    gfx::EndDrawing();
  }

  // One frame as the frame loop runs it: clear to black, then the scene.
  // Returns the drawing calls the scene made.
  std::vector<DrawCall> frame(const std::function<void()>& scene_method,
                              gfx::Color background = gfx::BLACK) {
    gfx::BeginDrawing();
    gfx::ClearBackground(background);
    std::vector<DrawCall> calls;
    gfx::testing::StartRecording(&calls);
    scene_method();
    gfx::testing::StopRecording();
    gfx::EndDrawing();
    return calls;
  }

  std::vector<DrawCall> mainMenuFrame() { return frame([this] { game_.main_menu(); }); }
  std::vector<DrawCall> settingsFrame() { return frame([this] { game_.settings(); }); }
  std::vector<DrawCall> setNameFrame() { return frame([this] { game_.set_name(); }); }
  std::vector<DrawCall> roomSelectionFrame() { return frame([this] { game_.room_selection(); }); }
  std::vector<DrawCall> waitingRoomFrame() { return frame([this] { game_.wait_for_match_start(); }); }

  HeadlessWindow window_;  // opened before the Game, which closes it
  Game game_;
};

inline std::vector<DrawCall> textsOf(const std::vector<DrawCall>& calls) {
  std::vector<DrawCall> texts;
  for (const DrawCall& call : calls) {
    if (call.kind == DrawCall::Text) texts.push_back(call);
  }
  return texts;
}

inline std::vector<std::string> stringsOf(const std::vector<DrawCall>& calls) {
  std::vector<std::string> strings;
  for (const DrawCall& call : textsOf(calls)) strings.push_back(call.text);
  return strings;
}

inline size_t countKind(const std::vector<DrawCall>& calls, DrawCall::Kind kind) {
  size_t count = 0;
  for (const DrawCall& call : calls) count += call.kind == kind ? 1 : 0;
  return count;
}

// True when some pixel inside the text's box has exactly the colour.
inline bool textHasPixels(const DrawCall& text, gfx::Color color) {
  const int width = gfx::MeasureText(text.text.c_str(), text.font_size);
  for (int y = text.y; y < text.y + text.font_size; ++y) {
    for (int x = text.x; x < text.x + width; ++x) {
      if (gfx::testing::GetPixel(x, y) == color) return true;
    }
  }
  return false;
}

}  // namespace screens_test

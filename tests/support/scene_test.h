// The scene tests' fixture: a Game in a headless window, driven frame by frame
// with injected keys and typed text, and a listener on 127.0.0.1 that receives
// the room requests the Game's Client sends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "client/game.h"
#include "net/net.h"
#include "network_signals.h"
#include "support/screens.h"
#include "support/game_test_access.h"

namespace screens_test {

// Accepts one client connection on a loopback port and reads the room
// requests that arrive on it, in order.
class RequestListener {
 public:
  RequestListener() {
    std::string error;
    if (!net::InitNetworking(&error)) {
      ADD_FAILURE() << "network layer: " << error;
      return;
    }
    sockets_ = net::NetworkingSockets();
    instance_ = this;
    net::IPAddr local;
    local.Clear();
    local.SetIPv4(0x7F000001, 0);
    listen_socket_ = sockets_->CreateListenSocketIP(local, &RequestListener::onStatusChanged);
    net::IPAddr bound;
    if (listen_socket_ == net::kInvalidListenSocket || !sockets_->GetListenSocketAddress(listen_socket_, &bound)) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    net::IPAddr remote;
    remote.Clear();
    remote.SetIPv4(0x7F000001, bound.port);
    client_connection_ = sockets_->ConnectByIPAddress(remote, &RequestListener::onStatusChanged);
  }

  ~RequestListener() {
    if (sockets_ != nullptr && listen_socket_ != net::kInvalidListenSocket) {
      sockets_->CloseListenSocket(listen_socket_);
    }
    instance_ = nullptr;
  }

  RequestListener(const RequestListener&) = delete;
  RequestListener& operator=(const RequestListener&) = delete;

  // Points the Client's sends at this listener; the Client closes the
  // connection when it is destroyed.
  void attach(Client& client) {
    GameTestAccess::network_interface(client) = sockets_;
    GameTestAccess::connection(client) = client_connection_;
  }

  // Sends a marker request through the Client, then returns every request
  // that arrived before it. Reliable messages keep their order, so nothing
  // sent earlier can still be on its way. Bounded to a few seconds.
  std::vector<RoomRequest> requestsUntilMarker(Client& client) {
    client.joinRoom(MARKER_ROOM);
    std::vector<RoomRequest> received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      sockets_->RunCallbacks();
      if (server_connection_ != net::kInvalidConnection) {
        net::MessagePtr message;
        while (sockets_->ReceiveMessagesOnConnection(server_connection_, &message, 1) > 0) {
          MessageReader reader(message->data(), message->size());
          EXPECT_EQ(reader.readTag(), MSG_ROOM_REQUEST);
          const RoomRequest request = reader.readRecord<RoomRequest>();
          if (request.command == RR_JOIN_ROOM && request.desired_room == MARKER_ROOM) {
            return received;
          }
          received.push_back(request);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the marker request did not arrive within 5 s";
    return received;
  }

 private:
  static constexpr uint16_t MARKER_ROOM = 4321;

  static void onStatusChanged(net::StatusChangedInfo* info) {
    RequestListener* self = instance_;
    if (self == nullptr || info->conn == self->client_connection_) {
      return;
    }
    if (info->info.state == net::ConnectionState_Connecting) {
      self->sockets_->AcceptConnection(info->conn);
      self->server_connection_ = info->conn;
    }
  }

  static inline RequestListener* instance_ = nullptr;

  net::Sockets* sockets_ = nullptr;
  net::HListenSocket listen_socket_ = net::kInvalidListenSocket;
  net::HConnection client_connection_ = net::kInvalidConnection;
  net::HConnection server_connection_ = net::kInvalidConnection;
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

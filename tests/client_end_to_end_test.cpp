// The whole game on loopback: the real kelvaro-server, three headless client
// processes joining room 0 from their command line, and a fourth client run
// inside the test, whose keys the test scripts through the window layer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "client/game.h"
#include "gfx/gfx.h"
#include "gfx/gfx_testing.h"
#include "support/child_process.h"
#include "support/game_port.h"
#include "support/game_test_access.h"
#include "support/prediction_probe.h"

namespace {

using namespace std::chrono_literals;
using A = GameTestAccess;

#ifdef KELVARO_SERVER_PATH

size_t countOf(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    dir_ = makeTempDir("kelvaro-e2e");
    setenv("SDL_VIDEODRIVER", "offscreen", 0);  // the in-test client's window
  }
  void TearDown() override {
    game_.reset();  // closes the window and the connection before the server goes
    for (auto& c : clients_) c.stop();
    server_.stop();
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
  }

  ChildProcess::Options optionsFor(const std::string& name) {
    ChildProcess::Options options;
    options.env = {{"SDL_VIDEODRIVER", "offscreen"}};
    options.cwd = dir_;  // no server_config.txt there: the built-in 127.0.0.1:25565
    options.output_path = dir_ + "/" + name + ".txt";
    return options;
  }

  void takeMessages() { takeMessagesNotingPredictions(A::client(*game_), samples_); }

  template <class Condition>
  bool framesUntil(Condition condition, std::chrono::milliseconds timeout, bool record = false) {
    return waitUntil(
        [&] {
          if (record) takeMessages();
          A::frame(*game_, frame_start_);
          return condition();
        },
        timeout, 0ms);
  }

  std::string old_cwd_;
  std::string dir_;
  ChildProcess server_;
  std::vector<ChildProcess> clients_;
  std::optional<Game> game_;
  std::chrono::steady_clock::time_point frame_start_ = std::chrono::steady_clock::now();
  std::vector<PredictionSample> samples_;
};

TEST_F(EndToEnd, FourClientsPlayAPredictedMatchAndALeaveReturnsTheRoomToWaiting) {
  ASSERT_TRUE(gamePortFree()) << kGamePortInUse;
  // A server that cannot listen ends at once; another program may hold the
  // port for a moment, so the start is retried within a bound.
  const std::string server_log = dir_ + "/server.txt";
  const bool listening = waitUntil(
      [&] {
        server_ = ChildProcess({KELVARO_SERVER_PATH}, optionsFor("server"));
        waitUntil([&] { return readFile(server_log).find("Spinning Server...") != std::string::npos; }, 5s);
        return !server_.waitFor(300ms).has_value();
      },
      20s, 500ms);
  ASSERT_TRUE(listening) << readFile(server_log) << "(is UDP port 25565 taken by another process?)";

  for (int i = 0; i < 3; ++i) {
    clients_.emplace_back(std::vector<std::string>{KELVARO_CLIENT_PATH, "-j", "0"},
                          optionsFor("client" + std::to_string(i)));
  }
  // Their join requests travel with their first packets; give them a moment
  // so the in-test client takes the last slot.
  ASSERT_TRUE(waitUntil([&] { return countOf(readFile(server_log), "we got a new connection!") == 3; }, 15s))
      << readFile(server_log);
  waitUntil([] { return false; }, 500ms);

  ASSERT_EQ(chdir(dir_.c_str()), 0);
  game_.emplace();
  game_->start();
  game_->join_room(0);
  Client& client = A::client(*game_);

  // Into the match: the server ticks only once all four send inputs, so
  // server states arriving here show that every client plays.
  ASSERT_TRUE(framesUntil([&] { return client.room_state && client.room_state->state == RS_PLAYING; }, 15s));
  EXPECT_EQ(client.room_state->num_connected, 4);
  EXPECT_EQ(client.room_state->current_room, 0);
  const int me = client.room_state->player_index;
  EXPECT_EQ(me, 3);
  ASSERT_TRUE(framesUntil([&] { return !samples_.empty(); }, 10s, true));

  // Scripted keys, by the client's own tick: walk left, then jump, then idle.
  const GameState start = samples_.front().server;
  const uint32_t t0 = A::tick(*game_);
  const auto tickAtLeast = [&](uint32_t t) { return [&, t] { return A::tick(*game_) >= t0 + t; }; };
  gfx::testing::PressKey(gfx::KEY_A);
  ASSERT_TRUE(framesUntil(tickAtLeast(30), 5s, true));
  gfx::testing::ReleaseKey(gfx::KEY_A);
  gfx::testing::PressKey(gfx::KEY_SPACE);
  ASSERT_TRUE(framesUntil(tickAtLeast(36), 5s, true));
  gfx::testing::ReleaseKey(gfx::KEY_SPACE);
  ASSERT_TRUE(framesUntil(tickAtLeast(220), 10s, true));

  // The server saw our inputs: our player walked left and left the ground.
  const GameState& last = samples_.back().server;
  GameState start_copy = start;
  GameState last_copy = last;
  EXPECT_LT(playerFromIndex(last_copy, me)->pos.x, playerFromIndex(start_copy, me)->pos.x - 40.0f);
  bool jumped = false;
  for (auto& s : samples_) jumped = jumped || playerFromIndex(s.server, me)->pos.z > 1.0f;
  EXPECT_TRUE(jumped);

  // The prediction agrees with the server tick by tick; any correction settles.
  size_t compared = 0;
  size_t agreed = 0;
  for (const auto& s : samples_) {
    if (!s.predicted) continue;
    ++compared;
    if (*s.predicted == s.server) ++agreed;
  }
  std::cout << "server states " << samples_.size() << ", compared " << compared << ", agreed " << agreed << "\n";
  ASSERT_GE(compared, 100u);
  ASSERT_GE(samples_.size(), 60u);
  for (size_t i = samples_.size() - 60; i < samples_.size(); ++i) {
    ASSERT_TRUE(samples_[i].predicted) << "tick " << samples_[i].server.tick;
    EXPECT_TRUE(*samples_[i].predicted == samples_[i].server) << "tick " << samples_[i].server.tick;
  }
  EXPECT_EQ(client.game_state.tick + 1, A::tick(*game_));

  // One client process ends: the server puts the room back to waiting.
  EXPECT_EQ(clients_[0].stop(), 0);
  ASSERT_TRUE(framesUntil([&] { return client.room_state->state == RS_WAITING; }, 20s));
  EXPECT_EQ(client.room_state->num_connected, 3);
  EXPECT_EQ(A::tick(*game_), 0u);

  for (size_t i = 1; i < clients_.size(); ++i) {
    EXPECT_TRUE(clients_[i].running());
    EXPECT_EQ(clients_[i].stop(), 0);
  }
  for (size_t i = 0; i < clients_.size(); ++i) {
    EXPECT_EQ(readFile(dir_ + "/client" + std::to_string(i) + ".txt").find("We lost connection the server"),
              std::string::npos);
  }
}

#endif

}  // namespace

// A real match as people play it: the real kelvaro-server, three real client
// windows on a private X display driven only by key events sent through
// xdotool, and a fourth player speaking the wire protocol. Screenshots of every
// window at every stage go to the build folder's screenshots/e2e.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "game_state.h"
#include "gfx/gfx.h"
#include "network_signals.h"
#include "support/child_process.h"
#include "support/desktop.h"
#include "support/game_port.h"
#include "support/participant.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kPort = 25565;
constexpr int kDesktopWidth = 1680;
constexpr int kDesktopHeight = 960;

// The fourth player, on a thread of its own so that it keeps the pace of a
// client's ticks while the test thread waits for xdotool and for windows. It
// echoes pings, sends one input per tick once its room plays, and records
// every room list, room state and match state it receives.
class FourthPlayer {
 public:
  FourthPlayer() : thread_([this] { run(); }) {}
  ~FourthPlayer() {
    stop_ = true;
    thread_.join();
  }

  void listRooms() { command([](Participant& p) { p.listRooms(); }); }
  void join(int room, const std::string& nickname) {
    command([room, nickname](Participant& p) { p.joinRoom(room, nickname); });
  }
  // The buttons sent with every following tick.
  void hold(const InputMessage& buttons) {
    std::lock_guard lock(mutex_);
    held_ = buttons;
    ++hold_number_;
    held_sent_ = 0;
  }
  // How many inputs have gone out with the buttons of the last hold.
  uint32_t heldInputsSent() {
    std::lock_guard lock(mutex_);
    return held_sent_;
  }

  std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  std::vector<LobbyState> lobbyStates() {
    std::lock_guard lock(mutex_);
    return lobby_states_;
  }
  std::vector<RoomState> roomStates() {
    std::lock_guard lock(mutex_);
    return room_states_;
  }
  std::vector<GameState> gameStates() {
    std::lock_guard lock(mutex_);
    return game_states_;
  }
  size_t gameStateCount() {
    std::lock_guard lock(mutex_);
    return game_states_.size();
  }

 private:
  void command(std::function<void(Participant&)> c) {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(c));
  }

  void run() {
    try {
      Participant participant(kPort);
      participant.auto_echo = true;
      std::optional<std::chrono::steady_clock::time_point> match_start;
      uint32_t next_tick = 0;
      while (!stop_) {
        net::NetworkingSockets()->RunCallbacks();
        participant.poll();
        std::vector<std::function<void(Participant&)>> commands;
        InputMessage held;
        uint64_t hold_number = 0;
        {
          std::lock_guard lock(mutex_);
          commands.swap(commands_);
          held = held_;
          hold_number = hold_number_;
          for (const auto& message : participant.received) {
            MessageReader reader(message.bytes.data(), message.bytes.size());
            reader.readTag();
            if (message.tag == MSG_LOBBY_STATE) lobby_states_.push_back(reader.readRecord<LobbyState>());
            if (message.tag == MSG_GAME_STATE) game_states_.push_back(reader.readRecord<GameState>());
            if (message.tag == MSG_ROOM_STATE) {
              room_states_.push_back(reader.readRecord<RoomState>());
              if (room_states_.back().state == RS_PLAYING && !match_start) {
                match_start = std::chrono::steady_clock::now();
              }
            }
          }
          participant.received.clear();
        }
        for (auto& c : commands) c(participant);
        // As a client does: one input per 1/64 s of play, numbered from 0.
        if (match_start) {
          const double played = std::chrono::duration<double>(std::chrono::steady_clock::now() - *match_start).count();
          uint32_t sent = 0;
          while (next_tick <= static_cast<uint32_t>(played * TICK_RATE)) {
            InputMessage input = held;
            input.tick = next_tick++;
            participant.sendInput(input);
            ++sent;
          }
          std::lock_guard lock(mutex_);
          if (hold_number == hold_number_) held_sent_ += sent;
        }
        std::this_thread::sleep_for(2ms);
      }
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex_);
      error_ = e.what();
    }
  }

  std::mutex mutex_;
  std::vector<std::function<void(Participant&)>> commands_;
  InputMessage held_;
  uint64_t hold_number_ = 0;  // counts the calls of hold
  uint32_t held_sent_ = 0;    // inputs sent with held_ since the last hold
  std::string error_;
  std::vector<LobbyState> lobby_states_;
  std::vector<RoomState> room_states_;
  std::vector<GameState> game_states_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once everything above exists
};

// One client window: its process, its X window and where it sits on the desktop.
struct Window {
  std::string name;  // the nickname typed into it
  int x = 0;
  int y = 0;
  ChildProcess process;
  unsigned long id = 0;
};

bool isWaitingRoom(const VirtualDesktop::Image& image) {
  return image.count(gfx::LIGHTGRAY.r, gfx::LIGHTGRAY.g, gfx::LIGHTGRAY.b) > 50;  // its texts' colour
}
bool isMatch(const VirtualDesktop::Image& image) {
  return image.count(gfx::BEIGE.r, gfx::BEIGE.g, gfx::BEIGE.b) > 10000;  // the court's background
}

// The widths of the lines of light text on a dark screen, top to bottom: runs
// of rows holding light pixels, a gap of up to two empty rows within one line.
std::vector<int> textLineWidths(const VirtualDesktop::Image& image) {
  std::vector<int> widths;
  int left = image.width;
  int right = -1;
  int empty_rows = 0;
  for (int y = 0; y < image.height; ++y) {
    int row_left = image.width;
    int row_right = -1;
    for (int x = 0; x < image.width; ++x) {
      const unsigned char* pixel = &image.rgba[(static_cast<size_t>(y) * static_cast<size_t>(image.width) +
                                                 static_cast<size_t>(x)) * 4];
      if (pixel[0] > 128 && pixel[1] > 128 && pixel[2] > 128) {
        row_left = std::min(row_left, x);
        row_right = x;
      }
    }
    if (row_right >= 0) {
      left = std::min(left, row_left);
      right = std::max(right, row_right);
      empty_rows = 0;
    } else if (right >= 0 && ++empty_rows > 2) {
      widths.push_back(right - left + 1);
      left = image.width;
      right = -1;
    }
  }
  if (right >= 0) widths.push_back(right - left + 1);
  return widths;
}
// The main menu of a connected client: its first item reads "< Play >", shorter
// than the welcome line above it; while connecting it reads the longer
// "< Connecting to server... >".
bool offersPlay(const VirtualDesktop::Image& image) {
  const std::vector<int> lines = textLineWidths(image);
  return lines.size() == 3 && lines[1] < lines[0];
}

#if defined(KELVARO_SERVER_PATH) && defined(KELVARO_CLIENT_PATH)

class DesktopMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("kelvaro-e2e");
    shots_ = std::string(KELVARO_SCREENSHOT_DIR) + "/e2e";
    std::filesystem::create_directories(shots_);
    std::cout << "logs in " << dir_ << ", screenshots in " << shots_ << std::endl;
  }

  ChildProcess::Options optionsFor(const std::string& name) {
    ChildProcess::Options options;
    options.env = {{"DISPLAY", desktop_->name()}, {"SDL_VIDEODRIVER", "x11"}};
    options.cwd = dir_;  // no server_config.txt there: the built-in 127.0.0.1:25565
    options.output_path = dir_ + "/" + name + ".txt";
    return options;
  }

  void startServer() {
    ASSERT_TRUE(gamePortFree()) << kGamePortInUse;
    ASSERT_TRUE(startGameServer(server_, KELVARO_SERVER_PATH, dir_)) << serverLog();
    ASSERT_FALSE(server_.waitFor(300ms).has_value()) << "kelvaro-server ended: " << serverLog();
  }
  std::string serverLog() { return readFile(dir_ + "/server.txt"); }
  size_t serverConnections() {
    const std::string log = serverLog();
    size_t n = 0;
    for (size_t at = log.find("we got a new connection!"); at != std::string::npos;
         at = log.find("we got a new connection!", at + 1)) {
      ++n;
    }
    return n;
  }

  void startWindow(Window& window) {
    window.process = ChildProcess({KELVARO_CLIENT_PATH}, optionsFor("client-" + window.name));
    window.id = desktop_->windowOf(window.process.pid(), 15s);
    ASSERT_NE(window.id, 0u) << window.name << "'s window did not show: "
                             << readFile(dir_ + "/client-" + window.name + ".txt");
    ASSERT_TRUE(desktop_->move(window.id, window.x, window.y));
  }

  void shot(Window& window, const std::string& stage) {
    EXPECT_TRUE(desktop_->save(window.id, shots_ + "/" + stage + "-" + window.name + ".png")) << stage;
  }
  void shotAll(const std::string& stage) {
    for (Window& w : windows_) shot(w, stage);
  }

  // Captures `window` until its picture satisfies `condition`.
  bool screenUntil(Window& window, const std::function<bool(const VirtualDesktop::Image&)>& condition,
                   std::chrono::milliseconds bound = 10s) {
    return waitUntil(
        [&] {
          const VirtualDesktop::Image image = desktop_->capture(window.id);
          return !image.rgba.empty() && condition(image);
        },
        bound, 50ms);
  }
  // Captures `window` until two captures in a row, 100 ms apart, are the same:
  // it has drawn all that it was sent.
  bool screenSettles(Window& window, std::chrono::milliseconds bound = 10s) {
    VirtualDesktop::Image last;
    return waitUntil(
        [&] {
          VirtualDesktop::Image now = desktop_->capture(window.id);
          const bool same = !now.rgba.empty() && now == last;
          last = std::move(now);
          return same;
        },
        bound, 100ms);
  }
  // Sends key commands to `window` and waits until its picture differs from
  // the one before them.
  bool keysChangeScreen(Window& window, const std::vector<std::string>& keys) {
    const VirtualDesktop::Image before = desktop_->capture(window.id);
    if (before.rgba.empty() || !desktop_->keys(window.id, keys)) return false;
    return screenUntil(window, [&](const VirtualDesktop::Image& now) { return !(now == before); });
  }
  static std::vector<std::string> tap(const std::string& key) {
    // Held for a while: the window layer sees a key released only in a frame
    // after the one that saw it pressed.
    return {"keydown", key, "sleep", "0.1", "keyup", key};
  }

  // The fourth player's match states from index `from` on, once one of them
  // satisfies `condition`; empty when none does within `bound`.
  std::optional<GameState> stateUntil(size_t from, const std::function<bool(const GameState&)>& condition,
                                       std::chrono::milliseconds bound = 10s) {
    std::optional<GameState> found;
    waitUntil(
        [&] {
          const std::vector<GameState> states = fourth_->gameStates();
          for (size_t i = from; i < states.size(); ++i) {
            if (condition(states[i])) {
              found = states[i];
              return true;
            }
          }
          return false;
        },
        bound, 10ms);
    return found;
  }

  std::string dir_;
  std::string shots_;
  // Declared so that they end in reverse: windows, fourth player, server, display.
  std::optional<VirtualDesktop> desktop_;
  ChildProcess server_;
  std::optional<FourthPlayer> fourth_;
  std::vector<Window> windows_;
};

TEST_F(DesktopMatch, ThreeWindowsAndAWireParticipantPlayRalliesByKeys) {
  desktop_.emplace(dir_, kDesktopWidth, kDesktopHeight);
  ASSERT_TRUE(desktop_->ready()) << "Xvfb did not start: " << desktop_->log();
  ASSERT_NO_FATAL_FAILURE(startServer());

  // Side by side, so that no window covers another and each can be captured.
  windows_.resize(3);
  windows_[0].name = "alice";
  windows_[1].name = "bob";
  windows_[1].x = 840;
  windows_[2].name = "carol";
  windows_[2].y = 490;
  for (Window& w : windows_) ASSERT_NO_FATAL_FAILURE(startWindow(w));
  ASSERT_TRUE(waitUntil([&] { return serverConnections() == 3; }, 15s)) << serverLog();
  // The clients see their connections up a moment after the server: then their
  // menus offer Play.
  for (Window& w : windows_) ASSERT_TRUE(screenUntil(w, offersPlay)) << w.name << "'s menu does not offer Play";
  shotAll("01-main-menu");

  // alice: main menu, name entry, room selection, and C makes room 0.
  Window& alice = windows_[0];
  ASSERT_TRUE(keysChangeScreen(alice, tap("Return"))) << "the main menu did not lead to the name entry";
  shot(alice, "02-name-entry");
  ASSERT_TRUE(keysChangeScreen(alice, {"type", "--delay", "40", alice.name}));
  ASSERT_TRUE(screenSettles(alice));
  shot(alice, "03-name-typed");
  ASSERT_TRUE(keysChangeScreen(alice, tap("Return"))) << "confirming the name did not lead to the room selection";
  shot(alice, "04-room-selection");
  ASSERT_TRUE(desktop_->keys(alice.id, tap("c")));
  ASSERT_TRUE(screenUntil(alice, isWaitingRoom)) << "C did not make a room";
  shot(alice, "05-waiting-room");

  // bob and carol: the same way to the room selection, R refreshes the list
  // (empty when they started), Enter joins the marked room 0.
  for (int i : {1, 2}) {
    Window& w = windows_[static_cast<size_t>(i)];
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(keysChangeScreen(w, tap("Return")));
    shot(w, "02-name-entry");
    ASSERT_TRUE(keysChangeScreen(w, {"type", "--delay", "40", w.name}));
    ASSERT_TRUE(screenSettles(w));
    shot(w, "03-name-typed");
    ASSERT_TRUE(keysChangeScreen(w, tap("Return")));
    shot(w, "04-room-selection");
    ASSERT_TRUE(keysChangeScreen(w, tap("r"))) << "R did not show room 0";
    shot(w, "05-room-list");
    ASSERT_TRUE(desktop_->keys(w.id, tap("Return")));
    ASSERT_TRUE(screenUntil(w, isWaitingRoom)) << "Enter did not join room 0";
    shot(w, "06-waiting-room");
  }
  shotAll("07-three-waiting");

  // The fourth player lists the rooms, finds room 0 and fills it.
  fourth_.emplace();
  ASSERT_TRUE(waitUntil(
      [&] {
        fourth_->listRooms();
        const auto lists = fourth_->lobbyStates();
        return !lists.empty() && lists.back().available_rooms == std::vector<int>{0};
      },
      10s, 200ms))
      << fourth_->error();
  fourth_->join(0, "dave");
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto states = fourth_->roomStates();
        return !states.empty() && states.back().state == RS_PLAYING;
      },
      10s));
  const RoomState room = fourth_->roomStates().back();
  EXPECT_EQ(room.current_room, 0);
  EXPECT_EQ(room.num_connected, 4);
  EXPECT_EQ(room.player_index, 3);
  // The names typed into the windows reached the server, in the order they joined.
  EXPECT_EQ(room.nicknames, (std::array<std::string, 4>{"alice", "bob", "carol", "dave"}));
  for (Window& w : windows_) EXPECT_TRUE(screenUntil(w, isMatch)) << w.name << " does not show the match";
  ASSERT_TRUE(stateUntil(0, [](const GameState&) { return true; }).has_value()) << "the server does not tick";
  shotAll("08-match");

  // Held keys move a player: bob holds D and S together and walks diagonally
  // right and down in the server's states.
  {
    Window& bob = windows_[1];
    const size_t from = fourth_->gameStateCount();
    ASSERT_TRUE(desktop_->keys(bob.id, {"keydown", "d", "keydown", "s", "sleep", "0.5", "keyup", "d", "keyup", "s"}));
    const auto moved = stateUntil(from, [](const GameState& s) { return s.p2.pos.x > 60.0f && s.p2.pos.y > 377.5f; });
    ASSERT_TRUE(moved.has_value()) << "bob did not move in the server's states";
    shotAll("09-bob-moved");
    // The keys are up once xdotool has ended. Once the release has reached the
    // server, bob stands still in its states: in one place for 8 ticks...
    size_t settled = 0;
    uint32_t settled_tick = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
          const std::vector<GameState> states = fourth_->gameStates();
          if (states.empty()) return false;
          const GameState& last = states.back();
          size_t first = states.size() - 1;
          while (first > from && states[first - 1].p2.pos.x == last.p2.pos.x &&
                 states[first - 1].p2.pos.y == last.p2.pos.y) {
            --first;
          }
          if (last.tick < states[first].tick + 8) return false;
          settled = states.size();
          settled_tick = last.tick;
          return true;
        },
        10s, 10ms))
        << "bob walks on after the keys were released";
    // ... and in the next 0.3 s of play (20 ticks) too.
    ASSERT_TRUE(waitUntil([&] { return fourth_->gameStates().back().tick >= settled_tick + 20; }, 10s))
        << "the server does not tick";
    const auto states = fourth_->gameStates();
    ASSERT_GT(states.size(), settled);
    EXPECT_EQ(states.back().p2.pos.x, states[settled - 1].p2.pos.x) << "bob walks on after the keys were released";
    EXPECT_EQ(states.back().p2.pos.y, states[settled - 1].p2.pos.y) << "bob walks on after the keys were released";
    EXPECT_EQ(states.back().p1.pos.x, 20.0f) << "the serving player moved before serving";
  }

  // Four rallies, each served by the next player in turn; nobody receives, so
  // each serve scores for the server's team.
  struct Rally {
    int server;      // player index
    Window* window;  // nullptr: the fourth player serves by wire
  };
  const Rally rallies[] = {{0, &windows_[0]}, {1, &windows_[1]}, {2, &windows_[2]}, {3, nullptr}};
  int team1 = 0;
  int team2 = 0;
  for (const Rally& rally : rallies) {
    const std::string who = rally.window ? rally.window->name : "dave";
    SCOPED_TRACE("rally served by " + who);
    const std::string stage = "1" + std::to_string(rally.server);
    const size_t from = fourth_->gameStateCount();
    const auto press = [&](const char* key, bool jump) {
      if (rally.window) {
        ASSERT_TRUE(desktop_->keys(rally.window->id, {"keydown", key, "sleep", "0.15", "keyup", key}));
      } else {
        InputMessage buttons;
        (jump ? buttons.jump : buttons.hit) = true;
        // Held as long as a key pressed for 0.15 s: ten ticks' inputs.
        fourth_->hold(buttons);
        ASSERT_TRUE(waitUntil([&] { return fourth_->heldInputsSent() >= 10; }, 5s)) << "the fourth player sends no inputs";
        fourth_->hold(InputMessage{});
      }
    };

    const uint32_t owner = static_cast<uint32_t>(rally.server + 1);
    ASSERT_TRUE(stateUntil(from, [&](const GameState& s) {
      return s.ball_state == BALL_STATE_READY_TO_SERVE && s.ball_owner == static_cast<int16_t>(owner) &&
             s.last_server == owner;
    }));

    // Space tosses: the ball rises with the serving player.
    ASSERT_NO_FATAL_FAILURE(press("space", true));
    const auto toss = stateUntil(from, [&](const GameState& s) { return s.ball_state == BALL_STATE_IN_SERVICE; });
    ASSERT_TRUE(toss.has_value()) << "Space did not toss";
    EXPECT_EQ(toss->ball_owner, static_cast<int16_t>(owner));
    EXPECT_EQ(toss->ball.vel.z, 20.0f);
    shotAll(stage + "-toss-by-" + who);

    // E serves once the ball has been up for more than half a second.
    ASSERT_TRUE(stateUntil(from, [](const GameState& s) {
      return s.ball_state == BALL_STATE_IN_SERVICE && s.timer > 0.55f;
    }));
    ASSERT_NO_FATAL_FAILURE(press("e", false));
    const auto serve = stateUntil(from, [](const GameState& s) { return s.ball_state == BALL_STATE_TRAVELLING; });
    ASSERT_TRUE(serve.has_value()) << "E did not serve";
    EXPECT_EQ(serve->ball_owner, static_cast<int16_t>(-rally.server));
    EXPECT_TRUE(serve->can_owner_move);
    shotAll(stage + "-serve-by-" + who);

    // The ball reaches its target in the other half: a point for the server's team.
    const bool team1_serves = rally.server < 2;
    const auto point = stateUntil(from, [](const GameState& s) { return s.ball_state == BALL_STATE_GAME_OVER; });
    ASSERT_TRUE(point.has_value()) << "the serve scored no point";
    EXPECT_EQ(point->team1_points_to_give, team1_serves ? 1 : 0);
    EXPECT_EQ(point->team2_points_to_give, team1_serves ? 0 : 1);
    EXPECT_EQ(point->team1_score, team1);
    EXPECT_EQ(point->team2_score, team2);
    (team1_serves ? team1 : team2) += 1;
    shotAll(stage + "-point-for-team" + std::string(team1_serves ? "1" : "2"));

    // Half a second later the point is banked and the next player serves.
    const uint32_t next = owner % 4 + 1;
    const auto next_rally = stateUntil(from, [&](const GameState& s) {
      return s.ball_state == BALL_STATE_READY_TO_SERVE && s.last_server == next;
    });
    ASSERT_TRUE(next_rally.has_value());
    EXPECT_EQ(next_rally->team1_score, team1);
    EXPECT_EQ(next_rally->team2_score, team2);
    EXPECT_EQ(next_rally->last_server, next);
    EXPECT_EQ(next_rally->ball_owner, static_cast<int16_t>(next));
  }
  EXPECT_EQ(team1, 2);
  EXPECT_EQ(team2, 2);
  shotAll("20-after-four-rallies");

  for (Window& w : windows_) {
    EXPECT_TRUE(w.process.running()) << w.name;
    EXPECT_EQ(w.process.stop(5s), 0) << w.name;
    EXPECT_EQ(readFile(dir_ + "/client-" + w.name + ".txt").find("We lost connection the server"), std::string::npos);
  }
}

#endif

}  // namespace

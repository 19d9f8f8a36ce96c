// One lobby room: up to four players, the room as its players see it, the
// authoritative match and, while the match runs, the simulation thread that
// steps it at 64 ticks a second and broadcasts after every pass.
//
// The main thread fills and empties the player slots (always under `lock`),
// starts a match when the fourth player is counted, queues received inputs and
// ends the match when a player of the playing room leaves. The simulation
// thread reaches the rest of the server only through
// `propogate_state_callback`.
//
// `lock` guards the input queue, `game_state` while a match runs,
// `should_ping_counter`, the switch back to RS_WAITING and every write of
// `players`. It is never nested and never held across a sleep, a network call,
// the broadcast callback or a thread join.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "game_state.h"
#include "net/net.h"
#include "network_signals.h"

// Every player must have queued an input stamped this tick or later before a
// match starts ticking.
constexpr uint32_t CLIENT_RUNWAY = 2;

// Inputs one player slot may have waiting in the queue: about 16 s of ticks.
// Beyond it the player's further inputs are dropped until some are used up.
constexpr size_t MAX_PENDING_INPUTS = 1024;

// Where the simulation thread reads the monotonic clock and sleeps. The real
// clock by default; tests put in one they drive.
struct RoomClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

class Room {
 public:
  Room() = default;
  // Ends a match that still runs, so the thread never outlives its room.
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  std::mutex lock;
  RoomState room_state;
  GameState game_state;
  std::array<std::optional<net::HConnection>, PLAYERS_PER_ROOM> players;
  std::function<void()> propogate_state_callback;
  uint32_t should_ping_counter = 0;  // match-state broadcasts so far; never reset
  RoomClock clock;                   // set before the first match only

  // Main thread. The lowest slot holding `conn`, none when no slot does.
  std::optional<size_t> playerIndexOfConnection(net::HConnection conn) const;

  // Main thread, with no thread of this room running: resets the match,
  // switches to RS_PLAYING and starts the simulation thread.
  void startMatch();

  // Main thread: switches to RS_WAITING, drops every queued input, then waits
  // for the simulation thread to end. Does nothing more when no match runs.
  void endMatch();

  // Main thread: queues one input of slot `player_index` (0..3). An input is
  // dropped when that slot already has MAX_PENDING_INPUTS waiting.
  void feedInput(InputMessage input, int player_index);

  // Inputs waiting in the queue: all of them, and those of each slot.
  size_t queuedInputs();
  std::array<size_t, PLAYERS_PER_ROOM> queuedInputsPerSlot();

 private:
  enum class RunwayPoll { Waiting, Ready, Ended };

  // One poll of the waiting phase: marks every slot that has queued an input
  // stamped CLIENT_RUNWAY or later; Ready once all four are marked.
  RunwayPoll areClientsAhead(std::array<bool, PLAYERS_PER_ROOM>& ready);
  // Under `lock`: applies the inputs stamped `tick` in arrival order and
  // removes them with every input whose tick has already passed.
  void applyInputsOf(uint32_t tick);
  void gameLogicThread();

  // Oldest first. A vector keeps its room from match to match, so queueing an
  // input allocates nothing once the queue has grown to its usual length.
  std::vector<std::pair<InputMessage, int>> message_queue_;
  std::array<size_t, PLAYERS_PER_ROOM> pending_inputs_{};  // queued inputs per slot
  std::thread game_tick_thread_;
};

/*
 * Implements Room. The main thread queues inputs and starts or ends matches. The thread started by
 * startMatch polls until every slot has its runway, then steps the match under `lock` and
 * broadcasts after each pass. Each queued input counts once in its slot's pending_inputs_ entry,
 * and is uncounted when applyInputsOf drops it or endMatch clears the queue.
 */
#include "server/room.h"

namespace {
constexpr std::chrono::milliseconds kRunwayPollInterval{15};
}  // namespace

Room::~Room() {
  // Joining here ends the simulation thread before the members it reads are destroyed.
  if (game_tick_thread_.joinable()) endMatch();
}

std::optional<size_t> Room::playerIndexOfConnection(net::HConnection conn) const {
  for (size_t i = 0; i < PLAYERS_PER_ROOM; ++i) {
    if (players[i].has_value() && *players[i] == conn) return i;
  }
  return std::nullopt;
}

void Room::startMatch() {
  resetGameState(game_state);
  room_state.state = RS_PLAYING;
  game_tick_thread_ = std::thread(&Room::gameLogicThread, this);
}

void Room::endMatch() {
  {
    std::lock_guard<std::mutex> guard(lock);
    room_state.state = RS_WAITING;
    message_queue_.clear();
    pending_inputs_.fill(0);
  }
  // The join comes after the lock is released because the thread takes `lock` on each pass, sees
  // RS_WAITING and returns; joining while holding `lock` would leave it blocked forever.
  if (game_tick_thread_.joinable()) game_tick_thread_.join();
}

void Room::feedInput(InputMessage input, int player_index) {
  if (player_index < 0 || static_cast<size_t>(player_index) >= PLAYERS_PER_ROOM) return;
  std::lock_guard<std::mutex> guard(lock);
  size_t& pending = pending_inputs_[static_cast<size_t>(player_index)];
  // The cap is per slot, so one player flooding inputs cannot crowd out another player's.
  if (pending >= MAX_PENDING_INPUTS) return;
  message_queue_.emplace_back(input, player_index);
  ++pending;
}

size_t Room::queuedInputs() {
  std::lock_guard<std::mutex> guard(lock);
  return message_queue_.size();
}

std::array<size_t, PLAYERS_PER_ROOM> Room::queuedInputsPerSlot() {
  std::lock_guard<std::mutex> guard(lock);
  std::array<size_t, PLAYERS_PER_ROOM> counts{};
  for (const auto& entry : message_queue_) ++counts[static_cast<size_t>(entry.second)];
  return counts;
}

Room::RunwayPoll Room::areClientsAhead(std::array<bool, PLAYERS_PER_ROOM>& ready) {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (room_state.state != RS_PLAYING) return RunwayPoll::Ended;
    for (const auto& [input, slot] : message_queue_) {
      // Marks build up in the caller's array across polls, so a slot once marked stays marked.
      if (input.tick >= CLIENT_RUNWAY) ready[static_cast<size_t>(slot)] = true;
    }
  }
  for (bool slot_ready : ready) {
    if (!slot_ready) return RunwayPoll::Waiting;
  }
  return RunwayPoll::Ready;
}

void Room::applyInputsOf(uint32_t tick) {
  // One walk that applies and drops in place, keeping the order of the rest.
  size_t kept = 0;
  for (size_t i = 0; i < message_queue_.size(); ++i) {
    const auto& [input, slot] = message_queue_[i];
    // Later inputs are compacted forward in order. With queued ticks [5, 3, 4] at tick 4, the 5 is
    // kept at index 0, the 3 is dropped, and the 4 is applied and dropped, leaving [5].
    if (input.tick > tick) {
      if (kept != i) message_queue_[kept] = message_queue_[i];
      ++kept;
      continue;
    }
    // An input of a tick already simulated can never apply: it goes too.
    if (input.tick == tick) {
      updatePlayerState(game_state, input, DESIRED_TICK_LENGTH, static_cast<uint8_t>(slot));
    }
    --pending_inputs_[static_cast<size_t>(slot)];
  }
  message_queue_.resize(kept);
}

// Waits for every player's runway, then: take the lock, apply this tick's
// inputs, step, stamp, release, broadcast, sleep out the rest of the tick.
void Room::gameLogicThread() {
  std::array<bool, PLAYERS_PER_ROOM> ready{};
  for (;;) {
    const RunwayPoll poll = areClientsAhead(ready);
    if (poll == RunwayPoll::Ended) return;
    if (poll == RunwayPoll::Ready) break;
    clock.sleep(kRunwayPollInterval);
  }

  uint32_t tick = 0;  // next tick to simulate
  auto frame_start = clock.now();
  double time_accumulator = DESIRED_TICK_LENGTH;  // the first pass simulates tick 0 at once
  for (;;) {
    const auto delta_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - frame_start).count();
    const double delta_time = static_cast<double>(delta_ns) / 1e9;
    frame_start = clock.now();
    {
      std::lock_guard<std::mutex> guard(lock);
      if (room_state.state != RS_PLAYING) return;
      time_accumulator += delta_time;
      // A slow pass runs several ticks back to back, each with its own inputs, until less than one
      // tick length is left; that remainder carries into the next pass.
      while (time_accumulator >= DESIRED_TICK_LENGTH) {
        time_accumulator -= DESIRED_TICK_LENGTH;
        applyInputsOf(tick);
        updateGameState(game_state, DESIRED_TICK_LENGTH);
        game_state.tick = tick;
        tick += 1;
      }
    }
    // The callback runs without `lock` held, since the broadcast it makes takes `lock` itself to
    // copy the state.
    propogate_state_callback();

    const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - frame_start).count();
    const float elapsed_time = static_cast<float>(elapsed_ns) / 1e9f;
    // 0.015625 s is 1/64 s. The pass sleeps only what is left of that frame, truncated to whole
    // milliseconds, so a remainder under 1 ms means no sleep.
    const float sleep_time = 0.015625f - elapsed_time;
    if (sleep_time > 0) {
      const int sleep_ms = static_cast<int>(static_cast<double>(sleep_time) * 1000.0);
      if (sleep_ms > 0) clock.sleep(std::chrono::milliseconds(sleep_ms));
    }
  }
}

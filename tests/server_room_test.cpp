// The room and its simulation thread, driven directly: a clock the test steps
// one sleep at a time, and a broadcast callback that records what it would send.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network_signals.h"
#include "server/room.h"
#include "support/pump.h"

namespace {
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kWaitBound = 5s;

// A monotonic clock that moves only when the room sleeps (or the test says so).
// Each sleep parks the room's thread until the test lets it go on.
class SteppedClock {
 public:
  RoomClock clock() {
    RoomClock c;
    c.now = [this] { return now(); };
    c.sleep = [this](milliseconds d) { sleep(d); };
    return c;
  }

  // Waits until the thread has entered `count` sleeps in all.
  bool waitParked(int count) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, kWaitBound, [&] { return parked_ >= count; });
  }

  // Lets the parked thread run one pass (or poll) and waits until it parks again.
  bool step() {
    std::unique_lock<std::mutex> l(m_);
    const int target = parked_ + 1;
    permits_ += 1;
    cv_.notify_all();
    return cv_.wait_for(l, kWaitBound, [&] { return parked_ >= target; });
  }

  // Time that passes outside any sleep, as when the thread is held up.
  void advance(milliseconds d) {
    std::lock_guard<std::mutex> l(m_);
    now_ += d;
  }

  // From now on every sleep returns at once, so the thread can always finish.
  void release() {
    std::lock_guard<std::mutex> l(m_);
    free_ = true;
    cv_.notify_all();
  }

  std::vector<milliseconds> sleeps() {
    std::lock_guard<std::mutex> l(m_);
    return sleeps_;
  }

 private:
  steady_clock::time_point now() {
    std::lock_guard<std::mutex> l(m_);
    return now_;
  }

  void sleep(milliseconds d) {
    std::unique_lock<std::mutex> l(m_);
    now_ += d;
    sleeps_.push_back(d);
    ++parked_;
    cv_.notify_all();
    cv_.wait(l, [&] { return permits_ > 0 || free_; });
    if (permits_ > 0) --permits_;
  }

  std::mutex m_;
  std::condition_variable cv_;
  steady_clock::time_point now_{};
  std::vector<milliseconds> sleeps_;
  int parked_ = 0;
  int permits_ = 0;
  bool free_ = false;
};

InputMessage input(uint32_t tick) {
  InputMessage in{};
  in.tick = tick;
  return in;
}

InputMessage moving(uint32_t tick, bool left, bool right, bool up, bool down) {
  InputMessage in = input(tick);
  in.left = left;
  in.right = right;
  in.up = up;
  in.down = down;
  return in;
}

// The exact bytes of a state: equal only when every bit is.
std::string bits(const GameState& state) { return encodeMessage(MSG_GAME_STATE, state); }

// A room with a stepped clock and a callback that snapshots what it would send,
// the way the server's broadcast does.
class RoomTest : public ::testing::Test {
 protected:
  RoomTest() {
    room.clock = stepped.clock();
    room.propogate_state_callback = [this] {
      GameState snapshot;
      {
        std::lock_guard<std::mutex> guard(room.lock);
        snapshot = room.game_state;
      }
      std::lock_guard<std::mutex> l(broadcasts_lock);
      broadcasts.push_back(snapshot);
    };
  }

  ~RoomTest() override {
    stepped.release();
    room.endMatch();
  }

  std::vector<GameState> sent() {
    std::lock_guard<std::mutex> l(broadcasts_lock);
    return broadcasts;
  }

  void feedRunway() {
    for (int slot = 0; slot < 4; ++slot) room.feedInput(input(CLIENT_RUNWAY), slot);
  }

  SteppedClock stepped;
  std::mutex broadcasts_lock;
  std::vector<GameState> broadcasts;
  Room room;
};

TEST_F(RoomTest, RunwayWaitsForEveryPlayerToReachTickTwo) {
  room.startMatch();
  ASSERT_TRUE(stepped.waitParked(1));
  for (int slot = 0; slot < 3; ++slot) room.feedInput(input(5), slot);
  room.feedInput(input(0), 3);
  room.feedInput(input(1), 3);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(stepped.step());
  EXPECT_TRUE(sent().empty());
  for (milliseconds d : stepped.sleeps()) EXPECT_EQ(d, 15ms);

  room.feedInput(input(CLIENT_RUNWAY), 3);
  ASSERT_TRUE(stepped.step());
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].tick, 0u);
  EXPECT_EQ(room.room_state.state, RS_PLAYING);
}

TEST_F(RoomTest, FirstPassSimulatesTickZeroAtOnce) {
  room.startMatch();
  ASSERT_TRUE(stepped.waitParked(1));
  feedRunway();
  ASSERT_TRUE(stepped.step());

  GameState expected;
  resetGameState(expected);
  updateGameState(expected, DESIRED_TICK_LENGTH);
  expected.tick = 0;
  const auto states = sent();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(bits(states[0]), bits(expected));

  // 15 ms later less than a tick is owed: the same state goes out again.
  ASSERT_TRUE(stepped.step());
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(bits(sent()[1]), bits(expected));
  // Then tick 1 is due.
  ASSERT_TRUE(stepped.step());
  EXPECT_EQ(sent().back().tick, 1u);
}

// Inputs apply at their own tick, in arrival order, whoever sent them; an input
// whose tick has already been simulated never applies and leaves the queue.
TEST_F(RoomTest, InputsApplyAtTheirOwnTickInArrivalOrderAndLateOnesNever) {
  constexpr uint32_t kLastTick = 12;
  // Per tick, the inputs in the order they arrive (slot, input). Slot 0 serves
  // and stands still, so the movers are slots 1 to 3.
  std::vector<std::vector<std::pair<int, InputMessage>>> plan(kLastTick + 1);
  for (uint32_t t = 0; t <= kLastTick; ++t) {
    plan[t].push_back({1, moving(t, false, true, t % 2 == 0, false)});
    plan[t].push_back({3, moving(t, t % 3 == 0, false, false, true)});
  }
  // The runway: slots 0 and 2 reach tick 2 with inputs that press nothing.
  plan[2].push_back({0, input(2)});
  plan[2].push_back({2, input(2)});
  // Two inputs of one player in one tick: right, then left.
  plan[4].push_back({2, moving(4, false, true, false, false)});
  plan[4].push_back({2, moving(4, true, false, false, false)});

  auto simulate = [&](bool reverse_tick_four) {
    std::vector<GameState> states;
    GameState state;
    resetGameState(state);
    for (uint32_t t = 0; t <= kLastTick; ++t) {
      auto inputs = plan[t];
      if (t == 4 && reverse_tick_four) std::swap(inputs[2], inputs[3]);
      for (const auto& [slot, in] : inputs) updatePlayerState(state, in, DESIRED_TICK_LENGTH, static_cast<uint8_t>(slot));
      updateGameState(state, DESIRED_TICK_LENGTH);
      state.tick = t;
      states.push_back(state);
    }
    return states;
  };
  const std::vector<GameState> expected = simulate(false);
  // The order of the two tick-4 inputs shows in the result, so the check below can tell.
  ASSERT_NE(bits(expected[4]), bits(simulate(true)[4]));

  room.startMatch();
  ASSERT_TRUE(stepped.waitParked(1));
  for (uint32_t t = 0; t <= kLastTick; ++t) {
    for (const auto& [slot, in] : plan[t]) room.feedInput(in, slot);
  }

  uint32_t late_sent = 0;
  for (int pass = 0; pass < 40 && (sent().empty() || sent().back().tick < kLastTick); ++pass) {
    ASSERT_TRUE(stepped.step());
    const uint32_t now = sent().back().tick;
    if (now >= 3 && late_sent == 0) {
      // Arrives after its tick: slot 3 jumping at tick 1 would change everything.
      InputMessage late = moving(1, true, false, true, false);
      late.jump = true;
      room.feedInput(late, 3);
      late_sent = now;
    }
  }
  const auto states = sent();
  ASSERT_EQ(states.back().tick, kLastTick);
  ASSERT_GT(late_sent, 0u);
  for (const GameState& s : states) {
    ASSERT_LE(s.tick, kLastTick);
    EXPECT_EQ(bits(s), bits(expected[s.tick])) << "tick " << s.tick;
  }
  // Everything stamped up to the last tick is used or gone.
  EXPECT_EQ(room.queuedInputs(), 0u);
}

TEST_F(RoomTest, OwedBacklogIsSimulatedInOnePass) {
  room.startMatch();
  ASSERT_TRUE(stepped.waitParked(1));
  feedRunway();
  ASSERT_TRUE(stepped.step());  // tick 0
  ASSERT_TRUE(stepped.step());  // 15 ms owed: none
  ASSERT_EQ(sent().back().tick, 0u);

  // Held up 100 ms: with the 15 ms slept, 115 ms are owed on top of the 15 carried.
  stepped.advance(100ms);
  ASSERT_TRUE(stepped.step());
  const auto states = sent();
  ASSERT_EQ(states.size(), 3u);
  // 130 ms carried in all: 8 ticks (125 ms), so ticks 1 to 8 in one pass.
  EXPECT_EQ(states.back().tick, 8u);
}

// After each pass the thread sleeps out what is left of the tick in whole
// milliseconds, and not at all when less than one is left.
TEST_F(RoomTest, SleepsTheWholeMillisecondsLeftOfTheTick) {
  // How long each pass takes (its broadcast moves the clock), and the sleep
  // that must follow it; 0 means the next pass starts at once.
  struct PassCase {
    milliseconds work;
    milliseconds sleep;
  };
  const std::vector<PassCase> cases = {
      {0ms, 15ms}, {5ms, 10ms}, {10ms, 5ms}, {14ms, 1ms}, {15ms, 0ms}, {20ms, 0ms}, {0ms, 15ms},
  };
  std::mutex m;
  size_t pass = 0;
  room.propogate_state_callback = [&] {
    std::lock_guard<std::mutex> l(m);
    stepped.advance(pass < cases.size() ? cases[pass].work : 0ms);
    ++pass;
  };

  room.startMatch();
  ASSERT_TRUE(stepped.waitParked(1));
  feedRunway();
  std::vector<milliseconds> expected = {15ms};  // the runway poll
  for (const PassCase& c : cases) {
    if (c.sleep == 0ms) continue;
    expected.push_back(c.sleep);
    ASSERT_TRUE(stepped.step());
  }
  EXPECT_EQ(stepped.sleeps(), expected);
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(pass, cases.size());
  }
  // The room's thread ends before the callback's mutex and counter go.
  stepped.release();
  room.endMatch();
}

// A room whose clock is the real one: the match ends within one sleep.
struct EndMatchCase {
  const char* name;
  bool ticking;
};

void PrintTo(const EndMatchCase& c, std::ostream* os) { *os << c.name; }

class RoomEndMatch : public ::testing::TestWithParam<EndMatchCase> {};

TEST_P(RoomEndMatch, ReturnsWithTheRoomWaitingTheQueueEmptyAndNoThread) {
  Room room;
  std::mutex m;
  std::vector<uint32_t> ticks;
  room.propogate_state_callback = [&] {
    uint32_t tick;
    {
      std::lock_guard<std::mutex> guard(room.lock);
      tick = room.game_state.tick;
    }
    std::lock_guard<std::mutex> l(m);
    ticks.push_back(tick);
  };
  auto count = [&] {
    std::lock_guard<std::mutex> l(m);
    return ticks.size();
  };

  room.startMatch();
  room.feedInput(input(1000), 0);
  room.feedInput(input(CLIENT_RUNWAY), 1);
  if (GetParam().ticking) {
    room.feedInput(input(CLIENT_RUNWAY), 2);
    room.feedInput(input(CLIENT_RUNWAY), 3);
    ASSERT_TRUE(waitUntil([&] { return count() >= 3; }, kWaitBound, 1ms));
  } else {
    std::this_thread::sleep_for(40ms);  // a few runway polls
  }

  const auto before = steady_clock::now();
  room.endMatch();
  const auto took = steady_clock::now() - before;
  EXPECT_LT(took, 200ms);  // one sleep and a pass, with room for a loaded machine
  const size_t at_end = count();

  EXPECT_EQ(room.room_state.state, RS_WAITING);
  EXPECT_EQ(room.queuedInputs(), 0u);
  if (!GetParam().ticking) {
    EXPECT_EQ(at_end, 0u);
  }
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(count(), at_end);  // the thread is gone: nothing more is sent
  room.endMatch();             // no thread left to join: returns at once
}

INSTANTIATE_TEST_SUITE_P(Room, RoomEndMatch,
                         ::testing::Values(EndMatchCase{"DuringRunway", false}, EndMatchCase{"WhileTicking", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoomTest, SecondMatchStartsAtTickZeroWhilePingCounterGoesOn) {
  room.startMatch();
  ASSERT_TRUE(stepped.waitParked(1));
  feedRunway();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(stepped.step());
  ASSERT_GT(sent().back().tick, 1u);
  {
    std::lock_guard<std::mutex> guard(room.lock);
    room.should_ping_counter = 77;  // the server's broadcasts count here
  }
  stepped.release();
  room.endMatch();

  SteppedClock second;
  room.clock = second.clock();
  const size_t first_match = sent().size();
  room.startMatch();
  ASSERT_TRUE(second.waitParked(1));
  // The inputs of the first match are gone: the runway starts afresh.
  ASSERT_TRUE(second.step());
  EXPECT_EQ(sent().size(), first_match);
  feedRunway();
  ASSERT_TRUE(second.step());
  ASSERT_EQ(sent().size(), first_match + 1);
  EXPECT_EQ(sent().back().tick, 0u);
  EXPECT_EQ(room.should_ping_counter, 77u);  // only the server's broadcast moves it
  second.release();
  room.endMatch();
}

// Outside input cannot grow the queue without bound: late inputs leave at the
// next tick and each slot holds at most MAX_PENDING_INPUTS waiting.
TEST_F(RoomTest, FloodOfLateAndFarFutureInputsStaysBounded) {
  room.startMatch();
  ASSERT_TRUE(stepped.waitParked(1));
  feedRunway();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(stepped.step());
  const uint32_t now = sent().back().tick;
  ASSERT_GE(now, 3u);

  // Slot 1 floods inputs of ticks long past, slot 2 of ticks far ahead.
  for (int i = 0; i < 5000; ++i) room.feedInput(input(static_cast<uint32_t>(i) % now), 1);
  for (int i = 0; i < 5000; ++i) room.feedInput(input(1'000'000u + static_cast<uint32_t>(i)), 2);
  EXPECT_EQ(room.queuedInputs(), 2 * MAX_PENDING_INPUTS);

  // Slot 3 is unharmed: its input of the next tick still gets in.
  InputMessage next = moving(now + 2, true, false, false, false);
  room.feedInput(next, 3);
  EXPECT_EQ(room.queuedInputs(), 2 * MAX_PENDING_INPUTS + 1);

  // The next ticks clear every late input and use slot 3's; the future ones wait.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(stepped.step());
  ASSERT_GT(sent().back().tick, now + 2);
  EXPECT_EQ(room.queuedInputs(), MAX_PENDING_INPUTS);

  // Slot 1's budget is free again; slot 2's is still full.
  room.feedInput(input(sent().back().tick + 10), 1);
  room.feedInput(input(sent().back().tick + 10), 2);
  EXPECT_EQ(room.queuedInputs(), MAX_PENDING_INPUTS + 1);
}

TEST(Room, PlayerIndexIsTheLowestSlotHoldingTheConnection) {
  Room room;
  EXPECT_FALSE(room.playerIndexOfConnection(7).has_value());
  room.players[2] = 7;
  room.players[3] = 7;
  room.players[1] = 9;
  EXPECT_EQ(room.playerIndexOfConnection(7), std::optional<size_t>(2));
  EXPECT_EQ(room.playerIndexOfConnection(9), std::optional<size_t>(1));
  EXPECT_FALSE(room.playerIndexOfConnection(8).has_value());
}

}  // namespace

// One client flooding the real kelvaro-server with ping echoes: each echo makes
// the server send its room's state to all four of the room's players. Neither
// the flood nor its aftermath may swell the server's memory or slow the matches
// of the other rooms: those keep at least 60 match states a second with a p99
// gap under 30 ms, or, when the machine is too busy to hold that without any
// flood, stay close to what a quiet spell just before the flood showed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "net/net.h"
#include "network_signals.h"
#include "server/server.h"
#include "support/child_process.h"
#include "support/game_port.h"
#include "support/participant.h"
#include "support/pump.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(KELVARO_SERVER_PATH) && defined(KELVARO_ECHO_FLOOD_PATH)

constexpr int kFloodSeconds = 5;
constexpr long kMaxGrowthKiB = 64 * 1024;
constexpr double kMinStatesPerSecond = 60;
constexpr auto kMaxP99Gap = 30ms;
constexpr size_t kObservedRooms = 2;
constexpr auto kQuietSpell = 3s;

void runCallbacks() { net::NetworkingSockets()->RunCallbacks(); }

struct FloodCase {
  const char* name;
  size_t nickname_bytes;
  int echoes_per_second;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

// Match-state arrivals of one player within a window.
struct Arrivals {
  double per_second = 0;
  Clock::duration p99_gap{};
};

// Whether the machine serves the rooms well enough without a flood to hold
// them to the bar during one: with a margin, since a shared machine's load
// comes and goes within seconds.
bool quietEnoughToJudge(const Arrivals& quiet) {
  return quiet.per_second >= kMinStatesPerSecond + 3 && quiet.p99_gap < kMaxP99Gap * 2 / 3;
}

Arrivals arrivalsOf(const Participant& p, Clock::time_point from, Clock::time_point to) {
  std::vector<Clock::duration> gaps;
  Clock::time_point last = from;
  size_t states = 0;
  for (const auto& m : p.received) {
    if (m.tag != MSG_GAME_STATE || m.at < from || m.at > to) continue;
    ++states;
    gaps.push_back(m.at - last);
    last = m.at;
  }
  gaps.push_back(to - last);
  std::sort(gaps.begin(), gaps.end());
  Arrivals a;
  a.per_second = static_cast<double>(states) / std::chrono::duration<double>(to - from).count();
  a.p99_gap = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
  return a;
}

class EchoFlood : public ::testing::TestWithParam<FloodCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gamePortFree()) << kGamePortInUse;
    dir_ = makeTempDir("kelvaro-echo-flood");
    ASSERT_TRUE(startGameServer(server_, KELVARO_SERVER_PATH, dir_)) << readFile(dir_ + "/server.txt");

    // Rooms 0 and 1, each a running match of four well-behaved players.
    for (int room = 0; room < static_cast<int>(kObservedRooms); ++room) {
      std::vector<Participant*> four;
      for (int i = 0; i < 4; ++i) {
        players_.push_back(std::make_unique<Participant>(PORT));
        players_.back()->auto_echo = true;
        four.push_back(players_.back().get());
      }
      ASSERT_TRUE(pumpUntil([&] { return std::all_of(four.begin(), four.end(), [](auto* p) { return p->connected(); }); }));
      four[0]->makeRoom("ann");
      ASSERT_TRUE(pumpUntil([&] { return four[0]->count(MSG_ROOM_STATE) >= 2; }));
      ASSERT_EQ(four[0]->roomStates().back().current_room, room);
      for (int i = 1; i < 4; ++i) four[i]->joinRoom(room, "p" + std::to_string(i));
      ASSERT_TRUE(pumpUntil([&] {
        return std::all_of(four.begin(), four.end(), [](auto* p) {
          const auto states = p->roomStates();
          return !states.empty() && states.back().state == RS_PLAYING;
        });
      }));
      // The runway: every player has queued inputs for tick 2 and later.
      ASSERT_TRUE(pumpUntil([&] {
        for (Participant* p : four) {
          for (uint32_t t = 0; t < 8; ++t) {
            InputMessage idle{};
            idle.tick = t;
            p->sendInput(idle);
          }
        }
        return four[0]->count(MSG_GAME_STATE) > 0;
      }));
    }
  }

  void TearDown() override {
    players_.clear();
    server_.stop();
  }

  std::vector<Participant*> everyone() {
    std::vector<Participant*> out;
    for (auto& p : players_) out.push_back(p.get());
    return out;
  }

  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
    return ::pumpUntil(runCallbacks, everyone(), done, bound);
  }

  // The slowest rate and the longest p99 gap of the observed players' match
  // states within a window.
  Arrivals worstOf(Clock::time_point from, Clock::time_point to) {
    Arrivals worst{1e9, Clock::duration::zero()};
    for (size_t i = 0; i < kObservedRooms * 4; ++i) {
      const Arrivals a = arrivalsOf(*players_[i], from, to);
      worst.per_second = std::min(worst.per_second, a.per_second);
      worst.p99_gap = std::max(worst.p99_gap, a.p99_gap);
    }
    return worst;
  }

  std::string dir_;
  ChildProcess server_;
  std::vector<std::unique_ptr<Participant>> players_;  // the observed rooms' players
};

TEST_P(EchoFlood, LeavesTheServersMemoryAndTheOtherRoomsAlone) {
  const FloodCase& c = GetParam();
  long peak_kib = 0;
  const auto sample = [&] { peak_kib = std::max(peak_kib, procStatus(server_.pid(), "VmRSS")); };
  // A quiet spell first, the same rooms without the flood: how this machine
  // serves them right now.
  const auto quiet_from = Clock::now();
  pumpUntil([&] {
    sample();
    return false;
  }, kQuietSpell);
  const Arrivals quiet = worstOf(quiet_from, Clock::now());
  const long baseline_kib = peak_kib;
  ASSERT_GT(baseline_kib, 0);

  const std::string flood_out = dir_ + "/flood.txt";
  ChildProcess::Options options;
  options.stdout_path = flood_out;
  options.output_path = dir_ + "/flood_err.txt";
  ChildProcess flooder({KELVARO_ECHO_FLOOD_PATH, std::to_string(PORT), std::to_string(c.nickname_bytes),
                        std::to_string(c.echoes_per_second), std::to_string(kFloodSeconds)},
                       options);
  ASSERT_TRUE(pumpUntil([&] { return readFile(flood_out).find("flooding") != std::string::npos; }, 20s))
      << readFile(options.output_path);
  const auto from = Clock::now();

  // During the flood, the flooder's draining and its leave, then one second more.
  ASSERT_TRUE(pumpUntil(
      [&] {
        sample();
        return !flooder.running();
      },
      std::chrono::seconds(kFloodSeconds + 15)));
  pumpUntil([&] {
    sample();
    return false;
  }, 1s);
  const auto to = Clock::now();
  ASSERT_EQ(flooder.waitFor(1s), 0) << readFile(options.output_path);

  // The main thread has caught up: a newcomer is let in and its list request
  // answered within moments, not after a backlog of echoes.
  players_.push_back(std::make_unique<Participant>(PORT));
  Participant& newcomer = *players_.back();
  ASSERT_TRUE(pumpUntil([&] { return newcomer.connected(); }, 3s));
  newcomer.listRooms();
  ASSERT_TRUE(pumpUntil([&] { return newcomer.count(MSG_LOBBY_STATE) == 1; }, 2s));
  EXPECT_EQ(newcomer.lobbyStates().back().available_rooms, (std::vector<int32_t>{0, 1}));

  // The flood really reached the server: nearly every echo was sent, and the
  // room states they brought came back to the flooder's room.
  unsigned long long sent = 0;
  unsigned long long room_states = 0;
  const std::string report = readFile(flood_out);
  ASSERT_EQ(std::sscanf(report.c_str() + report.find("sent"),
                        "sent %llu echoes; the room's players received %llu room states", &sent, &room_states),
            2)
      << report;
  const double asked = static_cast<double>(c.echoes_per_second) * kFloodSeconds;
  EXPECT_GE(static_cast<double>(sent), 0.9 * asked);
  EXPECT_GE(static_cast<double>(room_states), 2.0 * static_cast<double>(sent));

  const long growth_kib = peak_kib - baseline_kib;
  std::cout << c.name << ": " << sent << " echoes sent, " << room_states << " room states back; server RSS "
            << baseline_kib << " KiB before, peak " << peak_kib << " KiB\n";
  EXPECT_LT(growth_kib, kMaxGrowthKiB);

  for (size_t i = 0; i < kObservedRooms * 4; ++i) EXPECT_FALSE(players_[i]->ended()) << "player " << i;
  const Arrivals flood = worstOf(from, to);
  std::cout << "other rooms, slowest player: " << flood.per_second << " states/s, p99 gap "
            << std::chrono::duration<double, std::milli>(flood.p99_gap).count() << " ms over "
            << std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count() << " ms of flood; "
            << quiet.per_second << " states/s, p99 gap " << std::chrono::duration<double, std::milli>(quiet.p99_gap).count()
            << " ms in the quiet spell\n";
  if (quietEnoughToJudge(quiet)) {
    EXPECT_GE(flood.per_second, kMinStatesPerSecond);
    EXPECT_LT(flood.p99_gap, kMaxP99Gap);
  } else {
    // The machine is too busy to judge the bar even without a flood: the
    // flood must not make it noticeably worse than the quiet spell was.
    std::cout << "the quiet spell came near the bar or missed it; the flood is held to the quiet spell\n";
    EXPECT_GE(flood.per_second, 0.9 * quiet.per_second);
    EXPECT_LT(flood.p99_gap, quiet.p99_gap * 2 + 10ms);
  }
  EXPECT_TRUE(server_.running()) << readFile(dir_ + "/server.txt");
}

// The longest nickname a room request can carry (a whole message) and a
// thousand echoes a second; the shortest names and ten times the echoes.
INSTANTIATE_TEST_SUITE_P(Robust, EchoFlood,
                         ::testing::Values(FloodCase{"LongestNickname", net::kMaxMessageSize - 16, 1000},
                                           FloodCase{"ShortNicknames", 3, 10000}),
                         [](const auto& info) { return std::string(info.param.name); });

#endif

}  // namespace

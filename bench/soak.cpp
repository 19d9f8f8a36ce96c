// Soak run of kelvaro-server: groups of four connections join a room, play a
// match for a while and leave, over and over, a dozen groups at a time. Some
// matches end by a player closing its connection in the middle, some by a
// player that falls silent (its datagrams stop) and is timed out by the server.
//
// Afterwards every room must be empty and waiting, the server must be back to
// its main thread and the network layer's, and its resident memory must not
// have grown since the warm-up. Prints the figures; exits 1 when a check fails.
//
//   kelvaro-soak [--seconds N] [--groups N] [--seed N] [--short]
//   --short: 15 s of churn, as the test suite runs it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "network_signals.h"
#include "server/server.h"
#include "support/child_process.h"
#include "support/game_port.h"
#include "support/lossy_relay.h"
#include "support/participant.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A field of /proc/<pid>/status, as a number (kB for memory); -1 if absent.
void runCallbacks() { net::NetworkingSockets()->RunCallbacks(); }

struct Figures {
  uint64_t connections = 0;
  uint64_t matches = 0;
  uint64_t closed_mid_match = 0;
  uint64_t silent_mid_match = 0;
  uint64_t stuck = 0;
  long threads_most = 0;
};

// Four connections from joining a room to leaving it.
class Group {
 public:
  enum class Leave { kAllAtOnce, kOneCloses, kOneFallsSilent };

  Group(std::mt19937_64& rng, Figures& figures) : figures_(figures) {
    const uint64_t pick = rng() % 10;
    leave_ = pick < 4 ? Leave::kAllAtOnce : pick < 8 ? Leave::kOneCloses : Leave::kOneFallsSilent;
    leaver_ = static_cast<size_t>(rng() % 4);
    play_for_ = std::chrono::milliseconds(300 + rng() % 2700);
    for (size_t i = 0; i < 4; ++i) {
      uint16_t port = PORT;
      if (leave_ == Leave::kOneFallsSilent && i == leaver_) {
        LossyRelay::Options straight;
        straight.loss = 0.0;
        straight.max_delay_ms = 0;
        relay_ = std::make_unique<LossyRelay>(PORT, straight);
        port = relay_->port();
      }
      players_.push_back(std::make_unique<Participant>(port, spreadLoopbackAddress((figures_.connections + i) % 256)));
      players_.back()->auto_echo = true;
    }
    figures_.connections += 4;
    since_ = Clock::now();
  }

  bool done() const { return phase_ == Phase::kDone; }

  std::vector<Participant*> participants() {
    std::vector<Participant*> out;
    for (auto& p : players_) out.push_back(p.get());
    return out;
  }

  // One step of the group's life; participants are polled by the caller.
  void step(std::mt19937_64& rng) {
    const auto now = Clock::now();
    if (phase_ != Phase::kDone && now - since_ > 25s) {
      ++figures_.stuck;
      std::cerr << "a group is stuck in phase " << static_cast<int>(phase_) << "\n";
      end();
      return;
    }
    switch (phase_) {
      case Phase::kConnecting:
        for (auto& p : players_) {
          if (!p->connected()) return;
        }
        players_[0]->makeRoom("maker");
        enter(Phase::kMaking);
        return;
      case Phase::kMaking: {
        const auto states = players_[0]->roomStates();
        if (states.empty()) return;
        room_ = states.back().current_room;
        for (size_t i = 1; i < 4; ++i) players_[i]->joinRoom(room_, "player" + std::to_string(i));
        enter(Phase::kJoining);
        return;
      }
      case Phase::kJoining:
        for (auto& p : players_) {
          const auto states = p->roomStates();
          if (states.empty() || states.back().state != RS_PLAYING) return;
        }
        ++figures_.matches;
        enter(Phase::kPlaying);
        return;
      case Phase::kPlaying: {
        // Inputs at 64 ticks a second, as clients send them.
        const auto due_ticks = static_cast<uint32_t>((now - since_) / 15625us);
        for (; tick_ <= due_ticks; ++tick_) {
          for (auto& p : players_) {
            InputMessage input{};
            input.tick = tick_;
            const uint64_t keys = rng();
            input.up = keys & 1;
            input.down = keys & 2;
            input.left = keys & 4;
            input.right = keys & 8;
            input.jump = (keys & 0x1f0) == 0;
            input.hit = (keys & 0x3e00) == 0;
            p->sendInput(input);
          }
        }
        if (now - since_ < play_for_) return;
        if (leave_ == Leave::kAllAtOnce) {
          end();
          return;
        }
        if (leave_ == Leave::kOneCloses) {
          players_[leaver_]->close();
          ++figures_.closed_mid_match;
        } else {
          relay_.reset();  // its datagrams stop; the server times it out
          ++figures_.silent_mid_match;
        }
        enter(Phase::kLeaving);
        return;
      }
      case Phase::kLeaving:
        // The others see the match end before they go.
        for (size_t i = 0; i < 4; ++i) {
          if (i == leaver_) continue;
          const auto states = players_[i]->roomStates();
          if (states.empty() || states.back().state != RS_WAITING || states.back().num_connected != 3) return;
        }
        end();
        return;
      case Phase::kDone:
        return;
    }
  }

 private:
  enum class Phase { kConnecting, kMaking, kJoining, kPlaying, kLeaving, kDone };

  void enter(Phase phase) {
    phase_ = phase;
    since_ = Clock::now();
  }
  void end() {
    for (auto& p : players_) p->close();
    players_.clear();
    relay_.reset();
    phase_ = Phase::kDone;
  }

  Figures& figures_;
  Phase phase_ = Phase::kConnecting;
  Clock::time_point since_;
  Leave leave_;
  size_t leaver_;
  std::chrono::milliseconds play_for_;
  std::vector<std::unique_ptr<Participant>> players_;
  std::unique_ptr<LossyRelay> relay_;  // the road of the player that falls silent
  int room_ = -1;
  uint32_t tick_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 600;
  size_t group_count = 12;
  uint64_t seed = std::random_device{}();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--short") {
      seconds = 15;
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--groups" && i + 1 < argc) {
      group_count = static_cast<size_t>(std::atoi(argv[++i]));
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::cerr << "usage: kelvaro-soak [--seconds N] [--groups N] [--seed N] [--short]\n";
      return 2;
    }
  }
  std::cout << "soak: " << seconds << " s, " << group_count << " groups at a time, seed " << seed << std::endl;

  if (!gamePortFree()) {
    std::cerr << kGamePortInUse << "\n";
    return 1;
  }
  const std::string dir = makeTempDir("kelvaro-soak");
  ChildProcess::Options options;
  options.output_path = dir + "/server.txt";
  ChildProcess server({KELVARO_SERVER_PATH}, options);
  if (!waitUntil([&] { return readFile(options.output_path).find("Spinning Server...") != std::string::npos; }, 5s)) {
    std::cerr << "the server did not start\n";
    return 1;
  }
  std::string error;
  net::InitNetworking(&error);

  std::mt19937_64 rng(seed);
  Figures figures;
  std::vector<std::unique_ptr<Group>> groups;
  const auto start = Clock::now();
  const auto churn_until = start + std::chrono::seconds(seconds);
  const auto warm_at = start + std::chrono::seconds(seconds) / 5;
  const long rss_start = procStatus(server.pid(), "VmRSS");
  long rss_warm = -1;
  auto next_report = start + 60s;

  for (;;) {
    const auto now = Clock::now();
    const bool churning = now < churn_until;
    for (auto& g : groups) {
      if (g->done() && churning) g = std::make_unique<Group>(rng, figures);
    }
    while (churning && groups.size() < group_count) groups.push_back(std::make_unique<Group>(rng, figures));
    std::vector<Participant*> everyone;
    bool busy = false;
    for (auto& g : groups) {
      if (g->done()) continue;
      busy = true;
      for (Participant* p : g->participants()) everyone.push_back(p);
    }
    if (!churning && !busy) break;
    pumpFor(runCallbacks, everyone, 2ms);
    for (auto& g : groups) g->step(rng);

    figures.threads_most = std::max(figures.threads_most, procStatus(server.pid(), "Threads"));
    if (rss_warm < 0 && now >= warm_at) rss_warm = procStatus(server.pid(), "VmRSS");
    if (now >= next_report) {
      std::cout << "  " << std::chrono::duration_cast<std::chrono::seconds>(now - start).count() << " s: "
                << figures.connections << " connections, " << figures.matches << " matches, server RSS "
                << procStatus(server.pid(), "VmRSS") << " kB" << std::endl;
      next_report += 60s;
    }
  }
  groups.clear();
  const auto churned = Clock::now() - start;

  // Every room is empty: a list request gets an empty list once the server
  // has seen every connection go. Then each room, joined, is waiting and holds
  // only its joiner.
  bool ok = true;
  Participant lister;
  size_t asked = 0;
  const bool emptied = pumpUntil(
      runCallbacks, {&lister},
      [&] {
        if (!lister.connected()) return false;
        const size_t answers = lister.count(MSG_LOBBY_STATE);
        if (answers > 0 && lister.lobbyStates().back().available_rooms.empty()) return true;
        if (answers == asked) {
          lister.listRooms();
          ++asked;
        }
        return false;
      },
      20s);
  if (!emptied) {
    std::cout << "FAIL: rooms still hold players after the churn" << std::endl;
    ok = false;
  }
  std::vector<std::unique_ptr<Participant>> checkers;
  std::vector<Participant*> checking;
  for (size_t r = 0; r < MAX_ROOMS; ++r) {
    checkers.push_back(std::make_unique<Participant>());
    checking.push_back(checkers.back().get());
  }
  pumpUntil(runCallbacks, checking, [&] {
    for (Participant* p : checking) {
      if (!p->connected()) return false;
    }
    return true;
  });
  for (size_t r = 0; r < MAX_ROOMS; ++r) checking[r]->joinRoom(static_cast<int>(r), "checker");
  pumpUntil(runCallbacks, checking, [&] {
    for (Participant* p : checking) {
      if (p->count(MSG_ROOM_STATE) == 0) return false;
    }
    return true;
  });
  for (size_t r = 0; r < MAX_ROOMS; ++r) {
    const auto states = checking[r]->roomStates();
    if (states.empty() || states.back().state != RS_WAITING || states.back().num_connected != 1 ||
        states.back().player_index != 0) {
      std::cout << "FAIL: room " << r << " was not empty and waiting" << std::endl;
      ok = false;
    }
  }
  checkers.clear();
  pumpFor(runCallbacks, {}, 1s);

  const long threads_end = procStatus(server.pid(), "Threads");
  const long rss_end = procStatus(server.pid(), "VmRSS");
  std::cout << "churned " << std::chrono::duration_cast<std::chrono::seconds>(churned).count() << " s: "
            << figures.connections << " connections, " << figures.matches << " matches, "
            << figures.closed_mid_match << " ended by a player closing mid-match, " << figures.silent_mid_match
            << " by a player falling silent, " << figures.stuck << " stuck\n"
            << "server threads: at most " << figures.threads_most << " during the run, " << threads_end
            << " at the end\n"
            << "server RSS: " << rss_start << " kB at start, " << rss_warm << " kB after warm-up, " << rss_end
            << " kB at the end" << std::endl;

  if (figures.stuck > 0) ok = false;
  if (threads_end != 2) {
    std::cout << "FAIL: the server runs " << threads_end << " threads, not its main thread and the network layer's"
              << std::endl;
    ok = false;
  }
  // Room for the allocator's own bookkeeping, no more.
  if (rss_warm > 0 && rss_end > rss_warm + rss_warm / 10 + 1024) {
    std::cout << "FAIL: the server's memory grew" << std::endl;
    ok = false;
  }
  server.stop();
  return ok ? 0 : 1;
}

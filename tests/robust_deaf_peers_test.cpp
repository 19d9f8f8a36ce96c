// Deaf peers against the real kelvaro-server's service thread: 32 connections
// from one address (the most it keeps), from a process of their own
// (robust_hostile_peer unacked), each sending list requests unsequenced, 50
// to a datagram every 8 ms, and acknowledging none of the answers, so that the
// server holds thousands of replies for each. Meanwhile two rooms of four play
// their matches, and fresh clients come one after another to ask for the room
// list. The replies the deaf peers never take must not cost anyone else their
// service:
//  - every player keeps at least 60 match states a second, and at most 1 % of
//    the gaps between its states are over 25 ms;
//  - at least 11 of 12 fresh clients have the room list within 500 ms of
//    asking for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "net/net.h"
#include "network_signals.h"
#include "support/child_process.h"
#include "support/game_port.h"
#include "support/hostile_peer_summary.h"
#include "support/participant.h"
#include "support/pump.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(KELVARO_SERVER_PATH) && defined(KELVARO_HOSTILE_PEER_PATH)

constexpr int kConnections = static_cast<int>(net::kMaxConnectionsPerAddress);
constexpr int kDatagramIntervalMs = 8;
constexpr int kAttackSeconds = 20;
// The attacker's own clock starts at its first handshake: this much more lets
// its handshakes and first answers go by before the measured attack begins.
constexpr int kAttackerLeadSeconds = 5;
constexpr int kQuietSeconds = 3;
constexpr int kRooms = 2;
// The players come from 127.0.0.2 and up, the fresh clients from
// 127.0.0.20 and up, each from an address of its own; the attacker from 127.0.0.1.
constexpr uint32_t kFirstPlayerAddress = 0x7f000002;
constexpr uint32_t kFirstFreshAddress = 0x7f000014;
// A match sends 64 states a second, one every 15.6 ms.
constexpr double kMinStatesPerSecond = 60;
constexpr auto kLateGap = 25ms;
constexpr double kMaxLateShare = 0.01;
constexpr int kFreshClients = 12;
constexpr int kMinFreshListed = 11;
constexpr auto kListBound = 500ms;
// Each fresh client has this long to connect, ask and be answered, one after
// another, from a moment into the attack; all of them well within it.
constexpr auto kFreshSlot = 1600ms;
constexpr auto kFirstFreshAt = 300ms;
// The attacker keeps at least this share of its beat, or the attack is not
// what it claims to be.
constexpr double kMinPacedShare = 0.9;

void runCallbacks() { net::NetworkingSockets()->RunCallbacks(); }

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One player's match states within [from, to): how many a second, and the
// gaps between consecutive ones.
struct Cadence {
  double per_second = 0;
  size_t gaps = 0;
  size_t late = 0;  // gaps over kLateGap
  double longest_ms = 0;

  double lateShare() const { return gaps == 0 ? 1 : static_cast<double>(late) / static_cast<double>(gaps); }
};

Cadence cadenceOf(const Participant& p, Clock::time_point from, Clock::time_point to) {
  Cadence c;
  std::optional<Clock::time_point> last;
  size_t states = 0;
  for (const auto& m : p.received) {
    if (m.tag != MSG_GAME_STATE || m.at < from || m.at >= to) continue;
    ++states;
    if (last) {
      const auto gap = m.at - *last;
      ++c.gaps;
      if (gap > kLateGap) ++c.late;
      c.longest_ms = std::max(c.longest_ms, msBetween(*last, m.at));
    }
    last = m.at;
  }
  c.per_second = static_cast<double>(states) / secondsBetween(from, to);
  return c;
}

std::string describe(const Cadence& c) {
  std::ostringstream out;
  out << c.per_second << " states/s, " << c.late << " of " << c.gaps << " gaps over "
      << std::chrono::milliseconds(kLateGap).count() << " ms (" << 100 * c.lateShare() << " %), longest "
      << c.longest_ms << " ms";
  return out.str();
}

// Whether the machine serves the matches well enough without the attack to
// hold them to the bar during one: a shared machine's load comes and goes.
bool quietEnoughToJudge(const Cadence& quiet) {
  return quiet.per_second >= kMinStatesPerSecond + 3 && quiet.lateShare() <= kMaxLateShare;
}

// One fresh client: how long its connect took and how long after its request
// the room list came; nothing where that did not happen within its slot.
struct Fresh {
  double at = 0;  // seconds into the attack
  std::optional<double> connect_ms;
  std::optional<double> listed_ms;
};

class DeafPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gamePortFree()) << kGamePortInUse;
    dir_ = makeTempDir("kelvaro-deaf-peers");
    ASSERT_TRUE(startGameServer(server_, KELVARO_SERVER_PATH, dir_)) << readFile(dir_ + "/server.txt");

    // Two rooms of four, every player from an address of its own; each room
    // is made by its first player and joined by the other three.
    for (int i = 0; i < kRooms * 4; ++i) {
      players_.push_back(std::make_unique<Participant>(kGamePort, kFirstPlayerAddress + static_cast<uint32_t>(i)));
      players_.back()->auto_echo = true;
    }
    ASSERT_TRUE(pumpUntil([&] {
      return std::all_of(players_.begin(), players_.end(), [](auto& p) { return p->connected(); });
    }));
    for (int r = 0; r < kRooms; ++r) {
      Participant& maker = player(r, 0);
      maker.makeRoom("maker" + std::to_string(r));
      ASSERT_TRUE(pumpUntil([&] {
        const auto states = maker.roomStates();
        return !states.empty() && states.back().current_room >= 0;
      }));
      const int room = maker.roomStates().back().current_room;
      for (int s = 1; s < 4; ++s) player(r, s).joinRoom(room, "player" + std::to_string(r) + std::to_string(s));
    }
    // Every match starts: every player lays its runway until states come.
    ASSERT_TRUE(pumpUntil([&] {
      return std::all_of(players_.begin(), players_.end(), [](auto& p) {
        const auto states = p->roomStates();
        return !states.empty() && states.back().state == RS_PLAYING;
      });
    }, 10s));
    ASSERT_TRUE(pumpUntil([&] {
      for (auto& p : players_) {
        for (uint32_t t = 0; t < 8; ++t) {
          InputMessage idle{};
          idle.tick = t;
          p->sendInput(idle);
        }
      }
      return std::all_of(players_.begin(), players_.end(), [](auto& p) { return p->count(MSG_GAME_STATE) > 0; });
    }, 10s));
  }

  void TearDown() override {
    players_.clear();
    server_.stop();
  }

  Participant& player(int room, int seat) { return *players_[static_cast<size_t>(room * 4 + seat)]; }

  std::vector<Participant*> everyone(Participant* fresh = nullptr) {
    std::vector<Participant*> out;
    for (auto& p : players_) out.push_back(p.get());
    if (fresh != nullptr) out.push_back(fresh);
    return out;
  }

  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s,
                 Participant* fresh = nullptr) {
    return ::pumpUntil(runCallbacks, everyone(fresh), done, bound);
  }

  // The players' pump until `when`.
  void pumpTill(Clock::time_point when, Participant* fresh = nullptr) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
    pumpUntil([&] { return Clock::now() >= when; }, std::max(left + 100ms, 0ms), fresh);
  }

  // A fresh client from `address`: it connects, asks for the room list and
  // waits for it, all before `slot_end`, while the players keep playing.
  Fresh freshClient(uint32_t address, Clock::time_point attack_from, Clock::time_point slot_end) {
    Fresh f;
    const auto began = Clock::now();
    f.at = secondsBetween(attack_from, began);
    Participant fresh(kGamePort, address);
    const auto bound = [&] {
      return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(slot_end - Clock::now()), 0ms);
    };
    if (!pumpUntil([&] { return fresh.connected() || fresh.ended(); }, bound(), &fresh) || !fresh.connected()) {
      return f;
    }
    const auto connected = Clock::now();
    f.connect_ms = msBetween(began, connected);
    fresh.listRooms();
    if (!pumpUntil([&] { return fresh.count(MSG_LOBBY_STATE) > 0; }, bound(), &fresh)) return f;
    for (const auto& m : fresh.received) {
      if (m.tag == MSG_LOBBY_STATE) {
        f.listed_ms = msBetween(connected, m.at);
        break;
      }
    }
    return f;
  }

  std::string dir_;
  ChildProcess server_;
  std::vector<std::unique_ptr<Participant>> players_;
};

TEST_F(DeafPeers, LeaveOtherRoomsTheirStatesAndFreshClientsTheirRoomList) {
  // Quiet play first, for the record and to judge the machine by.
  const auto quiet_from = Clock::now();
  pumpTill(quiet_from + std::chrono::seconds(kQuietSeconds));
  const auto quiet_to = Clock::now();

  const std::string out = dir_ + "/attacker.txt";
  ChildProcess::Options options;
  options.stdout_path = out;
  options.output_path = dir_ + "/attacker_err.txt";
  ChildProcess attacker({KELVARO_HOSTILE_PEER_PATH, "unacked", std::to_string(kGamePort), std::to_string(kConnections),
                         std::to_string(kAttackSeconds + kAttackerLeadSeconds), std::to_string(kDatagramIntervalMs)},
                        options);
  const auto said = [&](const char* line) { return readFile(out).find(line) != std::string::npos; };
  ASSERT_TRUE(pumpUntil([&] { return said("attacking"); }, std::chrono::seconds(kAttackerLeadSeconds)))
      << "the attacker's connections were not up and answered within " << kAttackerLeadSeconds << " s\n"
      << readFile(options.output_path);
  const auto from = Clock::now();
  const auto to = from + std::chrono::seconds(kAttackSeconds);

  // Fresh clients, one after another, while the attack runs.
  std::vector<Fresh> fresh;
  for (int i = 0; i < kFreshClients; ++i) {
    const auto slot_from = from + kFirstFreshAt + i * kFreshSlot;
    pumpTill(slot_from);
    fresh.push_back(freshClient(kFirstFreshAddress + static_cast<uint32_t>(i), from, slot_from + kFreshSlot));
  }
  pumpTill(to);
  const bool attack_outlasted_window = !said("attacked");

  ASSERT_TRUE(pumpUntil([&] { return !attacker.running(); }, std::chrono::seconds(kAttackerLeadSeconds + 15)));
  ASSERT_EQ(attacker.waitFor(1s), 0) << readFile(options.output_path);
  const std::string report = readFile(out);
  std::map<std::string, long long> summary = hostilePeerSummary(report);
  std::cout << "attacker: " << hostilePeerSummaryText(report);

  // The attack was what it claims: every connection up, its first request
  // answered, the attack's requests answered, and the beat kept.
  ASSERT_FALSE(summary.empty()) << report;
  EXPECT_TRUE(attack_outlasted_window) << "the attack ended before the " << kAttackSeconds << " s measured";
  EXPECT_EQ(summary["handshakes"], kConnections);
  EXPECT_EQ(summary["probes_answered"], kConnections);
  EXPECT_GT(summary["answers"], kConnections) << report;
  const double beat =
      static_cast<double>(kConnections) * static_cast<double>(summary["paced_ms"]) / kDatagramIntervalMs;
  std::cout << "attacker: " << summary["paced_datagrams"] << " datagrams of " << beat << " on its beat in "
            << summary["paced_ms"] << " ms (" << 100 * static_cast<double>(summary["paced_datagrams"]) / beat
            << " %)\n";
  EXPECT_GE(summary["paced_ms"], kAttackSeconds * 1000LL);
  EXPECT_GE(static_cast<double>(summary["paced_datagrams"]), kMinPacedShare * beat)
      << "the attacker fell behind its beat: the attack is lighter than it claims";

  // The players.
  bool quiet_judged = true;
  std::vector<Cadence> quiet;
  std::vector<Cadence> attacked;
  for (size_t i = 0; i < players_.size(); ++i) {
    quiet.push_back(cadenceOf(*players_[i], quiet_from, quiet_to));
    attacked.push_back(cadenceOf(*players_[i], from, to));
    quiet_judged = quiet_judged && quietEnoughToJudge(quiet.back());
    std::cout << "player " << i << " (room " << i / 4 << "): " << describe(attacked.back()) << " under attack; "
              << describe(quiet.back()) << " in quiet play\n";
  }
  if (!quiet_judged) {
    std::cout << "quiet play came near the bar or missed it: the attack is held to twice the quiet play's late share\n";
  }
  for (size_t i = 0; i < players_.size(); ++i) {
    const Cadence& a = attacked[i];
    const std::string record = "player " + std::to_string(i) + ": " + describe(a) + " under attack; " +
                               describe(quiet[i]) + " in quiet play";
    EXPECT_FALSE(players_[i]->ended()) << record;
    EXPECT_GE(a.per_second, kMinStatesPerSecond) << record;
    const double bound = quiet_judged ? kMaxLateShare : std::max(kMaxLateShare, 2 * quiet[i].lateShare());
    EXPECT_LE(a.lateShare(), bound) << record;
  }

  // The fresh clients.
  std::ostringstream record;
  int listed = 0;
  for (size_t i = 0; i < fresh.size(); ++i) {
    const Fresh& f = fresh[i];
    record << "fresh client " << i << " at " << f.at << " s: ";
    if (!f.connect_ms) {
      record << "not connected within its slot";
    } else {
      record << "connected in " << *f.connect_ms << " ms, ";
      if (f.listed_ms) {
        record << "room list " << *f.listed_ms << " ms after its request";
      } else {
        record << "no room list within its slot";
      }
    }
    record << "\n";
    if (f.listed_ms && *f.listed_ms <= std::chrono::duration<double, std::milli>(kListBound).count()) ++listed;
  }
  std::cout << record.str() << listed << " of " << kFreshClients << " fresh clients had the room list within "
            << std::chrono::milliseconds(kListBound).count() << " ms of asking\n";
  EXPECT_GE(listed, kMinFreshListed) << record.str();
  EXPECT_TRUE(server_.running()) << readFile(dir_ + "/server.txt");
}

#endif

}  // namespace

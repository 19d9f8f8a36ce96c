// A hostile peer against the real kelvaro-server's memory: 32 connections from
// one address, each writing ENet datagrams of its own making, from a process of
// its own (robust_hostile_peer). Each attack may cost the server less than
// 64 MiB of resident memory at its worst, and the server must still let a
// well-behaved client in and answer it afterwards:
//  - Fragments: 64 reliable messages of 512 KiB begun on each connection and
//    never finished;
//  - Gap: a reliable sequence number skipped, and every list request the
//    reliable window takes after it left waiting for it;
//  - Unacked: unsequenced list requests at a high rate, whose reliable answers
//    are never acknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/net.h"
#include "network_signals.h"
#include "server/server.h"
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
constexpr int kAttackSeconds = 6;
constexpr long kMaxGrowthKiB = 64 * 1024;

void runCallbacks() { net::NetworkingSockets()->RunCallbacks(); }

struct Attack {
  const char* name;  // the test's
  const char* mode;  // the attacker's
};

void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

class HostilePeer : public ::testing::TestWithParam<Attack> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gamePortFree()) << kGamePortInUse;
    dir_ = makeTempDir("kelvaro-hostile-peer");
    ASSERT_TRUE(startGameServer(server_, KELVARO_SERVER_PATH, dir_)) << readFile(dir_ + "/server.txt");
  }

  void TearDown() override { server_.stop(); }

  // Samples the server's resident memory into peak_kib_ every few milliseconds
  // until `done` holds or `bound` has passed.
  bool sampleUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    return pumpUntil([&] { peak_kib_ = std::max(peak_kib_, procStatus(server_.pid(), "VmRSS")); }, done, bound, 5ms);
  }

  std::string dir_;
  ChildProcess server_;
  long peak_kib_ = 0;
};

TEST_P(HostilePeer, CostsTheServerLittleMemoryAndLeavesItServing) {
  const Attack& attack = GetParam();
  const auto started = Clock::now();
  sampleUntil([] { return false; }, 500ms);
  const long baseline_kib = peak_kib_;
  ASSERT_GT(baseline_kib, 0);

  const std::string out = dir_ + "/attacker.txt";
  ChildProcess::Options options;
  options.stdout_path = out;
  options.output_path = dir_ + "/attacker_err.txt";
  ChildProcess attacker({KELVARO_HOSTILE_PEER_PATH, attack.mode, std::to_string(PORT), std::to_string(kConnections),
                         std::to_string(kAttackSeconds)},
                        options);
  ASSERT_TRUE(sampleUntil([&] { return readFile(out).find("attacking") != std::string::npos; }, 20s))
      << readFile(options.output_path);
  // The attack, the attacker's leave, and a moment for the server to let its connections go.
  ASSERT_TRUE(sampleUntil([&] { return !attacker.running(); }, std::chrono::seconds(kAttackSeconds + 15)));
  sampleUntil([] { return false; }, 1s);
  ASSERT_EQ(attacker.waitFor(1s), 0) << readFile(options.output_path);
  const long after_kib = procStatus(server_.pid(), "VmRSS");

  const std::string report = readFile(out);
  std::map<std::string, long long> summary = hostilePeerSummary(report);
  const long growth_kib = peak_kib_ - baseline_kib;
  std::cout << attack.name << ": " << hostilePeerSummaryText(report) << "server RSS " << baseline_kib
            << " KiB before, peak " << peak_kib_ << " KiB (growth " << growth_kib << " KiB), " << after_kib
            << " KiB after the attacker left\n";
  EXPECT_LT(growth_kib, kMaxGrowthKiB);

  // The attack reached the server: every connection was taken, its crafted
  // list request answered, and the attack's own commands acknowledged or
  // answered. The list requests behind the gap must all still wait.
  ASSERT_FALSE(summary.empty()) << report;
  EXPECT_EQ(summary["handshakes"], kConnections);
  EXPECT_EQ(summary["probes_answered"], kConnections);
  const std::string mode = attack.mode;
  if (mode == "unacked") {
    EXPECT_GT(summary["answers"], kConnections) << report;
  } else {
    EXPECT_GE(summary["taken"], kConnections) << report;
  }
  if (mode == "gap") {
    EXPECT_EQ(summary["answers"], 0) << report;
  }

  // The server still lets a client in, from another address, and answers it.
  Participant newcomer(PORT, 0x7f000002);
  ASSERT_TRUE(pumpUntil(runCallbacks, {&newcomer}, [&] { return newcomer.connected(); }, 5s));
  newcomer.listRooms();
  ASSERT_TRUE(pumpUntil(runCallbacks, {&newcomer}, [&] { return newcomer.count(MSG_LOBBY_STATE) == 1; }, 5s));
  EXPECT_TRUE(newcomer.lobbyStates().back().available_rooms.empty());
  EXPECT_TRUE(server_.running()) << readFile(dir_ + "/server.txt");
  std::cout << attack.name << ": "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
            << " ms from the baseline to the newcomer's answer\n";
}

INSTANTIATE_TEST_SUITE_P(Robust, HostilePeer,
                         ::testing::Values(Attack{"IncompleteMessages", "fragments"},
                                           Attack{"MessagesBehindAGap", "gap"},
                                           Attack{"UnacknowledgedReplies", "unacked"}),
                         [](const auto& info) { return std::string(info.param.name); });

#endif

}  // namespace

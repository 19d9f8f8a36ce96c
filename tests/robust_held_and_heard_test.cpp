// Held data and datagrams heard, against the real kelvaro-server's processor
// time: 32 connections from one address, from a process of their own
// (robust_hostile_peer), each writing a datagram of an ENet header alone (no
// command) every millisecond. Once with nothing held; once after each
// connection has left the server holding just under the layer's bound of
// undeliverable data (net::kMaxHeldBytes), list requests behind a reliable
// number it never sends. Datagrams that bring nothing must cost the server
// about the same however much it holds for their connection: at most twice
// the processor time of the same datagrams with nothing held.
//
// The two are measured in turns, each against a server of its own, and
// judged by their medians: a shared machine's load comes and goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "net/net.h"
#include "support/child_process.h"
#include "support/game_port.h"
#include "support/hostile_peer_summary.h"
#include "support/pump.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(KELVARO_SERVER_PATH) && defined(KELVARO_HOSTILE_PEER_PATH)

constexpr int kConnections = static_cast<int>(net::kMaxConnectionsPerAddress);
constexpr int kHeaderSeconds = 3;
constexpr int kDatagramIntervalMs = 1;
constexpr int kRounds = 3;  // of each
constexpr double kMaxRatio = 2;
// The attacker keeps at least this share of its beat of 32,000 datagrams a
// second, or the servers are not given the load the figures claim.
constexpr double kMinPacedShare = 0.8;

struct Round {
  std::string mode;
  double cpu = 0;  // of one core, over the header-only datagrams
  std::string summary;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One round: a server of its own and the attacker in `mode`; the server's
// processor time from the attacker's "headers begin" to its "headers end".
void runRound(const std::string& mode, Round* round) {
  round->mode = mode;
  ASSERT_TRUE(gamePortFree()) << kGamePortInUse;
  const std::string dir = makeTempDir("kelvaro-held-heard");
  ChildProcess server;
  ASSERT_TRUE(startGameServer(server, KELVARO_SERVER_PATH, dir)) << readFile(dir + "/server.txt");

  const std::string out = dir + "/attacker.txt";
  ChildProcess::Options options;
  options.stdout_path = out;
  options.output_path = dir + "/attacker_err.txt";
  ChildProcess attacker({KELVARO_HOSTILE_PEER_PATH, mode, std::to_string(kGamePort), std::to_string(kConnections),
                         std::to_string(kHeaderSeconds), std::to_string(kDatagramIntervalMs)},
                        options);
  const auto said = [&](const char* line) { return readFile(out).find(line) != std::string::npos; };
  ASSERT_TRUE(waitUntil([&] { return said("headers begin"); }, std::chrono::seconds(kHeaderSeconds + 15), 1ms))
      << readFile(options.output_path);
  const double cpu_from = procCpuSeconds(server.pid());
  const auto from = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return said("headers end"); }, std::chrono::seconds(kHeaderSeconds + 10), 1ms))
      << readFile(options.output_path);
  const double cpu_to = procCpuSeconds(server.pid());
  const auto to = Clock::now();
  ASSERT_GE(cpu_from, 0);
  ASSERT_GE(cpu_to, 0);
  round->cpu = (cpu_to - cpu_from) / std::chrono::duration<double>(to - from).count();

  ASSERT_TRUE(waitUntil([&] { return !attacker.running(); }, 10s));
  ASSERT_EQ(attacker.waitFor(1s), 0) << readFile(options.output_path);
  const std::string report = readFile(out);
  std::map<std::string, long long> summary = hostilePeerSummary(report);
  round->summary = hostilePeerSummaryText(report);
  std::cout << mode << ": server " << 100 * round->cpu << " % of a core; " << round->summary;

  // The round was what it claims: every connection up, its first request
  // answered, none closed, and the beat kept.
  ASSERT_FALSE(summary.empty()) << report;
  EXPECT_EQ(summary["handshakes"], kConnections) << report;
  EXPECT_EQ(summary["probes_answered"], kConnections) << report;
  EXPECT_EQ(summary["closed"], 0) << "the server closed connections: nothing was held for them\n" << report;
  const double beat =
      static_cast<double>(kConnections) * static_cast<double>(summary["paced_ms"]) / kDatagramIntervalMs;
  EXPECT_GE(summary["paced_ms"], kHeaderSeconds * 1000LL) << report;
  EXPECT_GE(static_cast<double>(summary["paced_datagrams"]), kMinPacedShare * beat)
      << "the attacker fell behind its beat of " << beat << " datagrams\n" << report;
  if (mode == "heldheaders") {
    // Held: the server acknowledged every list request behind the gap
    // (delivered_ms is when the last was) and answered none of them.
    EXPECT_GE(summary["delivered_ms"], 0) << report;
    EXPECT_GT(summary["taken"], 0) << report;
    EXPECT_EQ(summary["answers"], 0) << report;
  }
  EXPECT_TRUE(server.running()) << readFile(dir + "/server.txt");
  server.stop();
}

TEST(HeldAndHeard, HeaderOnlyDatagramsCostTheServerLittleMoreWithDataHeld) {
  std::vector<double> floor;
  std::vector<double> held;
  for (int i = 0; i < kRounds; ++i) {
    Round round;
    runRound("headers", &round);
    ASSERT_FALSE(HasFatalFailure());
    floor.push_back(round.cpu);
    runRound("heldheaders", &round);
    ASSERT_FALSE(HasFatalFailure());
    held.push_back(round.cpu);
  }
  const double floor_median = median(floor);
  const double held_median = median(held);
  ASSERT_GT(floor_median, 0) << "the server used no measurable processor time for the datagrams";
  const double ratio = held_median / floor_median;
  std::cout << "server processor time over " << kConnections << " connections' header-only datagrams every "
            << kDatagramIntervalMs << " ms: " << 100 * held_median << " % of a core with "
            << "data held, against " << 100 * floor_median << " % with nothing held (medians of " << kRounds
            << "): " << ratio << " times\n";
  EXPECT_LE(ratio, kMaxRatio);
}

#endif

}  // namespace

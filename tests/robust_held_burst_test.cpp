// Held data in one burst, against the real kelvaro-server: 32 connections from
// one address, from a process of their own (robust_hostile_peer burst), each
// filled with list requests behind a reliable number it never sends to just
// under the layer's bound (net::kMaxHeldBytes), then taken over it, to nearly
// a third more, by one datagram and, right after the server has acknowledged
// it, a burst as fast as the socket takes it; then silent. However close
// behind the server's last look at a connection the burst comes, every
// connection the server acknowledged more than the bound's worth of waiting
// list requests on must be closed by the server within the silence, well
// before the idle time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>

#include "net/net.h"
#include "support/child_process.h"
#include "support/game_port.h"
#include "support/hostile_peer_summary.h"
#include "support/pump.h"

namespace {

using namespace std::chrono_literals;

#if defined(KELVARO_SERVER_PATH) && defined(KELVARO_HOSTILE_PEER_PATH)

constexpr int kConnections = static_cast<int>(net::kMaxConnectionsPerAddress);
constexpr int kSilenceSeconds = 3;  // under the server's idle time-out of 10 s

TEST(HeldBurst, EveryConnectionHoldingOverTheBoundIsClosed) {
  ASSERT_TRUE(gamePortFree()) << kGamePortInUse;
  const std::string dir = makeTempDir("kelvaro-held-burst");
  ChildProcess server;
  ASSERT_TRUE(startGameServer(server, KELVARO_SERVER_PATH, dir)) << readFile(dir + "/server.txt");

  const std::string out = dir + "/attacker.txt";
  ChildProcess::Options options;
  options.stdout_path = out;
  options.output_path = dir + "/attacker_err.txt";
  ChildProcess attacker({KELVARO_HOSTILE_PEER_PATH, "burst", std::to_string(kGamePort), std::to_string(kConnections),
                         std::to_string(kSilenceSeconds)},
                        options);
  ASSERT_TRUE(waitUntil([&] { return !attacker.running(); }, std::chrono::seconds(kSilenceSeconds + 30), 5ms))
      << readFile(options.output_path);
  ASSERT_EQ(attacker.waitFor(1s), 0) << readFile(options.output_path);
  const std::string report = readFile(out);
  std::map<std::string, long long> summary = hostilePeerSummary(report);
  std::cout << hostilePeerSummaryText(report);

  // The attack reached the server: every connection up, its first request
  // answered, the fill acknowledged in full, and list requests acknowledged
  // over the bound on at least one connection.
  ASSERT_FALSE(summary.empty()) << report;
  EXPECT_EQ(summary["handshakes"], kConnections) << report;
  EXPECT_EQ(summary["probes_answered"], kConnections) << report;
  EXPECT_GE(summary["delivered_ms"], 0) << "the fill below the bound was not all acknowledged\n" << report;
  EXPECT_GT(summary["held_bytes"], 0) << report;
  EXPECT_GT(summary["over_bound"], 0) << report;
  EXPECT_EQ(summary["answers"], 0) << "list requests behind the gap were delivered\n" << report;

  // Every connection made to hold over the bound was closed within the silence.
  EXPECT_EQ(summary["over_bound_closed"], summary["over_bound"])
      << summary["over_bound"] - summary["over_bound_closed"] << " connections held over " << net::kMaxHeldBytes
      << " bytes were left open; the most one still open holds: " << summary["held_open_max"] << " bytes\n"
      << report;
  EXPECT_LE(summary["held_open_max"], static_cast<long long>(net::kMaxHeldBytes)) << report;
  EXPECT_TRUE(server.running()) << readFile(dir + "/server.txt");
  server.stop();
}

#endif

}  // namespace

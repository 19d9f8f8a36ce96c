// Unreliable flow at match rate to many connections while reliable traffic also
// flows: a healthy link must drop next to nothing. (The one long test: 10 s.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "support/net_layer.h"
#include "support/pump.h"
#include "support/stand_in_server.h"

using namespace nettest;

TEST(NetFlow, UnreliableStatesToSixtyFourConnectionsArriveAlongsideReliableTraffic) {
  constexpr int kConnections = 64;
  constexpr int kRate = 64;  // per second, to each connection
  constexpr int kSeconds = 10;
  constexpr uint32_t kTicks = kRate * kSeconds;
  constexpr size_t kStateSize = 223;
  constexpr uint32_t kPingEvery = 16;  // ticks
  constexpr uint32_t kBulkEvery = 32;  // ticks: bursts of reliable bulk that make round trips vary
  constexpr size_t kBulkSize = 32 * 1024;

  StandInServer lb;
  std::vector<net::HConnection> clients;
  // From two addresses: one keeps at most net::kMaxConnectionsPerAddress.
  for (int i = 0; i < kConnections; ++i) clients.push_back(lb.connect(0x7f000001 + i % 2));
  for (auto c : clients) ASSERT_TRUE(lb.waitConnected(c));
  std::vector<net::HConnection> to;
  for (auto c : clients) to.push_back(lb.serverSideOf(c));

  // A room thread's work: every tick one state to every connection, and now and then a reliable ping.
  std::atomic<bool> sender_refused{false};
  std::atomic<bool> sender_done{false};
  std::thread sender([&] {
    auto start = Clock::now();
    std::string state = Bytes(kStateSize, 7);
    std::string bulk = Bytes(kBulkSize, 9);
    for (uint32_t tick = 0; tick < kTicks; ++tick) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * tick / kRate));
      std::memcpy(state.data(), &tick, 4);
      for (auto c : to) {
        if (Net()->SendMessageToConnection(c, state.data(), kStateSize, net::kSendUnreliable) != net::Result_OK) {
          sender_refused = true;
        }
        if (tick % kPingEvery == 0 && Net()->SendMessageToConnection(c, &tick, 4, net::kSendReliable) != net::Result_OK) {
          sender_refused = true;
        }
        if (tick % kBulkEvery == 0 &&
            Net()->SendMessageToConnection(c, bulk.data(), kBulkSize, net::kSendReliable) != net::Result_OK) {
          sender_refused = true;
        }
      }
    }
    sender_done = true;
  });

  // The main thread: every client answers each ping and sends a reliable input per tick; the server drains.
  std::vector<std::vector<bool>> seen(kConnections, std::vector<bool>(kTicks, false));
  std::vector<uint32_t> pings(kConnections, 0);
  std::vector<uint32_t> bulks(kConnections, 0);
  size_t states = 0;
  size_t server_received = 0;
  size_t client_sent = 0;
  // Runs until everything has come, or 1.5 s after the sender's last tick; a slow
  // machine that falls behind does not count as loss. Bounded at 40 s in any case.
  auto start = Clock::now();
  Clock::time_point grace_end = Clock::time_point::max();
  uint32_t inputs_sent = 0;
  pumpUntil(
      [&] {
        if (sender_done && grace_end == Clock::time_point::max()) grace_end = Clock::now() + std::chrono::milliseconds(1500);
        RunCallbacks();
        uint32_t due = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() * kRate / 1000000);
        for (; inputs_sent < std::min(due, kTicks); ++inputs_sent) {
          for (auto c : clients) {
            char input[16] = {};
            std::memcpy(input, &inputs_sent, 4);
            if (Net()->SendMessageToConnection(c, input, sizeof input, net::kSendReliable) == net::Result_OK) ++client_sent;
          }
        }
        for (int i = 0; i < kConnections; ++i) {
          net::MessagePtr batch[64];
          int n;
          while ((n = Net()->ReceiveMessagesOnConnection(clients[i], batch, 64)) > 0) {
            for (int k = 0; k < n; ++k) {
              uint32_t tick;
              std::memcpy(&tick, batch[k]->data(), 4);
              if (batch[k]->size() == kStateSize && tick < kTicks && !seen[i][tick]) {
                seen[i][tick] = true;
                ++states;
              } else if (batch[k]->size() == 4) {
                ++pings[i];
              } else if (batch[k]->size() == kBulkSize) {
                ++bulks[i];
              }
            }
          }
        }
        net::MessagePtr batch[256];
        int n;
        while ((n = Net()->ReceiveMessagesOnPollGroup(lb.group, batch, 256)) > 0) server_received += n;
      },
      [&] {
        return (states == size_t{kConnections} * kTicks && server_received == client_sent && inputs_sent == kTicks) ||
               Clock::now() >= grace_end;
      },
      std::chrono::seconds(40), std::chrono::milliseconds(2));
  sender.join();

  const size_t sent = size_t{kConnections} * kTicks;
  std::printf("states arrived: %zu of %zu (%.3f%%)\n", states, sent, 100.0 * states / sent);
  EXPECT_FALSE(sender_refused);
  EXPECT_GE(states * 1000, sent * 999);
  EXPECT_EQ(server_received, client_sent);
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_EQ(pings[i], kTicks / kPingEvery) << "connection " << i;
    EXPECT_EQ(bulks[i], kTicks / kBulkEvery) << "connection " << i;
  }
}

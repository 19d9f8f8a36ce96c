// Reliable delivery: complete and in order, also when sent before the connection
// is up and when several threads send at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>

#include "net_support.h"

using namespace nettest;

namespace {

// Message i of a stream: its index in the first 4 bytes, then filler of a size drawn from seed.
std::string StreamMessage(uint32_t i, std::mt19937& rng) {
  static const size_t kSizes[] = {4, 16, 223, 1200, 1400, 3000, 20000};
  size_t size = kSizes[rng() % (sizeof kSizes / sizeof kSizes[0])];
  std::string s = Bytes(size, i);
  std::memcpy(s.data(), &i, 4);
  return s;
}

uint32_t Seed() {
  const char* env = std::getenv("KELVARO_TEST_SEED");
  uint32_t seed = env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
  std::printf("seed %u (set KELVARO_TEST_SEED to repeat)\n", seed);
  return seed;
}

}  // namespace

TEST(NetReliable, TenThousandMixedMessagesArriveCompleteAndInOrder) {
  const uint32_t seed = Seed();
  Loopback lb;
  net::HConnection client = lb.Connect();
  ASSERT_TRUE(lb.WaitConnected(client));

  constexpr uint32_t kCount = 10000;
  std::mt19937 send_rng(seed);
  // Faster than the connection drains: a send refused for a full queue is tried
  // again once some of it has gone.
  for (uint32_t i = 0; i < kCount; ++i) {
    std::string m = StreamMessage(i, send_rng);
    net::Result result;
    while ((result = Net()->SendMessageToConnection(client, m.data(), static_cast<uint32_t>(m.size()),
                                                    net::kSendReliable)) == net::Result_LimitExceeded) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(result, net::Result_OK);
  }
  auto got = lb.ReceiveOnServer(kCount, 30000);
  ASSERT_EQ(got.size(), kCount);
  std::mt19937 check_rng(seed);
  for (uint32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(Text(*got[i]), StreamMessage(i, check_rng)) << "message " << i;
  }
}

TEST(NetReliable, MessagesSentWhileConnectingArriveOnceConnected) {
  Loopback lb;
  net::HConnection client = lb.Connect();
  for (int i = 0; i < 20; ++i) {
    std::string m = "early " + std::to_string(i);
    ASSERT_EQ(Net()->SendMessageToConnection(client, m.data(), static_cast<uint32_t>(m.size()), net::kSendReliable),
              net::Result_OK);
  }
  ASSERT_TRUE(lb.WaitConnected(client));
  auto got = lb.ReceiveOnServer(20);
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Text(*got[i]), "early " + std::to_string(i));
  // Exactly once: nothing follows.
  EXPECT_TRUE(lb.ReceiveOnServer(1, 300).empty());
}

TEST(NetReliable, MessagesThatArriveBeforeThePollGroupFollowTheConnectionIntoIt) {
  Loopback lb;
  Loopback::current = nullptr;  // accept by hand, later
  size_t seen = ServerNotices().all.size();
  net::HConnection client = lb.Connect();
  ASSERT_TRUE(PumpUntil([&] { return ClientNotices().Has(client, net::ConnectionState_Connected); }));
  net::HConnection server = net::kInvalidConnection;
  ASSERT_TRUE(PumpUntil([&] {
    for (size_t i = seen; i < ServerNotices().all.size(); ++i) {
      const auto& n = ServerNotices().all[i];
      if (n.info.state == net::ConnectionState_Connecting && n.old_state == net::ConnectionState_None) server = n.conn;
    }
    return server != net::kInvalidConnection && Net()->AcceptConnection(server) == net::Result_OK;
  }));
  lb.accepted.push_back(server);
  ASSERT_EQ(Net()->SendMessageToConnection(client, "first", 5, net::kSendReliable), net::Result_OK);
  // Wait until it has arrived on the connection itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(Net()->SetConnectionPollGroup(server, lb.group));
  ASSERT_EQ(Net()->SendMessageToConnection(client, "second", 6, net::kSendReliable), net::Result_OK);
  auto got = lb.ReceiveOnServer(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Text(*got[0]), "first");
  EXPECT_EQ(Text(*got[1]), "second");
}

TEST(NetReliable, FourThreadsSendingAtOnceLoseNothing) {
  Loopback lb;
  constexpr int kThreads = 4;
  constexpr uint32_t kPerThread = 2000;
  std::vector<net::HConnection> clients;
  for (int t = 0; t < kThreads; ++t) clients.push_back(lb.Connect());
  for (auto c : clients) ASSERT_TRUE(lb.WaitConnected(c));

  // Each thread sends on the server's side of its own connection, reliable and unreliable mixed.
  std::atomic<bool> refused{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    net::HConnection to = lb.ServerSideOf(clients[t]);
    senders.emplace_back([to, &refused] {
      for (uint32_t i = 0; i < kPerThread; ++i) {
        std::string m = Bytes(64 + i % 300, i);
        std::memcpy(m.data(), &i, 4);
        if (Net()->SendMessageToConnection(to, m.data(), static_cast<uint32_t>(m.size()), net::kSendReliable) !=
            net::Result_OK) {
          refused = true;
        }
        Net()->SendMessageToConnection(to, "u", 1, net::kSendUnreliable);
      }
    });
  }
  // Meanwhile the main thread receives on every client.
  std::vector<uint32_t> next(kThreads, 0);
  bool in_order = true;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    RunCallbacks();
    bool all = true;
    for (int t = 0; t < kThreads; ++t) {
      net::MessagePtr batch[32];
      int n;
      while ((n = Net()->ReceiveMessagesOnConnection(clients[t], batch, 32)) > 0) {
        for (int i = 0; i < n; ++i) {
          if (batch[i]->size() == 1) continue;  // unreliable
          uint32_t index;
          std::memcpy(&index, batch[i]->data(), 4);
          std::string want = Bytes(64 + index % 300, index);
          std::memcpy(want.data(), &index, 4);
          if (index != next[t] || Text(*batch[i]) != want) in_order = false;
          ++next[t];
        }
      }
      all = all && next[t] == kPerThread;
    }
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& s : senders) s.join();
  EXPECT_FALSE(refused);
  EXPECT_TRUE(in_order);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread) << "connection " << t;
}

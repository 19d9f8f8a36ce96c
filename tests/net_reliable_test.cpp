// Reliable delivery: complete and in order, also when sent before the connection
// is up and when several threads send at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "support/net_layer.h"
#include "support/pump.h"
#include "support/raw_enet.h"
#include "support/stand_in_server.h"
#include "support/seed.h"

using namespace nettest;
using namespace std::chrono_literals;

namespace {

// Message i of a stream: its index in the first 4 bytes, then filler of a size drawn from seed.
std::string StreamMessage(uint32_t i, std::mt19937& rng) {
  static const size_t kSizes[] = {4, 16, 223, 1200, 1400, 3000, 20000};
  size_t size = kSizes[rng() % (sizeof kSizes / sizeof kSizes[0])];
  std::string s = Bytes(size, i);
  std::memcpy(s.data(), &i, 4);
  return s;
}

}  // namespace

TEST(NetReliable, TenThousandMixedMessagesArriveCompleteAndInOrder) {
  const auto seed = static_cast<uint32_t>(testSeed());
  StandInServer lb;
  net::HConnection client = lb.connect();
  ASSERT_TRUE(lb.waitConnected(client));

  constexpr uint32_t kCount = 10000;
  // Faster than the connection drains: a send refused for a full queue is tried
  // again once some of it has gone. The server's side takes what arrives
  // meanwhile: what is left unread holds its sender back.
  std::atomic<bool> refused{false};
  std::thread sender([&] {
    std::mt19937 send_rng(seed);
    for (uint32_t i = 0; i < kCount && !refused; ++i) {
      std::string m = StreamMessage(i, send_rng);
      net::Result result;
      while ((result = Net()->SendMessageToConnection(client, m.data(), static_cast<uint32_t>(m.size()),
                                                      net::kSendReliable)) == net::Result_LimitExceeded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (result != net::Result_OK) refused = true;
    }
  });
  auto got = lb.receiveOnServer(kCount, 30000ms);
  sender.join();
  ASSERT_FALSE(refused);
  ASSERT_EQ(got.size(), kCount);
  std::mt19937 check_rng(seed);
  for (uint32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(Text(*got[i]), StreamMessage(i, check_rng)) << "message " << i;
  }
}

TEST(NetReliable, MessagesSentWhileConnectingArriveOnceConnected) {
  StandInServer lb;
  net::HConnection client = lb.connect();
  for (int i = 0; i < 20; ++i) {
    std::string m = "early " + std::to_string(i);
    ASSERT_EQ(Net()->SendMessageToConnection(client, m.data(), static_cast<uint32_t>(m.size()), net::kSendReliable),
              net::Result_OK);
  }
  ASSERT_TRUE(lb.waitConnected(client));
  auto got = lb.receiveOnServer(20);
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Text(*got[i]), "early " + std::to_string(i));
  // Exactly once: nothing follows.
  EXPECT_TRUE(lb.receiveOnServer(1, 300ms).empty());
}

TEST(NetReliable, MessagesThatArriveBeforeThePollGroupFollowTheConnectionIntoIt) {
  StandInServer lb;
  lb.accepting = false;  // accept by hand, later
  size_t seen = ServerNotices().all.size();
  // A raw client, whose host shows when the stand-in's host has taken what it sent.
  RawEnetHost client(false);
  const auto service = [&] {
    RunCallbacks();
    client.service();
  };
  client.connect(lb.port());
  net::HConnection server = net::kInvalidConnection;
  ASSERT_TRUE(pumpUntil(service, [&] {
    for (size_t i = seen; i < ServerNotices().all.size(); ++i) {
      const auto& n = ServerNotices().all[i];
      if (n.info.state == net::ConnectionState_Connecting && n.old_state == net::ConnectionState_None) server = n.conn;
    }
    return client.connected && server != net::kInvalidConnection && Net()->AcceptConnection(server) == net::Result_OK;
  }));
  lb.accepted.push_back(server);
  lb.accepting = true;

  client.sendReliable("first");
  ASSERT_TRUE(pumpUntil(service, [&] { return client.acknowledged(); }));
  // A probe sent after that acknowledgement is read after "first" has been
  // handed to its connection: once the probe is in, "first" waits there.
  RawEnetHost probe(false);
  probe.connect(lb.port());
  ASSERT_TRUE(pumpUntil(service, [&] {
    probe.service();
    return probe.connected && lb.accepted.size() == 2;
  }));
  probe.sendReliable("probe");
  net::MessagePtr probed;
  ASSERT_TRUE(pumpUntil(service, [&] { return Net()->ReceiveMessagesOnConnection(lb.accepted[1], &probed, 1) == 1; }));
  EXPECT_EQ(Text(*probed), "probe");

  ASSERT_TRUE(Net()->SetConnectionPollGroup(server, lb.group));
  client.sendReliable("second");
  auto got = lb.receiveOnServer(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Text(*got[0]), "first");
  EXPECT_EQ(Text(*got[1]), "second");
}

TEST(NetReliable, FourThreadsSendingAtOnceLoseNothing) {
  StandInServer lb;
  constexpr int kThreads = 4;
  constexpr uint32_t kPerThread = 2000;
  std::vector<net::HConnection> clients;
  for (int t = 0; t < kThreads; ++t) clients.push_back(lb.connect());
  for (auto c : clients) ASSERT_TRUE(lb.waitConnected(c));

  // Each thread sends on the server's side of its own connection, reliable and unreliable mixed.
  std::atomic<bool> refused{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    net::HConnection to = lb.serverSideOf(clients[t]);
    senders.emplace_back([to, &refused] {
      for (uint32_t i = 0; i < kPerThread; ++i) {
        std::string m = Bytes(64 + i % 300, i);
        std::memcpy(m.data(), &i, 4);
        // Faster than the connection drains: a send refused for a full queue is tried again.
        net::Result result;
        while ((result = Net()->SendMessageToConnection(to, m.data(), static_cast<uint32_t>(m.size()),
                                                        net::kSendReliable)) == net::Result_LimitExceeded) {
          std::this_thread::yield();
        }
        if (result != net::Result_OK) refused = true;
        Net()->SendMessageToConnection(to, "u", 1, net::kSendUnreliable);
      }
    });
  }
  // Meanwhile the main thread receives on every client.
  std::vector<uint32_t> next(kThreads, 0);
  bool in_order = true;
  pumpUntil(RunCallbacks, [&] {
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
    return all;
  }, 30s);
  for (auto& s : senders) s.join();
  EXPECT_FALSE(refused);
  EXPECT_TRUE(in_order);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread) << "connection " << t;
}

// Threads sharing a host: sends that combine on one host from several threads,
// sends while the service thread receives, receipt with no send to wake anything,
// and sends that race a close.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>

#include "support/net_layer.h"
#include "support/pump.h"
#include "support/stand_in_server.h"

using namespace nettest;

namespace {

// A message of a stream: which stream, its index in it, then filler.
std::string Tagged(uint32_t stream, uint32_t index) {
  std::string s = Bytes(16 + (index * 7 + stream) % 400, index ^ (stream << 20));
  std::memcpy(s.data(), &stream, 4);
  std::memcpy(s.data() + 4, &index, 4);
  return s;
}

// A reliable send that, when the connection's queue is full, tries again until
// enough of it has gone: the senders here outrun the wire.
net::Result SendWhenThereIsRoom(net::HConnection conn, const std::string& m) {
  net::Result r;
  while ((r = Net()->SendMessageToConnection(conn, m.data(), static_cast<uint32_t>(m.size()), net::kSendReliable)) ==
         net::Result_LimitExceeded) {
    std::this_thread::yield();
  }
  return r;
}

// Checks arrivals per (connection, stream): complete, in order, intact.
struct StreamCheck {
  std::map<std::pair<net::HConnection, uint32_t>, uint32_t> next;
  bool in_order = true;

  void Take(const net::Message& m) {
    uint32_t stream;
    uint32_t index;
    std::memcpy(&stream, m.data(), 4);
    std::memcpy(&index, static_cast<const char*>(m.data()) + 4, 4);
    uint32_t& want = next[{m.connection(), stream}];
    if (index != want || Text(m) != Tagged(stream, index)) in_order = false;
    want = index + 1;
  }
  uint32_t Count(net::HConnection conn, uint32_t stream) {
    auto it = next.find({conn, stream});
    return it == next.end() ? 0 : it->second;
  }
};

}  // namespace

// Every thread sends reliably on every connection in the case, in bursts far over
// what a sender flushes on its own thread, so the packets of several threads meet
// in one host's queue and leave through whichever thread holds the host.
TEST(NetConcurrency, ThreadsSendingAtOnceThroughOneHostKeepEachThreadsOrderOnEveryConnection) {
  struct Case {
    const char* name;
    bool through_listen_host;  // the server's sides (one host, four peers), else one client connection
    bool batched;              // each thread hands one message per connection to one SendMessages call
  };
  const Case cases[] = {{"one client connection", false, false},
                        {"four connections of a listen host", true, false},
                        {"four connections of a listen host, in SendMessages calls", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInServer lb;
    constexpr int kThreads = 4;
    constexpr uint32_t kPerThread = 1500;
    std::vector<net::HConnection> clients;
    for (int i = 0; i < (c.through_listen_host ? 4 : 1); ++i) clients.push_back(lb.connect());
    for (auto conn : clients) ASSERT_TRUE(lb.waitConnected(conn));
    std::vector<net::HConnection> to;
    for (auto conn : clients) to.push_back(c.through_listen_host ? lb.serverSideOf(conn) : conn);

    std::atomic<bool> refused{false};
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (uint32_t i = 0; i < kPerThread; ++i) {
          const std::string m = Tagged(t, i);
          if (c.batched) {
            std::vector<net::OutgoingMessage> batch;
            for (auto conn : to) batch.push_back({conn, m.data(), static_cast<uint32_t>(m.size()), net::kSendReliable});
            std::vector<net::Result> results(batch.size());
            Net()->SendMessages(batch.data(), static_cast<int>(batch.size()), results.data());
            // A connection whose queue was full gets its message again before its next one.
            for (size_t k = 0; k < to.size(); ++k) {
              if (results[k] == net::Result_LimitExceeded) results[k] = SendWhenThereIsRoom(to[k], m);
              if (results[k] != net::Result_OK) refused = true;
            }
          } else {
            for (auto conn : to) {
              if (SendWhenThereIsRoom(conn, m) != net::Result_OK) refused = true;
            }
          }
          if (i % 64 == 0) Net()->SendMessageToConnection(to[0], "u", 1, net::kSendUnreliable);
        }
      });
    }
    StreamCheck check;
    const size_t want = size_t{kThreads} * kPerThread * to.size();
    size_t got = 0;
    // Takes what has come until everything has; how far it got is checked below.
    pumpUntil(
        [&] {
          RunCallbacks();
          net::MessagePtr batch[64];
          int n;
          auto take = [&](int count) {
            for (int k = 0; k < count; ++k) {
              if (batch[k]->size() == 1) continue;  // unreliable
              check.Take(*batch[k]);
              ++got;
            }
          };
          if (c.through_listen_host) {
            for (auto conn : clients) {
              while ((n = Net()->ReceiveMessagesOnConnection(conn, batch, 64)) > 0) take(n);
            }
          } else {
            while ((n = Net()->ReceiveMessagesOnPollGroup(lb.group, batch, 64)) > 0) take(n);
          }
        },
        [&] { return got >= want; }, std::chrono::seconds(30));
    for (auto& s : senders) s.join();
    EXPECT_FALSE(refused);
    EXPECT_TRUE(check.in_order);
    EXPECT_EQ(got, want);
    for (size_t k = 0; k < clients.size(); ++k) {
      const net::HConnection at = c.through_listen_host ? clients[k] : lb.serverSideOf(clients[k]);
      for (uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(check.Count(at, t), kPerThread) << "connection " << k << ", thread " << t;
    }
  }
}

// A thread streams from the server's side while the client streams to it, so
// that sends on the listen host meet the service thread receiving on it.
TEST(NetConcurrency, SendsFromAThreadGoOutWhileTheServiceThreadReceivesOnTheSameHost) {
  StandInServer lb;
  net::HConnection client = lb.connect();
  ASSERT_TRUE(lb.waitConnected(client));
  net::HConnection server = lb.serverSideOf(client);
  constexpr uint32_t kCount = 5000;

  std::atomic<bool> refused{false};
  std::thread down([&] {
    for (uint32_t i = 0; i < kCount; ++i) {
      const std::string m = Tagged(1, i);
      if (SendWhenThereIsRoom(server, m) != net::Result_OK) refused = true;
    }
  });
  StreamCheck check;
  uint32_t up_sent = 0;
  // Sends the next 50 up and takes what has come, with no pause between passes,
  // until both streams are complete; a refused send ends the wait at once.
  pumpUntil(
      [&] {
        for (int k = 0; k < 50 && up_sent < kCount; ++k, ++up_sent) {
          const std::string m = Tagged(0, up_sent);
          ASSERT_EQ(SendWhenThereIsRoom(client, m), net::Result_OK);
        }
        net::MessagePtr batch[64];
        int n;
        while ((n = Net()->ReceiveMessagesOnConnection(client, batch, 64)) > 0) {
          for (int k = 0; k < n; ++k) check.Take(*batch[k]);
        }
        while ((n = Net()->ReceiveMessagesOnPollGroup(lb.group, batch, 64)) > 0) {
          for (int k = 0; k < n; ++k) check.Take(*batch[k]);
        }
      },
      [&] {
        return HasFatalFailure() || (check.Count(client, 1) >= kCount && check.Count(server, 0) >= kCount);
      },
      std::chrono::seconds(30), std::chrono::milliseconds(0));
  down.join();
  if (HasFatalFailure()) return;
  EXPECT_FALSE(refused);
  EXPECT_TRUE(check.in_order);
  EXPECT_EQ(check.Count(client, 1), kCount);
  EXPECT_EQ(check.Count(server, 0), kCount);
}

// Nothing in this process sends: only the datagrams themselves can wake the
// service thread, and every message still reaches the receive call.
TEST(NetConcurrency, MessagesArriveWhileNobodyHereSends) {
  StandInServer lb;
  ENetHost* raw = enet_host_create(nullptr, 1, 2, 0, 0);
  ASSERT_NE(raw, nullptr);
  ENetAddress to{};
  to.host = htonl(0x7f000001);
  to.port = lb.port();
  ENetPeer* peer = enet_host_connect(raw, &to, 2, 0);
  ASSERT_NE(peer, nullptr);
  bool connected = false;
  auto service = [&] {
    ENetEvent event;
    while (enet_host_service(raw, &event, 0) > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) connected = true;
      if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    }
  };
  ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
    service();
    return connected && !lb.accepted.empty();
  }));

  constexpr int kCount = 40;
  std::vector<std::string> texts;
  for (int i = 0; i < kCount; ++i) {
    texts.push_back("raw " + std::to_string(i));
    const bool reliable = i % 2 == 0;
    enet_peer_send(peer, reliable ? 0 : 1,
                   enet_packet_create(texts.back().data(), texts.back().size(),
                                      reliable ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNSEQUENCED));
    enet_host_flush(raw);
    // One at a time, each after the layer has gone back to waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    service();
  }
  std::vector<std::string> got;
  pumpUntil(RunCallbacks, [&] {
    service();
    net::MessagePtr m[8];
    int n;
    while ((n = Net()->ReceiveMessagesOnPollGroup(lb.group, m, 8)) > 0) {
      for (int k = 0; k < n; ++k) got.push_back(Text(*m[k]));
    }
    return got.size() >= static_cast<size_t>(kCount);
  });
  std::sort(got.begin(), got.end());
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(got, texts);
  enet_host_destroy(raw);
}

// Sending threads keep going while the program closes their connections and then
// the listen socket: every send is taken or refused, never anything else, the
// peers see their closes, and afterwards every send is refused.
TEST(NetConcurrency, SendsRacingClosesAreTakenOrRefused) {
  StandInServer lb;
  constexpr int kConnections = 6;
  std::vector<net::HConnection> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(lb.connect());
  for (auto c : clients) ASSERT_TRUE(lb.waitConnected(c));
  std::vector<net::HConnection> servers;
  for (auto c : clients) servers.push_back(lb.serverSideOf(c));

  std::atomic<bool> stop{false};
  std::atomic<bool> odd_result{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      const std::string m = Bytes(200, t);
      while (!stop) {
        for (auto conn : servers) {
          const net::Result r = Net()->SendMessageToConnection(conn, m.data(), static_cast<uint32_t>(m.size()),
                                                               t == 0 ? net::kSendUnreliable : net::kSendReliable);
          if (r == net::Result_InvalidParam) {
            ++refused;
          } else if (r != net::Result_OK && r != net::Result_LimitExceeded) {  // the latter: its queue is full
            odd_result = true;
          }
        }
        // Paced a little: reliable messages that outrun the wire pile up in memory.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Half are closed one by one, with and without linger; the listen socket takes the rest.
  for (int i = 0; i < kConnections / 2; ++i) {
    ASSERT_TRUE(Net()->CloseConnection(servers[i], 9, "closing under load", i % 2 == 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Net()->CloseListenSocket(lb.listen));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  for (auto& s : senders) s.join();
  lb.accepted.clear();

  EXPECT_FALSE(odd_result);
  EXPECT_GT(refused.load(), 0);
  for (auto conn : servers) EXPECT_EQ(Net()->SendMessageToConnection(conn, "x", 1, net::kSendReliable), net::Result_InvalidParam);
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(pumpUntil(RunCallbacks, [&] { return ClientNotices().Has(clients[i], net::ConnectionState_ClosedByPeer); }, std::chrono::milliseconds(10000)));
    // What was taken before a close may arrive; the client's own handle stays usable for receiving.
    net::MessagePtr m[64];
    while (Net()->ReceiveMessagesOnConnection(clients[i], m, 64) > 0) {
    }
    EXPECT_EQ(Net()->SendMessageToConnection(clients[i], "x", 1, net::kSendReliable), net::Result_InvalidState);
  }
}

// The program closes a connection on one thread while another closes the listen
// socket it came through: whichever reaches it first closes it, once, and the
// peer hears of it. Traffic keeps the layer's thread busy with the connection
// meanwhile, and the race is run again and again with the two shifted.
TEST(NetConcurrency, AConnectionClosedWhileItsListenSocketClosesEndsOnce) {
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StandInServer lb;
    const net::HConnection client = lb.connect();
    ASSERT_TRUE(lb.waitConnected(client));
    const net::HConnection server = lb.serverSideOf(client);
    const std::string burst = Bytes(1200, round);
    for (int i = 0; i < 200; ++i) {
      Net()->SendMessageToConnection(client, burst.data(), static_cast<uint32_t>(burst.size()), net::kSendUnreliable);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 50));
    std::atomic<int> ready{0};
    std::atomic<bool> closed_here{false};
    std::thread closer([&] {
      ++ready;
      while (ready < 2) {
      }
      closed_here = Net()->CloseConnection(server, 3, "closed here", round % 2 == 0);
    });
    ++ready;
    while (ready < 2) {
    }
    for (int spin = 0; spin < round % 13; ++spin) std::this_thread::yield();
    ASSERT_TRUE(Net()->CloseListenSocket(lb.listen));
    closer.join();
    lb.accepted.clear();
    // Closed by one or the other; either way the handle is gone and the peer is told.
    EXPECT_EQ(Net()->SendMessageToConnection(server, "x", 1, net::kSendReliable), net::Result_InvalidParam);
    ASSERT_TRUE(pumpUntil(RunCallbacks, [&] { return ClientNotices().Has(client, net::ConnectionState_ClosedByPeer); }));
    const int reason = ClientNotices().Of(client).back().info.end_reason;
    EXPECT_EQ(reason, closed_here ? 3 : 0);
  }
}

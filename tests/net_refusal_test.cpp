// Calls the layer refuses, and what it does with messages it must not deliver.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <gtest/gtest.h>

#include "support/net_layer.h"
#include "support/pump.h"
#include "support/stand_in_server.h"

using namespace nettest;
using namespace std::chrono_literals;

TEST(NetRefusal, SendsToBadHandlesOrOfBadSizesAreRefusedAndHarmNothing) {
  StandInServer lb;
  net::HConnection client = lb.connect();
  ASSERT_TRUE(lb.waitConnected(client));
  net::HConnection closed = lb.connect();
  ASSERT_TRUE(lb.waitConnected(closed));
  ASSERT_TRUE(Net()->CloseConnection(closed, 0, nullptr, false));

  const std::string big(net::kMaxMessageSize + 1, 'b');
  struct Case {
    const char* name;
    net::HConnection conn;
    uint32_t size;
    int flags;
    net::Result want;
  };
  const Case cases[] = {
      {"handle 0", net::kInvalidConnection, 4, net::kSendReliable, net::Result_InvalidParam},
      {"never issued", 0xfffffff0u, 4, net::kSendReliable, net::Result_InvalidParam},
      {"closed by us", closed, 4, net::kSendReliable, net::Result_InvalidParam},
      {"over the size limit, reliable", client, net::kMaxMessageSize + 1, net::kSendReliable, net::Result_LimitExceeded},
      {"over the size limit, unreliable", client, net::kMaxMessageSize + 1, net::kSendUnreliable,
       net::Result_LimitExceeded},
      {"the size limit exactly", client, net::kMaxMessageSize, net::kSendReliable, net::Result_OK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Net()->SendMessageToConnection(c.conn, big.data(), c.size, c.flags), c.want) << c.name;
  }
  // The connection still works, and only the message of the limit's size went.
  ASSERT_EQ(Net()->SendMessageToConnection(client, "after", 5, net::kSendReliable), net::Result_OK);
  auto got = lb.receiveOnServer(2, 10000ms);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->size(), net::kMaxMessageSize);
  EXPECT_EQ(Text(*got[0]), big.substr(0, net::kMaxMessageSize));
  EXPECT_EQ(Text(*got[1]), "after");
}

TEST(NetRefusal, ReceivesOnInvalidGroupsOrConnectionsAreNegative) {
  Net();
  net::HPollGroup destroyed = Net()->CreatePollGroup();
  ASSERT_TRUE(Net()->DestroyPollGroup(destroyed));
  EXPECT_FALSE(Net()->DestroyPollGroup(destroyed));
  net::MessagePtr m;
  for (net::HPollGroup g : {net::kInvalidPollGroup, destroyed, net::HPollGroup{0xfffffff0u}}) {
    EXPECT_LT(Net()->ReceiveMessagesOnPollGroup(g, &m, 1), 0) << "group " << g;
  }
  for (net::HConnection c : {net::kInvalidConnection, net::HConnection{0xfffffff0u}}) {
    EXPECT_LT(Net()->ReceiveMessagesOnConnection(c, &m, 1), 0) << "connection " << c;
    EXPECT_FALSE(Net()->SetConnectionPollGroup(c, net::kInvalidPollGroup)) << "connection " << c;
  }
  net::HPollGroup live = Net()->CreatePollGroup();
  EXPECT_EQ(Net()->ReceiveMessagesOnPollGroup(live, &m, 1), 0);
  EXPECT_TRUE(Net()->DestroyPollGroup(live));
}

TEST(NetRefusal, AcceptOnlyTakesAnIncomingConnectionThatIsConnecting) {
  StandInServer lb;
  net::HConnection client = lb.connect();
  ASSERT_TRUE(lb.waitConnected(client));
  net::HConnection server = lb.serverSideOf(client);
  EXPECT_EQ(Net()->AcceptConnection(server), net::Result_InvalidState);  // already accepted
  EXPECT_EQ(Net()->AcceptConnection(client), net::Result_InvalidState);  // our own outgoing one
  EXPECT_EQ(Net()->AcceptConnection(net::kInvalidConnection), net::Result_InvalidParam);
  EXPECT_FALSE(Net()->SetConnectionPollGroup(server, 0xfffffff0u));
}

TEST(NetRefusal, ListenAndConnectRefuseWhatTheyCannotDo) {
  StandInServer lb;
  // The port is taken by the loopback server.
  EXPECT_EQ(Net()->CreateListenSocketIP(lb.listen_address, ServerStatus), net::kInvalidListenSocket);
  net::IPAddr v6;
  ASSERT_TRUE(v6.ParseString("[::1]:25565"));
  EXPECT_EQ(Net()->CreateListenSocketIP(v6, ServerStatus), net::kInvalidListenSocket);
  EXPECT_EQ(Net()->ConnectByIPAddress(v6, ClientStatus), net::kInvalidConnection);
  net::IPAddr junk;
  EXPECT_FALSE(junk.ParseString(""));
  EXPECT_EQ(Net()->ConnectByIPAddress(junk, ClientStatus), net::kInvalidConnection);
  EXPECT_FALSE(Net()->GetListenSocketAddress(net::kInvalidListenSocket, &junk));
}

TEST(NetRefusal, AMessageOverTheLimitIsDroppedOnReceipt) {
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
  std::string big(net::kMaxMessageSize + 1, 'x');
  enet_peer_send(peer, 1, enet_packet_create(big.data(), big.size(), ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT));
  enet_peer_send(peer, 0, enet_packet_create("small", 5, ENET_PACKET_FLAG_RELIABLE));
  std::vector<net::MessagePtr> got;
  pumpUntil(RunCallbacks, [&] {
    service();
    net::MessagePtr m;
    while (Net()->ReceiveMessagesOnPollGroup(lb.group, &m, 1) > 0) got.push_back(std::move(m));
    return got.size() >= 2;
  }, 1500ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Text(*got[0]), "small");
  enet_host_destroy(raw);
}

TEST(NetPollGroup, DestroyingAGroupLeavesItsMessagesWithTheirConnections) {
  StandInServer lb;
  net::HConnection a = lb.connect();
  net::HConnection b = lb.connect();
  ASSERT_TRUE(lb.waitConnected(a));
  ASSERT_TRUE(lb.waitConnected(b));
  ASSERT_EQ(Net()->SendMessageToConnection(a, "a1", 2, net::kSendReliable), net::Result_OK);
  ASSERT_EQ(Net()->SendMessageToConnection(b, "b1", 2, net::kSendReliable), net::Result_OK);
  ASSERT_EQ(Net()->SendMessageToConnection(a, "a2", 2, net::kSendReliable), net::Result_OK);
  // Wait until all three wait in the group, then take b's out through its connection.
  net::HConnection sa = lb.serverSideOf(a);
  net::HConnection sb = lb.serverSideOf(b);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  net::MessagePtr m[4];
  ASSERT_EQ(Net()->ReceiveMessagesOnConnection(sb, m, 4), 1);
  EXPECT_EQ(Text(*m[0]), "b1");
  ASSERT_TRUE(Net()->DestroyPollGroup(lb.group));
  EXPECT_LT(Net()->ReceiveMessagesOnPollGroup(lb.group, m, 4), 0);
  ASSERT_EQ(Net()->ReceiveMessagesOnConnection(sa, m, 4), 2);
  EXPECT_EQ(Text(*m[0]), "a1");
  EXPECT_EQ(Text(*m[1]), "a2");
  EXPECT_EQ(m[0]->connection(), sa);
}

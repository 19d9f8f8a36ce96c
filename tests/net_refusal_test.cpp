// Calls the layer refuses, and what it does with messages it must not deliver.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <gtest/gtest.h>

#include "support/net_layer.h"
#include "support/pump.h"
#include "support/raw_enet.h"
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
  RawEnetHost raw(false);
  ASSERT_NE(raw.host, nullptr);
  raw.connect(lb.port());
  ASSERT_NE(raw.peer, nullptr);
  ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
    raw.service();
    return raw.connected && !lb.accepted.empty();
  }));
  std::string big(net::kMaxMessageSize + 1, 'x');
  enet_peer_send(raw.peer, 1, enet_packet_create(big.data(), big.size(), ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT));
  raw.sendReliable("small");
  std::vector<net::MessagePtr> got;
  pumpUntil(RunCallbacks, [&] {
    raw.service();
    net::MessagePtr m;
    while (Net()->ReceiveMessagesOnPollGroup(lb.group, &m, 1) > 0) got.push_back(std::move(m));
    return got.size() >= 2;
  }, 1500ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Text(*got[0]), "small");
}

TEST(NetPollGroup, DestroyingAGroupLeavesItsMessagesWithTheirConnections) {
  StandInServer lb;
  // Two raw clients: each one's host shows when the stand-in's host has taken
  // what it sent, and the stand-in's thread hands a message to the group
  // before it reads anything that arrives after it.
  RawEnetHost a(false);
  RawEnetHost b(false);
  const auto service = [&] {
    RunCallbacks();
    a.service();
    b.service();
  };
  a.connect(lb.port());
  ASSERT_TRUE(pumpUntil(service, [&] { return a.connected && lb.accepted.size() == 1; }));
  b.connect(lb.port());
  ASSERT_TRUE(pumpUntil(service, [&] { return b.connected && lb.accepted.size() == 2; }));
  const net::HConnection sa = lb.accepted[0];
  const net::HConnection sb = lb.accepted[1];

  // a1, b1, a2, b2 wait in the group in that order: each is sent once the one
  // before has been acknowledged.
  for (auto [host, text] : {std::pair{&a, "a1"}, std::pair{&b, "b1"}, std::pair{&a, "a2"}, std::pair{&b, "b2"}}) {
    host->sendReliable(text);
    ASSERT_TRUE(pumpUntil(service, [&] { return host->acknowledged(); })) << text;
  }
  // Take b's out through its connection; b2 came last, so a's two are in the group by then.
  std::vector<std::string> of_b;
  ASSERT_TRUE(pumpUntil(service, [&] {
    net::MessagePtr m[4];
    const int n = Net()->ReceiveMessagesOnConnection(sb, m, 4);
    for (int i = 0; i < n; ++i) of_b.push_back(Text(*m[i]));
    return of_b.size() >= 2;
  }));
  EXPECT_EQ(of_b, (std::vector<std::string>{"b1", "b2"}));

  net::MessagePtr m[4];
  ASSERT_TRUE(Net()->DestroyPollGroup(lb.group));
  EXPECT_LT(Net()->ReceiveMessagesOnPollGroup(lb.group, m, 4), 0);
  ASSERT_EQ(Net()->ReceiveMessagesOnConnection(sa, m, 4), 2);
  EXPECT_EQ(Text(*m[0]), "a1");
  EXPECT_EQ(Text(*m[1]), "a2");
  EXPECT_EQ(m[0]->connection(), sa);
}

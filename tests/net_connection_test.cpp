// Connections over loopback: the notices on both sides, exchange, close and time-outs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "net_support.h"

using namespace nettest;
using net::ConnectionState;

namespace {

struct Change {
  ConnectionState old_state;
  ConnectionState state;
};

void ExpectChanges(const std::vector<net::StatusChangedInfo>& got, std::vector<Change> want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].old_state, want[i].old_state) << "notice " << i;
    EXPECT_EQ(got[i].info.state, want[i].state) << "notice " << i;
  }
}

}  // namespace

TEST(NetConnection, ConnectAcceptExchangeAndCloseReportEveryChangeOnBothSides) {
  Loopback lb;
  net::HConnection client = lb.Connect();
  ASSERT_TRUE(lb.WaitConnected(client));
  net::HConnection server = lb.ServerSideOf(client);
  ASSERT_NE(server, net::kInvalidConnection);
  ASSERT_NE(server, client);

  ASSERT_EQ(Net()->SendMessageToConnection(client, "hello", 5, net::kSendReliable), net::Result_OK);
  ASSERT_EQ(Net()->SendMessageToConnection(client, "quick", 5, net::kSendUnreliable), net::Result_OK);
  auto at_server = lb.ReceiveOnServer(2);
  ASSERT_EQ(at_server.size(), 2u);
  std::vector<std::string> texts{Text(*at_server[0]), Text(*at_server[1])};
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "quick"}));
  EXPECT_EQ(at_server[0]->connection(), server);

  ASSERT_EQ(Net()->SendMessageToConnection(server, "welcome", 7, net::kSendReliable), net::Result_OK);
  auto at_client = lb.ReceiveOnClient(client, 1);
  ASSERT_EQ(at_client.size(), 1u);
  EXPECT_EQ(Text(*at_client[0]), "welcome");
  EXPECT_EQ(at_client[0]->connection(), client);

  ASSERT_TRUE(Net()->CloseConnection(client, 41, "bye", false));
  ASSERT_TRUE(PumpUntil([&] { return ServerNotices().Of(server).size() >= 3; }));

  ExpectChanges(ClientNotices().Of(client), {{net::ConnectionState_None, net::ConnectionState_Connecting},
                                             {net::ConnectionState_Connecting, net::ConnectionState_Connected}});
  auto server_side = ServerNotices().Of(server);
  ExpectChanges(server_side, {{net::ConnectionState_None, net::ConnectionState_Connecting},
                              {net::ConnectionState_Connecting, net::ConnectionState_Connected},
                              {net::ConnectionState_Connected, net::ConnectionState_ClosedByPeer}});
  EXPECT_EQ(server_side[2].info.end_reason, 41);
  EXPECT_FALSE(ServerNotices().outside_run_callbacks);
  EXPECT_FALSE(ClientNotices().outside_run_callbacks);
}

TEST(NetConnection, NoticesWaitForRunCallbacks) {
  Loopback lb;
  size_t before = ClientNotices().all.size();
  net::HConnection client = lb.Connect();
  // The handshake completes in the background; nothing is delivered until asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ClientNotices().all.size(), before);
  RunCallbacks();
  EXPECT_TRUE(ClientNotices().Has(client, net::ConnectionState_Connected));
}

// Far more than a listen host's first slots: its slot range must widen while the
// connect requests are arriving, and every connection then carries messages both ways.
TEST(NetConnection, TwoHundredConnectionsAtOnceAllConnectAndExchange) {
  constexpr size_t kClients = 200;
  Loopback lb;
  // From eight addresses: one keeps at most net::kMaxConnectionsPerAddress.
  for (size_t i = 0; i < kClients; ++i) lb.Connect(0x7f000001 + static_cast<uint32_t>(i % 8));
  ASSERT_TRUE(PumpUntil(
      [&] {
        return lb.accepted.size() == kClients &&
               std::all_of(lb.clients.begin(), lb.clients.end(),
                           [](net::HConnection c) { return ClientNotices().Has(c, net::ConnectionState_Connected); });
      },
      10000))
      << lb.accepted.size() << " of " << kClients << " accepted";

  for (size_t i = 0; i < kClients; ++i) {
    const std::string text = "client " + std::to_string(i);
    ASSERT_EQ(Net()->SendMessageToConnection(lb.clients[i], text.data(), text.size(), net::kSendReliable), net::Result_OK);
  }
  auto got = lb.ReceiveOnServer(kClients, 10000);
  ASSERT_EQ(got.size(), kClients);
  std::set<net::HConnection> senders;
  for (auto& m : got) {
    senders.insert(m->connection());
    const std::string echo = "echo " + Text(*m);
    ASSERT_EQ(Net()->SendMessageToConnection(m->connection(), echo.data(), echo.size(), net::kSendReliable), net::Result_OK);
  }
  EXPECT_EQ(senders.size(), kClients);
  for (size_t i = 0; i < kClients; ++i) {
    auto back = lb.ReceiveOnClient(lb.clients[i], 1);
    ASSERT_EQ(back.size(), 1u) << "client " << i;
    EXPECT_EQ(Text(*back[0]), "echo client " + std::to_string(i));
  }
}

// Connections over loopback: the notices on both sides, exchange, close and time-outs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "support/net_layer.h"
#include "support/pump.h"
#include "support/raw_enet.h"
#include "support/stand_in_server.h"

using namespace nettest;
using namespace std::chrono_literals;
using net::ConnectionState;

namespace {

// One expected status notice: the state the connection left and the state it entered, matched in
// order against the recorded notices.
struct Change {
  ConnectionState old_state;
  ConnectionState state;
};

// Checks the count first, since the loop indexes both lists; a failed ASSERT here returns only
// from this helper, so the calling test goes on to its later checks.
void ExpectChanges(const std::vector<net::StatusChangedInfo>& got, std::vector<Change> want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].old_state, want[i].old_state) << "notice " << i;
    EXPECT_EQ(got[i].info.state, want[i].state) << "notice " << i;
  }
}

}  // namespace

// Walks one connection through its whole life on loopback, then checks every status notice each
// side recorded, in order.
TEST(NetConnection, ConnectAcceptExchangeAndCloseReportEveryChangeOnBothSides) {
  StandInServer lb;
  net::HConnection client = lb.connect();
  ASSERT_TRUE(lb.waitConnected(client));
  net::HConnection server = lb.serverSideOf(client);
  ASSERT_NE(server, net::kInvalidConnection);
  ASSERT_NE(server, client);

  ASSERT_EQ(Net()->SendMessageToConnection(client, "hello", 5, net::kSendReliable), net::Result_OK);
  ASSERT_EQ(Net()->SendMessageToConnection(client, "quick", 5, net::kSendUnreliable), net::Result_OK);
  auto at_server = lb.receiveOnServer(2);
  ASSERT_EQ(at_server.size(), 2u);
  // One message is reliable and one unreliable, so their order of arrival is not fixed; sorting
  // makes the comparison independent of it.
  std::vector<std::string> texts{Text(*at_server[0]), Text(*at_server[1])};
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "quick"}));
  // The message is reported on the server's own handle for the connection, not on the client's.
  EXPECT_EQ(at_server[0]->connection(), server);

  ASSERT_EQ(Net()->SendMessageToConnection(server, "welcome", 7, net::kSendReliable), net::Result_OK);
  auto at_client = lb.receiveOnClient(client, 1);
  ASSERT_EQ(at_client.size(), 1u);
  EXPECT_EQ(Text(*at_client[0]), "welcome");
  EXPECT_EQ(at_client[0]->connection(), client);

  // The client closes without linger and with reason 41; the server then needs its third notice,
  // which is the wait's condition.
  ASSERT_TRUE(Net()->CloseConnection(client, 41, "bye", false));
  ASSERT_TRUE(pumpUntil(RunCallbacks, [&] { return ServerNotices().Of(server).size() >= 3; }));

  // The client closed the connection itself, so exactly two notices are expected on its side and
  // none for its own close.
  ExpectChanges(ClientNotices().Of(client), {{net::ConnectionState_None, net::ConnectionState_Connecting},
                                             {net::ConnectionState_Connecting, net::ConnectionState_Connected}});
  auto server_side = ServerNotices().Of(server);
  ExpectChanges(server_side, {{net::ConnectionState_None, net::ConnectionState_Connecting},
                              {net::ConnectionState_Connecting, net::ConnectionState_Connected},
                              {net::ConnectionState_Connected, net::ConnectionState_ClosedByPeer}});
  // The reason the client passed to CloseConnection reaches the server as the end reason.
  EXPECT_EQ(server_side[2].info.end_reason, 41);
  EXPECT_FALSE(ServerNotices().outside_run_callbacks);
  EXPECT_FALSE(ClientNotices().outside_run_callbacks);
}

TEST(NetConnection, NoticesWaitForRunCallbacks) {
  // A raw server, serviced by the test: the handshake and a first message reach
  // the client's connection while no callbacks run.
  RawEnetHost server(true);
  ASSERT_NE(server.host, nullptr);
  net::IPAddr to;
  to.SetIPv4(0x7f000001, server.port());
  // ClientNotices() outlives this test, so only notices added after this count matter.
  const size_t before = ClientNotices().all.size();
  const net::HConnection client = Net()->ConnectByIPAddress(to, ClientStatus);
  ASSERT_NE(client, net::kInvalidConnection);
  // The test drives the raw host itself; without service() calls the handshake would never
  // complete.
  ASSERT_TRUE(pumpUntil([&] { server.service(); }, [&] { return server.connected; }));
  server.sendReliable("up");
  // The layer takes the handshake's end before the message that followed it,
  // so once the message is in, the Connected notice is waiting.
  net::MessagePtr m;
  // Receiving the message needs no RunCallbacks, so the notices stay queued up to here.
  ASSERT_TRUE(pumpUntil([&] { server.service(); }, [&] { return Net()->ReceiveMessagesOnConnection(client, &m, 1) == 1; }));
  EXPECT_EQ(Text(*m), "up");
  EXPECT_EQ(ClientNotices().all.size(), before);  // nothing is delivered until asked
  RunCallbacks();
  EXPECT_TRUE(ClientNotices().Has(client, net::ConnectionState_Connected));
  EXPECT_FALSE(ClientNotices().outside_run_callbacks);
  // Closed here so that this connection does not remain open once the test ends.
  Net()->CloseConnection(client, 0, "test over", false);
}

// Far more than a listen host's first slots: its slot range must widen while the
// connect requests are arriving, and every connection then carries messages both ways.
TEST(NetConnection, TwoHundredConnectionsAtOnceAllConnectAndExchange) {
  constexpr size_t kClients = 200;
  StandInServer lb;
  // From eight addresses: one keeps at most net::kMaxConnectionsPerAddress.
  for (size_t i = 0; i < kClients; ++i) lb.connect(0x7f000001 + static_cast<uint32_t>(i % 8));
  // Both sides must be done: every accept on the server, and a Connected notice for every client
  // handle.
  ASSERT_TRUE(pumpUntil(RunCallbacks,
      [&] {
        return lb.accepted.size() == kClients &&
               std::all_of(lb.clients.begin(), lb.clients.end(),
                           [](net::HConnection c) { return ClientNotices().Has(c, net::ConnectionState_Connected); });
      },
      10000ms))
      << lb.accepted.size() << " of " << kClients << " accepted";

  for (size_t i = 0; i < kClients; ++i) {
    const std::string text = "client " + std::to_string(i);
    // Each client sends its own index, so every echo can be matched to the client that sent it.
    ASSERT_EQ(Net()->SendMessageToConnection(lb.clients[i], text.data(), text.size(), net::kSendReliable), net::Result_OK);
  }
  auto got = lb.receiveOnServer(kClients, 10000ms);
  ASSERT_EQ(got.size(), kClients);
  std::set<net::HConnection> senders;
  for (auto& m : got) {
    senders.insert(m->connection());
    const std::string echo = "echo " + Text(*m);
    // The echo goes back on the connection the message arrived on, whichever order the messages
    // came in.
    ASSERT_EQ(Net()->SendMessageToConnection(m->connection(), echo.data(), echo.size(), net::kSendReliable), net::Result_OK);
  }
  // 200 distinct sending connections show that no two clients were merged onto one server
  // connection.
  EXPECT_EQ(senders.size(), kClients);
  // Each client must get exactly its own echo, which proves the server-side connections are paired
  // with the right clients.
  for (size_t i = 0; i < kClients; ++i) {
    auto back = lb.receiveOnClient(lb.clients[i], 1);
    ASSERT_EQ(back.size(), 1u) << "client " << i;
    EXPECT_EQ(Text(*back[0]), "echo client " + std::to_string(i));
  }
}

// A listen socket keeps at most kMaxConnectionsPerAddress connections from one
// remote address; one more is refused as soon as its handshake ends.
#include <gtest/gtest.h>

#include "support/net_layer.h"
#include "support/pump.h"
#include "support/stand_in_server.h"

using namespace nettest;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kHere = 0x7f000001;       // 127.0.0.1
constexpr uint32_t kElsewhere = 0x7f000002;  // 127.0.0.2, another address of the loopback

bool Ended(net::HConnection c) {
  return ClientNotices().Has(c, net::ConnectionState_ClosedByPeer) ||
         ClientNotices().Has(c, net::ConnectionState_ProblemDetectedLocally);
}

}  // namespace

TEST(NetAddressCap, OneConnectionBeyondTheCapIsRefusedAtOnceWhileTheOthersAndOtherAddressesGoOn) {
  StandInServer lb;
  std::vector<net::HConnection> first;
  for (uint32_t i = 0; i < net::kMaxConnectionsPerAddress; ++i) first.push_back(lb.connect(kHere));
  ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
    for (auto c : first) {
      if (!ClientNotices().Has(c, net::ConnectionState_Connected)) return false;
    }
    return lb.accepted.size() == first.size();
  }));

  // Refused long before the connect time-out, and the program never hears of it.
  const net::HConnection beyond = lb.connect(kHere);
  ASSERT_TRUE(pumpUntil(RunCallbacks, [&] { return Ended(beyond); }, 3000ms));
  EXPECT_TRUE(ClientNotices().Has(beyond, net::ConnectionState_ClosedByPeer));
  EXPECT_EQ(lb.accepted.size(), first.size());

  // Another address is not affected (and one to send from must be IPv4).
  net::IPAddr v6;
  ASSERT_TRUE(v6.ParseString("[::1]:0"));
  EXPECT_EQ(Net()->ConnectByIPAddress(lb.listen_address, ClientStatus, &v6), net::kInvalidConnection);
  const net::HConnection elsewhere = lb.connect(kElsewhere);
  ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
    return ClientNotices().Has(elsewhere, net::ConnectionState_Connected) && lb.accepted.size() == first.size() + 1;
  }));
  const net::HConnection elsewhere_server = lb.accepted.back();

  // Every connection kept works both ways.
  for (auto c : first) ASSERT_EQ(Net()->SendMessageToConnection(c, "up", 2, net::kSendReliable), net::Result_OK);
  ASSERT_EQ(Net()->SendMessageToConnection(elsewhere, "up", 2, net::kSendReliable), net::Result_OK);
  auto up = lb.receiveOnServer(first.size() + 1);
  EXPECT_EQ(up.size(), first.size() + 1);
  for (size_t i = 0; i < first.size(); ++i) {
    ASSERT_EQ(Net()->SendMessageToConnection(lb.accepted[i], "down", 4, net::kSendReliable), net::Result_OK);
  }
  ASSERT_EQ(Net()->SendMessageToConnection(elsewhere_server, "down", 4, net::kSendReliable), net::Result_OK);
  for (auto c : first) {
    auto got = lb.receiveOnClient(c, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Text(*got[0]), "down");
    EXPECT_FALSE(Ended(c));
  }
  auto got = lb.receiveOnClient(elsewhere, 1);
  ASSERT_EQ(got.size(), 1u);

  // Once one of them has gone, the address has a place again.
  ASSERT_TRUE(Net()->CloseConnection(first[0], 0, "leaving", false));
  const net::HConnection first_server = lb.accepted[0];
  ASSERT_TRUE(pumpUntil(RunCallbacks, [&] { return ServerNotices().Has(first_server, net::ConnectionState_ClosedByPeer); }));
  const net::HConnection again = lb.connect(kHere);
  ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
    return ClientNotices().Has(again, net::ConnectionState_Connected) && lb.accepted.size() == first.size() + 2;
  }));
  // A while longer, for an end that must not come.
  pumpUntil(RunCallbacks, [&] { return Ended(again); }, 300ms);
  EXPECT_FALSE(Ended(again));
}

// A message over kMaxMessageSize from a peer that ignores the limit: an
// unreliable one is dropped and the connection goes on; a reliable one, which
// cannot be skipped, closes its connection at once with a local reason, on either
// end of the connection.
#include <gtest/gtest.h>

#include "net_raw_enet.h"
#include "net_support.h"

using namespace nettest;

TEST(NetOversized, AReliableMessageOverTheLimitClosesItsConnectionAtOnceAnUnreliableOneIsDropped) {
  struct Case {
    const char* name;
    bool raw_listens;  // the raw peer is the server, our client receives
    bool reliable;
  };
  const Case cases[] = {
      {"reliable, to a listen socket", false, true},
      {"reliable, to a client", true, true},
      {"unreliable, to a listen socket", false, false},
  };
  const std::string big(net::kMaxMessageSize + 1, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb;
    RawEnet raw(c.raw_listens);
    ASSERT_TRUE(raw.ok());
    net::HConnection ours;  // our end of the raw peer's connection
    if (c.raw_listens) {
      net::IPAddr to;
      to.SetIPv4(0x7f000001, raw.port);
      ours = Net()->ConnectByIPAddress(to, ClientStatus);
      lb.clients.push_back(ours);  // closed with the others at the end
      ASSERT_TRUE(PumpUntil([&] {
        raw.Service();
        return raw.connected && ClientNotices().Has(ours, net::ConnectionState_Connected);
      }));
    } else {
      raw.Connect(lb.address.port);
      ASSERT_TRUE(PumpUntil([&] {
        raw.Service();
        return raw.connected && lb.accepted.size() == 1;
      }));
      ours = lb.accepted[0];
    }
    Notices& notices = c.raw_listens ? ClientNotices() : ServerNotices();
    // A healthy connection next to it.
    net::HConnection bystander = lb.Connect();
    ASSERT_TRUE(PumpUntil([&] {
      raw.Service();
      return ClientNotices().Has(bystander, net::ConnectionState_Connected) && lb.accepted.size() == (c.raw_listens ? 1u : 2u);
    }));

    raw.Send("before", true);
    raw.Send(big, c.reliable);
    raw.Send("after", true);
    std::vector<std::string> got;
    auto take = [&] {
      raw.Service();
      net::MessagePtr m[8];
      int n = Net()->ReceiveMessagesOnConnection(ours, m, 8);
      for (int i = 0; i < n; ++i) got.push_back(Text(*m[i]));
    };
    if (c.reliable) {
      ASSERT_TRUE(PumpUntil(
          [&] {
            take();
            return notices.Has(ours, net::ConnectionState_ProblemDetectedLocally) && raw.disconnected;
          },
          3000));
      const auto mine = notices.Of(ours);
      EXPECT_EQ(mine.back().info.end_debug, "Message over the size limit");
      EXPECT_EQ(mine.back().old_state, net::ConnectionState_Connected);
      EXPECT_EQ(Net()->SendMessageToConnection(ours, "x", 1, net::kSendReliable), net::Result_InvalidState);
      EXPECT_EQ(got, std::vector<std::string>{"before"});
    } else {
      ASSERT_TRUE(PumpUntil([&] {
        take();
        return got.size() >= 2;
      }));
      PumpUntil([&] {
        take();
        return false;
      }, 300);
      EXPECT_EQ(got, (std::vector<std::string>{"before", "after"}));
      EXPECT_FALSE(notices.Has(ours, net::ConnectionState_ProblemDetectedLocally));
      EXPECT_FALSE(raw.disconnected);
    }
    // The neighbour is untouched.
    ASSERT_EQ(Net()->SendMessageToConnection(bystander, "still", 5, net::kSendReliable), net::Result_OK);
    auto on_server = lb.ReceiveOnServer(1);
    ASSERT_EQ(on_server.size(), 1u);
    EXPECT_EQ(Text(*on_server[0]), "still");
  }
}

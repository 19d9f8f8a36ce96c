// A message over kMaxMessageSize from a peer that ignores the limit: an
// unreliable one is dropped and the connection goes on; a reliable one, which
// cannot be skipped, closes its connection at once with a local reason, on either
// end of the connection.
#include <gtest/gtest.h>

#include "support/raw_enet.h"
#include "support/net_layer.h"
#include "support/pump.h"
#include "support/stand_in_server.h"

using namespace nettest;
using namespace std::chrono_literals;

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
    StandInServer lb;
    RawEnetHost raw(c.raw_listens);
    ASSERT_TRUE(raw.host != nullptr);
    net::HConnection ours;  // our end of the raw peer's connection
    if (c.raw_listens) {
      net::IPAddr to;
      to.SetIPv4(0x7f000001, raw.port());
      ours = Net()->ConnectByIPAddress(to, ClientStatus);
      lb.clients.push_back(ours);  // closed with the others at the end
      ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
        raw.service();
        return raw.connected && ClientNotices().Has(ours, net::ConnectionState_Connected);
      }));
    } else {
      raw.connect(lb.port());
      ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
        raw.service();
        return raw.connected && lb.accepted.size() == 1;
      }));
      ours = lb.accepted[0];
    }
    Notices& notices = c.raw_listens ? ClientNotices() : ServerNotices();
    // A healthy connection next to it.
    net::HConnection bystander = lb.connect();
    ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
      raw.service();
      return ClientNotices().Has(bystander, net::ConnectionState_Connected) && lb.accepted.size() == (c.raw_listens ? 1u : 2u);
    }));

    raw.send("before", true);
    raw.send(big, c.reliable);
    raw.send("after", true);
    std::vector<std::string> got;
    auto take = [&] {
      raw.service();
      net::MessagePtr m[8];
      int n = Net()->ReceiveMessagesOnConnection(ours, m, 8);
      for (int i = 0; i < n; ++i) got.push_back(Text(*m[i]));
    };
    if (c.reliable) {
      ASSERT_TRUE(pumpUntil(RunCallbacks, 
          [&] {
            take();
            return notices.Has(ours, net::ConnectionState_ProblemDetectedLocally) && raw.disconnected;
          },
          3000ms));
      const auto mine = notices.Of(ours);
      EXPECT_EQ(mine.back().info.end_debug, "Message over the size limit");
      EXPECT_EQ(mine.back().old_state, net::ConnectionState_Connected);
      EXPECT_EQ(Net()->SendMessageToConnection(ours, "x", 1, net::kSendReliable), net::Result_InvalidState);
      EXPECT_EQ(got, std::vector<std::string>{"before"});
    } else {
      ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
        take();
        return got.size() >= 2;
      }));
      pumpUntil(RunCallbacks, [&] {
        take();
        return false;
      }, 300ms);
      EXPECT_EQ(got, (std::vector<std::string>{"before", "after"}));
      EXPECT_FALSE(notices.Has(ours, net::ConnectionState_ProblemDetectedLocally));
      EXPECT_FALSE(raw.disconnected);
    }
    // The neighbour is untouched.
    ASSERT_EQ(Net()->SendMessageToConnection(bystander, "still", 5, net::kSendReliable), net::Result_OK);
    auto on_server = lb.receiveOnServer(1);
    ASSERT_EQ(on_server.size(), 1u);
    EXPECT_EQ(Text(*on_server[0]), "still");
  }
}

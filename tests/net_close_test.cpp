// Ends of connections: closes from either side, linger, closed listen sockets and time-outs.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/net_layer.h"
#include "support/pump.h"
#include "support/raw_enet.h"
#include "support/stand_in_server.h"
#include "support/child_process.h"

using namespace nettest;
using namespace std::chrono_literals;

namespace {

// A bound UDP socket on 127.0.0.1 that never answers: nothing listens there,
// and no one else can take its port while it is open. -1 on failure.
int bindSilentPort(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The last notice of conn, or state None when there is none.
net::StatusChangedInfo Last(const Notices& notices, net::HConnection conn) {
  auto all = notices.Of(conn);
  if (all.empty()) return net::StatusChangedInfo{conn, {net::ConnectionState_None, 0, ""}, net::ConnectionState_None};
  return all.back();
}

struct CloseCase {
  const char* name;
  bool server_closes;
  int reason;
};

}  // namespace

TEST(NetClose, EitherSideClosingIsSeenAsClosedByPeerWithItsReason) {
  const CloseCase cases[] = {{"client closes", false, 0}, {"server closes", true, 0}, {"server closes, reason 1008", true, 1008}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInServer lb;
    net::HConnection client = lb.connect();
    ASSERT_TRUE(lb.waitConnected(client));
    net::HConnection server = lb.serverSideOf(client);
    net::HConnection closer = c.server_closes ? server : client;
    net::HConnection other = c.server_closes ? client : server;
    const Notices& other_notices = c.server_closes ? ClientNotices() : ServerNotices();

    ASSERT_TRUE(Net()->CloseConnection(closer, c.reason, "closing", false));
    ASSERT_TRUE(pumpUntil(RunCallbacks, [&] { return Last(other_notices, other).info.state == net::ConnectionState_ClosedByPeer; }));
    auto last = Last(other_notices, other);
    EXPECT_EQ(last.old_state, net::ConnectionState_Connected);
    EXPECT_EQ(last.info.end_reason, c.reason);

    // The closer's handle is gone; the other one stays until its owner closes it.
    EXPECT_EQ(Net()->SendMessageToConnection(closer, "x", 1, net::kSendReliable), net::Result_InvalidParam);
    EXPECT_EQ(Net()->SendMessageToConnection(other, "x", 1, net::kSendReliable), net::Result_InvalidState);
    net::MessagePtr m;
    EXPECT_LT(Net()->ReceiveMessagesOnConnection(closer, &m, 1), 0);
    EXPECT_EQ(Net()->ReceiveMessagesOnConnection(other, &m, 1), 0);
    EXPECT_FALSE(Net()->CloseConnection(closer, 0, nullptr, false));
    EXPECT_TRUE(Net()->CloseConnection(other, 0, nullptr, false));
    EXPECT_LT(Net()->ReceiveMessagesOnConnection(other, &m, 1), 0);
  }
}

TEST(NetClose, LingerStillDeliversWhatIsQueued) {
  struct Case {
    const char* name;
    bool wait_for_connection;
  };
  const Case cases[] = {{"connected", true}, {"still connecting", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInServer lb;
    net::HConnection client = lb.connect();
    if (c.wait_for_connection) {
      ASSERT_TRUE(lb.waitConnected(client));
    }
    // A queue as full as it gets: one command each, whatever the MTU turns out to be.
    constexpr uint32_t kCount = net::kMaxQueuedCommands;
    constexpr size_t kSize = 500;
    for (uint32_t i = 0; i < kCount; ++i) {
      std::string m = Bytes(kSize, i);
      ASSERT_EQ(Net()->SendMessageToConnection(client, m.data(), static_cast<uint32_t>(m.size()), net::kSendReliable),
                net::Result_OK);
    }
    ASSERT_TRUE(Net()->CloseConnection(client, 5, "done", true));
    lb.clients.clear();

    auto got = lb.receiveOnServer(kCount, 20000ms);
    ASSERT_EQ(got.size(), kCount);
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(Text(*got[i]), Bytes(kSize, i)) << "message " << i;
    ASSERT_EQ(lb.accepted.size(), 1u);
    net::HConnection server = lb.accepted[0];
    ASSERT_TRUE(pumpUntil(RunCallbacks, [&] { return Last(ServerNotices(), server).info.state == net::ConnectionState_ClosedByPeer; }));
    EXPECT_EQ(Last(ServerNotices(), server).info.end_reason, 5);
  }
}

TEST(NetClose, ClosingTheListenSocketClosesItsConnections) {
  StandInServer lb;
  net::HConnection client = lb.connect();
  ASSERT_TRUE(lb.waitConnected(client));
  net::HConnection server = lb.serverSideOf(client);
  ASSERT_TRUE(Net()->CloseListenSocket(lb.listen));
  EXPECT_FALSE(Net()->CloseListenSocket(lb.listen));
  ASSERT_TRUE(pumpUntil(RunCallbacks, [&] { return Last(ClientNotices(), client).info.state == net::ConnectionState_ClosedByPeer; }));
  EXPECT_EQ(Net()->SendMessageToConnection(server, "x", 1, net::kSendReliable), net::Result_InvalidParam);
}

TEST(NetTimeout, ConnectingToASilentPortEndsInProblemDetectedLocally) {
  ShortTimeouts timeouts(800, 10000);
  uint16_t silent_port = 0;
  const int silent = bindSilentPort(&silent_port);
  ASSERT_GE(silent, 0);
  net::IPAddr remote;
  remote.SetIPv4(0x7f000001, silent_port);

  auto start = Clock::now();
  net::HConnection client = Net()->ConnectByIPAddress(remote, ClientStatus);
  ASSERT_NE(client, net::kInvalidConnection);
  ASSERT_TRUE(pumpUntil(RunCallbacks, [&] { return Last(ClientNotices(), client).info.state >= net::ConnectionState_ClosedByPeer; }));
  double elapsed = SecondsSince(start);
  auto last = Last(ClientNotices(), client);
  EXPECT_EQ(last.info.state, net::ConnectionState_ProblemDetectedLocally);
  EXPECT_EQ(last.old_state, net::ConnectionState_Connecting);
  EXPECT_GE(elapsed, 0.75);
  EXPECT_LT(elapsed, 2.0);
  Net()->CloseConnection(client, 0, nullptr, false);
  close(silent);
}

TEST(NetTimeout, AConnectionWhosePeerFallsSilentEndsInProblemDetectedLocally) {
  ShortTimeouts timeouts(5000, 800);
  for (bool we_are_server : {false, true}) {
    SCOPED_TRACE(we_are_server ? "our side accepted" : "our side connected");
    RawEnetHost raw(!we_are_server);
    ASSERT_NE(raw.host, nullptr);
    StandInServer lb;
    net::HConnection ours;
    if (we_are_server) {
      raw.connect(lb.port());
      ASSERT_NE(raw.peer, nullptr);
      ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
        raw.service();
        return raw.connected && !lb.accepted.empty();
      }));
      ours = lb.accepted[0];
    } else {
      net::IPAddr remote;
      remote.SetIPv4(0x7f000001, raw.port());
      ours = Net()->ConnectByIPAddress(remote, ClientStatus);
      lb.clients.push_back(ours);
      ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
        raw.service();
        return ClientNotices().Has(ours, net::ConnectionState_Connected);
      }));
    }
    const Notices& notices = we_are_server ? ServerNotices() : ClientNotices();
    auto silent_since = Clock::now();  // the raw host is no longer serviced
    ASSERT_TRUE(pumpUntil(RunCallbacks, [&] { return Last(notices, ours).info.state >= net::ConnectionState_ClosedByPeer; }));
    double elapsed = SecondsSince(silent_since);
    auto last = Last(notices, ours);
    EXPECT_EQ(last.info.state, net::ConnectionState_ProblemDetectedLocally);
    EXPECT_EQ(last.old_state, net::ConnectionState_Connected);
    EXPECT_GE(elapsed, 0.3);  // the last answer may predate the silence by up to one ping interval
    EXPECT_LT(elapsed, 2.0);
  }
}

TEST(NetTimeout, AHealthyIdleConnectionOutlivesTheIdleTimeout) {
  ShortTimeouts timeouts(5000, 1500);
  StandInServer lb;
  net::HConnection client = lb.connect();
  ASSERT_TRUE(lb.waitConnected(client));
  net::HConnection server = lb.serverSideOf(client);
  // No message for two idle time-outs: the layer's own keep-alives hold it up.
  EXPECT_FALSE(pumpUntil(RunCallbacks, [&] {
    return Last(ClientNotices(), client).info.state != net::ConnectionState_Connected ||
           Last(ServerNotices(), server).info.state != net::ConnectionState_Connected;
  }, 3200ms));
  EXPECT_EQ(Net()->SendMessageToConnection(client, "still here", 10, net::kSendReliable), net::Result_OK);
  auto got = lb.receiveOnServer(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Text(*got[0]), "still here");
}

// A process that closes with linger and returns from main at once still delivers
// what it queued and its close: the listener sees every message and then
// ClosedByPeer with the reason, long before any time-out.
TEST(NetExit, AProcessThatClosesWithLingerAndExitsDeliversItsMessagesAndItsClose) {
  struct Case {
    const char* mode;
  };
  const Case cases[] = {{"connected"}, {"connecting"}};
  constexpr int kCount = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    StandInServer lb;  // idle time-out 10 s
    const size_t seen = ServerNotices().all.size();
    ChildProcess child({NET_LINGER_CLOSE_PATH, std::to_string(lb.port()), std::to_string(kCount), c.mode}, {});
    // The child may be gone before its connection is accepted, so it is found by its first notice.
    net::HConnection server = net::kInvalidConnection;
    ASSERT_TRUE(pumpUntil(RunCallbacks,
        [&] {
          for (size_t i = seen; i < ServerNotices().all.size(); ++i) {
            if (ServerNotices().all[i].info.state == net::ConnectionState_Connecting) server = ServerNotices().all[i].conn;
          }
          return server != net::kInvalidConnection;
        },
        10000ms))
        << "the child never connected";
    const auto connected = Clock::now();
    ASSERT_TRUE(pumpUntil(RunCallbacks, [&] { return Last(ServerNotices(), server).info.state >= net::ConnectionState_ClosedByPeer; }, 2000ms))
        << "no close within 2 s of connecting";
    auto last = Last(ServerNotices(), server);
    EXPECT_EQ(last.info.state, net::ConnectionState_ClosedByPeer);
    EXPECT_EQ(last.info.end_reason, 7);
    EXPECT_LT(SecondsSince(connected), 2.0);

    net::MessagePtr got[kCount + 1];
    ASSERT_EQ(Net()->ReceiveMessagesOnConnection(server, got, kCount + 1), kCount);
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(Text(*got[i]), "message " + std::to_string(i));
    Net()->CloseConnection(server, 0, nullptr, false);
    EXPECT_EQ(child.waitFor(std::chrono::milliseconds(5000)), std::optional<int>(0));
  }
}

// The wait at exit is bounded: a close whose peer never answers does not hold the process.
TEST(NetExit, AProcessWhosePeerNeverAnswersStillExitsPromptly) {
  uint16_t silent_port = 0;
  const int silent = bindSilentPort(&silent_port);
  ASSERT_GE(silent, 0);

  const auto start = Clock::now();
  ChildProcess child({NET_LINGER_CLOSE_PATH, std::to_string(silent_port), "5", "connecting"}, {});
  // About a second of waiting plus the start of the program; the connect time-out
  // that would end the close otherwise is 10 s.
  EXPECT_EQ(child.waitFor(std::chrono::milliseconds(5000)), std::optional<int>(0));
  EXPECT_LT(SecondsSince(start), 5.0);
  close(silent);
}

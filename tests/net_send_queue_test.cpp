// A connection's queue of unsent and unacknowledged messages is bounded: a peer
// that stops acknowledging cannot make the sender hold more than kMaxQueuedBytes
// for it, records included, nor more than kMaxQueuedCommands of ENet's commands
// of messages held until acknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/raw_enet.h"
#include "support/net_layer.h"
#include "support/pump.h"
#include "support/stand_in_server.h"

using namespace nettest;
using namespace std::chrono_literals;

TEST(NetSendQueue, APeerThatStopsAcknowledgingGetsNoMoreThanTheBoundAndSendsGoOnOnceItDrains) {
  const size_t sizes[] = {700, 16 * 1024 + 3, net::kMaxMessageSize};
  // The raw peer keeps ENet's default MTU: a message is one command, or one per fragment.
  constexpr size_t kFragment = ENET_HOST_DEFAULT_MTU - sizeof(ENetProtocolHeader) - sizeof(ENetProtocolSendFragment);
  for (size_t size : sizes) {
    SCOPED_TRACE("messages of " + std::to_string(size) + " bytes");
    StandInServer lb;
    net::HConnection other = lb.connect();
    ASSERT_TRUE(lb.waitConnected(other));
    RawEnetHost raw(false);
    ASSERT_TRUE(raw.host != nullptr);
    raw.connect(lb.port());
    ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
      raw.service();
      return raw.connected && lb.accepted.size() == 2;
    }));
    const net::HConnection stalled = lb.accepted[1];

    // The raw peer is no longer serviced: nothing it is sent is acknowledged.
    const size_t commands = size > kFragment ? (size + kFragment - 1) / kFragment : 1;
    size_t accepted_bytes = 0;
    uint32_t accepted = 0;
    while (Net()->SendMessageToConnection(stalled, Numbered(accepted, size).data(), static_cast<uint32_t>(size),
                                          net::kSendReliable) == net::Result_OK) {
      accepted_bytes += size;
      ++accepted;
      ASSERT_LE(accepted_bytes, net::kMaxQueuedBytes);
      ASSERT_LE(accepted * commands, net::kMaxQueuedCommands);
    }
    // Refused at the first bound the next message would pass: the commands, or
    // the bytes (each message also costs the records that hold it, far less than
    // a quarter of its bytes at these sizes), not long before either.
    const bool commands_full = (accepted + 1) * commands > net::kMaxQueuedCommands;
    EXPECT_TRUE(commands_full || accepted_bytes + size > net::kMaxQueuedBytes / 4 * 3)
        << accepted << " messages of " << commands << " commands taken";
    const std::string more = Numbered(accepted, size);
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(Net()->SendMessageToConnection(stalled, more.data(), static_cast<uint32_t>(size), net::kSendReliable),
                net::Result_LimitExceeded);
    }
    // The bound is the connection's own: another one still sends.
    ASSERT_EQ(Net()->SendMessageToConnection(lb.serverSideOf(other), "free", 4, net::kSendReliable), net::Result_OK);
    auto got = lb.receiveOnClient(other, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Text(*got[0]), "free");

    // Serviced again, the peer receives everything in order, its acknowledgements
    // empty the queue and sends are taken again.
    ASSERT_TRUE(pumpUntil(RunCallbacks, 
        [&] {
          raw.service();
          return raw.payloads.size() >= accepted;
        },
        20000ms));
    ASSERT_EQ(raw.payloads.size(), accepted);
    for (uint32_t i = 0; i < accepted; ++i) ASSERT_EQ(raw.payloads[i], Numbered(i, size)) << "message " << i;
    ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
      raw.service();
      return Net()->SendMessageToConnection(stalled, more.data(), static_cast<uint32_t>(size), net::kSendReliable) ==
             net::Result_OK;
    }));
    ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
      raw.service();
      return raw.payloads.size() == accepted + 1;
    }));
    EXPECT_EQ(raw.payloads[accepted], more);
    EXPECT_FALSE(raw.disconnected);
  }
}

// Unreliable messages leave at once and have a bound of their own: a backlog of
// reliable ones that a peer does not acknowledge never refuses them.
TEST(NetSendQueue, AFullReliableBacklogStillLetsUnreliableMessagesThrough) {
  StandInServer lb;
  RawEnetHost raw(false);
  ASSERT_TRUE(raw.host != nullptr);
  raw.connect(lb.port());
  ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
    raw.service();
    return raw.connected && lb.accepted.size() == 1;
  }));
  const net::HConnection stalled = lb.accepted[0];

  // Large ones: few datagrams reach the peer's socket before its window is full,
  // so the unreliable ones below still find room there.
  const std::string reliable = Bytes(16 * 1024, 1);
  uint32_t queued = 0;
  while (Net()->SendMessageToConnection(stalled, reliable.data(), static_cast<uint32_t>(reliable.size()),
                                        net::kSendReliable) == net::Result_OK) {
    ASSERT_LT(++queued, net::kMaxQueuedBytes / reliable.size());
  }
  const std::string state = Bytes(223, 2);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(Net()->SendMessageToConnection(stalled, state.data(), static_cast<uint32_t>(state.size()),
                                             net::kSendUnreliable),
              net::Result_OK)
        << "unreliable message " << i;
  }
  ASSERT_EQ(Net()->SendMessageToConnection(stalled, reliable.data(), static_cast<uint32_t>(reliable.size()),
                                           net::kSendReliable),
            net::Result_LimitExceeded);
  // They were on the wire: the peer, serviced again, has them.
  ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
    raw.service();
    return std::count(raw.payloads.begin(), raw.payloads.end(), state) > 0;
  }));
}

// A peer that asks for ENet's smallest MTU in its handshake has our messages cut
// into smaller fragments: one that fits a datagram at the default MTU is two
// fragments to it, and a fragmented message, even an unreliable one, is held
// until acknowledged. It is charged to that bound, and refused while a reliable
// backlog fills it; one that still fits a fragment leaves at once and is not.
TEST(NetSendQueue, AMessageThatAPeersSmallMTUFragmentsCountsAsHeldUntilAcknowledged) {
  constexpr size_t kFragment =
      ENET_PROTOCOL_MINIMUM_MTU - sizeof(ENetProtocolHeader) - sizeof(ENetProtocolSendFragment);
  constexpr size_t kDefaultFragment =
      ENET_HOST_DEFAULT_MTU - sizeof(ENetProtocolHeader) - sizeof(ENetProtocolSendFragment);
  // Numbered apart from the backlog's: two fragments at the small MTU, one at the default.
  const std::string fragmented = Numbered(~0u, 1000);
  const std::string whole = Bytes(400, 8);  // one fragment at either
  static_assert(1000 > kFragment && 1000 <= kDefaultFragment && 400 <= kFragment);

  StandInServer lb;
  RawEnetHost raw(false);
  ASSERT_TRUE(raw.host != nullptr);
  // ENet's connect request asks for its peer slot's MTU, which a reset takes from the host.
  raw.host->mtu = ENET_PROTOCOL_MINIMUM_MTU;
  enet_peer_reset(&raw.host->peers[0]);
  raw.connect(lb.port());
  ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
    raw.service();
    return raw.connected && lb.accepted.size() == 1;
  }));
  ASSERT_EQ(raw.peer->mtu, static_cast<enet_uint32>(ENET_PROTOCOL_MINIMUM_MTU));
  const net::HConnection stalled = lb.accepted[0];

  // The raw peer is no longer serviced: the reliable backlog fills its bound with
  // messages of the same size, so the bound has no room for one more of that cost.
  uint32_t queued = 0;
  while (Net()->SendMessageToConnection(stalled, Numbered(queued, fragmented.size()).data(),
                                        static_cast<uint32_t>(fragmented.size()), net::kSendReliable) == net::Result_OK) {
    ASSERT_LT(++queued, net::kMaxQueuedBytes / fragmented.size());
  }
  ASSERT_GT(queued, 0u);
  EXPECT_EQ(Net()->SendMessageToConnection(stalled, fragmented.data(), static_cast<uint32_t>(fragmented.size()),
                                           net::kSendUnreliable),
            net::Result_LimitExceeded)
      << "an unreliable message of two fragments was taken past a full bound of " << queued << " reliable ones";
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Net()->SendMessageToConnection(stalled, whole.data(), static_cast<uint32_t>(whole.size()),
                                             net::kSendUnreliable),
              net::Result_OK)
        << "unreliable message " << i << " of one fragment";
  }

  // Serviced again, the peer acknowledges the backlog, which arrives whole and in
  // order; then the fragmented one is taken and arrives whole.
  ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
    raw.service();
    return std::count_if(raw.payloads.begin(), raw.payloads.end(),
                         [&](const std::string& p) { return p.size() == fragmented.size(); }) >= queued;
  }, 20000ms));
  std::vector<std::string> backlog;
  for (const std::string& p : raw.payloads) {
    if (p.size() == fragmented.size()) backlog.push_back(p);
  }
  for (uint32_t i = 0; i < queued; ++i) ASSERT_EQ(backlog[i], Numbered(i, fragmented.size())) << "message " << i;
  ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
    raw.service();
    return Net()->SendMessageToConnection(stalled, fragmented.data(), static_cast<uint32_t>(fragmented.size()),
                                          net::kSendUnreliable) == net::Result_OK;
  }));
  EXPECT_TRUE(pumpUntil(RunCallbacks, [&] {
    raw.service();
    return std::count(raw.payloads.begin(), raw.payloads.end(), fragmented) > 0;
  }));
  EXPECT_FALSE(raw.disconnected);
}

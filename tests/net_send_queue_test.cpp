// A connection's queue of unsent and unacknowledged messages is bounded: a peer
// that stops acknowledging cannot make the sender hold more than kMaxQueuedBytes
// for it, records included, nor more than kMaxQueuedCommands of ENet's commands
// of messages held until acknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/raw_enet.h"
#include "support/net_layer.h"
#include "support/pump.h"
#include "support/stand_in_server.h"

using namespace nettest;
using namespace std::chrono_literals;

namespace {

// Message i of a run: its number in the first four bytes, then filler.
std::string Numbered(uint32_t i, size_t size) {
  std::string bytes = Bytes(size, i);
  std::memcpy(bytes.data(), &i, sizeof i);
  return bytes;
}

}  // namespace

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

// A connection's queue of unsent and unacknowledged bytes is bounded: a peer that
// stops acknowledging cannot make the sender hold more than kMaxQueuedBytes for it.
#include <gtest/gtest.h>

#include <cstring>

#include "net_raw_enet.h"
#include "net_support.h"

using namespace nettest;

namespace {

// Message i of a run: its number in the first four bytes, then filler.
std::string Numbered(uint32_t i, size_t size) {
  std::string bytes = Bytes(size, i);
  std::memcpy(bytes.data(), &i, sizeof i);
  return bytes;
}

}  // namespace

TEST(NetSendQueue, APeerThatStopsAcknowledgingGetsNoMoreThanTheBoundAndSendsGoOnOnceItDrains) {
  const size_t sizes[] = {700, 64 * 1024 + 3, net::kMaxMessageSize};
  for (size_t size : sizes) {
    SCOPED_TRACE("messages of " + std::to_string(size) + " bytes");
    Loopback lb;
    net::HConnection other = lb.Connect();
    ASSERT_TRUE(lb.WaitConnected(other));
    RawEnet raw(false);
    ASSERT_TRUE(raw.ok());
    raw.Connect(lb.address.port);
    ASSERT_TRUE(PumpUntil([&] {
      raw.Service();
      return raw.connected && lb.accepted.size() == 2;
    }));
    const net::HConnection stalled = lb.accepted[1];

    // The raw peer is no longer serviced: nothing it is sent is acknowledged.
    size_t accepted_bytes = 0;
    uint32_t accepted = 0;
    while (Net()->SendMessageToConnection(stalled, Numbered(accepted, size).data(), static_cast<uint32_t>(size),
                                          net::kSendReliable) == net::Result_OK) {
      accepted_bytes += size;
      ++accepted;
      ASSERT_LE(accepted_bytes, net::kMaxQueuedBytes);
    }
    EXPECT_GT(accepted_bytes + size, net::kMaxQueuedBytes);
    const std::string more = Numbered(accepted, size);
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(Net()->SendMessageToConnection(stalled, more.data(), static_cast<uint32_t>(size), net::kSendReliable),
                net::Result_LimitExceeded);
    }
    // The bound is the connection's own: another one still sends.
    ASSERT_EQ(Net()->SendMessageToConnection(lb.ServerSideOf(other), "free", 4, net::kSendReliable), net::Result_OK);
    auto got = lb.ReceiveOnClient(other, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Text(*got[0]), "free");

    // Serviced again, the peer receives everything in order, its acknowledgements
    // empty the queue and sends are taken again.
    ASSERT_TRUE(PumpUntil(
        [&] {
          raw.Service();
          return raw.received.size() >= accepted;
        },
        20000));
    ASSERT_EQ(raw.received.size(), accepted);
    for (uint32_t i = 0; i < accepted; ++i) ASSERT_EQ(raw.Text(i), Numbered(i, size)) << "message " << i;
    ASSERT_TRUE(PumpUntil([&] {
      raw.Service();
      return Net()->SendMessageToConnection(stalled, more.data(), static_cast<uint32_t>(size), net::kSendReliable) ==
             net::Result_OK;
    }));
    ASSERT_TRUE(PumpUntil([&] {
      raw.Service();
      return raw.received.size() == accepted + 1;
    }));
    EXPECT_EQ(raw.Text(accepted), more);
    EXPECT_FALSE(raw.disconnected);
  }
}

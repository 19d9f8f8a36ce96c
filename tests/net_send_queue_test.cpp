// A connection's queue of unsent and unacknowledged bytes is bounded: a peer that
// stops acknowledging cannot make the sender hold more than kMaxQueuedBytes for it.
#include <gtest/gtest.h>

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
  const size_t sizes[] = {700, 64 * 1024 + 3, net::kMaxMessageSize};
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

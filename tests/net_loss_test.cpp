// Connections across a relay that loses, delays and reorders datagrams: a
// connection that still hears its peer is never dropped, reliable messages arrive
// whole and in order, and one held up by a burst of total loss arrives about a
// second after the burst. KELVARO_TEST_SEED=<n> replays a run.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <thread>

#include "support/net_layer.h"
#include "support/pump.h"
#include "support/stand_in_server.h"
#include "support/lossy_relay.h"
#include "support/seed.h"

using namespace nettest;
using namespace std::chrono_literals;

namespace {

// Reliable message i of one direction: its number, then filler of a size that
// varies from one datagram to several fragments.
std::string Numbered(uint32_t i, uint32_t direction) {
  std::string bytes = Bytes(8 + (i * 997u) % 5000, i * 2 + direction);
  std::memcpy(bytes.data(), &i, sizeof i);
  return bytes;
}

// Both ends of one connection through the relay, with what each has received.
struct Ends {
  net::HConnection client = net::kInvalidConnection;
  net::HConnection server = net::kInvalidConnection;
  std::vector<std::string> reliable[2];  // [0] at the server, [1] at the client
  uint32_t sent[2] = {0, 0};
  size_t unreliable_at_client = 0;

  void Send(uint32_t direction) {
    const std::string bytes = Numbered(sent[direction], direction);
    ASSERT_EQ(Net()->SendMessageToConnection(direction == 0 ? client : server, bytes.data(),
                                             static_cast<uint32_t>(bytes.size()), net::kSendReliable),
              net::Result_OK);
    ++sent[direction];
  }
  void State() {
    char state[223] = {};
    Net()->SendMessageToConnection(server, state, sizeof state, net::kSendUnreliable);
  }
  void Take() {
    net::MessagePtr m[64];
    int n;
    while ((n = Net()->ReceiveMessagesOnConnection(server, m, 64)) > 0) {
      for (int i = 0; i < n; ++i) reliable[0].push_back(Text(*m[i]));
    }
    while ((n = Net()->ReceiveMessagesOnConnection(client, m, 64)) > 0) {
      for (int i = 0; i < n; ++i) {
        if (m[i]->size() == 223) {
          ++unreliable_at_client;
        } else {
          reliable[1].push_back(Text(*m[i]));
        }
      }
    }
  }
  bool Ended() const {
    for (auto state : {net::ConnectionState_ClosedByPeer, net::ConnectionState_ProblemDetectedLocally}) {
      if (ClientNotices().Has(client, state) || ServerNotices().Has(server, state)) return true;
    }
    return false;
  }
  bool AllArrived() const { return reliable[0].size() == sent[0] && reliable[1].size() == sent[1]; }
  void ExpectWholeAndInOrder() const {
    for (uint32_t d = 0; d < 2; ++d) {
      ASSERT_EQ(reliable[d].size(), sent[d]) << "direction " << d;
      for (uint32_t i = 0; i < sent[d]; ++i) ASSERT_EQ(reliable[d][i], Numbered(i, d)) << "direction " << d << ", message " << i;
    }
  }
};

Ends ConnectThrough(StandInServer& lb, const LossyRelay& relay) {
  Ends ends;
  net::IPAddr to;
  to.SetIPv4(0x7f000001, relay.port());
  ends.client = Net()->ConnectByIPAddress(to, ClientStatus);
  lb.clients.push_back(ends.client);
  const size_t before = lb.accepted.size();
  EXPECT_TRUE(pumpUntil(RunCallbacks, 
      [&] { return ClientNotices().Has(ends.client, net::ConnectionState_Connected) && lb.accepted.size() > before; },
      15000ms));
  if (lb.accepted.size() > before) ends.server = lb.accepted.back();
  return ends;
}

}  // namespace

// Heavy loss for a while, with messages every few ticks both ways: nothing ends.
TEST(NetLoss, AConnectionUnderHeavyLossLivesAndItsReliableMessagesArriveWholeAndInOrder) {
  const uint64_t seed = testSeed();
  StandInServer lb;
  LossyRelay::Options options;
  options.loss = 0.3;
  options.min_delay_ms = 20;
  options.max_delay_ms = 80;
  options.seed = seed;
  LossyRelay relay(lb.port(), options);
  Ends ends = ConnectThrough(lb, relay);
  ASSERT_NE(ends.server, net::kInvalidConnection);

  // Eight seconds of ticks, unless the connection ends first.
  const auto start = Clock::now();
  uint32_t tick = 0;
  pumpUntil(
      [&] {
        const uint32_t due = static_cast<uint32_t>((Clock::now() - start) / std::chrono::microseconds(15625));
        for (; tick < due; ++tick) {
          ends.State();
          if (tick % 3 == 0) ends.Send(1);
          if (tick % 5 == 0) ends.Send(0);
        }
        RunCallbacks();
        ends.Take();
      },
      [&] { return ends.Ended(); }, std::chrono::seconds(8));
  ASSERT_FALSE(ends.Ended()) << "tick " << tick;
  ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
    ends.Take();
    return ends.AllArrived();
  }, 10000ms));
  EXPECT_FALSE(ends.Ended());
  ends.ExpectWholeAndInOrder();
  std::cout << "relay dropped " << relay.dropped() << " of " << relay.dropped() + relay.forwarded() << " datagrams; "
            << ends.unreliable_at_client << " of " << tick << " states arrived\n";
  EXPECT_GT(relay.dropped() * 5, relay.forwarded());
}

// Nothing at all gets through for a while, less than the idle time-out: the
// connection lives, and what was sent meanwhile arrives soon after, not after a
// resend interval that has kept doubling through the burst.
TEST(NetLoss, AfterABurstOfTotalLossReliableMessagesArriveWithinAboutASecond) {
  const uint64_t seed = testSeed();
  ShortTimeouts timeouts(8000, 8000);  // well beyond the burst, even on a slow machine
  StandInServer lb;
  LossyRelay::Options options;
  options.loss = 0.0;
  options.min_delay_ms = 40;
  options.max_delay_ms = 60;
  options.in_order = true;
  options.seed = seed;
  LossyRelay relay(lb.port(), options);
  Ends ends = ConnectThrough(lb, relay);
  ASSERT_NE(ends.server, net::kInvalidConnection);

  // The connection at work for `span`, unless it ends: a pass every 15 ms takes
  // what has come and, with `states`, sends a state.
  const auto pump_for = [&](std::chrono::milliseconds span, bool states) {
    pumpUntil(
        [&] {
          if (states) ends.State();
          RunCallbacks();
          ends.Take();
        },
        [&] { return ends.Ended(); }, span, std::chrono::milliseconds(15));
  };
  pump_for(std::chrono::milliseconds(500), true);
  relay.cut(true);
  // Sent all through the burst: each has been resent a different number of
  // times by its end, so one at least would wait long for a doubled interval.
  for (int i = 0; i < 14; ++i) {
    ends.Send(0);
    ends.Send(1);
    pump_for(std::chrono::milliseconds(300), false);
  }
  ASSERT_FALSE(ends.Ended());
  relay.cut(false);
  const auto healed = Clock::now();
  ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
    ends.State();
    ends.Take();
    return ends.AllArrived();
  }, 8000ms)) << "sent during the burst, still missing after it: " << ends.reliable[0].size() << " of " << ends.sent[0]
             << " at the server, " << ends.reliable[1].size() << " of " << ends.sent[1] << " at the client"
             << (ends.Ended() ? "; the connection ended" : "");
  const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - healed);
  std::cout << "arrived " << late.count() << " ms after the burst\n";
  EXPECT_LT(late.count(), 2500);  // a resend within a second, a delay of 60 ms, and room for a busy machine
  pump_for(std::chrono::milliseconds(1500), true);
  EXPECT_FALSE(ends.Ended());
  ends.ExpectWholeAndInOrder();
}

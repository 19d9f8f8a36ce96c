// Connections across a relay that loses, delays and reorders datagrams: a
// connection that still hears its peer is never dropped, reliable messages arrive
// whole and in order, and one held up by a burst of total loss arrives about a
// second after the burst. KELVARO_TEST_SEED=<n> replays a run.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <thread>

#include "support/net_layer.h"
#include "support/raw_enet.h"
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

// Runs of the largest messages across heavy loss, from our own client connection
// or from a plain ENet peer, whose host queues them all at once with no bound of
// its own: the fragments of one are still missing while the next ones arrive,
// which is what an honest sender does, and within what the receiver holds for
// it. Every one arrives whole and in order, and neither side is closed.
struct LargeRunCase {
  const char* name;
  bool plain_enet;  // else our own client connection
};

void PrintTo(const LargeRunCase& c, std::ostream* os) { *os << c.name; }

class NetLossLargest : public ::testing::TestWithParam<LargeRunCase> {};

TEST_P(NetLossLargest, RunsOfTheLargestMessagesCrossHeavyLossWithoutClosingEitherSide) {
  const LargeRunCase& c = GetParam();
  const uint64_t seed = testSeed();
  StandInServer lb;
  LossyRelay::Options options;
  options.loss = 0.2;
  options.min_delay_ms = 2;
  options.max_delay_ms = 10;
  options.seed = seed;
  LossyRelay relay(lb.port(), options);

  Ends ends;
  RawEnetHost raw(false);
  if (c.plain_enet) {
    ASSERT_TRUE(raw.host != nullptr);
    raw.connect(relay.port());
    ASSERT_TRUE(pumpUntil(RunCallbacks, [&] {
      raw.service();
      return raw.connected && !lb.accepted.empty();
    }, 15000ms));
    ends.server = lb.accepted.back();
  } else {
    ends = ConnectThrough(lb, relay);
  }
  ASSERT_NE(ends.server, net::kInvalidConnection);
  const auto ended = [&] { return ends.Ended() || raw.disconnected; };

  constexpr uint32_t kRun = 12;
  const auto largest = [](uint32_t i) {
    std::string bytes = Bytes(net::kMaxMessageSize, 1000 + i);
    std::memcpy(bytes.data(), &i, sizeof i);
    return bytes;
  };
  // The plain peer's host takes them all now; our client's queue each as soon as it has room.
  uint32_t sent = 0;
  if (c.plain_enet) {
    for (; sent < kRun; ++sent) raw.sendReliable(largest(sent));
  }
  std::vector<std::string> got;
  const bool done = pumpUntil(
      [&] {
        for (; sent < kRun; ++sent) {
          const std::string bytes = largest(sent);
          const net::Result r = Net()->SendMessageToConnection(ends.client, bytes.data(),
                                                               static_cast<uint32_t>(bytes.size()), net::kSendReliable);
          if (r == net::Result_LimitExceeded) break;
          ASSERT_EQ(r, net::Result_OK) << "message " << sent;
        }
        if (c.plain_enet) raw.service();
        RunCallbacks();
        net::MessagePtr m[16];
        int n;
        while ((n = Net()->ReceiveMessagesOnConnection(ends.server, m, 16)) > 0) {
          for (int i = 0; i < n; ++i) got.push_back(Text(*m[i]));
        }
      },
      [&] { return got.size() == kRun || ended(); }, 60000ms);
  ASSERT_FALSE(ended()) << "closed after " << got.size() << " of " << kRun << " arrived: "
                        << (ServerNotices().Of(ends.server).empty() ? std::string("?")
                                                                    : ServerNotices().Of(ends.server).back().info.end_debug);
  ASSERT_TRUE(done) << got.size() << " of " << kRun << " arrived";
  for (uint32_t i = 0; i < kRun; ++i) ASSERT_EQ(got[i], largest(i)) << "message " << i;
  std::cout << "relay dropped " << relay.dropped() << " of " << relay.dropped() + relay.forwarded() << " datagrams\n";
  EXPECT_GT(relay.dropped() * 6, relay.forwarded());
  // Nothing comes late to end it.
  pumpUntil([&] {
    if (c.plain_enet) raw.service();
    RunCallbacks();
  }, ended, 500ms);
  EXPECT_FALSE(ended());
}

INSTANTIATE_TEST_SUITE_P(Senders, NetLossLargest,
                         ::testing::Values(LargeRunCase{"our_client", false}, LargeRunCase{"plain_enet", true}),
                         [](const auto& info) { return std::string(info.param.name); });

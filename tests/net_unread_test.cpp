// What a connection has received and the program has not taken is bounded: a
// peer that floods a program that does not read for a while leaves at most about
// kMaxUnreadMessages messages and kMaxUnreadBytes bytes waiting. Unreliable
// messages over the bounds are dropped; reliable ones are held back at their
// sender and arrive, all and in order, once the program reads again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/net_layer.h"
#include "support/pump.h"
#include "support/stand_in_server.h"

using namespace nettest;
using namespace std::chrono_literals;

namespace {

struct UnreadCase {
  const char* name;
  bool reliable;
  size_t size;   // small ones meet the bound on messages, large ones (one fragment still) the bound on bytes
  bool grouped;  // read through the poll group, else on the connection itself
};

void PrintTo(const UnreadCase& c, std::ostream* os) { *os << c.name; }

class NetUnread : public ::testing::TestWithParam<UnreadCase> {};

TEST_P(NetUnread, AFloodThatTheProgramDoesNotReadLeavesAboutTheBoundWaitingAndNoReliableMessageIsLost) {
  const UnreadCase& c = GetParam();
  StandInServer lb;
  const net::HConnection client = lb.connect();
  ASSERT_TRUE(lb.waitConnected(client));
  const net::HConnection server = lb.serverSideOf(client);
  if (!c.grouped) {
    ASSERT_TRUE(Net()->SetConnectionPollGroup(server, net::kInvalidPollGroup));
  }
  // Takes at most `most` of what waits for the server side, in one call.
  const auto take = [&](std::vector<net::MessagePtr>& into, size_t most) {
    std::vector<net::MessagePtr> batch(most);
    const int n = c.grouped ? Net()->ReceiveMessagesOnPollGroup(lb.group, batch.data(), static_cast<int>(most))
                            : Net()->ReceiveMessagesOnConnection(server, batch.data(), static_cast<int>(most));
    for (int i = 0; i < n; ++i) into.push_back(std::move(batch[i]));
    return n;
  };
  const auto ended = [&] {
    for (auto state : {net::ConnectionState_ClosedByPeer, net::ConnectionState_ProblemDetectedLocally}) {
      if (ClientNotices().Has(client, state) || ServerNotices().Has(server, state)) return true;
    }
    return false;
  };

  // A second of sends as fast as the client's queue takes them; the server side
  // does not read.
  const int flags = c.reliable ? net::kSendReliable : net::kSendUnreliable;
  uint32_t sent = 0;
  size_t tried = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < 1s) {
    for (int i = 0; i < 64; ++i) {
      const std::string bytes = Numbered(sent, c.size);
      const net::Result r = Net()->SendMessageToConnection(client, bytes.data(), static_cast<uint32_t>(bytes.size()), flags);
      ++tried;
      if (r == net::Result_LimitExceeded) break;
      ASSERT_EQ(r, net::Result_OK) << "message " << sent;
      ++sent;
    }
    RunCallbacks();
  }
  // What is on its way settles; reliable messages refused meanwhile are resent
  // only after the program reads.
  pumpUntil(RunCallbacks, [] { return false; }, 100ms);

  // All that waits, in one call.
  const size_t most_messages = net::kMaxUnreadMessages + net::kMaxUnreadMessages / 4;
  const size_t most_bytes = net::kMaxUnreadBytes + net::kMaxUnreadBytes / 4;
  std::vector<net::MessagePtr> waiting;
  take(waiting, 4 * most_messages + sent);
  size_t waiting_bytes = 0;
  for (const auto& m : waiting) waiting_bytes += m->size();
  std::printf("%zu messages of %zu bytes tried, %u taken, %zu (%zu bytes) waiting\n", tried, c.size, sent, waiting.size(),
              waiting_bytes);
  // The flood went far past the bound it meets, and filled it. Unreliable
  // messages were all taken and those over the bound dropped; a reliable sender
  // was held back.
  const size_t bound = std::min<size_t>(net::kMaxUnreadMessages, net::kMaxUnreadBytes / c.size);
  if (c.reliable) {
    ASSERT_GE(tried, 2 * bound);
    EXPECT_LT(sent, tried) << "the sender's queue always had room";
  } else {
    ASSERT_GE(sent, 2 * bound);
  }
  EXPECT_TRUE(waiting.size() >= net::kMaxUnreadMessages / 2 || waiting_bytes >= net::kMaxUnreadBytes / 2);
  // Each message counts at least its bytes against the bound on bytes.
  EXPECT_LE(waiting.size(), most_messages);
  EXPECT_LE(waiting_bytes, most_bytes);

  if (c.reliable) {
    // Read from now on: the rest arrive, all and in order.
    std::vector<net::MessagePtr>& got = waiting;
    EXPECT_TRUE(pumpUntil(RunCallbacks, [&] {
      take(got, 256);
      return got.size() >= sent || ended();
    }, 20000ms)) << got.size() << " of " << sent << " arrived";
    ASSERT_EQ(got.size(), sent);
    for (uint32_t i = 0; i < sent; ++i) ASSERT_EQ(Text(*got[i]), Numbered(i, c.size)) << "message " << i;
  } else {
    // Those that waited are whole messages of the flood; the rest were dropped.
    for (const auto& m : waiting) {
      uint32_t number;
      ASSERT_EQ(m->size(), c.size);
      std::memcpy(&number, m->data(), sizeof number);
      ASSERT_LT(number, sent);
      ASSERT_EQ(Text(*m), Numbered(number, c.size));
    }
  }
  EXPECT_FALSE(ended());
}

INSTANTIATE_TEST_SUITE_P(
    Floods, NetUnread,
    ::testing::Values(UnreadCase{"unreliable_small_grouped", false, 40, true},
                      UnreadCase{"unreliable_small_alone", false, 40, false},
                      UnreadCase{"unreliable_large_alone", false, 1200, false},
                      UnreadCase{"reliable_small_grouped", true, 40, true},
                      UnreadCase{"reliable_small_alone", true, 40, false},
                      UnreadCase{"reliable_large_grouped", true, 1200, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

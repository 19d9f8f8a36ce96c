// One pass of the main loop drains the poll group whole, however many
// messages wait in it: the layer hands them over in batches.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/server_fixture.h"

namespace {
using namespace std::chrono_literals;
using Drain = ServerTest;

TEST_F(Drain, OnePassHandlesEveryWaitingMessageAcrossSeveralBatches) {
  // More than a few batches' worth, from three connections, with undecodable
  // messages in between that must not end the pass. Each connection's answers
  // stay within what the layer holds for a peer at once (kMaxQueuedCommands).
  constexpr int kConnections = 3;
  constexpr int kRequests = 300;
  static_assert(kRequests / kConnections <= static_cast<int>(net::kMaxQueuedCommands));
  std::vector<Participant*> senders;
  for (int k = 0; k < kConnections; ++k) senders.push_back(&connect());
  RoomRequest list;
  list.command = RR_LIST_ROOMS;
  const std::string list_bytes = encodeMessage(MSG_ROOM_REQUEST, list);
  for (int i = 0; i < kRequests; ++i) {
    Participant& sender = *senders[static_cast<size_t>(i % kConnections)];
    sender.sendRaw(list_bytes);
    if (i % 7 == 0) sender.sendRaw(list_bytes.substr(0, 3));
  }

  // Let everything arrive, then drain in one pass only.
  ::pumpFor([this] { server_.runCallbacks(); }, {}, 500ms);
  server_.handleMessages();
  const size_t each = kRequests / kConnections;
  auto answered = [&] {
    return std::all_of(senders.begin(), senders.end(), [&](Participant* s) { return s->count(MSG_LOBBY_STATE) >= each; });
  };
  ASSERT_TRUE(pumpUntil([this] { server_.runCallbacks(); }, all(), answered));
  ::pumpFor([this] { server_.runCallbacks(); }, all(), 100ms);
  for (Participant* s : senders) EXPECT_EQ(s->count(MSG_LOBBY_STATE), each);
}

}  // namespace

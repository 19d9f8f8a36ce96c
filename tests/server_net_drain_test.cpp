// One pass of the main loop drains the poll group whole, however many
// messages wait in it: the layer hands them over in batches.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_fixture.h"

namespace {
using namespace std::chrono_literals;
using Drain = ServerTest;

TEST_F(Drain, OnePassHandlesEveryWaitingMessageAcrossSeveralBatches) {
  Participant& p = connect();
  Participant& q = connect();
  // More than a few batches' worth, from two connections, with undecodable
  // messages in between that must not end the pass.
  constexpr int kRequests = 300;
  RoomRequest list;
  list.command = RR_LIST_ROOMS;
  const std::string list_bytes = encodeMessage(MSG_ROOM_REQUEST, list);
  for (int i = 0; i < kRequests; ++i) {
    Participant& sender = i % 3 == 0 ? q : p;
    sender.sendRaw(list_bytes);
    if (i % 7 == 0) sender.sendRaw(list_bytes.substr(0, 3));
  }

  // Let everything arrive, then drain in one pass only.
  ::pumpFor([this] { server_.runCallbacks(); }, {}, 500ms);
  server_.handleMessages();
  const size_t to_q = (kRequests + 2) / 3;
  const size_t to_p = kRequests - to_q;
  ASSERT_TRUE(pumpUntil([this] { server_.runCallbacks(); }, all(),
                        [&] { return p.count(MSG_LOBBY_STATE) >= to_p && q.count(MSG_LOBBY_STATE) >= to_q; }));
  ::pumpFor([this] { server_.runCallbacks(); }, all(), 100ms);
  EXPECT_EQ(p.count(MSG_LOBBY_STATE), to_p);
  EXPECT_EQ(q.count(MSG_LOBBY_STATE), to_q);
}

}  // namespace

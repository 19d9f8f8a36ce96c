// Connections coming and going: acceptance, and leaves from the lobby, from a
// waiting room and from a playing room.
#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_fixture.h"

namespace {
using namespace std::chrono_literals;
using Lifecycle = ServerTest;

// Acceptance is seen only on stdout and in the server's client count: the new connection is sent
// no message while it sits in the lobby.
TEST_F(Lifecycle, NewConnectionIsAcceptedIntoTheLobbyAndGetsNothing) {
  ::testing::internal::CaptureStdout();
  Participant& p = connect();
  // The acceptance line is written during a server pass, so the capture must already be running
  // before connect() and must stay open through the pump.
  pumpFor(30ms);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "we got a new connection!\n");
  EXPECT_TRUE(p.received.empty());
  EXPECT_EQ(server_.connectedClientCount(), 1u);
}

// Closing a connection that sits in no room prints the disconnect line and sends no room state to
// any room.
TEST_F(Lifecycle, LeaveFromTheLobbyTellsNoRoom) {
  Participant& seated = seat(1, "s");
  Participant& p = connect();
  // This is the baseline for the seated player: a leave that touched a room would add one to this
  // count.
  const size_t states = seated.count(MSG_ROOM_STATE);

  ::testing::internal::CaptureStdout();
  p.close();
  const bool gone = until([&] { return server_.connectedClientCount() == 1; });
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(gone);
  EXPECT_EQ(out, "client disconnected\n");
  // This extra pump gives any late room state time to arrive before the count is compared.
  pumpFor(30ms);
  EXPECT_EQ(seated.count(MSG_ROOM_STATE), states);
}

TEST_F(Lifecycle, LeaveFromAWaitingRoomTellsTheOthers) {
  // The fixture's wall clock stamps the outgoing pings with 1000.
  wall_ms_ = 1000;
  Participant& a = seat(6, "a");
  Participant& b = seat(6, "b");
  Participant& c = seat(6, "c");
  ASSERT_TRUE(until([&] { return a.roomStates().back().num_connected == 3; }));
  // The leaver has a measured ping, which its leave must clear.
  wall_ms_ = 1042;
  // The echo is handled at 1042, so b's ping is 1042 - 1000 = 42; b sits in slot 1, hence
  // pings[1].
  b.echo(b.pings()[0]);
  ASSERT_TRUE(until([&] { return a.roomStates().back().pings[1] == 42; }));

  b.close();
  ASSERT_TRUE(until([&] {
    return a.roomStates().back().num_connected == 2 && c.roomStates().back().num_connected == 2;
  }));
  const RoomState seen_by_a = a.roomStates().back();
  const RoomState seen_by_c = c.roomStates().back();
  EXPECT_EQ(seen_by_a.state, RS_WAITING);
  // The leaver's slot is left empty and not compacted: a and c keep slots 0 and 2.
  EXPECT_EQ(seen_by_a.nicknames, (std::array<std::string, 4>{"a", "", "c", ""}));
  EXPECT_EQ(seen_by_a.pings[1], 0u);
  EXPECT_EQ(seen_by_a.player_index, 0);
  EXPECT_EQ(seen_by_c.player_index, 2);
}

// A leave from a running match ends the match, so the room returns to waiting, its input queue is
// emptied and its thread stops sending states.
TEST_F(Lifecycle, LeaveFromAPlayingRoomEndsTheMatchBeforeTellingTheOthers) {
  std::vector<Participant*> players;
  for (int i = 0; i < 4; ++i) players.push_back(&seat(9, "p" + std::to_string(i)));
  for (Participant* p : players) p->sendInput(input(CLIENT_RUNWAY));
  // An input stamped far ahead stays queued, so a queue count of zero after the leave can only
  // come from ending the match.
  players[0]->sendInput(input(5000));
  // Five game states per player show that the match is running before the leave.
  for (Participant* p : players) ASSERT_TRUE(received(*p, MSG_GAME_STATE, 5));

  const size_t states = players[0]->count(MSG_ROOM_STATE);
  players[2]->close();
  // Exactly one more room state is awaited, so back() is the state the leave caused.
  ASSERT_TRUE(received(*players[0], MSG_ROOM_STATE, states + 1));
  const RoomState after = players[0]->roomStates().back();
  EXPECT_EQ(after.state, RS_WAITING);
  EXPECT_EQ(after.num_connected, 3);
  EXPECT_EQ(after.nicknames, (std::array<std::string, 4>{"p0", "p1", "", "p3"}));
  EXPECT_EQ(server_.room(9).queuedInputs(), 0u);

  // The thread has ended: no state leaves the room any more.
  pumpFor(50ms);
  // The 50 ms wait lets states already in flight arrive; after it, the count must stay still for
  // 100 ms.
  const size_t game_states = players[1]->count(MSG_GAME_STATE);
  pumpFor(100ms);
  EXPECT_EQ(players[1]->count(MSG_GAME_STATE), game_states);

  // A fourth player starts a new match from tick 0.
  Participant& next = seat(9, "next");
  ASSERT_TRUE(until([&] { return players[0]->roomStates().back().state == RS_PLAYING; }));
  // The newcomer takes slot 2, the one the leaver freed.
  EXPECT_EQ(next.roomStates().back().player_index, 2);
  for (Participant* p : {players[0], players[1], players[3], &next}) p->sendInput(input(CLIENT_RUNWAY));
  ASSERT_TRUE(until([&] { return next.count(MSG_GAME_STATE) >= 1; }));
  EXPECT_EQ(next.gameStates().front().tick, 0u);
}

TEST_F(Lifecycle, LastPlayerLeavingEmptiesTheRoom) {
  Participant& last = seat(0, "solo");
  Participant& other = connect();
  ASSERT_EQ(listRooms(other).available_rooms, (std::vector<int32_t>{0}));

  last.close();
  // The server's own count is polled because no remaining participant sits in the room to see it
  // empty.
  ASSERT_TRUE(until([&] { return server_.room(0).room_state.num_connected == 0; }));
  EXPECT_TRUE(listRooms(other).available_rooms.empty());
  // A make takes the lowest empty room, which is 0 again, so the emptied room is free for reuse.
  other.makeRoom("again");
  ASSERT_TRUE(received(other, MSG_ROOM_STATE, 1));
  EXPECT_EQ(other.roomStates().back().current_room, 0);
  EXPECT_EQ(other.roomStates().back().nicknames[0], "again");
}

// Status notices handed to the server directly, for a connection seated in a
// room beside a real player: only a close of an established connection frees
// its seat; a notice for a handle the library does not know is refused.
struct Notice {
  // This name appears in the test name and in PrintTo.
  const char* name;
  // The state in the notice, paired with old_state, tells the server which transition occurred.
  net::ConnectionState state;
  net::ConnectionState old_state;
  bool seated;  // the connection holds slot 1 of the watcher's room
  // This is the exact stdout that the one call must write; an empty string means it writes
  // nothing.
  const char* line;
  // If true, the connection's seat is freed, the client count drops by one and the watcher gets
  // one room state.
  bool leaves;
};

void PrintTo(const Notice& c, std::ostream* os) { *os << c.name; }

class LifecycleNotice : public ServerTest, public ::testing::WithParamInterface<Notice> {};

TEST_P(LifecycleNotice, ChangesTheRoomOnlyWhenAnEstablishedConnectionEnds) {
  const Notice& c = GetParam();
  Participant& watcher = seat(10, "w");
  // This handle comes from the fixture's counter and has no Participant behind it, so only the
  // direct notice can act on it.
  const net::HConnection ghost = next_ghost_++;
  if (c.seated) {
    ASSERT_TRUE(server_.joinRoom(ghost, 10, "ghost"));
    ASSERT_TRUE(until([&] { return watcher.roomStates().back().num_connected == 2; }));
  }
  const size_t states = watcher.count(MSG_ROOM_STATE);
  const size_t clients = server_.connectedClientCount();

  // The struct is value-initialised and only conn, state and old_state are set.
  net::StatusChangedInfo info{};
  info.conn = ghost;
  info.info.state = c.state;
  info.old_state = c.old_state;
  ::testing::internal::CaptureStdout();
  server_.onConnectionStatusChanged(&info);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
  pumpFor(50ms);

  if (c.leaves) {
    EXPECT_FALSE(server_.roomOfConnection(ghost).has_value());
    EXPECT_EQ(server_.connectedClientCount(), clients - 1);
    // ASSERT is used here because the back() calls below must read the state the leave caused.
    ASSERT_EQ(watcher.count(MSG_ROOM_STATE), states + 1);
    EXPECT_EQ(watcher.roomStates().back().num_connected, 1);
    EXPECT_EQ(watcher.roomStates().back().nicknames, (std::array<std::string, 4>{"w", "", "", ""}));
  } else {
    // A refused or non-leaving notice keeps the ghost exactly where it was, seated in room 10 or
    // nowhere.
    EXPECT_EQ(server_.roomOfConnection(ghost), c.seated ? std::optional<int>(10) : std::nullopt);
    EXPECT_EQ(server_.connectedClientCount(), clients);
    EXPECT_EQ(watcher.count(MSG_ROOM_STATE), states);
    EXPECT_EQ(server_.room(10).room_state.num_connected, c.seated ? 2 : 1);
  }
}

// Of the six cases, only the two whose old state is Connected free the seat; a Connecting notice
// from None is an acceptance that fails here.
INSTANTIATE_TEST_SUITE_P(
    Lifecycle, LifecycleNotice,
    ::testing::Values(
        Notice{"AcceptanceRefused", net::ConnectionState_Connecting, net::ConnectionState_None, false,
               "WARNING: we failed to accept a connection\n", false},
        Notice{"NowConnected", net::ConnectionState_Connected, net::ConnectionState_Connecting, true, "", false},
        Notice{"ClosedBeforeConnected", net::ConnectionState_ClosedByPeer, net::ConnectionState_Connecting, true, "",
               false},
        Notice{"FailedBeforeConnected", net::ConnectionState_ProblemDetectedLocally,
               net::ConnectionState_Connecting, true, "", false},
        Notice{"ClosedByPeer", net::ConnectionState_ClosedByPeer, net::ConnectionState_Connected, true,
               "client disconnected\n", true},
        Notice{"TimedOutLocally", net::ConnectionState_ProblemDetectedLocally, net::ConnectionState_Connected, true,
               "client disconnected\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The main loop can end: the server then ends the running matches before its
// rooms go, and closes every client without telling any room.
TEST(ServerShutdown, EndsRunningMatchesAndClosesEveryClient) {
  // A heap-owned server can be destroyed mid-test, as at the end of the main loop.
  auto server = std::make_unique<Server>();
  ASSERT_TRUE(server->open(0));
  const uint16_t port = server->boundPort();
  std::vector<std::unique_ptr<Participant>> owned;
  std::vector<Participant*> players;
  // Once the server is gone, only the library's callbacks run, so the participants still see their
  // connections close.
  auto pass = [&] {
    if (server) {
      server->handleMessages();
      server->runCallbacks();
    } else {
      net::NetworkingSockets()->RunCallbacks();
    }
  };
  for (int i = 0; i < 4; ++i) {
    owned.push_back(std::make_unique<Participant>(port));
    players.push_back(owned.back().get());
    Participant& p = *players.back();
    ASSERT_TRUE(pumpUntil(pass, players, [&] { return p.connected(); }));
    p.joinRoom(12, "p" + std::to_string(i));
    ASSERT_TRUE(pumpUntil(pass, players, [&] { return p.count(MSG_ROOM_STATE) == 1; }));
  }
  for (Participant* p : players) p->sendInput(input(CLIENT_RUNWAY));
  for (Participant* p : players) {
    ASSERT_TRUE(pumpUntil(pass, players, [&] { return p->count(MSG_GAME_STATE) >= 2; }));
  }
  // This is the baseline for the check that shutdown tells no room.
  const size_t room_states = players[0]->count(MSG_ROOM_STATE);

  server.reset();  // what follows the end of the main loop

  EXPECT_TRUE(pumpUntil(pass, players, [&] {
    for (Participant* p : players) {
      if (!p->ended()) return false;
    }
    return true;
  }));
  // ClosedByPeer shows that the server side closed each connection.
  for (Participant* p : players) EXPECT_EQ(p->state(), net::ConnectionState_ClosedByPeer);
  EXPECT_EQ(players[0]->count(MSG_ROOM_STATE), room_states);
}

}  // namespace

// Message dispatch and the lobby, through real connections on loopback.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_fixture.h"
#include "support/server_test_access.h"

namespace {
using namespace std::chrono_literals;
using Lobby = ServerTest;

TEST_F(Lobby, ListAnswersTheRoomsInUseInAscendingOrder) {
  Participant& lister = connect();
  const LobbyState empty = listRooms(lister);
  EXPECT_TRUE(empty.available_rooms.empty());
  EXPECT_EQ(lister.received.back().bytes.size(), 10u);

  Participant& seven = seat(7, "g");
  seat(3, "c");
  for (int i = 0; i < 4; ++i) seat(0, "p" + std::to_string(i));
  EXPECT_EQ(seven.roomStates().back().current_room, 7);
  EXPECT_EQ(server_.room(0).room_state.state, RS_PLAYING);

  EXPECT_EQ(listRooms(lister).available_rooms, (std::vector<int32_t>{0, 3, 7}));
}

TEST_F(Lobby, MakeTakesTheLowestEmptyRoom) {
  seat(0, "a");
  seat(2, "b");
  Participant& maker = connect();
  maker.makeRoom("carol");
  ASSERT_TRUE(received(maker, MSG_ROOM_STATE, 2));
  pumpFor(30ms);

  EXPECT_EQ(maker.tags(), (std::vector<uint16_t>{MSG_PING, MSG_ROOM_STATE, MSG_ROOM_STATE}));
  EXPECT_EQ(maker.received[1].bytes, maker.received[2].bytes);
  const RoomState state = maker.roomStates()[0];
  EXPECT_EQ(state.state, RS_WAITING);
  EXPECT_EQ(state.current_room, 1);
  EXPECT_EQ(state.num_connected, 1);
  EXPECT_EQ(state.player_index, 0);
  EXPECT_EQ(state.nicknames, (std::array<std::string, 4>{"carol", "", "", ""}));
  EXPECT_EQ(state.pings, (std::array<uint32_t, 4>{0, 0, 0, 0}));
}

TEST_F(Lobby, FourthJoinStartsTheMatchWithEveryPlayerInItsOwnSlot) {
  const std::vector<std::string> names = {"ann", "bob", "cy", "di"};
  std::vector<Participant*> players;
  for (const auto& name : names) players.push_back(&seat(5, name));
  for (Participant* p : players) ASSERT_TRUE(until([&] { return p->roomStates().back().num_connected == 4; }));

  // The joiner's ping leaves before the room state of its join.
  EXPECT_EQ(players[3]->tags(), (std::vector<uint16_t>{MSG_PING, MSG_ROOM_STATE}));
  for (int i = 0; i < 4; ++i) {
    const RoomState state = players[i]->roomStates().back();
    EXPECT_EQ(state.state, RS_PLAYING);
    EXPECT_EQ(state.current_room, 5);
    EXPECT_EQ(state.player_index, i);
    EXPECT_EQ(state.nicknames, (std::array<std::string, 4>{"ann", "bob", "cy", "di"}));
  }
  // Earlier joiners saw the room grow one by one.
  std::vector<int32_t> counts;
  for (const RoomState& s : players[0]->roomStates()) counts.push_back(s.num_connected);
  EXPECT_EQ(counts, (std::vector<int32_t>{1, 2, 3, 4}));
}

struct Refusal {
  const char* name;
  int ghost_room;     // a room filled with four ghosts first, or -1
  bool every_room_taken;
  RoomRequest request;
  const char* line;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class LobbyRefusal : public ServerTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(LobbyRefusal, WritesItsLineAnswersNothingAndSeatsNobody) {
  const Refusal& c = GetParam();
  if (c.ghost_room >= 0) fillWithGhosts(c.ghost_room, 4);
  if (c.every_room_taken) {
    for (int room = 0; room < static_cast<int>(MAX_ROOMS); ++room) fillWithGhosts(room, 1);
  }
  Participant& p = connect();
  const LobbyState before = listRooms(p);

  ::testing::internal::CaptureStdout();
  p.sendRaw(encodeMessage(MSG_ROOM_REQUEST, c.request));
  const LobbyState after = listRooms(p);
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, std::string(c.line) + "\n");
  EXPECT_EQ(p.tags(), (std::vector<uint16_t>{MSG_LOBBY_STATE, MSG_LOBBY_STATE}));
  EXPECT_EQ(after.available_rooms, before.available_rooms);
  // Still seated nowhere: the next join of an empty room by number succeeds.
  if (!c.every_room_taken) {
    p.joinRoom(9, "late");
    ASSERT_TRUE(received(p, MSG_ROOM_STATE, 1));
    EXPECT_EQ(p.roomStates().back().player_index, 0);
  }
}

RoomRequest request(uint16_t command, int room) {
  RoomRequest r;
  r.command = command;
  r.desired_room = room;
  r.nickname = "x";
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Lobby, LobbyRefusal,
    ::testing::Values(Refusal{"JoinPlayingRoom", 4, false, request(RR_JOIN_ROOM, 4), "error joining a room"},
                      Refusal{"JoinRoomSixteen", -1, false, request(RR_JOIN_ROOM, 16), "error joining a room"},
                      Refusal{"JoinRoomMinusOne", -1, false, request(RR_JOIN_ROOM, -1), "error joining a room"},
                      Refusal{"MakeWithEveryRoomTaken", -1, true, request(RR_MAKE_ROOM, -1), "error making a room"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Lobby, SeatedConnectionIsRefusedASecondRequestAndKeepsItsSlot) {
  Participant& p = seat(4, "pat");
  const size_t states = p.count(MSG_ROOM_STATE);

  ::testing::internal::CaptureStdout();
  p.joinRoom(4, "pat");
  p.joinRoom(6, "pat");
  p.makeRoom("pat");
  const LobbyState lobby = listRooms(p);
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "error joining a room\nerror joining a room\nerror making a room\n");
  EXPECT_EQ(lobby.available_rooms, (std::vector<int32_t>{4}));
  EXPECT_EQ(p.count(MSG_ROOM_STATE), states);
  Participant& q = seat(4, "quin");
  ASSERT_TRUE(until([&] { return p.roomStates().back().num_connected == 2; }));
  EXPECT_EQ(p.roomStates().back().player_index, 0);
  EXPECT_EQ(q.roomStates().back().player_index, 1);
}

TEST_F(Lobby, JoinerTakesTheLowestFreeSlotAfterALeave) {
  std::vector<Participant*> players;
  for (int i = 0; i < 4; ++i) players.push_back(&seat(2, "p" + std::to_string(i)));
  // The full room first, so that a count of 3 below can only come from the leave.
  ASSERT_TRUE(until([&] { return players[0]->roomStates().back().num_connected == 4; }));
  players[1]->close();
  ASSERT_TRUE(until([&] { return players[0]->roomStates().back().num_connected == 3; }));

  Participant& next = seat(2, "next");
  EXPECT_EQ(next.roomStates().back().player_index, 1);
  ASSERT_TRUE(until([&] { return players[3]->roomStates().back().num_connected == 4; }));
  EXPECT_EQ(players[3]->roomStates().back().state, RS_PLAYING);
  EXPECT_EQ(players[3]->roomStates().back().nicknames, (std::array<std::string, 4>{"p0", "next", "p2", "p3"}));
}

// A room keeps at most 64 bytes of a nickname, by join and by make alike; the
// name a player typed (13 bytes at most) is kept whole.
TEST_F(Lobby, NicknamesAreKeptUpToSixtyFourBytes) {
  const std::string typed = "thirteen_char";
  const std::string sixty_four(64, 'k');
  const std::string longest(net::kMaxMessageSize - 16, 'n');  // a whole message of room request
  struct Case {
    std::string sent;
    std::string kept;
  };
  const Case cases[] = {{"", ""},
                        {typed, typed},
                        {sixty_four, sixty_four},
                        {sixty_four + "x", sixty_four},
                        {"\xc3\xa9" + std::string(70, 'u'), "\xc3\xa9" + std::string(62, 'u')},
                        {longest, std::string(64, 'n')}};
  for (const Case& c : cases) {
    SCOPED_TRACE("a nickname of " + std::to_string(c.sent.size()) + " bytes");
    Participant& maker = connect();
    maker.makeRoom(c.sent);
    ASSERT_TRUE(received(maker, MSG_ROOM_STATE, 2));
    const int room = maker.roomStates().back().current_room;
    Participant& joiner = connect();
    joiner.joinRoom(room, c.sent);
    ASSERT_TRUE(received(joiner, MSG_ROOM_STATE, 1));
    EXPECT_EQ(server_.room(room).room_state.nicknames[0], c.kept);
    EXPECT_EQ(server_.room(room).room_state.nicknames[1], c.kept);
    const RoomState seen = joiner.roomStates().back();
    EXPECT_EQ(seen.nicknames, (std::array<std::string, 4>{c.kept, c.kept, "", ""}));
    EXPECT_EQ(joiner.received.back().bytes.size(), 64 + 2 * c.kept.size());
  }
}

TEST_F(Lobby, PingEchoIsStoredAcrossTheWrapAndBroadcast) {
  wall_ms_ = (int64_t{1} << 32) - 6;
  Participant& p = seat(8, "pia");
  Participant& q = seat(8, "quo");
  ASSERT_TRUE(received(p, MSG_ROOM_STATE, 2));
  ASSERT_EQ(p.pings().size(), 1u);
  EXPECT_EQ(p.pings()[0].server_send_time, 4294967290u);
  EXPECT_EQ(p.roomStates()[0].pings[0], 0u);  // a joiner's ping reads 0 until it echoes

  wall_ms_ = (int64_t{1} << 32) + 5;
  p.echo(p.pings()[0]);
  ASSERT_TRUE(received(q, MSG_ROOM_STATE, 2));
  EXPECT_EQ(q.roomStates().back().pings, (std::array<uint32_t, 4>{11, 0, 0, 0}));
  ASSERT_TRUE(received(p, MSG_ROOM_STATE, 3));
  EXPECT_EQ(p.roomStates().back().pings[0], 11u);

  // An echo from a connection seated nowhere changes nothing and tells no one.
  Participant& stranger = connect();
  stranger.echo(PingMessage{5});
  listRooms(stranger);
  pumpFor(30ms);
  EXPECT_EQ(q.count(MSG_ROOM_STATE), 2u);
}

// On the real clocks: an echo that waits in the server before a pass handles it
// (up to a main-loop sleep, here far longer) has that wait in its ping, since
// the clock is read when the pass handles the echo.
TEST_F(Lobby, PingCountsToThePassThatHandlesTheEchoWaitIncluded) {
  Participant& p = seat(9, "pia");
  Participant& q = seat(9, "quo");
  ASSERT_TRUE(received(p, MSG_ROOM_STATE, 2));
  ASSERT_EQ(p.pings().size(), 1u);
  const size_t before = q.count(MSG_ROOM_STATE);

  const uint32_t sent = p.pings()[0].server_send_time;
  auto wall_ms = [] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
  };
  p.echo(p.pings()[0]);
  std::this_thread::sleep_for(80ms);  // no pass meanwhile: the echo waits in the server
  const uint32_t after_wait = wall_ms() - sent;
  ASSERT_TRUE(received(q, MSG_ROOM_STATE, before + 1));
  const uint32_t after_handled = wall_ms() - sent;
  const uint32_t ping = q.roomStates().back().pings[0];
  // The pass that handled the echo ran after the wait (so at least 80 ms after
  // the echo went out) and before its room state came back.
  EXPECT_GE(ping, after_wait);
  EXPECT_LE(ping, after_handled);
  EXPECT_EQ(server_.room(9).room_state.pings[0], ping);
}

TEST_F(Lobby, PingEchoInAPlayingRoomIsStoredAndBroadcastToEveryPlayer) {
  std::vector<Participant*> players;
  for (int i = 0; i < 4; ++i) players.push_back(&seat(13, "p" + std::to_string(i)));
  for (Participant* p : players) ASSERT_TRUE(until([&] { return p->roomStates().back().num_connected == 4; }));
  ASSERT_EQ(server_.room(13).room_state.state, RS_PLAYING);
  std::vector<size_t> before;
  for (Participant* p : players) before.push_back(p->count(MSG_ROOM_STATE));

  wall_ms_ = 5000;
  players[1]->echo(PingMessage{4993});
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(received(*players[i], MSG_ROOM_STATE, before[i] + 1));
    const RoomState state = players[i]->roomStates().back();
    EXPECT_EQ(state.state, RS_PLAYING);
    EXPECT_EQ(state.player_index, i);
    EXPECT_EQ(state.pings, (std::array<uint32_t, 4>{0, 7, 0, 0}));
  }
}

TEST_F(Lobby, InputsAreDroppedWhileTheRoomWaitsAndQueuedWhileItPlays) {
  std::vector<Participant*> players;
  for (int i = 0; i < 3; ++i) players.push_back(&seat(6, "p" + std::to_string(i)));
  Participant& stranger = connect();
  for (Participant* p : players) p->sendInput(input(5));
  stranger.sendInput(input(5));
  pumpFor(100ms);
  EXPECT_EQ(server_.room(6).queuedInputs(), 0u);

  players.push_back(&seat(6, "p3"));
  ASSERT_EQ(server_.room(6).room_state.state, RS_PLAYING);
  // Ticks 0 and 1 do not end the runway, so everything stays queued; a repeat
  // and a tick far ahead are queued too.
  for (Participant* p : players) p->sendInput(input(0));
  players[0]->sendInput(input(0));
  players[1]->sendInput(input(1000));
  ASSERT_TRUE(until([&] { return server_.room(6).queuedInputs() == 6; }));
  stranger.sendInput(input(1));
  pumpFor(100ms);
  EXPECT_EQ(server_.room(6).queuedInputs(), 6u);
  for (Participant* p : players) EXPECT_EQ(p->count(MSG_GAME_STATE), 0u);

  // Once every player reaches tick 2 the match runs and states flow.
  for (Participant* p : players) p->sendInput(input(CLIENT_RUNWAY));
  for (Participant* p : players) ASSERT_TRUE(received(*p, MSG_GAME_STATE, 3));
  EXPECT_EQ(players[2]->gameStates().front().tick, 0u);
}

// Messages that cannot be decoded whole, or that the server does not take,
// are dropped with no effect, and the pass goes on with the next message.
TEST_F(Lobby, UndecodableAndForeignMessagesAreDroppedAndTheNextIsStillHandled) {
  std::vector<Participant*> players;
  for (int i = 0; i < 4; ++i) players.push_back(&seat(3, "p" + std::to_string(i)));
  Participant& p = *players[0];
  ASSERT_TRUE(until([&] { return p.roomStates().back().num_connected == 4; }));
  const size_t states_before = p.count(MSG_ROOM_STATE);
  const size_t pings_before = p.count(MSG_PING);

  RoomRequest join;
  join.command = RR_JOIN_ROOM;
  join.desired_room = 5;
  join.nickname = "abcde";
  const std::string join_bytes = encodeMessage(MSG_ROOM_REQUEST, join);
  std::string lying_join = join_bytes;
  lying_join[8] = 100;  // the nickname's count claims 100 bytes; 5 follow
  InputMessage jump = input(0);
  jump.jump = true;
  const std::string input_bytes = encodeMessage(MSG_CLIENT_INPUT, jump);
  const std::string ping_bytes = encodeMessage(MSG_PING, PingMessage{1});
  GameState game;
  const std::vector<std::string> junk = {
      std::string(1, '\x01'),
      join_bytes.substr(0, 15),
      join_bytes.substr(0, join_bytes.size() - 1),
      lying_join,
      input_bytes.substr(0, 15),
      ping_bytes.substr(0, 5),
      encodeMessage(MSG_GAME_STATE, game),
      encodeMessage(MSG_ROOM_STATE, RoomState{}),
      encodeMessage(MSG_LOBBY_STATE, LobbyState{{1, 2}}),
      std::string("\x09\x00\x01\x02\x03\x04", 6),
  };
  for (const std::string& bytes : junk) p.sendRaw(bytes);
  p.listRooms();

  // Let everything arrive, then drain in one pass only.
  ::pumpFor([this] { server_.runCallbacks(); }, {}, 150ms);
  server_.handleMessages();
  ASSERT_TRUE(pumpUntil([this] { server_.runCallbacks(); }, all(), [&] { return p.count(MSG_LOBBY_STATE) == 1; }));

  EXPECT_EQ(p.lobbyStates()[0].available_rooms, (std::vector<int32_t>{3}));
  EXPECT_EQ(p.count(MSG_ROOM_STATE), states_before);
  EXPECT_EQ(p.count(MSG_PING), pings_before);
  EXPECT_EQ(server_.room(3).queuedInputs(), 0u);
  EXPECT_EQ(server_.room(5).room_state.num_connected, 0);
  EXPECT_EQ(server_.room(3).room_state.pings, (std::array<uint32_t, 4>{0, 0, 0, 0}));
}

TEST_F(Lobby, EmptyMessageIsDropped) {
  Participant& p = connect();
  p.sendRaw(std::string());
  EXPECT_TRUE(listRooms(p).available_rooms.empty());
  EXPECT_EQ(p.tags(), (std::vector<uint16_t>{MSG_LOBBY_STATE}));
}

// A poll group the library does not know: each pass writes the warning and
// handles nothing more.
TEST(LobbyDrain, FailedReceiveWritesItsWarningOnEveryPass) {
  Server server;
  ServerTestAccess::openWithoutListening(server);
  ::testing::internal::CaptureStdout();
  server.handleMessages();
  server.handleMessages();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "WARNING: we failed to get a message from the poll group\n"
            "WARNING: we failed to get a message from the poll group\n");
}

TEST_F(Lobby, MatchStatesCarryAPingOnTheFirstAndEvery128thBroadcast) {
  std::vector<Participant*> players;
  for (int i = 0; i < 4; ++i) players.push_back(&seat(11, "p" + std::to_string(i)));
  for (Participant* p : players) ASSERT_TRUE(until([&] { return p->roomStates().back().num_connected == 4; }));
  for (Participant* p : players) p->sendInput(input(CLIENT_RUNWAY));
  Room& room = server_.room(11);
  auto broadcasts = [&] {
    std::lock_guard<std::mutex> guard(room.lock);
    return room.should_ping_counter;
  };
  // 130 broadcasts take about two seconds.
  ASSERT_TRUE(until([&] { return broadcasts() >= 130; }, 10s));
  pumpFor(50ms);

  // Game states are unreliable; on loopback they all arrive, so the pings sit
  // right after the 1st and the 129th state.
  Participant& p = *players[0];
  std::vector<size_t> states_before_ping;
  size_t states = 0;
  bool after_join = false;
  for (const auto& m : p.received) {
    if (m.tag == MSG_GAME_STATE) ++states;
    if (m.tag == MSG_PING && states > 0) states_before_ping.push_back(states);
    after_join = after_join || m.tag == MSG_ROOM_STATE;
  }
  EXPECT_TRUE(after_join);
  ASSERT_GE(states_before_ping.size(), 2u);
  EXPECT_EQ(states_before_ping[0], 1u);
  EXPECT_EQ(states_before_ping[1], 129u);
}

}  // namespace

// The wire archives against cereal's own binary archives: every record kind,
// with strings, lists and odd values, gives the same bytes both ways, and
// bytes written by cereal's archive read back to the same record.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <cereal/archives/binary.hpp>

#include "network_signals.h"

namespace {

// Builds reference bytes with cereal itself: a MessageTag holding the type, then the record, in
// one archive. The inner scope ends the archive before the stream's bytes are taken.
template <class Record>
std::string cerealBytes(uint16_t type, const Record& record) {
  std::ostringstream stream(std::ios::binary);
  {
    cereal::BinaryOutputArchive archive(stream);
    MessageTag tag{type};
    archive(tag, record);
  }
  return stream.str();
}

// Runs three checks in order. The wire encoder must match the reference, the reader must consume
// the reference exactly, and the decoded record must re-encode through cereal to the same bytes.
// Comparing bytes rather than fields also tells -0.0 apart from 0.0.
template <class Record>
void expectSameBytesAndRoundTrip(uint16_t type, const Record& record) {
  const std::string reference = cerealBytes(type, record);
  EXPECT_EQ(encodeMessage(type, record), reference);

  MessageReader reader(reference.data(), reference.size());
  EXPECT_EQ(reader.readTag(), type);
  const Record decoded = reader.readRecord<Record>();
  EXPECT_EQ(reader.remaining(), 0u);
  EXPECT_EQ(cerealBytes(type, decoded), reference);
}

// Fills in values at the edges: negative zero, a tiny float, one near the float maximum, integers
// with their top bits set, and a negative owner.
GameState oddGameState() {
  GameState s;
  s.p1.pos = {1.5f, -2.25f, 3.0f};
  s.p3.vel = {-0.0f, 1e-30f, 3.4e38f};
  s.ball.jump_cooldown = 0.125f;
  s.landing_zone.pos = {400.0f, 225.0f, 0.0f};
  s.team1_score = 7;
  s.team2_points_to_give = 0xbeef;
  s.tick = 0xfedcba98;
  s.ball_state = BALL_STATE_SECOND_PASS;
  s.last_server = 4;
  s.ball_owner = -3;
  s.can_owner_move = true;
  s.timer = 2.75f;
  return s;
}

}  // namespace

TEST(WireArchive, EveryRecordKindMatchesCerealsBinaryLayout) {
  RoomRequest request;
  request.command = RR_JOIN_ROOM;
  request.desired_room = 15;
  // The explicit length of 63 keeps the embedded zero byte, which a plain C string literal would
  // cut off.
  request.nickname = std::string("a nickname longer than any small-string buffer, with a \0 inside", 63);
  expectSameBytesAndRoundTrip(MSG_ROOM_REQUEST, request);
  expectSameBytesAndRoundTrip(MSG_ROOM_REQUEST, RoomRequest{});

  LobbyState lobby;
  lobby.available_rooms = {0, 3, 7, 15, -1};
  expectSameBytesAndRoundTrip(MSG_LOBBY_STATE, lobby);
  expectSameBytesAndRoundTrip(MSG_LOBBY_STATE, LobbyState{});

  RoomState room;
  room.state = RS_PLAYING;
  room.current_room = 9;
  room.num_connected = 3;
  room.player_index = 2;
  room.nicknames = {"ann", "", std::string(40, 'x'), "d"};
  room.pings = {1, 0, 0xffffffffu, 12};
  expectSameBytesAndRoundTrip(MSG_ROOM_STATE, room);

  InputMessage input{};
  input.tick = 0x01020304;
  input.left = true;
  input.target_down = true;
  input.jump = true;
  expectSameBytesAndRoundTrip(MSG_CLIENT_INPUT, input);

  expectSameBytesAndRoundTrip(MSG_GAME_STATE, oddGameState());
  expectSameBytesAndRoundTrip(MSG_GAME_STATE, GameState{});
  expectSameBytesAndRoundTrip(MSG_PING, PingMessage{0x89abcdefu});
}

// A six-byte ping encoded into a buffer that held a 223-byte game state must replace it outright,
// not append to it or leave its tail behind.
TEST(WireArchive, ReusedBufferHoldsOnlyTheLatestMessage) {
  std::string buffer;
  encodeMessageInto(buffer, MSG_GAME_STATE, oddGameState());
  ASSERT_EQ(buffer.size(), 223u);
  encodeMessageInto(buffer, MSG_PING, PingMessage{5});
  EXPECT_EQ(buffer, cerealBytes(MSG_PING, PingMessage{5}));
}

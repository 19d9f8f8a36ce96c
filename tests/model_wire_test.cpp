/*
 * Pins the exact bytes encodeMessage writes for each message kind and checks how MessageReader
 * decodes them. The decode checks cover round trips, ignored trailing bytes, and DecodeError on
 * input that is too short or whose count claims more than is left. Every message starts with a
 * two-byte little-endian tag, and numbers follow low byte first. Each string or list carries an
 * eight-byte count before its elements. The expected messages are built by hand from these rules,
 * so any change to field order or width fails here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "network_signals.h"

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The tag check is non-fatal, so the record is still decoded after a wrong tag.
template <class Record>
Record decodeAs(const std::string& message, uint16_t expected_tag) {
  MessageReader reader(message.data(), message.size());
  EXPECT_EQ(reader.readTag(), expected_tag);
  return reader.readRecord<Record>();
}

std::string raw(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// Writes v as eight bytes, low byte first, which is the form of a string or list count.
void appendU64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

TEST(WireEncoding, InputForTickOneWithUpAndHit) {
  InputMessage in{};
  in.tick = 1;
  in.up = true;
  in.hit = true;
  // Two tag bytes, then tick 1 as four bytes, then one byte per flag, with up as the first flag
  // byte and hit as the last: sixteen bytes in all.
  const std::vector<uint8_t> expected = {0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(bytes(encodeMessage(MSG_CLIENT_INPUT, in)), expected);
}

TEST(WireEncoding, LobbyListingRoomsZeroAndFive) {
  LobbyState lobby;
  lobby.available_rooms = {0, 5};
  // Tag 0, count 2, then each room as a four-byte int: 2 + 8 + 8 = 18 bytes. An empty list keeps
  // only the tag and the count, 10 bytes.
  const std::vector<uint8_t> expected = {0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0};
  EXPECT_EQ(bytes(encodeMessage(MSG_LOBBY_STATE, lobby)), expected);
  EXPECT_EQ(encodeMessage(MSG_LOBBY_STATE, LobbyState{}).size(), 10u);
}

TEST(WireEncoding, ListRequest) {
  RoomRequest request;
  request.command = RR_LIST_ROOMS;
  // Tag 1, command 1 in two bytes, desired_room left at -1 as four 0xff bytes, then a zero count
  // for the empty nickname. Three nickname bytes make 19.
  const std::vector<uint8_t> expected = {0x01, 0x00, 0x01, 0x00, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes(encodeMessage(MSG_ROOM_REQUEST, request)), expected);
  request.command = RR_MAKE_ROOM;
  request.nickname = "bob";
  EXPECT_EQ(encodeMessage(MSG_ROOM_REQUEST, request).size(), 19u);
}

TEST(WireEncoding, RoomStateWithEmptyNicknamesIs64Bytes) {
  RoomState room;
  room.pings = {1, 2, 3, 0xdeadbeef};
  const std::string msg = encodeMessage(MSG_ROOM_STATE, room);
  // Tag, state in two bytes, then current_room, num_connected and player_index at four bytes each.
  // Then come four eight-byte nickname counts and four four-byte pings: 2+2+12+32+16 = 64, so the
  // pings start at byte 48. Nicknames of 2+0+3+1 bytes raise it to 70.
  ASSERT_EQ(msg.size(), 64u);
  const std::vector<uint8_t> b = bytes(msg);
  EXPECT_EQ(b[0], 0x03);
  EXPECT_EQ(b[4], 0xff);  // current_room -1
  EXPECT_EQ(b[12], 0xff); // player_index -1
  uint32_t ping3 = 0;
  std::memcpy(&ping3, msg.data() + 60, 4);
  EXPECT_EQ(ping3, 0xdeadbeefu);
  uint32_t ping0 = 0;
  std::memcpy(&ping0, msg.data() + 48, 4);
  EXPECT_EQ(ping0, 1u);
  room.nicknames = {"ab", "", "cde", "f"};
  EXPECT_EQ(encodeMessage(MSG_ROOM_STATE, room).size(), 70u);
}

TEST(WireEncoding, GameStatePackedLayout) {
  GameState s;
  s.ball_owner = -1;
  s.timer = 0.5f;
  s.ball.pos = {1.0f, 2.0f, 3.0f};
  s.tick = 0x01020304;
  const std::string msg = encodeMessage(MSG_GAME_STATE, s);
  // Checks these offsets: ball z at 122, tick at 206 to 209 low byte first, and last_server at
  // 214, expected as 1 though it is left unset. Bytes 215 and 216 are 0xff with ball_owner -1. The
  // last four bytes hold 0.5f, which is 0x3f000000 stored low byte first.
  ASSERT_EQ(msg.size(), 223u);
  const std::vector<uint8_t> b = bytes(msg);
  EXPECT_EQ(b[0], 0x04);
  EXPECT_EQ(b[215], 0xff);
  EXPECT_EQ(b[216], 0xff);
  EXPECT_EQ((std::vector<uint8_t>(b.begin() + 219, b.end())), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x3f}));
  float ball_z = 0;
  std::memcpy(&ball_z, msg.data() + 122, 4);
  EXPECT_EQ(ball_z, 3.0f);
  EXPECT_EQ(b[206], 0x04);  // tick, little-endian
  EXPECT_EQ(b[209], 0x01);
  EXPECT_EQ(b[214], 0x01);  // last_server
}

TEST(WireEncoding, PingAndItsEcho) {
  PingMessage ping{1000};
  // 1000 is 0x3e8, so e8 03 follows the tag. Decoding and re-encoding must give the same six
  // bytes.
  const std::vector<uint8_t> expected = {0x05, 0x00, 0xe8, 0x03, 0x00, 0x00};
  const std::string msg = encodeMessage(MSG_PING, ping);
  EXPECT_EQ(bytes(msg), expected);
  EXPECT_EQ(bytes(encodeMessage(MSG_PING, decodeAs<PingMessage>(msg, MSG_PING))), expected);
}

TEST(WireDecoding, RoundTripsOfEveryRecord) {
  RoomRequest request;
  request.command = RR_JOIN_ROOM;
  request.desired_room = 7;
  // A UTF-8 name with a two-byte letter: counts are of bytes, so all four bytes must come back
  // whole.
  request.nickname = "Zoë";
  RoomRequest r = decodeAs<RoomRequest>(encodeMessage(MSG_ROOM_REQUEST, request), MSG_ROOM_REQUEST);
  EXPECT_EQ(r.command, RR_JOIN_ROOM);
  EXPECT_EQ(r.desired_room, 7);
  EXPECT_EQ(r.nickname, "Zoë");

  LobbyState lobby;
  lobby.available_rooms = {0, 3, 15};
  EXPECT_EQ(decodeAs<LobbyState>(encodeMessage(MSG_LOBBY_STATE, lobby), MSG_LOBBY_STATE).available_rooms,
            lobby.available_rooms);

  RoomState room;
  room.state = RS_PLAYING;
  room.current_room = 4;
  room.num_connected = 3;
  room.player_index = 2;
  room.nicknames = {"a", "", "ccc", "dddddddddddd"};
  // 70000 needs more than 16 bits, so pings must keep their full width through a round trip.
  room.pings = {5, 0, 70000, 4};
  RoomState rr = decodeAs<RoomState>(encodeMessage(MSG_ROOM_STATE, room), MSG_ROOM_STATE);
  EXPECT_EQ(rr.state, RS_PLAYING);
  EXPECT_EQ(rr.current_room, 4);
  EXPECT_EQ(rr.num_connected, 3);
  EXPECT_EQ(rr.player_index, 2);
  EXPECT_EQ(rr.nicknames, room.nicknames);
  EXPECT_EQ(rr.pings, room.pings);

  InputMessage in{};
  in.tick = 123456;
  in.down = in.target_left = in.jump = true;
  InputMessage ri = decodeAs<InputMessage>(encodeMessage(MSG_CLIENT_INPUT, in), MSG_CLIENT_INPUT);
  EXPECT_EQ(ri.tick, 123456u);
  EXPECT_TRUE(ri.down && ri.target_left && ri.jump);
  EXPECT_FALSE(ri.up || ri.left || ri.right || ri.target_up || ri.target_down || ri.target_right || ri.hit);

  GameState s;
  s.p3.pos = {410.5f, 12.25f, 3.0f};
  s.landing_zone.pos.x = -7.0f;
  s.team2_score = 65535;
  s.tick = 99;
  s.ball_state = BALL_STATE_SECOND_PASS;
  s.last_server = 4;
  s.ball_owner = -3;
  s.can_owner_move = true;
  s.timer = 1.75f;
  GameState rs = decodeAs<GameState>(encodeMessage(MSG_GAME_STATE, s), MSG_GAME_STATE);
  EXPECT_EQ(encodeMessage(MSG_GAME_STATE, rs), encodeMessage(MSG_GAME_STATE, s));

  PingMessage ping{0xfffffffa};
  EXPECT_EQ(decodeAs<PingMessage>(encodeMessage(MSG_PING, ping), MSG_PING).server_send_time, 0xfffffffau);
}

TEST(WireDecoding, TrailingBytesAreIgnored) {
  std::string msg = encodeMessage(MSG_PING, PingMessage{1000});
  msg.push_back('\x7f');
  // The reader stops after the record's own bytes, so an extra byte after the ping does not fail
  // the decode.
  EXPECT_EQ(decodeAs<PingMessage>(msg, MSG_PING).server_send_time, 1000u);
}

TEST(WireDecoding, ShortMessagesFail) {
  const std::string ping = encodeMessage(MSG_PING, PingMessage{1000});
  {
    // Five of the six bytes: the tag reads, but the four-byte time is one byte short.
    MessageReader reader(ping.data(), 5);
    EXPECT_EQ(reader.readTag(), MSG_PING);
    EXPECT_THROW(reader.readRecord<PingMessage>(), DecodeError);
  }
  // A tag needs two bytes, so lengths 0 and 1 fail at readTag itself.
  for (size_t len : {0u, 1u}) {
    MessageReader reader(ping.data(), len);
    EXPECT_THROW(reader.readTag(), DecodeError) << len;
  }
  InputMessage in{};
  const std::string input = encodeMessage(MSG_CLIENT_INPUT, in);
  // Fifteen of the sixteen bytes cut off the hit flag, the last byte.
  MessageReader reader(input.data(), 15);
  reader.readTag();
  EXPECT_THROW(reader.readRecord<InputMessage>(), DecodeError);
}

TEST(WireDecoding, LyingCountsFailBeforeAllocating) {
  struct Case {
    const char* what;
    std::string message;
    uint16_t tag;
  };
  std::vector<Case> cases;
  {
    // Tag 1, command 2 and desired_room 3, then an eight-byte nickname count. The last test
    // accepts this same prefix.
    std::string m = raw({0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00});
    appendU64(m, 4);  // nickname says 4 bytes, 3 follow
    m += "abc";
    cases.push_back({"nickname one byte short", m, MSG_ROOM_REQUEST});
  }
  {
    std::string m = raw({0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00});
    // A count no message could hold must be refused by comparing it with the bytes left, before
    // any attempt to allocate it.
    appendU64(m, 1ull << 62);
    m += "abc";
    cases.push_back({"nickname of 2^62 bytes", m, MSG_ROOM_REQUEST});
  }
  {
    std::string m = raw({0x00, 0x00});
    appendU64(m, 1ull << 63);
    m += raw({0, 0, 0, 0});
    cases.push_back({"lobby list of 2^63 rooms", m, MSG_LOBBY_STATE});
  }
  {
    std::string m = raw({0x00, 0x00});
    appendU64(m, 3);
    // Three ints need twelve bytes, so one byte short must fail even though the count is small.
    m += raw({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0});  // 11 bytes for 3 ints
    cases.push_back({"lobby list one byte short", m, MSG_LOBBY_STATE});
  }
  {
    // Tag 3, state 0, current_room 0, num_connected 1 and player_index 0. Then a first nickname of
    // zero bytes and a second whose count is the largest 64-bit value.
    std::string m = raw({0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
    appendU64(m, 0);
    appendU64(m, ~0ull);
    cases.push_back({"room state nickname of 2^64-1 bytes", m, MSG_ROOM_STATE});
  }
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    MessageReader reader(c.message.data(), c.message.size());
    ASSERT_EQ(reader.readTag(), c.tag) << c.what;
    switch (c.tag) {
      case MSG_ROOM_REQUEST: EXPECT_THROW(reader.readRecord<RoomRequest>(), DecodeError) << c.what; break;
      case MSG_LOBBY_STATE: EXPECT_THROW(reader.readRecord<LobbyState>(), DecodeError) << c.what; break;
      case MSG_ROOM_STATE: EXPECT_THROW(reader.readRecord<RoomState>(), DecodeError) << c.what; break;
    }
    // A refused count must not have tried to reserve its size first.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.what;
  }
}

TEST(WireDecoding, ExactCountAtTheEndIsAccepted) {
  // The count equals exactly the bytes left, so a count equal to what remains is accepted, not
  // only one below it.
  std::string m = raw({0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00});
  appendU64(m, 3);
  m += "abc";
  RoomRequest r = decodeAs<RoomRequest>(m, MSG_ROOM_REQUEST);
  EXPECT_EQ(r.nickname, "abc");
  EXPECT_EQ(r.desired_room, 3);
}

// The client's connection against a stand-in server on loopback: the bytes of
// every request, ping echoes, inputs sent tick by tick, and the draining of
// received messages in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/game.h"
#include "support/child_process.h"
#include "support/client_fixtures.h"
#include "support/game_test_access.h"
#include "support/stand_in_server.h"

namespace {

using namespace std::chrono_literals;
using A = GameTestAccess;

// Runs the test in a fresh directory whose server_config.txt names the peer.
class ConnectedClient : public ::testing::Test {
 protected:
  // The peer must be listening before its address goes into server_config.txt; the optional lets
  // the directory be made only once that address is known.
  void SetUp() override {
    ASSERT_TRUE(peer_.listening());
    dir_.emplace("kelvaro-client", peer_.address() + "\n");
  }

  // Starts the client and runs both ends until the connection is up.
  void connect(Client& client) {
    client.start();
    // One pass of callbacks before the wait, so the attempt started by start gets going before the
    // loop polls.
    client.runCallbacks();
    // Up means both ends agree: the client's own flag and the peer having accepted a connection;
    // both sides are pumped every 2 ms for up to 5 s.
    ASSERT_TRUE(waitUntil(
        [&] {
          client.runCallbacks();
          peer_.pump();
          return client.connected && !peer_.connected.empty();
        },
        5s, 2ms));
  }

  // Runs the peer until it holds `count` messages.
  void receive(size_t count) {
    // Waits for at least `count` messages, so earlier ones already held count toward it.
    ASSERT_TRUE(pumpUntil([&] { peer_.pump(); }, [&] { return peer_.received.size() >= count; }, 5s))
        << "peer has " << peer_.received.size() << " of " << count;
  }

  StandInServer peer_;
  std::optional<ConfigDirectory> dir_;
};

TEST_F(ConnectedClient, RequestsLeaveWithTheirRecordsAndSizes) {
  Client client;
  connect(client);
  client.updateRoomList();
  client.nickname = "abc";
  client.makeRoom();
  client.joinRoom(3);
  // 65535 is sent as given and is expected back unchanged, so the room number is not checked
  // against the room count on the way out.
  client.joinRoom(65535);
  receive(4);

  struct Expected {
    uint16_t command;
    int desired_room;
    std::string nickname;
    size_t size;
  };
  // Sizes differ only by the nickname: 19 - 16 = 3, the length of "abc"; the list request carries
  // an empty nickname.
  const Expected expected[] = {
      {RR_LIST_ROOMS, -1, "", 16},
      {RR_MAKE_ROOM, -1, "abc", 19},
      {RR_JOIN_ROOM, 3, "abc", 19},
      {RR_JOIN_ROOM, 65535, "abc", 19},
  };
  ASSERT_EQ(peer_.received.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& bytes = peer_.received[i].bytes;
    EXPECT_EQ(bytes.size(), expected[i].size);
    MessageReader reader(bytes.data(), bytes.size());
    EXPECT_EQ(reader.readTag(), MSG_ROOM_REQUEST);
    const auto request = reader.readRecord<RoomRequest>();
    EXPECT_EQ(request.command, expected[i].command);
    EXPECT_EQ(request.desired_room, expected[i].desired_room);
    EXPECT_EQ(request.nickname, expected[i].nickname);
  }
}

TEST_F(ConnectedClient, PingIsEchoedUnchanged) {
  Client client;
  connect(client);
  const net::HConnection to = peer_.connected.front();
  // Zero, a mid value and one with the top bit set; each must come back bit for bit.
  for (const uint32_t sent : {0u, 123456u, 0xDEADBEEFu}) {
    SCOPED_TRACE(sent);
    // Cleared so that the first message received after this send is the echo of this ping.
    peer_.received.clear();
    peer_.send(to, MSG_PING, PingMessage{sent});
    ASSERT_TRUE(waitUntil(
        [&] {
          client.runCallbacks();
          // processIncomingMessages is where the client reads the ping and sends the echo;
          // callbacks alone would not answer.
          client.processIncomingMessages();
          peer_.pump();
          return !peer_.received.empty();
        },
        5s, 2ms));
    const auto& bytes = peer_.received.front().bytes;
    // The echo equals the peer's own encoding of the same ping, all 6 bytes.
    EXPECT_EQ(bytes, encodeMessage(MSG_PING, PingMessage{sent}));
    EXPECT_EQ(bytes.size(), 6u);
  }
}

TEST_F(ConnectedClient, DrainsEveryMessageInOrderAndGoesOnAfterOneItCannotDecode) {
  Client client;
  connect(client);
  const net::HConnection to = peer_.connected.front();
  std::string truncated = encodeMessage(MSG_ROOM_STATE, makeRoomState(RS_WAITING, 2, 9));
  // Three bytes short, the room state cannot be decoded; it is sent raw because peer_.send would
  // encode it whole.
  truncated.resize(truncated.size() - 3);

  peer_.send(to, MSG_LOBBY_STATE, LobbyState{{1, 2}});
  peer_.send(to, MSG_ROOM_STATE, makeRoomState(RS_PLAYING, 1, 5));
  net::NetworkingSockets()->SendMessageToConnection(to, truncated.data(), static_cast<uint32_t>(truncated.size()),
                                                    net::kSendReliable);
  // The last lobby state is the marker: rooms becoming {6} shows every message before it was
  // drained, in order.
  peer_.send(to, MSG_LOBBY_STATE, LobbyState{{6}});

  ::testing::internal::CaptureStdout();
  const bool done = waitUntil(
      [&] {
        client.runCallbacks();
        client.processIncomingMessages();
        return client.rooms == std::vector<int>{6};
      },
      5s, 2ms);
  // Captured output is taken back before any assertion, so the capture ends even when the wait
  // failed.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done);
  ASSERT_TRUE(client.room_state.has_value());
  // Room 5 from the whole room state remains; the truncated one (room 9) was dropped without
  // touching it.
  EXPECT_EQ(client.room_state->current_room, 5);
  EXPECT_EQ(client.room_state->state, RS_PLAYING);
  EXPECT_NE(out.find("WARNING: dropped a message from the server that could not be decoded"), std::string::npos);
}

TEST_F(ConnectedClient, EachTicksInputIsSentAsItsStateIsPredicted) {
  Game game;
  Client& client = A::client(game);
  connect(client);
  // A playing room makes play_game simulate ticks and send inputs.
  client.room_state = makeRoomState(RS_PLAYING, 1);
  resetGameState(client.game_state);

  // Frames of one tick: by the time tick t is stored, its input has left.
  for (uint32_t t = 0; t < 5; ++t) {
    // One tick's length per frame, so each frame advances exactly one tick.
    A::delta_time(game) = DESIRED_TICK_LENGTH;
    game.play_game();
    ASSERT_EQ(client.input_history.back().first.tick, t);
    receive(t + 1);
    MessageReader reader(peer_.received[t].bytes.data(), peer_.received[t].bytes.size());
    EXPECT_EQ(reader.readTag(), MSG_CLIENT_INPUT);
    EXPECT_EQ(reader.readRecord<InputMessage>().tick, t);
  }

  // Half a second: 32 inputs with consecutive ticks, 16 bytes each, no key held.
  A::delta_time(game) = 0.5;
  game.play_game();
  receive(5 + 32);
  ASSERT_EQ(peer_.received.size(), 37u);
  std::vector<uint32_t> ticks;
  for (uint32_t i = 0; i < 32; ++i) {
    const auto& bytes = peer_.received[5 + i].bytes;
    EXPECT_EQ(bytes.size(), 16u);
    MessageReader reader(bytes.data(), bytes.size());
    EXPECT_EQ(reader.readTag(), MSG_CLIENT_INPUT);
    const auto input = reader.readRecord<InputMessage>();
    ticks.push_back(input.tick);
    EXPECT_FALSE(input.up || input.down || input.left || input.right || input.target_up || input.target_down ||
                 input.target_left || input.target_right || input.jump || input.hit);
  }
  // Unreliable messages may be reordered on the way; the set must be whole.
  std::sort(ticks.begin(), ticks.end());
  // After sorting, the ticks must be exactly 5..36 with none missing or repeated.
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(ticks[i], 5 + i);
}

}  // namespace

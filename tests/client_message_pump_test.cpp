// Handling of the server's messages, fed as hand-built byte sequences: room
// list, room state and the reset at the start of a match, reconciliation of
// server states with the prediction, and messages that cannot be decoded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "support/client_fixtures.h"
#include "support/game_test_access.h"

namespace {

using A = GameTestAccess;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Encodes the record under the tag and feeds it through the same handler the client uses for
// received bytes.
template <class Record>
void deliver(Client& client, uint16_t tag, const Record& record) {
  A::handleMessage(client, encodeMessage(tag, record));
}

// Varied buttons, so that a replay with wrong inputs or the wrong player shows.
InputMessage inputFor(uint32_t tick) {
  // Tick 0 gives down and target_up without right, tick 1 gives right alone, and tick 2 gives
  // right and down.
  InputMessage input{};
  input.tick = tick;
  input.right = tick % 3 != 0;
  input.down = tick % 2 == 0;
  input.target_up = tick % 5 == 0;
  return input;
}

// A client in a playing room, with a history of `ticks` predicted ticks
// built as the match scene builds it.
void playTicks(Client& client, int player, uint32_t first_tick, uint32_t ticks) {
  // Each tick is predicted first and saved after, so every entry pairs an input with the state
  // that follows it, in the order the match scene test checks.
  for (uint32_t t = first_tick; t < first_tick + ticks; ++t) {
    const InputMessage input = inputFor(t);
    predictTick(client.game_state, input, player);
    client.saveFrame(input);
  }
}

void startMatch(Client& client, int player) {
  // A room state that switches to playing, which also resets the prediction, as RoomStateHandling
  // checks.
  deliver(client, MSG_ROOM_STATE, makeRoomState(RS_PLAYING, player));
}

// Lets whole histories be compared byte for byte rather than field by field.
std::vector<std::string> historyBytes(const Client& client) {
  std::vector<std::string> out;
  for (const auto& entry : client.input_history) out.push_back(exactBytes(entry.second));
  return out;
}

// Offsets far larger than the small ones the tolerance test applies, so states moved this way
// always count as differing.
GameState movedFar(GameState state) {
  state.p3.pos.x -= 40.0f;
  state.ball.pos.y -= 12.0f;
  return state;
}

constexpr int kPlayer = 2;

// Offsets of 0.79 and 0.5 on positions, 0.3 on a velocity and 0.7 on the timer all lie within the
// tolerance: nothing is printed and the history and prediction are untouched.
TEST(Reconciliation, StateWithinToleranceChangesNothing) {
  Client client;
  startMatch(client, kPlayer);
  playTicks(client, kPlayer, 0, 10);
  const auto history = historyBytes(client);
  const auto predicted = exactBytes(client.game_state);

  GameState server = client.input_history[4].second;
  server.p1.pos.x += 0.79f;
  server.p3.pos.y -= 0.5f;
  server.ball.vel.z += 0.3f;
  server.timer -= 0.7f;
  // Makes sure the edits really changed the bytes, so the test cannot pass with an unchanged
  // state.
  ASSERT_NE(exactBytes(server), history[4]);

  CaptureStdout();
  deliver(client, MSG_GAME_STATE, server);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(historyBytes(client), history);
  EXPECT_EQ(exactBytes(client.game_state), predicted);
}

TEST(Reconciliation, DifferingStateForTheNewestTickIsAdoptedAsIs) {
  Client client;
  startMatch(client, kPlayer);
  playTicks(client, kPlayer, 0, 10);
  const auto history = historyBytes(client);

  // Correcting the newest tick leaves nothing to replay: that entry and the current state both
  // become the server state, and entries 0 to 8 keep their bytes.
  const GameState server = movedFar(client.input_history.back().second);
  deliver(client, MSG_GAME_STATE, server);

  EXPECT_EQ(exactBytes(client.game_state), exactBytes(server));
  EXPECT_EQ(exactBytes(client.input_history.back().second), exactBytes(server));
  const auto after = historyBytes(client);
  EXPECT_TRUE(std::equal(history.begin(), history.end() - 1, after.begin()));
}

TEST(Reconciliation, DifferingOlderStateIsReplayedThroughEveryLaterInput) {
  // The differing tick at the front, in the middle and one before the newest.
  for (const uint32_t corrected : {0u, 3u, 8u}) {
    SCOPED_TRACE(corrected);
    Client client;
    startMatch(client, kPlayer);
    playTicks(client, kPlayer, 0, 10);
    const auto history = historyBytes(client);
    const GameState predicted_newest = client.game_state;

    const GameState server = movedFar(client.input_history[corrected].second);
    deliver(client, MSG_GAME_STATE, server);

    // Replayed by hand: our player's stored input, then the world step.
    GameState expected = server;
    for (uint32_t t = 0; t < 10; ++t) {
      const auto& [input, stored] = client.input_history[t];
      if (t < corrected) {
        EXPECT_EQ(exactBytes(stored), history[t]);
      } else if (t == corrected) {
        EXPECT_EQ(exactBytes(stored), exactBytes(server));
      } else {
        predictTick(expected, input, kPlayer);
        EXPECT_EQ(exactBytes(stored), exactBytes(expected)) << "tick " << t;
      }
    }
    // Replay ends at the newest entry, so the current state stays at tick 9.
    EXPECT_EQ(client.game_state.tick, 9u);
    EXPECT_EQ(exactBytes(client.game_state), exactBytes(expected));
    // The correction is carried through to the newest tick.
    EXPECT_LT(client.game_state.p3.pos.x, predicted_newest.p3.pos.x - 10.0f);
  }
}

TEST(Reconciliation, SameStateTwiceChangesNothingTheSecondTime) {
  struct Case {
    const char* name;
    bool differs;
  };
  // After the first delivery the entry equals the server state in both cases, so the second
  // delivery falls within tolerance and does nothing, printing nothing.
  for (const Case c : {Case{"matching", false}, Case{"correcting", true}}) {
    SCOPED_TRACE(c.name);
    Client client;
    startMatch(client, kPlayer);
    playTicks(client, kPlayer, 0, 10);
    GameState server = client.input_history[5].second;
    if (c.differs) server = movedFar(server);

    deliver(client, MSG_GAME_STATE, server);
    const auto history = historyBytes(client);
    const auto predicted = exactBytes(client.game_state);

    CaptureStdout();
    deliver(client, MSG_GAME_STATE, server);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(historyBytes(client), history);
    EXPECT_EQ(exactBytes(client.game_state), predicted);
  }
}

TEST(Reconciliation, TickNotInTheHistoryPrintsTheNotFoundLine) {
  struct Case {
    const char* name;
    uint32_t history_from;
    uint32_t history_ticks;
    uint32_t server_tick;
  };
  // With a capacity of 300, 350 ticks keep only ticks 50 to 349, so tick 49 is gone; tick 10 is
  // one past the newest; an empty history matches nothing.
  const Case cases[] = {
      {"empty history", 0, 0, 0},
      {"not predicted yet", 0, 10, 10},
      {"far ahead", 0, 10, 4000000000u},
      {"older than the oldest entry", 0, 350, 49},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    startMatch(client, kPlayer);
    playTicks(client, kPlayer, c.history_from, c.history_ticks);
    const auto history = historyBytes(client);
    const auto predicted = exactBytes(client.game_state);

    GameState server = client.game_state;
    server.tick = c.server_tick;
    server = movedFar(server);
    CaptureStdout();
    deliver(client, MSG_GAME_STATE, server);
    // The line names the missing tick and the current state's tick, and nothing else changes.
    EXPECT_EQ(GetCapturedStdout(), "we didn't find id: " + std::to_string(c.server_tick) +
                                       " and we're on id: " + std::to_string(client.game_state.tick) + "\n");
    EXPECT_EQ(historyBytes(client), history);
    EXPECT_EQ(exactBytes(client.game_state), predicted);
  }
}

TEST(Reconciliation, GameStateIsDroppedUnlessTheRoomPlays) {
  struct Case {
    const char* name;
    bool has_room_state;
    uint16_t state;
  };
  // An absent room state and a waiting one both drop game states silently, even for a tick not in
  // the history, which would otherwise print the not-found line.
  for (const Case c : {Case{"before any room state", false, RS_WAITING}, Case{"while waiting", true, RS_WAITING}}) {
    SCOPED_TRACE(c.name);
    Client client;
    // A history as if a match had been played.
    startMatch(client, kPlayer);
    playTicks(client, kPlayer, 0, 10);
    if (c.has_room_state) {
      deliver(client, MSG_ROOM_STATE, makeRoomState(c.state, kPlayer));
    } else {
      // Clears the room state that the match start set, leaving the history in place.
      client.room_state.reset();
    }
    const auto history = historyBytes(client);
    const auto predicted = exactBytes(client.game_state);

    CaptureStdout();
    deliver(client, MSG_GAME_STATE, movedFar(client.input_history[3].second));
    GameState unknown_tick = client.game_state;
    unknown_tick.tick = 500;
    deliver(client, MSG_GAME_STATE, unknown_tick);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(historyBytes(client), history);
    EXPECT_EQ(exactBytes(client.game_state), predicted);
  }
}

// The same state is dropped or adopted depending only on the room state that arrived before it.
TEST(Reconciliation, OrderOfMessagesDecidesWhetherAStateIsReconciled) {
  Client client;
  deliver(client, MSG_ROOM_STATE, makeRoomState(RS_WAITING, kPlayer));
  playTicks(client, kPlayer, 0, 5);
  const GameState server = movedFar(client.input_history[4].second);

  deliver(client, MSG_GAME_STATE, server);  // still waiting: dropped
  EXPECT_NE(exactBytes(client.game_state), exactBytes(server));

  deliver(client, MSG_ROOM_STATE, makeRoomState(RS_PLAYING, kPlayer));
  deliver(client, MSG_GAME_STATE, server);  // playing: adopted
  EXPECT_EQ(exactBytes(client.game_state), exactBytes(server));
}

// The history keeps both matches: indices 0 to 19 hold the old ticks 0 to 19, and indices 20 to 24
// hold the new ticks 0 to 4.
TEST(Reconciliation, EntryLeftFromThePreviousMatchIsMatchedFirstAndEverythingAfterIsReplayed) {
  Client client;
  startMatch(client, kPlayer);
  client.game_state.p1.pos.y += 60.0f;  // so the two matches' states differ
  playTicks(client, kPlayer, 0, 20);    // previous match: ticks 0 to 19
  deliver(client, MSG_ROOM_STATE, makeRoomState(RS_WAITING, kPlayer));
  startMatch(client, kPlayer);        // new match: ticks 0 to 4
  playTicks(client, kPlayer, 0, 5);
  ASSERT_EQ(client.input_history.size(), 25u);

  // Tick 2 of the new match differs from the old match's entry of tick 2.
  const GameState server = client.input_history[22].second;
  // The state for the new tick 2 differs from the old match's tick 2 entry, so the first entry
  // with that tick is found but must be corrected.
  ASSERT_NE(server, client.input_history[2].second);
  deliver(client, MSG_GAME_STATE, server);

  // That old entry is overwritten, and every later entry, 3 to 24 across both matches, is replayed
  // with its stored input, ending at the new match's tick 4.
  GameState expected = server;
  EXPECT_EQ(exactBytes(client.input_history[2].second), exactBytes(server));
  for (size_t i = 3; i < client.input_history.size(); ++i) {
    predictTick(expected, client.input_history[i].first, kPlayer);
    EXPECT_EQ(exactBytes(client.input_history[i].second), exactBytes(expected)) << "entry " << i;
  }
  EXPECT_EQ(exactBytes(client.game_state), exactBytes(expected));
  EXPECT_EQ(client.game_state.tick, 4u);
}

TEST(RoomStateHandling, SwitchToPlayingAloneResetsThePrediction) {
  struct Case {
    const char* name;
    bool has_stored;
    uint16_t stored;
    uint16_t received;
    bool resets;
  };
  // Only a switch into playing, from waiting or from no room state at all, resets; the history is
  // never cleared either way.
  const Case cases[] = {
      {"first room state already playing", false, 0, RS_PLAYING, true},
      {"waiting to playing", true, RS_WAITING, RS_PLAYING, true},
      {"playing to playing", true, RS_PLAYING, RS_PLAYING, false},
      {"playing to waiting", true, RS_PLAYING, RS_WAITING, false},
      {"waiting to waiting", true, RS_WAITING, RS_WAITING, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    if (c.has_stored) client.room_state = makeRoomState(c.stored, 1);
    playTicks(client, 1, 0, 40);
    // The score and tick are changed so that a reset shows in the bytes.
    client.game_state.team1_score = 3;
    client.game_state.tick = 39;
    const GameState before = client.game_state;
    const size_t history_size = client.input_history.size();

    // Player index 3 and room 7 differ from what was stored, and an empty nickname and a ping near
    // the uint32 limit check that every field is kept as received.
    RoomState received = makeRoomState(c.received, 3, 7);
    received.nicknames = {"w", "x", "", "z"};
    received.pings = {1, 2, 3, 4000000000u};
    deliver(client, MSG_ROOM_STATE, received);

    GameState expected = before;
    if (c.resets) resetGameState(expected);
    EXPECT_EQ(exactBytes(client.game_state), exactBytes(expected));
    EXPECT_EQ(client.input_history.size(), history_size);
    ASSERT_TRUE(client.room_state.has_value());
    EXPECT_EQ(client.room_state->state, c.received);
    EXPECT_EQ(client.room_state->current_room, 7);
    EXPECT_EQ(client.room_state->player_index, 3);
    EXPECT_EQ(client.room_state->nicknames, received.nicknames);
    EXPECT_EQ(client.room_state->pings, received.pings);
  }
}

// Each list replaces the previous one whole, and an empty list clears it.
TEST(LobbyStateHandling, ReplacesTheRoomListWhole) {
  Client client;
  deliver(client, MSG_LOBBY_STATE, LobbyState{{0, 3, 15}});
  EXPECT_EQ(client.rooms, (std::vector<int>{0, 3, 15}));
  deliver(client, MSG_LOBBY_STATE, LobbyState{{7}});
  EXPECT_EQ(client.rooms, (std::vector<int>{7}));
  deliver(client, MSG_LOBBY_STATE, LobbyState{});
  EXPECT_TRUE(client.rooms.empty());
}

TEST(MessageHandling, UnexpectedTagPrintsAWarningAndChangesNothing) {
  // Client-to-server tags and unknown values are all rejected, with the numeric tag in the
  // warning, and the record body is never applied.
  for (const uint16_t tag : {MSG_ROOM_REQUEST, MSG_CLIENT_INPUT, uint16_t{6}, uint16_t{65535}}) {
    SCOPED_TRACE(tag);
    Client client;
    client.rooms = {1, 2};
    CaptureStdout();
    deliver(client, tag, LobbyState{{9}});
    EXPECT_EQ(GetCapturedStdout(),
              "WARN: we got an unexpected message type from the server: " + std::to_string(tag) + "\n");
    EXPECT_EQ(client.rooms, (std::vector<int>{1, 2}));
    EXPECT_FALSE(client.room_state.has_value());
  }
}

TEST(MessageHandling, MessageThatCannotBeDecodedWholeIsDroppedAndTheNextIsHandled) {
  const std::string room_state = encodeMessage(MSG_ROOM_STATE, makeRoomState(RS_PLAYING, 1));
  const std::string lobby = encodeMessage(MSG_LOBBY_STATE, LobbyState{{4, 5}});
  std::string game_state = encodeMessage(MSG_GAME_STATE, GameState{});

  // Every prefix of a room-state and a lobby message down to zero bytes, a game state one byte
  // short, and a lobby whose list count exceeds its bytes.
  std::vector<std::string> broken;
  for (size_t cut = 0; cut < room_state.size(); ++cut) broken.push_back(room_state.substr(0, cut));
  for (size_t cut = 0; cut < lobby.size(); ++cut) broken.push_back(lobby.substr(0, cut));
  broken.push_back(game_state.substr(0, game_state.size() - 1));
  // A list count far beyond the bytes that follow.
  std::string lying = lobby;
  lying[2] = '\xff';
  lying[9] = '\x7f';
  broken.push_back(lying);

  Client client;
  client.room_state = makeRoomState(RS_PLAYING, 0);
  playTicks(client, 0, 0, 3);
  const auto history = historyBytes(client);
  const auto predicted = exactBytes(client.game_state);
  for (const auto& bytes : broken) {
    SCOPED_TRACE(bytes.size());
    CaptureStdout();
    A::handleMessage(client, bytes);
    const std::string out = GetCapturedStdout();
    // rfind at position 0 checks that the output begins with the warning.
    EXPECT_EQ(out.rfind("WARNING: dropped a message from the server that could not be decoded", 0), 0u) << out;
    EXPECT_TRUE(client.rooms.empty());
    // The room state set before the broken messages stays, so player_index is still 0.
    EXPECT_EQ(client.room_state->player_index, 0);
    EXPECT_EQ(historyBytes(client), history);
    EXPECT_EQ(exactBytes(client.game_state), predicted);
  }
  // A whole message after all the broken ones is still handled; no failed decode leaves state
  // behind.
  A::handleMessage(client, lobby);
  EXPECT_EQ(client.rooms, (std::vector<int>{4, 5}));
}

TEST(MessageHandling, BytesAfterACompleteRecordAreIgnored) {
  Client client;
  // Decoding stops after the record, so the extra bytes neither fail the message nor change its
  // result.
  A::handleMessage(client, encodeMessage(MSG_LOBBY_STATE, LobbyState{{2}}) + "trailing");
  EXPECT_EQ(client.rooms, (std::vector<int>{2}));
}

}  // namespace

// Watches a client's prediction against the server: takes the client's
// messages off its connection before its own pump does, notes for each server
// state what the client had predicted for that tick, then hands every message
// to the client's own handling in arrival order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "network_signals.h"
#include "support/game_test_access.h"

// A server state as it reached the client, and what the client had predicted
// for that tick at that moment (none if the tick was not stored).
struct PredictionSample {
  GameState server;
  std::optional<GameState> predicted;
};

// `note`, when given, sees every message's bytes first.
inline void takeMessagesNotingPredictions(Client& client, std::vector<PredictionSample>& samples,
                                          const std::function<void(const std::string&)>& note = {}) {
  net::MessagePtr msg;
  while (net::NetworkingSockets()->ReceiveMessagesOnConnection(GameTestAccess::connection(client), &msg, 1) == 1) {
    const std::string bytes(static_cast<const char*>(msg->data()), msg->size());
    msg.reset();
    if (note) note(bytes);
    MessageReader reader(bytes.data(), bytes.size());
    if (bytes.size() >= 2 && reader.readTag() == MSG_GAME_STATE && client.room_state && client.room_state->state == RS_PLAYING) {
      PredictionSample sample{reader.readRecord<GameState>(), std::nullopt};
      for (const auto& [input, stored] : client.input_history) {
        if (input.tick == sample.server.tick) {
          sample.predicted = stored;
          break;
        }
      }
      samples.push_back(sample);
    }
    GameTestAccess::handleMessage(client, bytes);
  }
}

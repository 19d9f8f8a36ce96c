// A match played across a bad network: the server in the test's process, three
// wire-protocol participants and one predicting client, every datagram of each
// through a relay that loses 10% of them and delays the rest by 0 to 40 ms.
// KELVARO_TEST_SEED=<n> replays a run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/client.h"
#include "server/server.h"
#include "support/child_process.h"
#include "support/client_fixtures.h"
#include "support/inputs.h"
#include "support/lossy_relay.h"
#include "support/participant.h"
#include "support/prediction_probe.h"
#include "support/seed.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts a Client whose server_config.txt names `port` on loopback.
void startClientTowards(Client& client, uint16_t port) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string dir = makeTempDir("kelvaro-robust");
  std::ofstream(dir + "/server_config.txt") << "127.0.0.1:" << port << "\n";
  ASSERT_EQ(chdir(dir.c_str()), 0);
  client.start();
  client.runCallbacks();
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(LossyNetwork, MatchOfFourSurvivesLossAndJitterAndThePredictionConverges) {
  const uint64_t seed = testSeed();

  Server server;
  ASSERT_TRUE(server.open(0));
  LossyRelay::Options options;
  options.loss = 0.10;
  options.min_delay_ms = 0;
  options.max_delay_ms = 40;
  options.seed = seed;
  LossyRelay relay(server.boundPort(), options);

  std::vector<std::unique_ptr<Participant>> owned;
  for (int i = 0; i < 3; ++i) {
    owned.push_back(std::make_unique<Participant>(relay.port()));
    owned.back()->auto_echo = true;
  }
  std::vector<Participant*> participants;
  for (auto& p : owned) participants.push_back(p.get());
  Client client;
  startClientTowards(client, relay.port());
  std::vector<PredictionSample> samples;

  const auto pump = [&] {
    server.handleMessages();
    server.runCallbacks();
    client.runCallbacks();
    takeMessagesNotingPredictions(client, samples);
  };
  const auto until = [&](const std::function<bool()>& done, std::chrono::milliseconds bound) {
    return pumpUntil(pump, participants, done, bound);
  };
  const auto playing = [](const Participant& p) {
    const auto states = p.roomStates();
    return !states.empty() && states.back().state == RS_PLAYING;
  };

  ASSERT_TRUE(until([&] { return participants[2]->connected() && client.connected; }, 15s));
  participants[0]->makeRoom("ann");
  ASSERT_TRUE(until([&] { return participants[0]->count(MSG_ROOM_STATE) >= 2; }, 10s));
  participants[1]->joinRoom(0, "bob");
  participants[2]->joinRoom(0, "cy");
  ASSERT_TRUE(until([&] { return server.room(0).room_state.num_connected == 3; }, 10s));
  client.nickname = "pred";
  client.joinRoom(0);
  ASSERT_TRUE(until(
      [&] {
        return playing(*participants[0]) && playing(*participants[1]) && playing(*participants[2]) &&
               client.room_state && client.room_state->state == RS_PLAYING;
      },
      10s));
  const int me = client.room_state->player_index;
  ASSERT_EQ(me, 3);

  // Every player sends one input per tick, as a client's match scene does:
  // random keys for three seconds, then none for three more. The others only
  // walk and aim: a toss or a jump of theirs goes on in the air without their
  // inputs, which the client, replaying only its own, cannot foresee.
  constexpr uint32_t kWalkAndAim = 0xff;
  constexpr uint32_t kJump = 0x100;
  std::mt19937 rng(static_cast<uint32_t>(seed));
  const auto start = Clock::now();
  uint32_t tick = 0;
  const uint32_t keys_until = 3 * 64;
  const uint32_t last_tick = 6 * 64;
  size_t samples_at_rest = 0;
  while (tick <= last_tick) {
    const auto due = start + std::chrono::microseconds(static_cast<int64_t>(tick) * 15625);
    if (Clock::now() >= due) {
      const bool keys = tick < keys_until;
      for (Participant* p : participants) p->sendInput(buttons(tick, keys ? rng() & kWalkAndAim : 0));
      const InputMessage input = buttons(tick, keys ? rng() & (kWalkAndAim | kJump) : 0);
      client.sendInput(input);
      predictTick(client.game_state, input, me);
      client.saveFrame(input);
      if (tick == keys_until + 2 * 64) samples_at_rest = samples.size();
      ++tick;
    }
    pump();
    for (Participant* p : participants) p->poll();
    ASSERT_EQ(server.connectedClientCount(), 4u) << "a connection dropped at tick " << tick;
    std::this_thread::sleep_for(1ms);
  }
  for (Participant* p : participants) ASSERT_FALSE(p->ended());
  ASSERT_TRUE(client.connected);

  // The prediction agrees with every server state of the last second at rest.
  ASSERT_GT(samples.size(), samples_at_rest + 20) << "too few server states reached the client";
  for (size_t i = samples_at_rest; i < samples.size(); ++i) {
    ASSERT_TRUE(samples[i].predicted) << "tick " << samples[i].server.tick;
    EXPECT_TRUE(*samples[i].predicted == samples[i].server) << "tick " << samples[i].server.tick;
  }

  // The maker leaves, which ends the match and freezes the count of state
  // broadcasts; the others are still owed every ping and room state.
  participants[0]->auto_echo = false;
  participants[0]->close();
  participants.erase(participants.begin());
  ASSERT_TRUE(until([&] { return server.room(0).room_state.state == RS_WAITING; }, 15s));
  uint32_t broadcasts = 0;
  {
    std::lock_guard<std::mutex> guard(server.room(0).lock);
    broadcasts = server.room(0).should_ping_counter;
  }
  const size_t pings_owed = 1 + (broadcasts + 127) / 128;  // one at the join, one every 128 broadcasts
  const auto settled = [&] {
    for (Participant* p : participants) {
      const auto states = p->roomStates();
      if (p->pings().size() < pings_owed || states.empty() || states.back().num_connected != 3) return false;
    }
    return true;
  };
  ASSERT_TRUE(until(settled, 10s));
  pumpFor(pump, participants, 300ms);  // nothing more, nothing doubled

  std::cout << "relay forwarded " << relay.forwarded() << " datagrams and dropped " << relay.dropped() << "; "
            << broadcasts << " state broadcasts; " << samples.size() << " server states reached the client\n";
  EXPECT_GT(relay.dropped(), relay.forwarded() / 20);
  for (Participant* p : participants) {
    const auto pings = p->pings();
    EXPECT_EQ(pings.size(), pings_owed);
    for (size_t i = 1; i < pings.size(); ++i) EXPECT_LT(pings[i - 1].server_send_time, pings[i].server_send_time);
    // Room states in the order sent: the count only ever rises to four,
    // stays there while the match runs and ends at three after the leave.
    const auto states = p->roomStates();
    int highest = 0;
    bool left = false;
    for (const RoomState& s : states) {
      if (s.num_connected == 3 && highest == 4) left = true;
      if (left) {
        EXPECT_EQ(s.num_connected, 3);
        EXPECT_EQ(s.state, RS_WAITING);
      } else {
        EXPECT_GE(s.num_connected, highest);
        EXPECT_EQ(s.state == RS_PLAYING, s.num_connected == 4);
        highest = s.num_connected;
      }
    }
    EXPECT_TRUE(left);
  }
}

}  // namespace

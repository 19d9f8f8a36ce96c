// A whole match across a bad network, against kelvaro-server: three
// wire-protocol participants and one predicting client play one match through a
// relay that loses a share of the datagrams each way, delays the rest by
// 100 ms ± 10 ms and holds back about 3 % of them so that later ones overtake
// them. Keys are pressed in spells of three seconds with three-second rests
// between. Checks, and exits 1 when one fails:
//   - no connection ends, on either side, until the maker leaves at the end;
//   - reliable messages arrive whole and in order: from the start of the match
//     every player receives the same sequence of room states and of pings, each
//     message of its exact size;
//   - the client's prediction agrees with every server state of the last second
//     of each rest.
//
//   kelvaro-lossy [--seconds N] [--loss P] [--seed N] [--short]
//   --short: 25 s at 20 % loss, as the test suite runs it. Defaults: 600 s, 20 %.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "network_signals.h"
#include "server/server.h"
#include "support/child_process.h"
#include "support/client_fixtures.h"
#include "support/inputs.h"
#include "support/lossy_relay.h"
#include "support/participant.h"
#include "support/prediction_probe.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kTicksPerSecond = 64;
constexpr uint32_t kSpell = 3 * kTicksPerSecond;  // ticks of keys, then as many of rest
constexpr uint32_t kWalkAndAim = 0xff;
constexpr uint32_t kJump = 0x100;

// What one player received, as the checks need it.
struct Record {
  std::vector<RoomState> room_states;
  std::vector<PingMessage> pings;
  size_t game_states = 0;
  size_t malformed = 0;  // a message not of its kind's exact size

  void note(const std::string& bytes) {
    if (bytes.size() < 2) {
      ++malformed;
      return;
    }
    MessageReader reader(bytes.data(), bytes.size());
    const uint16_t tag = reader.readTag();
    try {
      if (tag == MSG_ROOM_STATE) {
        const RoomState state = reader.readRecord<RoomState>();
        size_t names = 0;
        for (const auto& n : state.nicknames) names += n.size();
        if (bytes.size() != 64 + names) ++malformed;
        room_states.push_back(state);
      } else if (tag == MSG_PING) {
        if (bytes.size() != 6) ++malformed;
        pings.push_back(reader.readRecord<PingMessage>());
      } else if (tag == MSG_GAME_STATE) {
        if (bytes.size() != 223) ++malformed;
        ++game_states;
      }
    } catch (const DecodeError&) {
      ++malformed;
    }
  }
};

bool sameBroadcast(RoomState a, RoomState b) {
  a.player_index = b.player_index = 0;
  return a.state == b.state && a.current_room == b.current_room && a.num_connected == b.num_connected &&
         a.nicknames == b.nicknames && a.pings == b.pings;
}

// The room states from the first one with all four players on.
std::vector<RoomState> fromFullRoom(const std::vector<RoomState>& states) {
  size_t i = 0;
  while (i < states.size() && states[i].num_connected != 4) ++i;
  return std::vector<RoomState>(states.begin() + static_cast<long>(i), states.end());
}

struct Failures {
  int count = 0;
  void operator()(const std::string& what) {
    ++count;
    std::cout << "FAIL: " << what << std::endl;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 600;
  double loss = 0.2;
  uint64_t seed = std::random_device{}();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--short") {
      seconds = 25;
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--loss" && i + 1 < argc) {
      loss = std::atof(argv[++i]);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::cerr << "usage: kelvaro-lossy [--seconds N] [--loss P] [--seed N] [--short]\n";
      return 2;
    }
  }
  std::cout << "lossy match: " << seconds << " s at " << loss * 100 << " % loss each way, 100 ms ± 10 ms, "
            << "3 % held back; seed " << seed << std::endl;

  if (!waitForFreeUdpPort(PORT)) {
    std::cerr << "UDP port " << PORT << " is taken\n";
    return 1;
  }
  const std::string dir = makeTempDir("kelvaro-lossy");
  ChildProcess::Options server_options;
  server_options.output_path = dir + "/server.txt";
  ChildProcess server({KELVARO_SERVER_PATH}, server_options);
  if (!waitUntil([&] { return readFile(server_options.output_path).find("Spinning Server...") != std::string::npos; },
                 5s)) {
    std::cerr << "the server did not start\n";
    return 1;
  }

  LossyRelay::Options options;
  options.loss = loss;
  options.min_delay_ms = 90;
  options.max_delay_ms = 110;
  options.in_order = true;
  options.reorder = 0.03;
  options.seed = seed;
  LossyRelay relay(PORT, options);

  std::vector<std::unique_ptr<Participant>> owned;
  for (int i = 0; i < 3; ++i) {
    owned.push_back(std::make_unique<Participant>(relay.port()));
    owned.back()->auto_echo = true;
  }
  std::vector<Participant*> participants;
  for (auto& p : owned) participants.push_back(p.get());

  Client client;
  {
    ConfigDirectory config("kelvaro-lossy", "127.0.0.1:" + std::to_string(relay.port()) + "\n");
    client.start();
  }
  Record client_record;
  std::vector<PredictionSample> samples;
  const auto pump = [&] {
    client.runCallbacks();
    takeMessagesNotingPredictions(client, samples, [&](const std::string& bytes) { client_record.note(bytes); });
  };
  const auto until = [&](const std::function<bool()>& done, std::chrono::milliseconds bound) {
    return pumpUntil(pump, participants, done, bound);
  };
  const auto playing = [](const Participant& p) {
    const auto states = p.roomStates();
    return !states.empty() && states.back().state == RS_PLAYING;
  };

  Failures fail;
  const auto describe = [&] {
    for (size_t i = 0; i < participants.size(); ++i) {
      std::cout << "  participant " << i << ": state " << participants[i]->state() << ", "
                << participants[i]->received.size() << " messages\n";
    }
    std::cout << "  client: " << (client.connected ? "connected" : "not connected") << std::endl;
  };
  if (!until([&] { return participants[0]->connected() && participants[1]->connected() &&
                          participants[2]->connected() && client.connected; },
             60s)) {
    std::cout << "FAIL: the four did not connect" << std::endl;
    describe();
    return 1;
  }
  participants[0]->makeRoom("ann");
  if (!until([&] { return !participants[0]->roomStates().empty(); }, 60s)) {
    std::cout << "FAIL: no room was made" << std::endl;
    describe();
    return 1;
  }
  const int room = participants[0]->roomStates().back().current_room;
  participants[1]->joinRoom(room, "bob");
  participants[2]->joinRoom(room, "cy");
  if (!until([&] { return participants[1]->count(MSG_ROOM_STATE) > 0 && participants[2]->count(MSG_ROOM_STATE) > 0; },
             60s)) {
    std::cout << "FAIL: the others did not join" << std::endl;
    describe();
    return 1;
  }
  client.nickname = "pred";
  client.joinRoom(static_cast<uint16_t>(room));
  if (!until(
          [&] {
            return playing(*participants[0]) && playing(*participants[1]) && playing(*participants[2]) &&
                   client.room_state && client.room_state->state == RS_PLAYING;
          },
          60s)) {
    std::cout << "FAIL: the match did not start" << std::endl;
    describe();
    return 1;
  }
  const int me = client.room_state->player_index;

  // Every player sends one input per tick, as a client's match scene does. The
  // others only walk and aim: a toss or a jump of theirs goes on in the air
  // without their inputs, which the client, replaying only its own, cannot foresee.
  std::mt19937 rng(static_cast<uint32_t>(seed));
  const auto start = Clock::now();
  const uint32_t last_tick = static_cast<uint32_t>(seconds) * kTicksPerSecond;
  uint32_t tick = 0;
  auto next_report = start + 60s;
  bool ended_early = false;
  while (tick <= last_tick && !ended_early) {
    const auto due = start + std::chrono::microseconds(static_cast<int64_t>(tick) * 15625);
    if (Clock::now() >= due) {
      const bool keys = tick % (2 * kSpell) < kSpell;
      for (Participant* p : participants) p->sendInput(buttons(tick, keys ? rng() & kWalkAndAim : 0));
      const InputMessage input = buttons(tick, keys ? rng() & (kWalkAndAim | kJump) : 0);
      client.sendInput(input);
      predictTick(client.game_state, input, me);
      client.saveFrame(input);
      ++tick;
    }
    pump();
    for (Participant* p : participants) {
      p->poll();
      if (p->ended()) ended_early = true;
    }
    if (Clock::now() >= next_report) {
      std::cout << "  " << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()
                << " s: relay forwarded " << relay.forwarded() << ", dropped " << relay.dropped() << ", held back "
                << relay.reordered() << "; " << client_record.game_states << " states at the client" << std::endl;
      next_report += 60s;
    }
    std::this_thread::sleep_for(1ms);
  }
  const double played = std::chrono::duration<double>(Clock::now() - start).count();
  if (ended_early) fail("a connection ended during the match");

  // The maker leaves, which ends the match; the others settle on the leave's room state.
  const auto settled = [&] {
    for (Participant* p : {participants[1], participants[2]}) {
      const auto states = p->roomStates();
      if (states.empty() || states.back().num_connected != 3) return false;
    }
    return client.room_state && client.room_state->num_connected == 3;
  };
  Participant* maker = participants[0];
  maker->auto_echo = false;
  maker->close();
  participants.erase(participants.begin());
  if (!until(settled, 30s)) fail("the leave's room state did not reach every other player");
  // Answers to pings still under way: until the three have as many room states
  // and nothing more has come for three seconds (or the bound runs out, and the
  // comparison below says what differs).
  const auto stable = [&, last_change = Clock::now(), last_look = Clock::time_point(),
                       last_counts = std::vector<size_t>()]() mutable {
    if (Clock::now() - last_look < 250ms) return false;
    last_look = Clock::now();
    std::vector<size_t> counts{fromFullRoom(participants[0]->roomStates()).size(),
                               fromFullRoom(participants[1]->roomStates()).size(),
                               fromFullRoom(client_record.room_states).size()};
    if (counts != last_counts) {
      last_counts = counts;
      last_change = Clock::now();
    }
    return counts[0] == counts[1] && counts[1] == counts[2] && Clock::now() - last_change >= 3s;
  };
  until(stable, 60s);
  for (Participant* p : participants) {
    if (p->ended()) fail("a connection ended after the match");
  }

  // Reliable messages: the same sequence for every player from the full room on.
  std::vector<Record> records(4);
  for (const auto& m : maker->received) records[0].note(m.bytes);
  for (size_t i = 0; i < 2; ++i) {
    for (const auto& m : participants[i]->received) records[i + 1].note(m.bytes);
  }
  records[3] = client_record;
  const char* names[] = {"ann", "bob", "cy", "pred"};
  const std::vector<RoomState> reference = fromFullRoom(records[3].room_states);
  size_t compared = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (records[i].malformed > 0) fail(std::string(names[i]) + " received messages of the wrong size");
    const std::vector<RoomState> mine = fromFullRoom(records[i].room_states);
    // The maker left: it may lack what was sent after its last.
    const bool whole = i != 0;
    if (mine.size() > reference.size() || (whole && mine.size() != reference.size())) {
      fail(std::string(names[i]) + " received " + std::to_string(mine.size()) + " room states, the client " +
           std::to_string(reference.size()));
    }
    for (size_t k = 0; k < std::min(mine.size(), reference.size()); ++k) {
      if (!sameBroadcast(mine[k], reference[k])) {
        fail(std::string(names[i]) + "'s room state " + std::to_string(k) + " differs from the client's");
        break;
      }
      if (mine[k].state == RS_PLAYING && mine[k].num_connected != 4) fail("a player left during the match");
    }
    compared += mine.size();
    const auto& pings = records[i].pings;
    for (size_t k = 1; k < pings.size(); ++k) {
      if (static_cast<int32_t>(pings[k].server_send_time - pings[k - 1].server_send_time) <= 0) {
        fail(std::string(names[i]) + "'s pings arrived out of order");
        break;
      }
    }
  }
  // Each player gets one ping at its join and then one at every 128th broadcast
  // of the match, with the same broadcasts for all: the counts agree.
  for (size_t i = 1; i < 3; ++i) {
    if (records[i].pings.size() != records[3].pings.size()) {
      fail(std::string(names[i]) + " received " + std::to_string(records[i].pings.size()) + " pings, the client " +
           std::to_string(records[3].pings.size()));
    }
  }

  // Prediction: every server state of the last second of each rest.
  size_t checked = 0;
  size_t unpredicted = 0;
  size_t disagreed = 0;
  for (const PredictionSample& s : samples) {
    if (s.server.tick >= tick) continue;  // after the last input: the client no longer predicts
    const uint32_t in_cycle = s.server.tick % (2 * kSpell);
    if (in_cycle < kSpell + 2 * kTicksPerSecond) continue;
    ++checked;
    if (!s.predicted) {
      ++unpredicted;
    } else if (!(*s.predicted == s.server)) {
      ++disagreed;
    }
  }
  const size_t rests = tick / (2 * kSpell);
  if (checked < rests * kTicksPerSecond / 4) fail("too few server states reached the client at rest");
  if (unpredicted > 0 || disagreed > 0) {
    fail(std::to_string(disagreed) + " server states at rest disagreed with the prediction, " +
         std::to_string(unpredicted) + " had none");
  }

  const double total = static_cast<double>(relay.forwarded() + relay.dropped());
  std::printf(
      "played %.0f s: relay forwarded %llu datagrams, dropped %llu (%.1f %%), held back %llu\n"
      "client: %zu match states (%.1f a second), %zu room states, %zu pings\n"
      "room states compared across the four players: %zu\n"
      "prediction at rest: %zu server states checked over %zu rests, %zu disagreed, %zu without a prediction\n"
      "connections: every one %s\n",
      played, static_cast<unsigned long long>(relay.forwarded()), static_cast<unsigned long long>(relay.dropped()),
      total > 0 ? 100.0 * static_cast<double>(relay.dropped()) / total : 0.0,
      static_cast<unsigned long long>(relay.reordered()), records[3].game_states,
      static_cast<double>(records[3].game_states) / played, records[3].room_states.size(), records[3].pings.size(),
      compared, checked, rests, disagreed, unpredicted, fail.count == 0 ? "survived" : "see above");
  std::fflush(stdout);
  participants.clear();
  owned.clear();
  server.stop();
  return fail.count == 0 ? 0 : 1;
}

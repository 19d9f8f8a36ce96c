// One seated player that storms its own room with ping echoes, in a process of
// its own, from behind a slow link:
//   robust_echo_storm PORT ROOM NICKNAME_BYTES DELAY_MS QUIET_SECONDS ECHOES_PER_SECOND SECONDS
// Connects to 127.0.0.1:PORT through a relay that holds every datagram for
// DELAY_MS each way, joins room ROOM as its fourth player with a nickname of
// NICKNAME_BYTES bytes (which every room state then carries) and lays the
// match's runway, as any player would. Once the match's states reach it, it prints
//   playing
// plays quietly for QUIET_SECONDS (echoing only the server's own pings), prints
//   storming
// and sends ECHOES_PER_SECOND ping echoes a second for SECONDS seconds, taking
// and counting whatever arrives. After one more second of draining it prints
//   sent <echoes> echoes; received <room states> room states and <game states> game states
// and ends, closing its connection. Status 1 when it cannot take its seat.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "network_signals.h"
#include "support/lossy_relay.h"
#include "support/participant.h"
#include "support/pump.h"

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void runCallbacks() { net::NetworkingSockets()->RunCallbacks(); }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s PORT ROOM NICKNAME_BYTES DELAY_MS QUIET_SECONDS ECHOES_PER_SECOND SECONDS\n",
                 argv[0]);
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int room = std::atoi(argv[2]);
  const std::string nickname(std::strtoul(argv[3], nullptr, 10), 's');
  const int delay_ms = std::atoi(argv[4]);
  const auto quiet = std::chrono::duration<double>(std::atof(argv[5]));
  const double rate = std::atof(argv[6]);
  const auto duration = std::chrono::duration<double>(std::atof(argv[7]));

  LossyRelay::Options link;
  link.loss = 0;
  link.min_delay_ms = delay_ms;
  link.max_delay_ms = delay_ms;
  LossyRelay relay(port, link);
  Participant player(relay.port());
  player.auto_echo = true;
  const std::vector<Participant*> me{&player};

  if (!pumpUntil(runCallbacks, me, [&] { return player.connected(); }, 10s)) {
    std::fprintf(stderr, "could not connect\n");
    return 1;
  }
  player.joinRoom(room, nickname);
  const auto playing = [&] {
    const auto states = player.roomStates();
    return !states.empty() && states.back().current_room == room && states.back().state == RS_PLAYING;
  };
  if (!pumpUntil(runCallbacks, me, playing, 10s)) {
    std::fprintf(stderr, "could not take a seat in room %d\n", room);
    return 1;
  }
  // The runway: inputs for the first ticks, until the match's states come.
  const auto runway = [&] {
    for (uint32_t t = 0; t < 8; ++t) {
      InputMessage idle{};
      idle.tick = t;
      player.sendInput(idle);
    }
    return player.count(MSG_GAME_STATE) > 0;
  };
  if (!pumpUntil(runCallbacks, me, runway, 10s)) {
    std::fprintf(stderr, "the match in room %d did not start\n", room);
    return 1;
  }
  std::printf("playing\n");
  std::fflush(stdout);

  uint64_t room_states = 0;
  uint64_t game_states = 0;
  // Counts and forgets what has arrived: the storm brings a great many messages.
  const auto drain = [&] {
    runCallbacks();
    player.poll();
    room_states += player.count(MSG_ROOM_STATE);
    game_states += player.count(MSG_GAME_STATE);
    player.received.clear();
  };
  const auto quiet_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(quiet);
  while (Clock::now() < quiet_until) {
    drain();
    std::this_thread::sleep_for(1ms);
  }

  std::printf("storming\n");
  std::fflush(stdout);
  room_states = 0;
  game_states = 0;
  const uint64_t sent = echoAtRate(player, rate, duration, drain);
  std::printf("sent %llu echoes; received %llu room states and %llu game states\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(room_states),
              static_cast<unsigned long long>(game_states));
  std::fflush(stdout);
  // The leave crosses the slow link too: the relay stays a moment for it.
  player.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * delay_ms + 100));
  return 0;
}

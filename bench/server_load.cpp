// Load run of the game server: starts kelvaro-server, fills its 16 rooms with
// 64 client connections on loopback that play like real clients (one input per
// tick, pings echoed at the next frame), and reports over a measured window:
//   - the server's CPU use, as a share of one core;
//   - the match states each client received per second;
//   - the gaps between consecutive states at a client (median, 99th percentile);
//   - the pings the server measured (from the room states it sent).
//
//   kelvaro-load [--seconds N] [--server PATH]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network_signals.h"
#include "server/server.h"
#include "support/participant.h"

extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = static_cast<int>(MAX_ROOMS * PLAYERS_PER_ROOM);
constexpr auto kFrame = std::chrono::nanoseconds(1'000'000'000 / 144);  // a client's frame
constexpr auto kWarmUp = 1s;

// Seconds of CPU (user + system) a process or one of its threads has used, from /proc.
double cpuSeconds(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1.0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpuSeconds(pid_t pid) { return cpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds of the server's main thread, of the net layer's thread (the
// first one started, before any room's) and of all the others (the rooms').
struct ThreadCpu {
  double main = 0, net = 0, rooms = 0;
};

ThreadCpu threadCpu(pid_t pid) {
  std::vector<int> tids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    tids.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(tids.begin(), tids.end());
  ThreadCpu cpu;
  for (size_t i = 0; i < tids.size(); ++i) {
    const double used = cpuSeconds("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tids[i]) + "/stat");
    if (tids[i] == pid) {
      cpu.main += used;
    } else if (i == 1) {
      cpu.net += used;
    } else {
      cpu.rooms += used;
    }
  }
  return cpu;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[index];
}

// One simulated player: its connection and its own tick clock.
struct Player {
  std::unique_ptr<Participant> participant;
  int slot = -1;
  uint32_t tick = 0;
  double accumulator = 0.0;
  size_t scanned = 0;  // received messages already looked at for pings
};
}  // namespace

int main(int argc, char** argv) {
  double seconds = 10.0;
  std::string server_path = KELVARO_SERVER_PATH;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--server" && i + 1 < argc) {
      server_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--server PATH]\n", argv[0]);
      return 2;
    }
  }

  if (!waitForFreeUdpPort(PORT, 2s)) {
    std::fprintf(stderr, "UDP port %d is taken: stop the server that holds it first\n", PORT);
    return 1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t server = -1;
  char* server_argv[] = {server_path.data(), nullptr};
  if (posix_spawn(&server, server_path.c_str(), &actions, nullptr, server_argv, environ) != 0) {
    std::fprintf(stderr, "could not start %s\n", server_path.c_str());
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);
  auto stop_server = [&] {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  };
  std::this_thread::sleep_for(300ms);
  if (waitpid(server, nullptr, WNOHANG) == server) {
    std::fprintf(stderr, "%s ended at start (is UDP port %d taken?)\n", server_path.c_str(), PORT);
    return 1;
  }

  std::vector<Player> players(kClients);
  std::vector<Participant*> all;
  for (auto& p : players) {
    p.participant = std::make_unique<Participant>(PORT, spreadLoopbackAddress(all.size()));
    all.push_back(p.participant.get());
  }
  const auto callbacks = [] { net::NetworkingSockets()->RunCallbacks(); };
  const bool up = pumpUntil(callbacks, all, [&] {
    return std::all_of(all.begin(), all.end(), [](Participant* p) { return p->connected(); });
  });
  if (!up) {
    std::fprintf(stderr, "the clients could not connect\n");
    stop_server();
    return 1;
  }
  for (int i = 0; i < kClients; ++i) {
    const int room = i / static_cast<int>(PLAYERS_PER_ROOM);
    players[static_cast<size_t>(i)].participant->joinRoom(room, "load" + std::to_string(i));
    // Join in order so that each room's slots follow the clients' order.
    pumpUntil(callbacks, all, [&] { return all[static_cast<size_t>(i)]->count(MSG_ROOM_STATE) >= 1; });
  }
  const bool playing = pumpUntil(callbacks, all, [&] {
    for (Participant* p : all) {
      const auto states = p->roomStates();
      if (states.empty() || states.back().state != RS_PLAYING) return false;
    }
    return true;
  });
  if (!playing) {
    std::fprintf(stderr, "the rooms did not fill\n");
    stop_server();
    return 1;
  }
  for (auto& p : players) p.slot = p.participant->roomStates().back().player_index;

  // Play: one input per client tick, pings echoed on frame boundaries.
  const auto start = Clock::now();
  const auto window_start = start + kWarmUp;
  const auto window_end = window_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  double cpu_start = -1.0, cpu_end = -1.0;
  ThreadCpu threads_start, threads_end;
  auto last_frame = start;
  auto next_frame = start;
  while (Clock::now() < window_end) {
    const auto now = Clock::now();
    if (cpu_start < 0 && now >= window_start) {
      cpu_start = cpuSeconds(server);
      threads_start = threadCpu(server);
    }
    callbacks();
    for (Participant* p : all) p->poll();
    if (now >= next_frame) {
      const double delta = std::chrono::duration<double>(now - last_frame).count();
      last_frame = now;
      next_frame += kFrame;
      for (auto& p : players) {
        auto& received = p.participant->received;
        for (; p.scanned < received.size(); ++p.scanned) {
          const auto& m = received[p.scanned];
          if (m.tag != MSG_PING) continue;
          MessageReader reader(m.bytes.data(), m.bytes.size());
          reader.readTag();
          p.participant->echo(reader.readRecord<PingMessage>());
        }
        p.accumulator += delta;
        while (p.accumulator >= DESIRED_TICK_LENGTH) {
          p.accumulator -= DESIRED_TICK_LENGTH;
          InputMessage in{};
          in.tick = p.tick++;
          in.right = (in.tick / 64) % 2 == 0;
          in.left = !in.right;
          in.down = (in.tick / 32) % 2 == 0;
          p.participant->sendInput(in);
        }
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  cpu_end = cpuSeconds(server);
  threads_end = threadCpu(server);
  const double window = std::chrono::duration<double>(window_end - window_start).count();

  std::vector<double> rates, gaps, pings;
  for (auto& p : players) {
    Participant& c = *p.participant;
    size_t states = 0;
    bool have_last = false;
    Clock::time_point last;
    for (const auto& m : c.received) {
      if (m.at < window_start || m.at >= window_end) continue;
      if (m.tag == MSG_GAME_STATE) {
        ++states;
        if (have_last) gaps.push_back(std::chrono::duration<double, std::milli>(m.at - last).count());
        last = m.at;
        have_last = true;
      } else if (m.tag == MSG_ROOM_STATE) {
        MessageReader reader(m.bytes.data(), m.bytes.size());
        reader.readTag();
        const RoomState state = reader.readRecord<RoomState>();
        pings.push_back(static_cast<double>(state.pings[static_cast<size_t>(p.slot)]));
      }
    }
    rates.push_back(static_cast<double>(states) / window);
  }
  all.clear();
  players.clear();
  stop_server();

  const double cpu = (cpu_end - cpu_start) / window * 100.0;
  const double min_rate = *std::min_element(rates.begin(), rates.end());
  const double gap_median = percentile(gaps, 0.5), gap_p99 = percentile(gaps, 0.99);
  const double ping_max = pings.empty() ? 0.0 : *std::max_element(pings.begin(), pings.end());
  std::printf("kelvaro-load: %d clients in %zu rooms, %.1f s measured after %.1f s of warm-up\n", kClients,
              MAX_ROOMS, window, std::chrono::duration<double>(kWarmUp).count());
  std::printf("server CPU          %6.2f %% of one core          (goal < 5)\n", cpu);
  std::printf("  main thread %.2f %%, net layer thread %.2f %%, 16 room threads %.2f %%\n",
              (threads_end.main - threads_start.main) / window * 100.0,
              (threads_end.net - threads_start.net) / window * 100.0,
              (threads_end.rooms - threads_start.rooms) / window * 100.0);
  std::printf("states per client   min %.1f  median %.1f per s      (goal >= 63)\n", min_rate, percentile(rates, 0.5));
  std::printf("gap between states  median %.2f  p99 %.2f  max %.2f ms (goal p99 < 20)\n", gap_median, gap_p99,
              gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end()));
  std::printf("server-measured ping median %.0f  p99 %.0f  max %.0f ms over %zu samples (goal < 20)\n",
              percentile(pings, 0.5), percentile(pings, 0.99), ping_max, pings.size());
  const bool ok = cpu < 5.0 && min_rate >= 63.0 && gap_p99 < 20.0 && ping_max < 20.0;
  std::printf("%s\n", ok ? "all goals met" : "GOALS MISSED");
  return ok ? 0 : 3;
}

// Load run of the game server against its floor: starts a server program,
// fills its 16 rooms with 64 client connections on loopback that play like
// real clients (one input per tick, pings echoed at the next frame), and
// reports over a measured window:
//   - the server's CPU use, as a share of one core;
//   - the match states each client received per second;
//   - the gaps between consecutive states at a client (median, 99th percentile);
//   - the pings the server measured (from the room states it sent).
// It judges kelvaro-server on its CPU against the floor's, the states per
// second and the gaps; the pings are reported only.
// It runs kelvaro-server and kelvaro-floor-server (one thread on raw ENet,
// carrying the same traffic) one after the other, `rounds` times each, and
// prints the medians of both and the ratio of their CPU. --also adds another
// build of kelvaro-server (an older one, say) to the same rounds, with its own
// ratio. The floor runs a second time with --idle-threads: the same work plus
// threads that only sleep as kelvaro-server's rooms and main loop must.
//
//   kelvaro-load [--seconds N] [--rounds R] [--server PATH|none] [--floor PATH|none] [--also PATH] [--port P]
//
// kelvaro-server is started without arguments and listens on 25565; the floor
// is started with --port P. --port also names the port the clients connect
// to, so a port other than 25565 suits a floor-only run (--server none).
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

// Seconds a thread has run on a CPU, in nanoseconds from /proc (schedstat);
// -1 when it is gone.
double runSeconds(const std::string& task_dir) {
  std::ifstream stat(task_dir + "/schedstat");
  double ns = -1.0;
  if (!(stat >> ns)) return -1.0;
  return ns / 1e9;
}

// Context switches a thread has made, voluntary and not.
double contextSwitches(const std::string& task_dir) {
  std::ifstream status(task_dir + "/status");
  std::string line;
  double total = 0;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// CPU seconds of the server's main thread, of its second thread (the net
// layer's, in kelvaro-server) and of all the others (the rooms'), and the
// context switches of all of them. Threads that end between two readings
// drop out, so readings are taken while the rooms play.
struct ThreadCpu {
  double main = 0, net = 0, rooms = 0;
  double switches = 0;
  double total() const { return main + net + rooms; }
};

ThreadCpu threadCpu(pid_t pid) {
  std::vector<int> tids;
  const std::string proc = "/proc/" + std::to_string(pid) + "/task/";
  for (const auto& entry : std::filesystem::directory_iterator(proc)) {
    tids.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(tids.begin(), tids.end());
  ThreadCpu cpu;
  for (size_t i = 0; i < tids.size(); ++i) {
    const std::string dir = proc + std::to_string(tids[i]);
    const double used = std::max(0.0, runSeconds(dir));
    cpu.switches += contextSwitches(dir);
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

// The network namespace's UDP counters: datagrams sent by anyone (the server
// and the clients, on loopback) and datagrams dropped for a full receive buffer.
struct UdpCounters {
  double sent = 0, dropped = 0;
};

UdpCounters udpCounters() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values;
  std::string line;
  while (std::getline(snmp, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  UdpCounters counters;
  while (n >> name && v >> value) {
    if (name == "OutDatagrams") counters.sent = std::stod(value);
    if (name == "RcvbufErrors") counters.dropped = std::stod(value);
  }
  return counters;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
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

// A server program to load: how to start it and where it listens.
struct Target {
  std::string name;
  std::string path;
  std::vector<std::string> args;
  uint16_t port = PORT;
};

// What one run measured.
struct Figures {
  bool ok = false;
  double cpu = 0;  // % of one core
  double switches = 0;  // context switches per second
  double datagrams = 0;  // UDP datagrams sent per second, server and clients
  double dropped = 0;    // UDP datagrams dropped for a full receive buffer
  ThreadCpu threads;  // % of one core each
  double min_rate = 0, median_rate = 0;
  double gap_median = 0, gap_p99 = 0, gap_max = 0;
  double ping_median = 0, ping_p99 = 0, ping_max = 0;
  size_t ping_samples = 0;
};

Figures runOnce(const Target& target, double seconds) {
  Figures figures;
  if (!waitForFreeUdpPort(target.port, 5s)) {
    std::fprintf(stderr, "UDP port %d is taken: stop the server that holds it first\n", target.port);
    return figures;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t server = -1;
  std::vector<std::string> argv_text = {target.path};
  argv_text.insert(argv_text.end(), target.args.begin(), target.args.end());
  std::vector<char*> server_argv;
  for (auto& arg : argv_text) server_argv.push_back(arg.data());
  server_argv.push_back(nullptr);
  const int spawned = posix_spawn(&server, target.path.c_str(), &actions, nullptr, server_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "could not start %s\n", target.path.c_str());
    return figures;
  }
  auto stop_server = [&] {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  };
  std::this_thread::sleep_for(300ms);
  if (waitpid(server, nullptr, WNOHANG) == server) {
    std::fprintf(stderr, "%s ended at start (is UDP port %d taken?)\n", target.path.c_str(), target.port);
    return figures;
  }

  std::vector<Player> players(kClients);
  std::vector<Participant*> all;
  for (auto& p : players) {
    p.participant = std::make_unique<Participant>(target.port, spreadLoopbackAddress(all.size()));
    all.push_back(p.participant.get());
  }
  const auto callbacks = [] { net::NetworkingSockets()->RunCallbacks(); };
  const bool up = pumpUntil(callbacks, all, [&] {
    return std::all_of(all.begin(), all.end(), [](Participant* p) { return p->connected(); });
  });
  if (!up) {
    std::fprintf(stderr, "the clients could not connect\n");
    stop_server();
    return figures;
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
    return figures;
  }
  for (auto& p : players) p.slot = p.participant->roomStates().back().player_index;

  // Play: one input per client tick, pings echoed on frame boundaries.
  const auto start = Clock::now();
  const auto window_start = start + kWarmUp;
  const auto window_end = window_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  bool measuring = false;
  ThreadCpu threads_start, threads_end;
  UdpCounters udp_start, udp_end;
  auto last_frame = start;
  auto next_frame = start;
  while (Clock::now() < window_end) {
    const auto now = Clock::now();
    if (!measuring && now >= window_start) {
      threads_start = threadCpu(server);
      udp_start = udpCounters();
      measuring = true;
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
  threads_end = threadCpu(server);
  udp_end = udpCounters();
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

  figures.ok = true;
  figures.cpu = (threads_end.total() - threads_start.total()) / window * 100.0;
  figures.switches = (threads_end.switches - threads_start.switches) / window;
  figures.datagrams = (udp_end.sent - udp_start.sent) / window;
  figures.dropped = udp_end.dropped - udp_start.dropped;
  figures.threads.main = (threads_end.main - threads_start.main) / window * 100.0;
  figures.threads.net = (threads_end.net - threads_start.net) / window * 100.0;
  figures.threads.rooms = (threads_end.rooms - threads_start.rooms) / window * 100.0;
  figures.min_rate = *std::min_element(rates.begin(), rates.end());
  figures.median_rate = percentile(rates, 0.5);
  figures.gap_median = percentile(gaps, 0.5);
  figures.gap_p99 = percentile(gaps, 0.99);
  figures.gap_max = gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end());
  figures.ping_median = percentile(pings, 0.5);
  figures.ping_p99 = percentile(pings, 0.99);
  figures.ping_max = pings.empty() ? 0.0 : *std::max_element(pings.begin(), pings.end());
  figures.ping_samples = pings.size();
  return figures;
}

void printRun(const Target& target, int round, const Figures& f) {
  std::printf("  %-16s round %d: CPU %5.2f %% (main %.2f, 2nd thread %.2f, others %.2f), %.0f switches/s;  "
              "%.0f datagrams/s (%.0f dropped);  states/s min %.1f;  gap med %.2f p99 %.2f max %.2f ms;  "
              "ping med %.0f p99 %.0f max %.0f ms (%zu)\n",
              target.name.c_str(), round, f.cpu, f.threads.main, f.threads.net, f.threads.rooms, f.switches,
              f.datagrams, f.dropped, f.min_rate,
              f.gap_median, f.gap_p99, f.gap_max, f.ping_median, f.ping_p99, f.ping_max, f.ping_samples);
  std::fflush(stdout);
}

// The medians over the rounds of one target.
Figures medianOf(const std::vector<Figures>& runs) {
  Figures m;
  auto of = [&](auto field) {
    std::vector<double> values;
    for (const Figures& f : runs) values.push_back(field(f));
    return median(values);
  };
  m.ok = !runs.empty();
  m.cpu = of([](const Figures& f) { return f.cpu; });
  m.threads.main = of([](const Figures& f) { return f.threads.main; });
  m.threads.net = of([](const Figures& f) { return f.threads.net; });
  m.threads.rooms = of([](const Figures& f) { return f.threads.rooms; });
  m.switches = of([](const Figures& f) { return f.switches; });
  m.datagrams = of([](const Figures& f) { return f.datagrams; });
  m.min_rate = of([](const Figures& f) { return f.min_rate; });
  m.median_rate = of([](const Figures& f) { return f.median_rate; });
  m.gap_median = of([](const Figures& f) { return f.gap_median; });
  m.gap_p99 = of([](const Figures& f) { return f.gap_p99; });
  m.gap_max = of([](const Figures& f) { return f.gap_max; });
  m.ping_median = of([](const Figures& f) { return f.ping_median; });
  m.ping_p99 = of([](const Figures& f) { return f.ping_p99; });
  m.ping_max = of([](const Figures& f) { return f.ping_max; });
  return m;
}

void printSummary(const Target& target, const Figures& m) {
  std::printf("%s (medians of the rounds)\n", target.name.c_str());
  std::printf("  server CPU          %6.2f %% of one core  (main thread %.2f, 2nd thread %.2f, others %.2f)\n", m.cpu,
              m.threads.main, m.threads.net, m.threads.rooms);
  std::printf("  context switches    %.0f per s\n", m.switches);
  std::printf("  UDP datagrams       %.0f per s on loopback, server and clients\n", m.datagrams);
  std::printf("  states per client   min %.1f  median %.1f per s\n", m.min_rate, m.median_rate);
  std::printf("  gap between states  median %.2f  p99 %.2f  max %.2f ms\n", m.gap_median, m.gap_p99, m.gap_max);
  std::printf("  server-measured ping median %.0f  p99 %.0f  max %.0f ms\n", m.ping_median, m.ping_p99, m.ping_max);
}
}  // namespace

int main(int argc, char** argv) {
  double seconds = 10.0;
  int rounds = 3;
  uint16_t port = PORT;
  std::string server_path = KELVARO_SERVER_PATH;
  std::string floor_path = KELVARO_FLOOR_SERVER_PATH;
  std::string also_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--server" && i + 1 < argc) {
      server_path = argv[++i];
    } else if (arg == "--floor" && i + 1 < argc) {
      floor_path = argv[++i];
    } else if (arg == "--also" && i + 1 < argc) {
      also_path = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds N] [--rounds R] [--server PATH|none] [--floor PATH|none] [--also PATH] "
                   "[--port P]\n",
                   argv[0]);
      return 2;
    }
  }

  if (server_path != "none" && port != PORT) {
    std::fprintf(stderr, "kelvaro-server listens on %d only: use --server none with another port\n", PORT);
    return 2;
  }
  std::vector<Target> targets;
  if (server_path != "none") targets.push_back(Target{"kelvaro-server", server_path, {}, port});
  if (floor_path != "none") {
    targets.push_back(Target{"floor", floor_path, {"--port", std::to_string(port)}, port});
    targets.push_back(Target{"floor + idle threads", floor_path, {"--port", std::to_string(port), "--idle-threads"}, port});
  }
  if (!also_path.empty()) targets.push_back(Target{also_path, also_path, {}, port});
  if (targets.empty()) return 2;

  std::printf("kelvaro-load: %d clients in %zu rooms, %.1f s measured after %.1f s of warm-up, %d round(s), "
              "alternated\n",
              kClients, MAX_ROOMS, seconds, std::chrono::duration<double>(kWarmUp).count(), rounds);
  std::vector<std::vector<Figures>> runs(targets.size());
  for (int round = 1; round <= rounds; ++round) {
    // Alternate which program goes first, so neither always meets the same moment.
    for (size_t k = 0; k < targets.size(); ++k) {
      const size_t t = round % 2 == 1 ? k : targets.size() - 1 - k;
      const Figures f = runOnce(targets[t], seconds);
      if (!f.ok) return 1;
      printRun(targets[t], round, f);
      runs[t].push_back(f);
    }
  }

  std::vector<Figures> medians;
  for (size_t t = 0; t < targets.size(); ++t) {
    medians.push_back(medianOf(runs[t]));
    printSummary(targets[t], medians.back());
  }
  if (targets.size() < 2 || targets[0].name != "kelvaro-server" || targets[1].name != "floor") return 0;

  const Figures& ours = medians[0];
  const Figures& floor = medians[1];
  const double ratio = ours.cpu / floor.cpu;
  auto printRatio = [&](size_t t, size_t base, const char* goal) {
    std::vector<double> ratios;
    for (size_t r = 0; r < runs[t].size(); ++r) ratios.push_back(runs[t][r].cpu / runs[base][r].cpu);
    std::printf("CPU ratio %s / %s: %.2f (of the medians; per round %.2f to %.2f)%s\n", targets[t].name.c_str(),
                targets[base].name.c_str(), medians[t].cpu / medians[base].cpu,
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                goal);
  };
  for (size_t t = 0; t < targets.size(); ++t) {
    if (t != 1) printRatio(t, 1, t == 0 ? "  (goal <= 1.6)" : "");
  }
  // The share of the gap that sleeping threads alone account for.
  for (size_t t = 0; t < targets.size(); ++t) {
    if (t != 1 && t != 2) printRatio(t, 2, "");
  }
  // The pings are reported, not judged: each counts the time its echo waits for
  // the server's main loop, which sleeps between its passes.
  std::printf("kelvaro-server: states/s min %.1f (goal >= 63), gap p99 %.2f ms (goal < 20), ping p99 %.0f ms\n",
              ours.min_rate, ours.gap_p99, ours.ping_p99);
  const bool ok = ratio <= 1.6 && ours.min_rate >= 63.0 && ours.gap_p99 < 20.0;
  std::printf("%s\n", ok ? "all goals met" : "GOALS MISSED");
  return ok ? 0 : 3;
}

// The client-frame benchmark: CPU per frame of a real client window in a
// match against a bare SDL2 program drawing the same shapes at the same pace.
//
// One run: a private Xvfb display, the real kelvaro-server, three wire-protocol
// players who make a room and send one input per tick, and the client program
// joining them as the fourth, so the window shows a live match. Beside it the
// floor program (kelvaro-frame-floor) opens a window of the same size. Both
// are measured in turns, the other one stopped (SIGSTOP) meanwhile: CPU time
// of all their threads from /proc, frames counted by a preload library that
// notes each SDL_RenderPresent. Medians over the turns, at 800 x 450 and
// 1280 x 820. Binds UDP port 25565: run it through scripts/client-frame-bench.
//   kelvaro-client-frame [--client PATH] [--turns N] [--seconds S]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "frame_log.h"
}
#include "game_state.h"
#include "network_signals.h"
#include "support/child_process.h"
#include "support/desktop.h"
#include "support/participant.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 25565;

// CPU time of every thread of a process, in nanoseconds.
int64_t cpuNs(pid_t pid) {
  int64_t total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    int64_t ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(d);
  return total;
}

// The frame log a process writes through the preload library.
class FrameLogFile {
 public:
  explicit FrameLogFile(const std::string& path) : path_(path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, sizeof(FrameLog)) != 0) throw std::runtime_error("cannot make " + path);
    void* map = mmap(nullptr, sizeof(FrameLog), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) throw std::runtime_error("cannot map " + path);
    log_ = static_cast<FrameLog*>(map);
  }
  ~FrameLogFile() { munmap(log_, sizeof(FrameLog)); }
  const std::string& path() const { return path_; }
  uint64_t frames() const { return __atomic_load_n(&log_->frames, __ATOMIC_ACQUIRE); }
  int64_t shownAt(uint64_t i) const { return i < KELVARO_FRAME_LOG_CAPACITY ? log_->shown_ns[i] : 0; }

 private:
  std::string path_;
  FrameLog* log_ = nullptr;
};

// Three players on a thread of their own: the first makes a room, the others
// join it; all echo pings and, while their room plays, send one input per
// 1/64 s of play numbered from 0, as a client does.
class ThreePlayers {
 public:
  ThreePlayers() : thread_([this] { run(); }) {}
  ~ThreePlayers() {
    stop_ = true;
    thread_.join();
  }
  int room() const { return room_; }
  bool playing() const { return playing_; }
  std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  void run() {
    try {
      Participant players[3] = {Participant(kPort), Participant(kPort), Participant(kPort)};
      std::vector<Participant*> all{&players[0], &players[1], &players[2]};
      for (Participant* p : all) p->auto_echo = true;
      auto pump = [] { net::NetworkingSockets()->RunCallbacks(); };
      if (!pumpUntil(pump, all, [&] { return players[0].connected() && players[1].connected() && players[2].connected(); }))
        throw std::runtime_error("the players could not connect");
      players[0].makeRoom("p1");
      if (!pumpUntil(pump, all, [&] { return !players[0].roomStates().empty(); }))
        throw std::runtime_error("no room was made");
      room_ = players[0].roomStates().back().current_room;
      players[1].joinRoom(room_, "p2");
      players[2].joinRoom(room_, "p3");
      std::optional<Clock::time_point> match_start;
      uint32_t next_tick = 0;
      while (!stop_) {
        pump();
        for (Participant* p : all) p->poll();
        for (const RoomState& state : players[0].roomStates()) {
          const bool now_playing = state.state == RS_PLAYING;
          if (now_playing && !match_start) {
            match_start = Clock::now();
            next_tick = 0;
          }
          if (!now_playing) match_start.reset();
          playing_ = now_playing;
        }
        for (Participant* p : all) p->received.clear();
        if (match_start) {
          const double played = std::chrono::duration<double>(Clock::now() - *match_start).count();
          while (next_tick <= static_cast<uint32_t>(played * TICK_RATE)) {
            InputMessage input{};
            input.tick = next_tick++;
            for (Participant* p : all) p->sendInput(input);
          }
        }
        std::this_thread::sleep_for(2ms);
      }
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex_);
      error_ = e.what();
    }
  }

  std::mutex mutex_;
  std::string error_;
  std::atomic<int> room_{-1};
  std::atomic<bool> playing_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once everything above exists
};

struct Turn {
  double cpu_percent;
  double ms_per_frame;
  double fps;
  uint64_t close_pairs;   // frames shown less than half a period after the previous one
  uint64_t most_in_100ms; // most frames shown in any 100 ms
};

// Measures a running process for `seconds`.
Turn measure(pid_t pid, const FrameLogFile& log, double seconds) {
  const uint64_t f0 = log.frames();
  const int64_t c0 = cpuNs(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const int64_t c1 = cpuNs(pid);
  const uint64_t f1 = log.frames();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  Turn t{};
  const double cpu = static_cast<double>(c1 - c0) / 1e9;
  t.cpu_percent = 100.0 * cpu / wall;
  t.fps = static_cast<double>(f1 - f0) / wall;
  t.ms_per_frame = f1 > f0 ? 1000.0 * cpu / static_cast<double>(f1 - f0) : 0;
  const int64_t half_period = 1000000000 / 144 / 2;
  size_t first = f0 + 1;
  for (uint64_t i = f0 + 1; i < f1; ++i) {
    t.close_pairs += log.shownAt(i) - log.shownAt(i - 1) < half_period;
    while (log.shownAt(i) - log.shownAt(first) >= 100000000) ++first;
    t.most_in_100ms = std::max<uint64_t>(t.most_in_100ms, i - first + 1);
  }
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

struct Summary {
  double cpu_percent, ms_per_frame, fps;
  uint64_t close_pairs, most_in_100ms;
};

Summary summarize(const std::vector<Turn>& turns) {
  std::vector<double> cpu, ms, fps;
  Summary s{};
  for (const Turn& t : turns) {
    cpu.push_back(t.cpu_percent);
    ms.push_back(t.ms_per_frame);
    fps.push_back(t.fps);
    s.close_pairs += t.close_pairs;
    s.most_in_100ms = std::max(s.most_in_100ms, t.most_in_100ms);
  }
  s.cpu_percent = median(cpu);
  s.ms_per_frame = median(ms);
  s.fps = median(fps);
  return s;
}

struct Options {
  std::string client = KELVARO_CLIENT_PATH;
  int turns = 7;
  double seconds = 2.0;
};

// Ends the run; the programs it started end with it as the stack unwinds.
[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

// One key pressed and let go, each held for longer than a frame.
std::vector<std::string> tap(const std::string& key) {
  return {"keydown", key, "sleep", "0.08", "keyup", key, "sleep", "0.08"};
}

int run(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--client" && i + 1 < argc) {
      options.client = argv[++i];
    } else if (a == "--turns" && i + 1 < argc) {
      options.turns = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--seconds" && i + 1 < argc) {
      options.seconds = std::max(0.2, std::atof(argv[++i]));
    } else {
      fail("usage: kelvaro-client-frame [--client PATH] [--turns N] [--seconds S]");
    }
  }
  const std::string dir = makeTempDir("kelvaro-client-frame");
  std::printf("client %s\nlogs in %s\n", options.client.c_str(), dir.c_str());
  VirtualDesktop desktop(dir, 2700, 1000);
  if (!desktop.ready()) fail("Xvfb did not start: " + desktop.log());

  if (!waitForFreeUdpPort(kPort, 5s)) fail("UDP port 25565 is taken");
  ChildProcess::Options server_options;
  server_options.output_path = dir + "/server.txt";
  ChildProcess server({KELVARO_SERVER_PATH}, server_options);
  if (!waitUntil([&] { return readFile(dir + "/server.txt").find("Spinning Server...") != std::string::npos; }, 5s))
    fail("kelvaro-server did not start");
  ThreePlayers players;
  if (!waitUntil([&] { return players.room() >= 0 || !players.error().empty(); }, 10s) || players.room() < 0)
    fail("the three players have no room: " + players.error());

  struct Size {
    int width, height;
  };
  std::printf("\n%-9s %-7s %9s %9s %7s %12s %14s\n", "size", "program", "CPU %", "ms/frame", "fps",
              "close pairs", "most in 100ms");
  for (const Size size : {Size{800, 450}, Size{1280, 820}}) {
    const std::string tag = std::to_string(size.width) + "x" + std::to_string(size.height);
    FrameLogFile client_log(dir + "/frames-client-" + tag);
    FrameLogFile floor_log(dir + "/frames-floor-" + tag);
    auto env = [&](const FrameLogFile& log) {
      return std::vector<std::pair<std::string, std::string>>{{"DISPLAY", desktop.name()},
                                                              {"SDL_VIDEODRIVER", "x11"},
                                                              {"LD_PRELOAD", KELVARO_FRAME_LOG_PRELOAD},
                                                              {"KELVARO_FRAME_LOG", log.path()}};
    };
    ChildProcess::Options client_options;
    client_options.env = env(client_log);
    client_options.cwd = dir;  // no server_config.txt there: 127.0.0.1:25565
    client_options.output_path = dir + "/client-" + tag + ".txt";
    const bool small = size.width == 800;
    std::vector<std::string> argv{options.client};
    if (small) argv.insert(argv.end(), {"-j", std::to_string(players.room())});
    ChildProcess client(argv, client_options);
    const unsigned long window = desktop.windowOf(client.pid(), 15s);
    if (window == 0) fail("the client's window did not show");
    desktop.move(window, 0, 0);
    if (!small) {
      // Settings: the next resolution (1280 x 820); back; Play; a name; the
      // one room listed, which is the players'.
      std::vector<std::string> keys;
      for (const char* k : {"Down", "Return", "Right", "Escape"}) {
        auto t = tap(k);
        keys.insert(keys.end(), t.begin(), t.end());
      }
      keys.insert(keys.end(), {"sleep", "1"});
      for (const char* k : {"Return", "b", "Return"}) {
        auto t = tap(k);
        keys.insert(keys.end(), t.begin(), t.end());
      }
      keys.insert(keys.end(), {"sleep", "1"});
      auto t = tap("Return");
      keys.insert(keys.end(), t.begin(), t.end());
      if (!desktop.keys(window, keys)) fail("xdotool failed");
    }
    if (!waitUntil([&] { return players.playing(); }, 15s)) fail("the match did not start: " + players.error());
    desktop.move(window, 0, 0);  // a resized window may have moved; a capture needs it whole on the screen
    std::this_thread::sleep_for(1s);
    const VirtualDesktop::Image shot = desktop.capture(window);
    if (shot.width != size.width || shot.height != size.height)
      fail("the client's window is " + std::to_string(shot.width) + "x" + std::to_string(shot.height) +
           (client.running() ? "" : ", and the client has ended: " + readFile(client_options.output_path)));
    if (shot.count(211, 176, 131) < static_cast<size_t>(size.width) * size.height / 2)
      fail("the client's window does not show a match");  // the court is beige

    ChildProcess::Options floor_options;
    floor_options.env = env(floor_log);
    floor_options.output_path = dir + "/floor-" + tag + ".txt";
    ChildProcess floor({KELVARO_FLOOR_PATH, std::to_string(size.width), std::to_string(size.height)}, floor_options);
    const unsigned long floor_window = desktop.windowOf(floor.pid(), 15s);
    if (floor_window == 0) fail("the floor's window did not show");
    desktop.move(floor_window, 1300, 0);
    std::this_thread::sleep_for(1s);

    // Turns: client alone, then floor alone, the other stopped; a short
    // settling pause after each resume is not measured.
    std::vector<Turn> client_turns, floor_turns;
    kill(floor.pid(), SIGSTOP);
    for (int turn = 0; turn < options.turns; ++turn) {
      std::this_thread::sleep_for(300ms);
      client_turns.push_back(measure(client.pid(), client_log, options.seconds));
      kill(client.pid(), SIGSTOP);
      kill(floor.pid(), SIGCONT);
      std::this_thread::sleep_for(300ms);
      floor_turns.push_back(measure(floor.pid(), floor_log, options.seconds));
      kill(floor.pid(), SIGSTOP);
      kill(client.pid(), SIGCONT);
    }
    kill(floor.pid(), SIGCONT);
    if (!players.playing()) fail("the match ended during the run");
    const Summary c = summarize(client_turns), f = summarize(floor_turns);
    for (const auto& [name, s] : {std::pair{"client", c}, std::pair{"floor", f}})
      std::printf("%-9s %-7s %9.1f %9.3f %7.1f %12llu %14llu\n", tag.c_str(), name, s.cpu_percent, s.ms_per_frame,
                  s.fps, static_cast<unsigned long long>(s.close_pairs),
                  static_cast<unsigned long long>(s.most_in_100ms));
    std::printf("%-9s ratio   %9.2f %9.2f\n", tag.c_str(), c.cpu_percent / f.cpu_percent,
                c.ms_per_frame / f.ms_per_frame);
    std::fflush(stdout);
    floor.stop();
    client.stop();
    // The room waits again with its three players for the next client.
    if (!waitUntil([&] { return !players.playing(); }, 10s)) fail("the room did not return to waiting");
  }
  server.stop();
  std::printf("\n%d turns of %.1f s each, medians; close pairs: frames shown less than half a period\n"
              "after the previous one, summed over the turns; most in 100ms: at most 15 at 144 frames/s\n",
              options.turns, options.seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvaro-client-frame: %s\n", e.what());
    return 1;
  }
}
